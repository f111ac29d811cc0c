#!/usr/bin/env bash
# The article editor (ARTICLE_EDITOR=on) through the real binary:
#  1. from a save in the form (multipart POST of a new article) to the
#     article on the cached main page, in ms: on one instance, and on three
#     instances over one database with CACHE_SYNC=db (until all three show
#     it); SAVES saves each (default 20), median and worst;
#  2. the cached main page's requests per second with the editor off and on
#     (and BASELINE=PATH, a build of an earlier commit, with its defaults),
#     one run, the ratios against the first.
#   [BASELINE=PATH] [SAVES=N] bench/editor_bench.sh [CONNECTIONS] [DURATION]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-64}
duration=${2:-5s}
wrk_threads=${WRK_THREADS:-2}
saves=${SAVES:-20}
baseline=${BASELINE:-}

source "$root/bench/lib.sh"
bench_build
bench_cpus 4
bench_begin
bench_db
bench_articles quillmere 20

editor=(ADMIN_USER=author ADMIN_PASSWORD=bench-admin ARTICLE_EDITOR=on "MEDIA_DIR=$work/media")
now_ms() { date +%s%3N; }

# save PORT URL: adds an active article through the form.
save() {
  curl -fsS -o /dev/null -u author:bench-admin -F title="Статья $2" -F url="$2" \
    -F publish_time="$(date +%F)" -F text="Текст **статьи** $2" -F is_active=true \
    -F action=save "http://127.0.0.1:$1/admin/article/add"
}
# shows PORT URL: whether the main page lists the article.
shows() {
  local page
  page=$(curl -fsS "http://127.0.0.1:$1/")
  [[ "$page" == *"/article/$2\""* ]]
}

# visible_ms SAVE_PORT PORT...: one save through the first port, the ms until
# every port's main page shows it (each page warm before).
visible_ms() {
  local save_port=$1 url="bench-$RANDOM-$RANDOM" p
  shift
  for p in "$@"; do curl -fsS -o /dev/null "http://127.0.0.1:$p/"; done
  # At a random point of the other instances' once-a-second generation poll.
  sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
  local begin end
  begin=$(now_ms)
  save "$save_port" "$url"
  for p in "$@"; do
    until shows "$p" "$url"; do
      (( $(now_ms) - begin > 10000 )) && { echo "never visible on $p" >&2; exit 1; }
      sleep 0.005
    done
  done
  end=$(now_ms)
  echo $((end - begin))
}

summary() {  # LABEL VALUES...: median and worst
  local label=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v l="$label" '{ v[NR] = $1 }
    END { printf "%-34s median %5d ms   worst %5d ms   (%d saves)\n", l, v[int((NR + 1) / 2)], v[NR], NR }'
}

bench_serve "$(first_cpus 4)" "$binary" quillmere "${editor[@]}"
one=$port
times=()
for _ in $(seq "$saves"); do times+=("$(visible_ms "$one" "$one")"); done
summary "save to visible, one instance" "${times[@]}"

ports=()
for cpu in 4 5 6; do
  bench_serve "$cpu" "$binary" quillmere "${editor[@]}" CACHE_SYNC=db
  ports+=("$port")
done
times=()
for _ in $(seq "$saves"); do times+=("$(visible_ms "${ports[0]}" "${ports[@]}")"); done
summary "save to visible, three instances" "${times[@]}"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

# The cached main page, one server at a time on the same CPUs.
measure() {  # LABEL BINARY SETTING...
  local label=$1 bin=$2
  shift 2
  bench_serve "$(first_cpus 4)" "$bin" quillmere "$@"
  curl -fsS -o /dev/null "http://127.0.0.1:$port/"
  local out
  out=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$port/")
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  printf '%s %s %s\n' "$label" "$(rps "$out")" "$(p99 "$out")"
}
results=()
results+=("$(measure editor-off "$binary")")
results+=("$(measure editor-on "$binary" "${editor[@]}")")
[[ -n "$baseline" ]] && results+=("$(measure baseline "$baseline")")
printf '%s\n' "${results[@]}" | awk 'NR == 1 { first = $2 }
  { printf "%-12s %10s req/s  p99 %8s  ratio %.3f\n", $1, $2, $3, $2 / first }'
