#!/usr/bin/env bash
# The page cache empty under load, on a blog of ARTICLES active articles
# (default 1,020), the server on 4 CPUs (taskset), wrk on 4 others:
#  - the cold herd: CONNECTIONS (default 128) connections ask for one page
#    of a server just started, nothing cached, for 2 s; the store's reads
#    for it (the database's own statement counters: Com_select +
#    Com_stmt_execute) are the builds that ran before the first one was
#    stored. The main page and an article page (whose build reads every
#    preview for its sidebar).
#  - misses that never stop: 64 connections on a tag page asked for under
#    another letter case of its address (answered, never kept, so every
#    request misses), for DURATION: requests/s, p99, and the database
#    connections opened per second (its Connections counter).
# BASELINE=PATH runs an earlier build of the server the same way, turn
# about; ROUNDS=N (default 1) repeats both.
#   [BASELINE=PATH] [ROUNDS=N] bench/cold_herd.sh [CONNECTIONS] [ARTICLES] [DURATION]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-128}
articles=${2:-1020}
duration=${3:-5s}
baseline=${BASELINE:-}
rounds=${ROUNDS:-1}
wrk_threads=4

source "$root/bench/lib.sh"
bench_blog "$articles"

status() {  # NAME...: the global counters, summed
  local names
  names=$(printf "'%s'," "$@")
  mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot -N -B -e \
    "SHOW GLOBAL STATUS WHERE Variable_name IN (${names%,})" | awk '{ s += $2 } END { print s }'
}
reads() { status Com_select Com_stmt_execute; }

servers=(ours)
[[ -n "$baseline" ]] && servers+=(base)
printf '%d articles, herd of %d connections, misses on 64 connections for %s, load %s\n' \
  "$articles" "$connections" "$duration" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %12s %14s %14s %10s %10s %9s %14s %8s\n' "" "herd reads /" "herd reads art" \
  "misses req/s" "p99" "cpu us/req" "wrk busy" "new conn/s" "errors"
for ((r = 0; r < rounds; r++)); do
  for s in "${servers[@]}"; do
    bin=$binary
    [[ $s == base ]] && bin=$baseline
    herd=()
    for path in / /article/go-context-cancel; do
      bench_serve "$(first_cpus 4)" "$bin"
      before=$(reads)
      taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d2s \
        "http://127.0.0.1:$port$path" >/dev/null
      herd+=($(($(reads) - before)))
      kill "$server_pid"
      wait "$server_pid" 2>/dev/null || true
    done
    bench_serve "$(first_cpus 4)" "$bin"
    opened=$(status Connections)
    start=$(date +%s.%N)
    out=$(measure_wrk "$client_cpus" "$wrk_threads" 64 "$duration" "http://127.0.0.1:$port/tag/Go" \
      "$server_pid")
    opened=$(($(status Connections) - opened))
    elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    printf '%-6s %12d %14d %14s %10s %10s %9s %14.0f %8s\n' "$s" "${herd[0]}" "${herd[1]}" \
      "$(rps "$out")" "$(p99 "$out")" "$(server_us "$out")" "$(client_busy "$out")" \
      "$(awk -v o="$opened" -v e="$elapsed" 'BEGIN { print o / e }')" \
      "$(errors "$out" | tr -d ' \n' | cut -c1-20)"
  done
done
