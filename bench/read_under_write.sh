#!/usr/bin/env bash
# Readers while the author writes: a blog of ARTICLES active articles
# (default 1,000, each under one of the seven demo tags), CONNECTIONS
# (default 64) wrk connections reading the main page, the tag pages and the
# articles (of every 20 requests: 1 main page, 4 tag pages, 15 articles,
# each list walked in turn), on the server's 4 CPUs (taskset) with wrk on 4
# others. Once without writes, once with one tag change a second through
# the administration's edit form (each empties the whole page cache); the
# readers' requests/s and p99 side by side, and their errors. ROUNDS=N
# (default 1) repeats the pair and reports each round; BASELINE=PATH runs
# an earlier build of the server the same way after ours.
#   [ROUNDS=N] [BASELINE=PATH] bench/read_under_write.sh [CONNECTIONS] [DURATION] [ARTICLES]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-64}
duration=${2:-20s}
articles=${3:-1000}
rounds=${ROUNDS:-1}
baseline=${BASELINE:-}
wrk_threads=4

source "$root/bench/lib.sh"
bench_blog "$articles"
sql() { mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot -N -B quillmere "$@"; }
sql -e "INSERT IGNORE INTO article_tag (article_id, tag_id)
        SELECT id, 1 + id % 7 FROM article WHERE url LIKE 'bench-%';"

# The readers' walk, as a wrk script.
{
  echo "local tags = {$(sql -e "SELECT CONCAT('\"/tag/', url, '\"') FROM tag" | paste -sd,)}"
  echo "local arts = {$(sql -e "SELECT CONCAT('\"/article/', url, '\"') FROM article
                                WHERE is_active = 1" | paste -sd,)}"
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
  return wrk.format("GET", path)
end
LUA
} >"$work/walk.lua"

# Every page once, so both runs start from a full cache.
fill() {
  sed -n 's/^local [a-z]* = {\(.*\)}$/\1/p' "$work/walk.lua" | tr ',' '\n' | tr -d '"' |
    sed "s|^|$url|" | (echo "$url/"; cat) |
    xargs -P 8 -I{} curl -s -o /dev/null {}
}

# writer SECONDS: one tag change a second, the tag's name swapped between
# two spellings; prints the changes that answered 302.
writer() {
  local ok=0 i
  for ((i = 0; i < $1; i++)); do
    local name="C++"
    ((i % 2 == 0)) && name="C++ (язык)"
    code=$(curl -s -o /dev/null -w '%{http_code}' -u author:bench-author \
      --data-urlencode "tag=$name" --data-urlencode "url=cpp" "$url/admin/tag/edit/2")
    [[ $code == 302 ]] && ok=$((ok + 1))
    sleep 1
  done
  echo "$ok"
}

serve() {  # BINARY: the server on CPUs 0-3, its cache filled; sets $url
  bench_serve 0-3 "$1" quillmere ADMIN_USER=author ADMIN_PASSWORD=bench-author
  url="http://127.0.0.1:$port"
  fill
}

seconds=${duration%s}
printf 'readers: %d connections, %s, %d articles, server 4 CPUs, wrk %d threads; load %s\n' \
  "$connections" "$duration" "$articles" "$wrk_threads" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %12s %10s %10s %12s %s\n' "" "requests/s" "p50" "p99" "cpu us/req" "errors"
servers=(ours)
[[ -n "$baseline" ]] && servers+=(base)
for ((r = 0; r < rounds; r++)); do
  for s in "${servers[@]}"; do
  bin=$binary
  [[ $s == base ]] && bin=$baseline
  serve "$bin"
  for mode in quiet writes; do
    changes=""
    if [[ $mode == writes ]]; then
      writer "$seconds" >"$work/changes" &
      wpid=$!
    fi
    out=$(measure_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "$url" \
      "$server_pid" -s "$work/walk.lua")
    if [[ $mode == writes ]]; then
      wait "$wpid"
      changes="  (tag changes answered: $(cat "$work/changes"))"
    fi
    printf '%-12s %12s %10s %10s %12s %s%s\n' "$s $mode" "$(rps "$out")" \
      "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(p99 "$out")" "$(server_us "$out")" \
      "$(errors "$out" | tr '\n' ' ')" "$changes"
  done
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  done
done
