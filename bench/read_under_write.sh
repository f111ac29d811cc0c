#!/usr/bin/env bash
# Readers while the author writes: a blog of ARTICLES active articles
# (default 1,000, each under one of the seven demo tags), CONNECTIONS
# (default 64) wrk connections reading the main page, the tag pages and the
# articles (of every 20 requests: 1 main page, 4 tag pages, 15 articles,
# each list walked in turn), on the server's 4 CPUs (taskset) with wrk on 4
# others, the server started with the article editor on (ARTICLE_EDITOR=on,
# MEDIA_DIR in the scratch directory). Each of MODES (default all four, in
# this order): quiet (no writes), tags (one tag change a second through the
# administration's edit form), saves (one article saved a second through
# the editor's form, POST /admin/article/edit/ID) and both (a tag change
# and a save each second); every write empties the whole page cache. The
# readers' requests/s, p50, p99 and errors side by side, and how many
# writes answered 302 and how many did not. Before the runs, the
# database's own counters (Com_select, Questions, rows read) for one write of each
# kind and for the refill of every page after it. ROUNDS=N (default 1)
# repeats the modes and reports each round; BASELINE=PATH runs an earlier
# build of the server the same way after ours (one without the editor
# counts every save as failed). WRK_THREADS (default 4) sets wrk's threads,
# each on a CPU of its own after the server's.
#   [MODES="quiet tags saves both"] [ROUNDS=N] [BASELINE=PATH] \
#     bench/read_under_write.sh [CONNECTIONS] [DURATION] [ARTICLES]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-64}
duration=${2:-20s}
articles=${3:-1000}
rounds=${ROUNDS:-1}
baseline=${BASELINE:-}
read -ra modes <<<"${MODES:-quiet tags saves both}"
# The readers ask as browsers do, so they get the compressed pages;
# ACCEPT_ENCODING= (empty) reads the bare bytes.
accept_encoding=${ACCEPT_ENCODING-gzip, deflate, br}
wrk_threads=${WRK_THREADS:-4}

source "$root/bench/lib.sh"
bench_blog "$articles"
sql() { mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot -N -B quillmere "$@"; }
sql -e "INSERT IGNORE INTO article_tag (article_id, tag_id)
        SELECT id, 1 + id % 7 FROM article WHERE url LIKE 'bench-%';"
bench_fresh_statistics quillmere

# The readers' walk, as a wrk script.
{
  echo "local tags = {$(sql -e "SELECT CONCAT('\"/tag/', url, '\"') FROM tag" | paste -sd,)}"
  echo "local arts = {$(sql -e "SELECT CONCAT('\"/article/', url, '\"') FROM article
                                WHERE is_active = 1" | paste -sd,)}"
  if [[ -n "$accept_encoding" ]]; then
    echo "local headers = {[\"Accept-Encoding\"] = \"$accept_encoding\"}"
  else
    echo "local headers = {}"
  fi
  cat <<'LUA'
local n, t, a = 0, 0, 0
request = function()
  n = n + 1
  local k = n % 20
  local path
  if k == 0 then
    path = "/"
  elseif k <= 4 then
    t = t % #tags + 1
    path = tags[t]
  else
    a = a % #arts + 1
    path = arts[a]
  end
  return wrk.format("GET", path, headers)
end
LUA
} >"$work/walk.lua"

# Every page once, so each run starts from a full cache.
pages() {  # every page's path, the main page first
  echo /
  sed -n 's/^local \(tags\|arts\) = {\(.*\)}$/\2/p' "$work/walk.lua" | tr ',' '\n' | tr -d '"'
}
fill() { pages | sed "s|^|$url|" | xargs -P 8 -I{} curl -s --retry 3 --max-time 20 -o /dev/null {} || echo "fill: some pages did not answer" >&2; }

# The article the editor saves: one in the middle of the list, under its tag.
read -r saved_id saved_url saved_date saved_tag <<<"$(sql -e "
  SELECT a.id, a.url, DATE(a.publish_time), t.tag_id FROM article a
  JOIN article_tag t ON t.article_id = a.id WHERE a.url = 'bench-$((articles / 2))'")"

# tag_change I: the tag's name swapped between two spellings; prints the
# answer's status and how long it took (seconds).
tag_change() {
  local name="C++"
  (($1 % 2 == 0)) && name="C++ (язык)"
  curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 10 -u author:bench-author \
    -H "Origin: $url" --data-urlencode "tag=$name" --data-urlencode "url=cpp" \
    "$url/admin/tag/edit/2"
}

# article_save I: the article saved through the editor with its text
# changed (Markdown), its URL, date and tag kept; prints the answer's
# status and how long it took (seconds).
article_save() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 10 -u author:bench-author \
    -H "Origin: $url" -F "title=Заметка для замера, правка $1" -F "url=$saved_url" \
    -F "publish_time=$saved_date" -F "text=Текст **правки** № $1." \
    -F "preview_text=Короткое описание заметки, правка $1." -F image= -F meta_keywords= \
    -F meta_description= -F format=markdown -F is_active=true -F "tags=$saved_tag" \
    -F action=save "$url/admin/article/edit/$saved_id"
}

# writer SECONDS KINDS...: each second one write of each kind (tag_change,
# article_save), the I-th round started I seconds after the first whatever
# the writes took (a round that overran starts the next at once); prints
# per kind "KIND ok N failed M", the slowest write's time and the rate kept.
writer() {
  local seconds=$1 i k code took start wait
  shift
  declare -A ok=() failed=() slowest=()
  start=$(date +%s.%N)
  for ((i = 0; i < seconds; i++)); do
    wait=$(awk -v s="$start" -v i="$i" -v now="$(date +%s.%N)" \
      'BEGIN { w = s + i - now; print (w > 0 ? w : 0) }')
    sleep "$wait"
    for k in "$@"; do
      read -r code took <<<"$("$k" "$i" || true)"
      if [[ $code == 302 ]]; then ok[$k]=$((${ok[$k]:-0} + 1)); else
        failed[$k]=$((${failed[$k]:-0} + 1))
      fi
      slowest[$k]=$(awk -v a="${slowest[$k]:-0}" -v b="${took:-0}" 'BEGIN { print (b > a ? b : a) }')
    done
  done
  local rate
  rate=$(awk -v s="$start" -v now="$(date +%s.%N)" -v n="$seconds" \
    'BEGIN { printf "%.2f", n / (now - s) }')
  for k in "$@"; do
    echo "$k ok ${ok[$k]:-0} failed ${failed[$k]:-0} slowest ${slowest[$k]}s, $rate a second"
  done
}

# counters: the database's Com_select, Questions and row reads (the
# Handler_read_* counters summed) so far.
counters() {
  sql -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select', 'Questions')
          OR Variable_name LIKE 'Handler\\_read\\_%'" |
    awk '/^Handler_read_/ { rows += $2; next } { v[$1] = $2 }
         END { print v["Com_select"], v["Questions"], rows + 0 }'
}

# flush_cost KIND: what one write costs the database itself and what the
# refill of every page after it costs, the cache full before. The refill of
# a full cache (only the counter readings themselves) is taken off both.
flush_cost() {
  local a b c d code
  a=$(counters); fill; b=$(counters)
  code=$("$1" 0 | cut -d' ' -f1); c=$(counters)
  fill; d=$(counters)
  printf '%-13s %s  write: %s\n%-19s refill of %d pages: %s\n' "$1" "$code" \
    "$(net "$a" "$b" "$b" "$c")" "" "$(pages | wc -l)" \
    "$(net "$a" "$b" "$c" "$d")"
}
net() {  # FLOOR_BEFORE FLOOR_AFTER BEFORE AFTER: the counters' rise less the floor's
  awk -v f0="$1" -v f1="$2" -v b="$3" -v a="$4" 'BEGIN {
    split(f0, p, " "); split(f1, q, " "); split(b, x, " "); split(a, y, " ");
    for (i = 1; i <= 3; i++) d[i] = (y[i] - x[i]) - (q[i] - p[i]);
    printf "%d selects, %d statements, %d rows read", d[1], d[2], d[3] }'
}

serve() {  # BINARY: the server on the first 4 CPUs, its cache filled; sets $url
  bench_serve "$(first_cpus 4)" "$1" quillmere ADMIN_USER=author ADMIN_PASSWORD=bench-author \
    ARTICLE_EDITOR=on "MEDIA_DIR=$work/media"
  url="http://127.0.0.1:$port"
  fill
}

seconds=${duration%s}
printf 'readers: %d connections, %s, %d articles, server CPUs %s (the database on them too), wrk %d threads on %s, Accept-Encoding "%s"; load %s\n' \
  "$connections" "$duration" "$articles" "$server_cpus" "$wrk_threads" "$client_cpus" \
  "$accept_encoding" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'article saved: id %s (%s)\n' "$saved_id" "$saved_url"
servers=(ours)
[[ -n "$baseline" ]] && servers+=(base)
for ((r = 0; r < rounds; r++)); do
  for s in "${servers[@]}"; do
  bin=$binary
  [[ $s == base ]] && bin=$baseline
  serve "$bin"
  if ((r == 0)); then
    echo "$s: the database's statements for one write and the refill of every page after it"
    flush_cost tag_change
    flush_cost article_save
  fi
  printf '%-12s %12s %10s %10s %12s %9s %s\n' "" "requests/s" "p50" "p99" "cpu us/req" \
    "wrk busy" "errors"
  for mode in "${modes[@]}"; do
    kinds=()
    case $mode in
      quiet) ;;
      tags) kinds=(tag_change) ;;
      saves) kinds=(article_save) ;;
      both) kinds=(tag_change article_save) ;;
      *) echo "unknown mode $mode (quiet, tags, saves, both)" >&2; exit 1 ;;
    esac
    fill
    if ((${#kinds[@]})); then
      writer "$((seconds + 1))" "${kinds[@]}" >"$work/writes" &
      wpid=$!
    fi
    out=$(measure_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "$url" \
      "$server_pid" -s "$work/walk.lua")
    writes=""
    if ((${#kinds[@]})); then
      wait "$wpid"
      writes="  ($(paste -sd';' "$work/writes" | sed 's/;/; /g'))"
    fi
    printf '%-12s %12s %10s %10s %12s %9s %s%s  load %s\n' "$s $mode" "$(rps "$out")" \
      "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(p99 "$out")" "$(server_us "$out")" \
      "$(client_busy "$out")" "$(errors "$out" | tr '\n' ' ')" "$writes" \
      "$(cut -d' ' -f1 /proc/loadavg)"
  done
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  done
done
