#!/usr/bin/env bash
# The cached public pages through the real binary against nginx serving the
# very same bytes as static files: the main page with 20 previews, an
# article page, a tag page and the main page with 200 previews (so the cost
# per preview shows). The same number of server threads (taskset), the same
# wrk connections, all in one run, on 1 and on 4 server threads. Then our
# throughput on 4 threads against 1.
#   [ROUNDS=N] bench/main_page_vs_nginx.sh [CONNECTIONS] [DURATION]
# Defaults: 64 connections, 5s per measurement. wrk runs on CPUs the servers
# do not use, with as many threads as the server has (at least WRK_THREADS,
# default 2), so the client is not what limits the four-thread figures.
# Beside each rate: the server's CPU microseconds per request (from /proc,
# nginx's workers summed) and how busy wrk's threads were; a figure whose
# client was busy 0.9 or more is marked client-bound: its rate says what
# wrk could send, and the CPU per request is the figure to compare. BASELINE=PATH measures a
# second build of the binary (an earlier commit, say) beside ours in the
# same run, on the same pages. ROUNDS=N (default 1) measures each page N
# times, the servers taking turns, and reports the medians: requests per
# second move by 15 % between runs on a shared machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-64}
duration=${2:-5s}
wrk_min=${WRK_THREADS:-2}
baseline=${BASELINE:-}
rounds=${ROUNDS:-1}

source "$root/bench/lib.sh"
bench_build

max_threads=4
wrk_threads=$(( wrk_min > max_threads ? wrk_min : max_threads ))
bench_cpus "$max_threads"

bench_begin

# Two databases: the demo with enough active articles that the main page
# lists 20, and a copy that lists 200.
bench_db
bench_main_pages

# start_server NAME BINARY THREADS DATABASE: sets port_NAME; the page cache
# is filled by the first request of each page.
start_server() {
  local name=$1 bin=$2 n=$3 db=$4
  bench_serve "$(first_cpus "$n")" "$bin" "$db"
  eval "pid_$name=$server_pid"
  eval "port_$name=$port"
}

# report_medians FILE NAME SERVER: the server's medians beside nginx's.
report_medians() {
  local a_rps b_rps a_p99 b_p99 a_cpu b_cpu a_busy b_busy
  a_rps=$(median_of "$1" "$3" 2); b_rps=$(median_of "$1" nginx 2)
  a_p99=$(median_of "$1" "$3" 3); b_p99=$(median_of "$1" nginx 3)
  a_cpu=$(median_of "$1" "$3" 5); b_cpu=$(median_of "$1" nginx 5)
  a_busy=$(median_of "$1" "$3" 6); b_busy=$(median_of "$1" nginx 6)
  bound() { awk -v b="$1" 'BEGIN { if (b >= 0.9) print "client-bound" }'; }
  printf '%-12s %14s %12s %12s %12s   (median of %d)\n' "" "requests/s" "p99 us" "cpu us/req" \
    "wrk busy" "$rounds"
  printf '%-12s %14.0f %12.0f %12.1f %12.2f %s\n' "$2" "$a_rps" "$a_p99" "$a_cpu" "$a_busy" \
    "$(bound "$a_busy")"
  printf '%-12s %14.0f %12.0f %12.1f %12.2f %s\n' nginx "$b_rps" "$b_p99" "$b_cpu" "$b_busy" \
    "$(bound "$b_busy")"
  awk -v a="$a_rps" -v b="$b_rps" -v pa="$a_p99" -v pb="$b_p99" -v ca="$a_cpu" -v cb="$b_cpu" \
    -v na="$2" 'BEGIN { printf "ratio        %14.2f %12.2f %12.2f   (%s / nginx; cpu: nginx / %s)\n",
                        a / b, pa / pb, cb / ca, na, na }'
  errs() { awk -v s="$2" '$1 == s { print $4 }' "$1" | sort -u | tr '\n' ' '; }
  echo "errors: $2: $(errs "$1" "$3")| nginx: $(errs "$1" nginx)"
}

# page NAME SERVER_PATH: the bytes nginx serves under /NAME.html.
pages=(main:/ article:/article/go-context-cancel tag:/tag/go)

declare -A rps_ours
servers=(ours)
[[ -n "$baseline" ]] && servers+=(base)
for n in 1 4; do
  for set in 20 200; do
    db=quillmere; [[ $set == 200 ]] && db=quillmere_200
    list=("${pages[@]}"); [[ $set == 200 ]] && list=(main200:/)
    start_server ours "$binary" "$n" "$db"
    [[ -n "$baseline" ]] && start_server base "$baseline" "$n" "$db"
    www="$work/www-$n-$set"
    mkdir -p "$www"
    for p in "${list[@]}"; do
      name=${p%%:*} path=${p#*:}
      for s in "${servers[@]}"; do
        eval "port=\$port_$s"
        curl -fsS "http://127.0.0.1:$port$path" -o "$www/$name-$s.html"
      done
      cp "$www/$name-ours.html" "$www/$name.html"
      if [[ -n "$baseline" ]] && ! cmp -s "$www/$name-ours.html" "$www/$name-base.html"; then
        echo "warning: $name differs between ours and the baseline" >&2
      fi
    done
    chmod -R a+rX "$www"
    bench_take_port; nginx_port=$port
    nginx_start "$n" "$(first_cpus "$n")" "$www" "$nginx_port"
    nginx_pid=${pids[-1]}
    # nginx sends exactly our bytes, or the comparison means nothing.
    for p in "${list[@]}"; do
      name=${p%%:*}
      curl -fsS "http://127.0.0.1:$nginx_port/$name.html" -o "$www/$name-nginx.out"
      if ! cmp -s "$www/$name-nginx.out" "$www/$name.html"; then
        echo "nginx's $name differs from ours" >&2
        exit 1
      fi
    done
    for p in "${list[@]}"; do
      name=${p%%:*} path=${p#*:}
      previews=$(grep -o 'href="/article/[^"]*"' "$www/$name.html" | sort -u | wc -l)
      wt=$(( n > wrk_min ? n : wrk_min ))
      printf '\n%s (%s): %d bytes, %d article links, %d server thread(s), %d connections, %s, wrk %d threads on CPUs %s, load %s\n' \
        "$name" "$path" "$(stat -c %s "$www/$name.html")" "$previews" "$n" "$connections" \
        "$duration" "$wt" "$client_cpus" "$(cut -d' ' -f1 /proc/loadavg)"
      # One line per round and server: requests/s, p99 in µs, errors.
      rounds_file="$work/rounds-$name-$n"
      : >"$rounds_file"
      for ((r = 0; r < rounds; r++)); do
        for s in "${servers[@]}" nginx; do
          if [[ $s == nginx ]]; then
            url="http://127.0.0.1:$nginx_port/$name.html"
            spid=$nginx_pid
          else
            eval "url=http://127.0.0.1:\$port_$s$path"
            eval "spid=\$pid_$s"
          fi
          out=$(measure_wrk "$client_cpus" "$wt" "$connections" "$duration" "$url" "$spid")
          printf '%s %s %s %s %s %s\n' "$s" "$(rps "$out")" "$(to_us "$(p99 "$out")")" \
            "$(errors "$out" | tr -d ' \n')" "$(server_us "$out")" "$(client_busy "$out")" \
            >>"$rounds_file"
        done
      done
      rps_ours[$name-$n]=$(median_of "$rounds_file" ours 2)
      report_medians "$rounds_file" quillmere ours
      [[ -n "$baseline" ]] && report_medians "$rounds_file" baseline base
    done
    bench_stop "$nginx_pid"
    bench_stop "$pid_ours"
    [[ -n "$baseline" ]] && bench_stop "$pid_base"
  done
done

echo
for name in main article tag main200; do
  awk -v a="${rps_ours[$name-4]}" -v b="${rps_ours[$name-1]}" -v n="$name" \
    'BEGIN { printf "scaling 4 / 1 threads, %s: %.2f\n", n, a / b }'
done
