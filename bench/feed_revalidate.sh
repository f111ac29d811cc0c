#!/usr/bin/env bash
# A feed reader's poll of the cached Atom feed (/feed.xml, 20 entries)
# through the real binary: the full answer against the 304 a poll with the
# feed's ETag in If-None-Match gets, in one run, on the same connections:
# bytes per answer and requests per second.
#   bench/feed_revalidate.sh [THREADS] [CONNECTIONS] [DURATION]
# Defaults: 1 thread, 64 connections, 10s; WRK_THREADS (default 2) wrk threads
# run on CPUs the server does not use.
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
url="http://127.0.0.1:$port/feed.xml"

full_head=$(curl -fsS -D - -o "$work/feed.xml" "$url")
etag=$(awk 'tolower($1) == "etag:" { sub(/\r$/, "", $2); print $2 }' <<<"$full_head")
poll_head=$(curl -sS -D - -o /dev/null -H "If-None-Match: $etag" "$url")
full_bytes=$(( ${#full_head} + $(wc -c <"$work/feed.xml") ))
poll_bytes=${#poll_head}

full=$(measure_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "$url" "$server_pid")
poll=$(measure_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "$url" "$server_pid" \
  -H "If-None-Match: $etag")
echo "feed.xml, $threads server thread(s) on CPUs $server_cpus, wrk on $client_cpus, $connections connections; ETag $etag"
echo "bytes per answer: full $full_bytes, 304 $poll_bytes"
report full "$full" 304 "$poll"
printf 'server cpu us/req: full %s, 304 %s; wrk busy: full %s, 304 %s (0.9 or more: client-bound)\n' \
  "$(server_us "$full")" "$(server_us "$poll")" "$(client_busy "$full")" "$(client_busy "$poll")"
