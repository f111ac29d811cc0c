#!/usr/bin/env bash
# Serves one file with our server (bench/static_server.cpp) and with nginx,
# each pinned to the same number of CPUs, and measures both with wrk using
# the same connections, one after the other in one run:
#   bench/static_vs_nginx.sh [THREADS] [CONNECTIONS] [DURATION]
# Defaults: 1 server thread, 64 connections, 10s. Environment:
#   STATIC_SERVER  the static_server binary (default: build it in build/bench)
#   BENCH_FILE     the file to serve (default: a generated 16 KB HTML page)
#   WRK_THREADS    wrk threads (default 2), pinned to CPUs the servers do not use
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-1}
connections=${2:-64}
duration=${3:-10s}
wrk_threads=${WRK_THREADS:-2}

binary=${STATIC_SERVER:-}
if [[ -z "$binary" ]]; then
  # The benchmarks' build directory; configured here only when it is new.
  if [[ ! -f "$root/build/bench/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON >/dev/null
  fi
  cmake --build "$root/build/bench" --target static_server -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" >/dev/null
  binary="$root/build/bench/bench/static_server"
fi

cpus=$(nproc)
if (( threads + wrk_threads > cpus )); then
  echo "need $((threads + wrk_threads)) CPUs, have $cpus" >&2
  exit 1
fi
server_cpus="$(first_cpus "$threads")"
client_cpus=$(first_cpus "$wrk_threads" "$threads")

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
if [[ -n "${BENCH_FILE:-}" ]]; then
  cp "$BENCH_FILE" "$work/www/page.html"
else
  python3 - "$work/www/page.html" <<'PY'
import sys
rows = "".join(f'<article class="preview"><h2><a href="/article/{i}">Статья номер {i}</a></h2>'
               f'<p>Краткое описание статьи {i}, несколько слов о её содержании.</p></article>\n'
               for i in range(200))
page = f"<!DOCTYPE html><html><head><title>Квернолист</title></head><body>{rows}</body></html>\n"
data = page.encode()
while len(data) < 16384:
    data += data
open(sys.argv[1], "wb").write(data[:16384])
PY
fi
chmod -R a+rX "$work"

source "$root/bench/lib.sh"

bench_take_port; ours_port=$port
bench_take_port; nginx_port=$port
taskset -c "$server_cpus" "$binary" "$work/www" "$ours_port" "$threads" &
pids+=($!)
wait_port "$ours_port"
nginx_start "$threads" "$server_cpus" "$work/www" "$nginx_port"

ours=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$ours_port/page.html")
theirs=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$nginx_port/page.html")
printf 'file %d bytes, %d server thread(s), %d connections, wrk %d thread(s), %s\n' \
  "$(stat -c %s "$work/www/page.html")" "$threads" "$connections" "$wrk_threads" "$duration"
report quillmere "$ours" nginx "$theirs"
