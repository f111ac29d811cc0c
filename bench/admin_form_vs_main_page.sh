#!/usr/bin/env bash
# An administration form page against the cached main page, through one
# running binary in one run: GET /admin/tag/add builds a validator and the
# Russian translator and renders the empty tag form on every request (no
# database call), while GET / renders the page data kept in the cache. The
# tag list (/admin/tag, one database read, no validator) is shown beside
# them. Same server thread(s) (taskset), same wrk connections.
#   bench/admin_form_vs_main_page.sh [THREADS] [CONNECTIONS] [DURATION]
# Defaults: 1 thread, 64 connections, 10s. WRK_THREADS (default 2) wrk threads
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

user=bench
password=bench-$(random_secret)
bench_serve "$(first_cpus "$threads")" "$binary" quillmere "ADMIN_USER=$user" "ADMIN_PASSWORD=$password"

auth="Authorization: Basic $(printf '%s:%s' "$user" "$password" | base64 -w0)"
base="http://127.0.0.1:$port"
curl -fsS "$base/" -o "$work/main.html"  # builds and caches the main page
curl -fsS -H "$auth" "$base/admin/tag/add" -o "$work/add.html"
curl -fsS -H "$auth" "$base/admin/tag" -o "$work/list.html"

# run_wrk with a header: the same warm-up and measured run as lib.sh's.
run_wrk_auth() {
  local url=$1
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d1s -H "$auth" "$url" >/dev/null
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency \
    -H "$auth" "$url"
}

main=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "$base/")
add=$(run_wrk_auth "$base/admin/tag/add")
list=$(run_wrk_auth "$base/admin/tag")
printf 'main page %d bytes, tag form %d bytes, tag list %d bytes; %d server thread(s), %d connections, wrk %d thread(s), %s\n' \
  "$(stat -c %s "$work/main.html")" "$(stat -c %s "$work/add.html")" \
  "$(stat -c %s "$work/list.html")" "$threads" "$connections" "$wrk_threads" "$duration"
report tag-form "$add" main-page "$main"
echo
report tag-list "$list" main-page "$main"
