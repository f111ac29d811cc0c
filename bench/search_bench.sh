#!/usr/bin/env bash
# The search (SEARCH=on) over ARTICLES generated Russian articles (default
# 10,000; bench/search_articles.py):
#  1. the index build at start (the server's own log line) and the time
#     until the server listens; the index's size on disk and the server's
#     resident memory after the build;
#  2. a rebuild beside a served index (a second start), from the log;
#  3. /search at CONNECTIONS (default 64) for one-word, two-word and phrase
#     queries: requests per second, p50/p95/p99, the server's CPU per query
#     and how busy wrk was, each query's answer checked first (200 with a
#     marked word); ROUNDS=N (default 1) measures the three kinds N times,
#     taking turns, and prints the median of each figure;
#  4. the cached main page's requests per second with the search off and on,
#     and how long a change through the administration area takes (a tag
#     rename, which refreshes the index with the search on).
# DENSE=1 puts the searched words into nearly every article (the worst case);
# PERF=FILE records a profile of the server during the one-word run.
# The server runs on the first 4 CPUs of QM_BENCH_CPUS, wrk on the next.
#   [ARTICLES=N] [DENSE=1] [PERF=FILE] [ROUNDS=N] bench/search_bench.sh [CONNECTIONS] [DURATION]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-64}
duration=${2:-5s}
wrk_threads=${WRK_THREADS:-2}
articles=${ARTICLES:-10000}
rounds=${ROUNDS:-1}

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
  bench_serve "$server_cpus" "$binary" quillmere "$@" >"$log" 2>&1
}

echo "== ${articles} articles; server CPUs $server_cpus, wrk $wrk_threads threads on $client_cpus; load $(cut -d' ' -f1-3 /proc/loadavg)"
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
  # Every query answers 200 (a refusal would be measured otherwise); how
  # many of them find articles (marked words in the answer) is printed.
  found=0 total=0
  while read -r q; do
    code=$(curl -s -o "$work/answer.html" -w '%{http_code}' "http://127.0.0.1:$port/search?q=$q")
    if [[ $code != 200 ]]; then
      echo "query $q: answer $code" >&2
      exit 1
    fi
    total=$((total + 1))
    grep -q '<mark>' "$work/answer.html" && found=$((found + 1))
  done <"$work/$kind.txt"
  echo "$kind: every query answered 200, $found of $total with results"
done
: >"$work/query-rounds"
for ((r = 0; r < rounds; r++)); do
  for kind in one-word two-word phrase; do
    if [[ -n "${PERF:-}" && "$kind" == one-word && $r == 0 ]]; then
      perf record -q -g -o "$PERF" -p "$server_pid" -- sleep 3 >/dev/null 2>&1 &
    fi
    out=$(QUERIES_FILE="$work/$kind.txt" measure_wrk "$client_cpus" "$wrk_threads" \
      "$connections" "$duration" "http://127.0.0.1:$port/" "$server_pid" \
      -s "$root/bench/search_queries.lua")
    line=$(grep 'qps' <<<"$out")
    echo "== /search, $kind queries, $connections connections, $duration, round $((r + 1)):" \
      "$line  cpu $(server_us "$out") us/query  wrk busy $(client_busy "$out")" \
      "load $(cut -d' ' -f1 /proc/loadavg)"
    # kind qps p50 p95 p99 errors cpu busy
    awk -v k="$kind" -v c="$(server_us "$out")" -v b="$(client_busy "$out")" \
      '{ print k, $2, $4, $7, $10, $13, c, b }' <<<"$line" >>"$work/query-rounds"
  done
done
if ((rounds > 1)); then
  median() {  # KIND COLUMN
    awk -v k="$1" -v c="$2" '$1 == k { print $c }' "$work/query-rounds" | sort -g |
      awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }
  echo "medians of $rounds rounds:"
  for kind in one-word two-word phrase; do
    printf '  %-9s qps %s  p50 %s ms  p95 %s ms  p99 %s ms  cpu %s us/query  wrk busy %s\n' \
      "$kind" "$(median "$kind" 2)" "$(median "$kind" 3)" "$(median "$kind" 4)" \
      "$(median "$kind" 5)" "$(median "$kind" 7)" "$(median "$kind" 8)"
  done
fi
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
