#!/usr/bin/env bash
# The monitor's JSON readings under load: GET /admin/metrics with
# "Accept: application/json" (and the credentials) through the real binary on
# THREADS server threads, against nginx serving the very same bytes as a
# static file on as many threads, same wrk connections, in one run; then the
# monitor page (composed once, sent as it is) on the same server, so the cost
# of copying and encoding the readings shows on its own.
#   bench/monitor_json_vs_nginx.sh [THREADS] [CONNECTIONS] [DURATION]
# Defaults: 4 threads, 64 connections, 10s. WRK_THREADS (default 2) wrk threads
# run on CPUs the servers do not use.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-4}
connections=${2:-64}
duration=${3:-10s}
wrk_threads=${WRK_THREADS:-2}

source "$root/bench/lib.sh"
bench_build

server_cpus="$(first_cpus "$threads")"
bench_cpus "$threads"

bench_begin

bench_db

bench_serve "$server_cpus" "$binary" quillmere ADMIN_USER=bench ADMIN_PASSWORD=bench-password
ours_port=$port

auth="Authorization: Basic $(printf 'bench:bench-password' | base64 -w0)"
json_url="http://127.0.0.1:$ours_port/admin/metrics"
mkdir -p "$work/www"
curl -fsS -H "$auth" -H "Accept: application/json" "$json_url" -o "$work/www/metrics.json"
bench_take_port; nginx_port=$port
chmod -R a+rX "$work/www"
nginx_start "$threads" "$server_cpus" "$work/www" "$nginx_port"

run_wrk_h() {  # CPUS THREADS CONNECTIONS DURATION URL HEADER...
  local cpus=$1 t=$2 c=$3 d=$4 url=$5
  shift 5
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  taskset -c "$cpus" wrk -t"$t" -c"$c" -d1s "${args[@]}" "$url" >/dev/null
  taskset -c "$cpus" wrk -t"$t" -c"$c" -d"$d" --latency "${args[@]}" "$url"
}

json=$(run_wrk_h "$client_cpus" "$wrk_threads" "$connections" "$duration" "$json_url" \
  "$auth" "Accept: application/json")
theirs=$(run_wrk_h "$client_cpus" "$wrk_threads" "$connections" "$duration" \
  "http://127.0.0.1:$nginx_port/metrics.json")
page=$(run_wrk_h "$client_cpus" "$wrk_threads" "$connections" "$duration" "$json_url" \
  "$auth" "Accept: text/html")

printf 'monitor JSON %d bytes, %d server thread(s), %d connections, wrk %d thread(s), %s\n' \
  "$(stat -c %s "$work/www/metrics.json")" "$threads" "$connections" "$wrk_threads" "$duration"
report json "$json" nginx "$theirs"
echo
report json "$json" page "$page"
