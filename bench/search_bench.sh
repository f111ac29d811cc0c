#!/usr/bin/env bash
# The search (SEARCH=on) over ARTICLES generated Russian articles (default
# 10,000; bench/search_articles.py):
#  1. the index build at start (the server's own log line) and the time
#     until the server listens; the index's size on disk and the server's
#     resident memory after the build;
#  2. a rebuild beside a served index (a second start), from the log;
#  3. /search at CONNECTIONS (default 64) for one-word, two-word and phrase
#     queries: requests per second and p50/p95/p99;
#  4. the cached main page's requests per second with the search off and on,
#     and how long a change through the administration area takes (a tag
#     rename, which refreshes the index with the search on).
# DENSE=1 puts the searched words into nearly every article (the worst case);
# PERF=FILE records a profile of the server during the one-word run.
#   [ARTICLES=N] [DENSE=1] [PERF=FILE] bench/search_bench.sh [CONNECTIONS] [DURATION]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-64}
duration=${2:-5s}
wrk_threads=${WRK_THREADS:-2}
articles=${ARTICLES:-10000}

source "$root/bench/lib.sh"
bench_build
bench_cpus 4
bench_begin
bench_db
python3 "$root/bench/search_articles.py" "$articles" |
  mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot quillmere
bench_fresh_statistics quillmere

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

serve_logged() {  # serve_logged LOG SETTING...: bench_serve with output in LOG
  local log=$1
  shift
  bench_serve 0-3 "$binary" quillmere "$@" >"$log" 2>&1
}

echo "== ${articles} articles"
begin=$(date +%s%3N)
serve_logged "$work/first.log" SEARCH=on "SEARCH_DIR=$work/search"
echo "start to listening: $(( $(date +%s%3N) - begin )) ms (the index built before it listens)"
grep -h 'search:' "$work/first.log" || true
echo "index on disk: $(du -sk "$(readlink -f "$work/search/current")" | cut -f1) KiB"
echo "resident memory after the build: $(rss_kb "$server_pid") KiB"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true

# A second start serves the index it finds and builds a new one beside it.
serve_logged "$work/second.log" SEARCH=on "SEARCH_DIR=$work/search"
for _ in $(seq 600); do grep -q 'built in' "$work/second.log" && break; sleep 0.1; done
echo "rebuild beside the served index: $(grep -h 'built in' "$work/second.log" || echo none)"

declare -A kinds=(
  [one-word]="запросы индексов кэширование памяти ошибок таблицы сети ядра шаблоны потоков Go SQL queries"
  [two-word]="база+индекс кэш+запросов память+потоки сеть+соединения ошибка+тесты таблица+строки Go+потоки SQL+запрос"
  [phrase]="%22запросы+к+базе%22 %22индекс+таблицы%22 %22кэш+запросов%22 %22в+памяти%22 %22ошибки+сети%22 %22SQL+запрос%22"
)
for kind in one-word two-word phrase; do
  tr ' ' '\n' <<<"${kinds[$kind]}" | python3 -c '
import sys, urllib.parse
for l in sys.stdin:
    l = l.strip()
    if l: print(urllib.parse.quote(l, safe="+%"))' >"$work/$kind.txt"
  echo "== /search, $kind queries, $connections connections, $duration"
  QUERIES_FILE="$work/$kind.txt" taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" \
    -d1s -s "$root/bench/search_queries.lua" "http://127.0.0.1:$port/" >/dev/null
  if [[ -n "${PERF:-}" && "$kind" == one-word ]]; then
    perf record -q -g -o "$PERF" -p "$server_pid" -- sleep 3 >/dev/null 2>&1 &
  fi
  QUERIES_FILE="$work/$kind.txt" taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" \
    -d"$duration" -s "$root/bench/search_queries.lua" "http://127.0.0.1:$port/" | grep 'qps'
done
echo "resident memory after the queries: $(rss_kb "$server_pid") KiB"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true

# write_ms ID URL: the median of 9 renames of tag ID through the
# administration area, in ms (each one refreshes the cached pages, and the
# index with the search on).
write_ms() {
  local i times=()
  for i in $(seq 9); do
    times+=("$(curl -fsS -o /dev/null -w '%{time_total}' -u author:bench-admin \
      --data-urlencode "tag=Тег $i" --data-urlencode "url=$2" \
      "http://127.0.0.1:$port/admin/tag/edit/$1")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk 'NR == 5 {printf "%.1f", $1 * 1000}'
}
echo "== a tag rename through the administration area, ${articles} articles"
mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot quillmere \
  -e "INSERT INTO tag (id, tag, url) VALUES (1099, 'Пустой', 'unused')"
for mode in off on; do
  serve_logged "$work/write-$mode.log" SEARCH=$mode "SEARCH_DIR=$work/search" \
    ADMIN_USER=author ADMIN_PASSWORD=bench-admin
  if [[ $mode == on ]]; then
    for _ in $(seq 600); do grep -q 'built in' "$work/write-$mode.log" && break; sleep 0.1; done
  fi
  echo "search $mode: a tag on 2 of 10 articles answered in $(write_ms 1004 seti) ms," \
    "a tag on none in $(write_ms 1099 unused) ms (medians of 9)"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
done

echo "== the cached main page (the demo articles and 20 generated ones)"
mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot quillmere \
  -e "UPDATE article SET is_active = 0 WHERE id >= 100020"
for mode in off on; do
  serve_logged "$work/main-$mode.log" SEARCH=$mode "SEARCH_DIR=$work/search"
  echo "search $mode: $(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" \
    "http://127.0.0.1:$port/" | awk '/Requests\/sec/ {print $2 " requests/s"}')"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
done
