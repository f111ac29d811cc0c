#!/usr/bin/env bash
# What the connection time limits cost: the cached main page through the
# current binary, through an older binary built without them (BASE_BINARY),
# and through nginx serving the same bytes as a static file, in one run, the
# same server threads (taskset) and wrk connections, in rounds that alternate
# between the three so that the machine's noise falls on all of them alike.
#   BASE_BINARY=/path/to/older/quillmere bench/limits_cost.sh [THREADS] [CONNECTIONS] [DURATION] [ROUNDS]
# Defaults: 1 thread, 64 connections, 5s, 3 rounds; the order within a round
# rotates from one round to the next, starting from ORDER (default "new old
# nginx").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-1}
connections=${2:-64}
duration=${3:-5s}
rounds=${4:-3}
wrk_threads=${WRK_THREADS:-2}
base=${BASE_BINARY:?BASE_BINARY names the older binary to compare with}

source "$root/bench/lib.sh"
bench_build
bench_cpus "$threads"

bench_begin

bench_db

start_server() {  # NAME BINARY → sets port_NAME
  local name=$1 bin=$2
  bench_serve "$(first_cpus "$threads")" "$bin"
  curl -fsS "http://127.0.0.1:$port/" >/dev/null  # builds and caches the page
  eval "port_$name=$port"
}

start_server new "$binary"
start_server old "$base"
mkdir -p "$work/www"
curl -fsS "http://127.0.0.1:$port_new/" -o "$work/www/index.html"
chmod -R a+rX "$work/www"
bench_take_port; nginx_port=$port
nginx_start "$threads" "$(first_cpus "$threads")" "$work/www" "$nginx_port"

printf 'main page %d bytes, %d server thread(s), %d connections, wrk %d thread(s), %s x %d rounds\n' \
  "$(stat -c %s "$work/www/index.html")" "$threads" "$connections" "$wrk_threads" "$duration" "$rounds"
printf '%-6s %-22s %14s %10s\n' round server requests/s p99
order=(${ORDER:-new old nginx})
for r in $(seq "$rounds"); do
  # Each round starts with the next server, so no side always runs first.
  for i in 0 1 2; do
    name=${order[$(( (i + r - 1) % 3 ))]}
    case $name in
      new) url="http://127.0.0.1:$port_new/" label="with time limits" ;;
      old) url="http://127.0.0.1:$port_old/" label="without (BASE_BINARY)" ;;
      nginx) url="http://127.0.0.1:$nginx_port/index.html" label="nginx" ;;
    esac
    out=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "$url")
    printf '%-6s %-22s %14s %10s\n' "$r" "$label" "$(rps "$out")" "$(p99 "$out")"
    echo "$name $(rps "$out")" >>"$work/rps"
  done
done
awk '{ s[$1] += $2; n[$1]++ } END {
  printf "mean requests/s: with %.0f, without %.0f, nginx %.0f; with / without %.2f, with / nginx %.2f\n",
    s["new"] / n["new"], s["old"] / n["old"], s["nginx"] / n["nginx"],
    s["new"] / s["old"], s["new"] / s["nginx"] }' "$work/rps"
