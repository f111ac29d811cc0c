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
  binary="$root/build/bench/platform/http/static_server"
fi

cpus=$(nproc)
if (( threads + wrk_threads > cpus )); then
  echo "need $((threads + wrk_threads)) CPUs, have $cpus" >&2
  exit 1
fi
server_cpus="0-$((threads - 1))"
client_cpus="$threads-$((threads + wrk_threads - 1))"

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx/logs"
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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

ours_port=$(free_port)
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
user root;
events { worker_connections 65536; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  open_file_cache max=64 inactive=10s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF

taskset -c "$server_cpus" "$binary" "$work/www" "$ours_port" "$threads" &
pids+=($!)
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$ours_port"
wait_port "$nginx_port"

run_wrk() {
  # A short warm-up, then the measured run.
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d1s "http://127.0.0.1:$1/page.html" >/dev/null
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency \
    "http://127.0.0.1:$1/page.html"
}
ours=$(run_wrk "$ours_port")
theirs=$(run_wrk "$nginx_port")

rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 1;
    printf "%.1f", n * f }'
}
errors() { grep -E "Non-2xx|Socket errors" <<<"$1" || echo "none"; }

ours_rps=$(rps "$ours"); nginx_rps=$(rps "$theirs")
ours_p99=$(p99 "$ours"); nginx_p99=$(p99 "$theirs")
size=$(stat -c %s "$work/www/page.html")
printf 'file %d bytes, %d server thread(s), %d connections, wrk %d thread(s), %s\n' \
  "$size" "$threads" "$connections" "$wrk_threads" "$duration"
printf '%-10s %14s %12s\n' "" "requests/s" "p99"
printf '%-10s %14s %12s\n' "quillmere" "$ours_rps" "$ours_p99"
printf '%-10s %14s %12s\n' "nginx" "$nginx_rps" "$nginx_p99"
awk -v a="$ours_rps" -v b="$nginx_rps" -v pa="$(to_us "$ours_p99")" -v pb="$(to_us "$nginx_p99")" \
  'BEGIN { printf "ratio      %14.2f %12.2f   (quillmere / nginx)\n", a / b, pa / pb }'
echo "errors: quillmere: $(errors "$ours" | tr '\n' ' ')| nginx: $(errors "$theirs" | tr '\n' ' ')"
