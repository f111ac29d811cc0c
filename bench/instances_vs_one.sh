#!/usr/bin/env bash
# The cached main page through nginx (configured from deploy/nginx) to three
# instances, against one instance answering wrk directly, with the same total
# cores for the servers (CORES, default 4: nginx's one worker and the three
# single-threaded instances share them; the lone instance runs CORES
# threads). Shows what the layer in front costs. wrk runs on other CPUs.
#   bench/instances_vs_one.sh [CONNECTIONS] [DURATION]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
connections=${1:-64}
duration=${2:-10s}
cores=${CORES:-4}
wrk_threads=${WRK_THREADS:-2}
server_cpus="$(first_cpus "$cores")"

source "$root/bench/lib.sh"
bench_cpus "$cores"
bench_build

bench_begin

bench_db

start_instance() {  # CPUS → sets $port (called in this shell, so its pid is kept)
  bench_serve "$1" "$binary" quillmere CACHE_SYNC=db
  curl -fsS "http://127.0.0.1:$port/" >/dev/null  # builds and caches the page
}

# Three single-threaded instances on the server cores, nginx in front.
upstream=""
for i in 0 1 2; do
  start_instance "$((i % cores))"
  upstream+="    server 127.0.0.1:$port max_fails=3 fail_timeout=10s;\n"
done
bench_take_port; front_port=$port
mkdir -p "$work/nginx"
sed -e "s|^    server 127.0.0.1:8080 max_fails=3 fail_timeout=10s;|$upstream|" \
    -e "s|^    listen 80;|    listen 127.0.0.1:$front_port;|" -e '/listen \[::\]:80;/d' \
    -e "s|/srv/quillmere/web|$root/web|" "$root/deploy/nginx/quillmere.conf" >"$work/nginx/site.conf"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log error;
user root;
events { worker_connections 65536; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $work/nginx/site.conf;
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$front_port"
through=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$front_port/")
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

# One instance with a thread per server core.
start_instance "$server_cpus"
direct=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$port/")

echo "main page, $cores server cores, $connections connections"
report "nginx+3" "$through" "one" "$direct"
