#!/usr/bin/env bash
# CPU time per request of the cached public pages, for our binary and for
# nginx serving the very same bytes (and, with BASELINE=PATH, for a second
# build of the binary), all on the same one CPU. The servers take turns
# under the same wrk load for ROUNDS rounds; each turn's CPU time is read
# from /proc before and after, so a noisy machine that slows every server
# alike changes the figures less than it changes requests per second.
# Prints microseconds of CPU per request: the median over the rounds and
# the least.
#   bench/cpu_per_request.sh [ROUNDS] [DURATION]
# Defaults: 5 rounds of 3s per server and page, 64 connections (CONNECTIONS),
# the main page with 20 previews (PREVIEWS=200 shows the cost per preview),
# the servers on CPU 0 (SERVER_CPU) and wrk on the CPUs after it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
duration=${2:-3s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
baseline=${BASELINE:-}
previews=${PREVIEWS:-20}
server_index=${SERVER_CPU:-0}

source "$root/bench/lib.sh"
bench_build
bench_cpus $((server_index + 1))
# SERVER_CPU counts in the CPUs of QM_BENCH_CPUS; wrk takes the ones after it.
server_cpu=$(first_cpus 1 "$server_index")
client_cpus=$(first_cpus "$wrk_threads" $((server_index + 1)))
bench_begin
bench_db

bench_articles quillmere "$previews"

# Clock ticks of CPU (user + system) a process has used.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

names=(ours)
bench_serve "$server_cpu"
declare -A port_of pid_of
port_of[ours]=$port pid_of[ours]=$server_pid
if [[ -n "$baseline" ]]; then
  names+=(base)
  bench_serve "$server_cpu" "$baseline"
  port_of[base]=$port pid_of[base]=$server_pid
fi

pages=(main:/ article:/article/go-context-cancel tag:/tag/go)
www="$work/www"
mkdir -p "$www"
for p in "${pages[@]}"; do
  curl -fsS "http://127.0.0.1:${port_of[ours]}${p#*:}" -o "$www/${p%%:*}.html"
done
chmod -R a+rX "$www"
names+=(nginx)
bench_take_port; port_of[nginx]=$port
nginx_start 1 "$server_cpu" "$www" "${port_of[nginx]}"
# The worker is the child of the master nginx_start started.
sleep 0.3
pid_of[nginx]=$(pgrep -P "${pids[-1]}" | head -1)

declare -A samples
for p in "${pages[@]}"; do
  name=${p%%:*} path=${p#*:}
  for ((r = 0; r < rounds; r++)); do
    for s in "${names[@]}"; do
      url="http://127.0.0.1:${port_of[$s]}$path"
      [[ $s == nginx ]] && url="http://127.0.0.1:${port_of[$s]}/$name.html"
      taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d1s "$url" >/dev/null
      before=$(ticks "${pid_of[$s]}")
      out=$(taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"$duration" "$url")
      after=$(ticks "${pid_of[$s]}")
      requests=$(awk '/requests in/ {print $1}' <<<"$out")
      samples[$name-$s]+="$(awk -v t=$((after - before)) -v n="$requests" -v hz="$hz" \
        'BEGIN { printf "%.2f", t / hz * 1e6 / n }') "
    done
  done
done

# least: the quietest round, which noise can only have made slower.
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
least() { tr ' ' '\n' <<<"$1" | grep . | sort -n | head -1; }
for stat in median least; do
  printf '\nmicroseconds of CPU per request, %s of %d rounds of %s\n' "$stat" "$rounds" "$duration"
  printf '%-10s' page; printf '%12s' "${names[@]}"; printf '%14s\n' "nginx/ours"
  for p in "${pages[@]}"; do
    name=${p%%:*}
    printf '%-10s' "$name"
    for s in "${names[@]}"; do printf '%12s' "$($stat "${samples[$name-$s]}")"; done
    awk -v a="$($stat "${samples[$name-ours]}")" -v b="$($stat "${samples[$name-nginx]}")" \
      'BEGIN { printf "%14.2f\n", b / a }'
  done
done
