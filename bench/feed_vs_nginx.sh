#!/usr/bin/env bash
# The cached Atom feed (/feed.xml, 20 entries) through the real binary against
# nginx serving the very same bytes as a static file: the same number of
# server threads (taskset), the same wrk connections, in one run.
#   bench/feed_vs_nginx.sh [THREADS] [CONNECTIONS] [DURATION]
# Defaults: 1 thread, 64 connections, 10s; WRK_THREADS (default 2) wrk threads
# run on CPUs the servers do not use.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-1}
connections=${2:-64}
duration=${3:-10s}
wrk_threads=${WRK_THREADS:-2}

source "$root/bench/lib.sh"
bench_build
bench_cpus "$threads"

bench_begin

bench_db
bench_serve "$(first_cpus "$threads")"
ours_port=$port

mkdir -p "$work/www"
curl -fsS "http://127.0.0.1:$ours_port/feed.xml" -o "$work/www/feed.xml"  # builds and caches it
chmod -R a+rX "$work/www"
bench_take_port; nginx_port=$port
nginx_start "$threads" "$(first_cpus "$threads")" "$work/www" "$nginx_port"

ours=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$ours_port/feed.xml")
theirs=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$nginx_port/feed.xml")
echo "feed.xml: $(wc -c <"$work/www/feed.xml") bytes, $threads server thread(s), $connections connections"
report quillmere "$ours" nginx "$theirs"
