#!/usr/bin/env bash
# Where the p99 of the cached main page goes on 4 server threads. Runs the
# same wrk load against our binary and against nginx serving the same bytes
# (both on the first 4 CPUs of QM_BENCH_CPUS), and reports for each run: requests/s, p50, p99,
# and per busy thread the CPU it used and its voluntary and involuntary
# context switches (read from /proc before and after the run). Then the
# same load with each of our four busiest threads pinned to a CPU of its own
# (taskset -p), to see what moving threads between CPUs costs.
#   bench/tail_latency.sh [CONNECTIONS] [DURATION]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-64}
duration=${2:-5s}
wrk_threads=${WRK_THREADS:-2}

source "$root/bench/lib.sh"
bench_build
bench_cpus 4

bench_begin

bench_db
bench_articles quillmere 20

bench_serve "$(first_cpus 4)"
ours_pid=$server_pid
mkdir -p "$work/www"
curl -fsS "http://127.0.0.1:$port/" -o "$work/www/index.html"
chmod -R a+rX "$work/www"
bench_take_port; nginx_port=$port
nginx_start 4 "$(first_cpus 4)" "$work/www" "$nginx_port"

# Per thread of the processes given: "tid utime+stime voluntary involuntary".
snapshot() {
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*; do
      local tid=${t##*/} cpu vol inv
      cpu=$(awk '{print $14 + $15}' "$t/stat" 2>/dev/null) || continue
      vol=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")
      inv=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$t/status")
      echo "$tid $cpu $vol $inv"
    done
  done
}

# measure NAME URL PIDS...: one wrk run and what the busy threads did in it.
measure() {
  local name=$1 url=$2
  shift 2
  local before after out
  before=$(snapshot "$@")
  out=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "$url")
  after=$(snapshot "$@")
  printf '%-22s %10s req/s  p50 %8s  p99 %8s\n' "$name" "$(rps "$out")" \
    "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(p99 "$out")"
  # Threads that used at least 5 ticks (50 ms) of CPU in the run.
  join <(sort <<<"$before") <(sort <<<"$after") |
    awk '{ cpu = $5 - $2; vol = $6 - $3; inv = $7 - $4;
           if (cpu >= 5) printf "    thread %-8s cpu %5.2fs  voluntary %8d  involuntary %7d\n",
                                $1, cpu / 100, vol, inv }'
}

nginx_workers=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" | tr '\n' ' ')
for round in 1 2; do
  echo "round $round"
  measure "quillmere 4 threads" "http://127.0.0.1:$port/" "$ours_pid"
  # shellcheck disable=SC2086
  measure "nginx 4 workers" "http://127.0.0.1:$nginx_port/index.html" $nginx_workers
done

# Our four busiest threads (the connection threads), one CPU each.
busy=$(for t in /proc/"$ours_pid"/task/*; do
  echo "${t##*/} $(awk '{print $14 + $15}' "$t/stat")"
done | sort -k2 -rn | head -4 | awk '{print $1}')
cpu=0
for tid in $busy; do
  taskset -p -c "$cpu" "$tid" >/dev/null
  cpu=$((cpu + 1))
done
for round in 1 2; do
  echo "round $round, each connection thread on its own CPU"
  measure "quillmere pinned" "http://127.0.0.1:$port/" "$ours_pid"
  # shellcheck disable=SC2086
  measure "nginx 4 workers" "http://127.0.0.1:$nginx_port/index.html" $nginx_workers
done
