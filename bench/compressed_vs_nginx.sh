#!/usr/bin/env bash
# What a reader's browser gets. The main page with 20 and with 200 previews,
# side by side in one run, the servers taking turns (ROUNDS rounds, medians):
#   br        a browser's Accept-Encoding ("gzip, deflate, br"): ours
#             directly, against nginx serving the very same Brotli bytes from
#             disk (brotli_static, when Debian's module loads);
#   gzip      "Accept-Encoding: gzip": ours against nginx's gzip_static on
#             our gzip bytes;
#   stack     a browser's headers through deploy/nginx in front of ours
#             (nginx and ours sharing the server CPUs, as on one machine),
#             against nginx alone on the same bytes;
#   cached    the same through deploy/nginx with nginx's own cache
#             (quillmere-cache.conf, when Debian's njs module loads) in
#             front of another instance of ours with
#             NGINX_CACHE_GENERATION_FILE: nginx answers from its cache;
#   identity  no Accept-Encoding: ours against nginx with sendfile.
# The bytes each server sends are compared with ours before measuring (and
# every compressed form with the plain page once decoded). Beside each rate:
# p99, the servers' CPU microseconds per request (the stack: nginx and ours
# summed) and how busy wrk was (0.9 or more: client-bound).
#   [ROUNDS=3] [QM_BENCH_CPUS=LIST] bench/compressed_vs_nginx.sh [SERVER_CPUS] [CONNECTIONS] [DURATION]
# Defaults: 3 server CPUs, 64 connections, 5s; wrk on WRK_THREADS (4) CPUs
# after the servers'. ONLY="NAME ..." measures only those rows (ours-br,
# nginx-br, stack, cached, ours-gz, nginx-gz, ours-id, nginx-id);
# STACK_NGINX_CPUS, STACK_BLOG_CPUS (taskset lists) and STACK_WORKERS place
# the stacks' nginx and ours (default: both on the server CPUs, one worker
# per CPU); STACK_HTTP adds lines to the plain stack's http context.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-3}
connections=${2:-64}
duration=${3:-5s}
wrk_threads=${WRK_THREADS:-4}
rounds=${ROUNDS:-3}
# ONLY="stack cached nginx-br": measure only the rows named (default: all).
only=${ONLY:-}
browser="Accept-Encoding: gzip, deflate, br"

source "$root/bench/lib.sh"
bench_build
bench_cpus "$n"
bench_begin

bench_db
bench_main_pages

brotli_module=/usr/lib/nginx/modules/ngx_http_brotli_static_module.so
have_brotli=0
[[ -f "$brotli_module" ]] && have_brotli=1

# body URL [HEADER]: the body a server sends, as it comes (no decoding).
body() { curl -fsS ${2:+-H "$2"} "$1"; }
same() {  # WHAT FILE_A FILE_B
  if ! cmp -s "$2" "$3"; then
    echo "bytes differ: $1 ($(stat -c %s "$2") against $(stat -c %s "$3") bytes)" >&2
    exit 1
  fi
}

js_module=/usr/lib/nginx/modules/ngx_http_js_module.so
have_js=0
[[ -f "$js_module" ]] && have_js=1
# Where nginx's workers and our loops run in the stack rows: both on the
# server CPUs unless STACK_NGINX_CPUS / STACK_BLOG_CPUS (taskset lists) say.
stack_nginx_cpus=${STACK_NGINX_CPUS:-$server_cpus}
stack_blog_cpus=${STACK_BLOG_CPUS:-$server_cpus}
stack_workers=${STACK_WORKERS:-$n}

# The deployed stack: deploy/nginx's site with this run's addresses,
# $stack_workers workers, brotli_static uncommented when the module loads;
# CACHED=1: with nginx's own cache (quillmere-cache.conf) reading
# GENERATION_FILE, and X-Bench-Cache saying how the cache answered.
stack_start() {  # DIR BLOG_PORT LISTEN_PORT [CACHED GENERATION_FILE]
  local dir=$1 cached=${4:-0} main="" http=""
  mkdir -p "$dir/logs"
  local site
  site=$(sed -e "s/127.0.0.1:8080/127.0.0.1:$2/" -e "s/^    listen 80;/    listen 127.0.0.1:$3;/" \
    -e '/listen \[::\]:80;/d' -e "s|/srv/quillmere/web|$root/web|" \
    "$root/deploy/nginx/quillmere.conf")
  if ((have_brotli)); then site=$(sed 's/# brotli_static on;/brotli_static on;/' <<<"$site"); fi
  if ((cached)); then
    site=$(sed "/quillmere-cache-location.conf;\$/{n;s|proxy_pass http://quillmere;|include $root/deploy/nginx/quillmere-cache-location.conf;|}" <<<"$site")
    grep -q "include $root/deploy/nginx/quillmere-cache-location.conf;" <<<"$site" || {
      echo "deploy/nginx/quillmere.conf: no proxy_pass line to replace" >&2
      exit 1
    }
    sed -e "s|/var/cache/nginx/quillmere|$dir/cache|" \
      -e "s|/srv/quillmere/deploy/nginx/quillmere-cache.js|$root/deploy/nginx/quillmere-cache.js|" \
      -e "s|/run/quillmere/generation|$5|" "$root/deploy/nginx/quillmere-cache.conf" \
      >"$dir/cache.conf"
    main="load_module $js_module;"
    http="include $dir/cache.conf; add_header X-Bench-Cache \$upstream_cache_status;"
  fi
  cat >"$dir/nginx.conf" <<CONF
worker_processes $stack_workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log error;
user root;
$( ((have_brotli)) && echo "load_module $brotli_module;")
$main
events { worker_connections 65536; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 100000000;
  # As Debian's /etc/nginx/nginx.conf has them around the site.
  sendfile on;
  tcp_nopush on;
  $http
  $( ((cached)) || echo "${STACK_HTTP:-}")
$site
}
CONF
  taskset -c "$stack_nginx_cpus" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  stack_pid=$!
  wait_port "$3"
}

row() {  # FILE SERVER LABEL
  local busy
  grep -q "^$2 " "$1" || return 0
  busy=$(median_of "$1" "$2" 6)
  printf '  %-22s %12.0f %10.0f %10.1f %9.2f %s\n' "$3" "$(median_of "$1" "$2" 2)" \
    "$(median_of "$1" "$2" 3)" "$(median_of "$1" "$2" 5)" "$busy" \
    "$(awk -v b="$busy" 'BEGIN { if (b >= 0.9) print "client-bound" }')"
}
ratio() {  # FILE A B LABEL
  grep -q "^$2 " "$1" && grep -q "^$3 " "$1" || return 0
  awk -v a="$(median_of "$1" "$2" 2)" -v b="$(median_of "$1" "$3" 2)" \
    -v pa="$(median_of "$1" "$2" 3)" -v pb="$(median_of "$1" "$3" 3)" -v l="$4" \
    'BEGIN { printf "  %-22s %12.2f %10.2f\n", l, a / b, pa / pb }'
}

echo "server CPUs $server_cpus, wrk $wrk_threads threads on CPUs $client_cpus, $connections connections, $duration, $rounds round(s), brotli_static: $have_brotli, njs (nginx's cache): $have_js, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "stack: $stack_workers nginx workers on CPUs $stack_nginx_cpus, ours on CPUs $stack_blog_cpus; access log off on every nginx; ${STACK_HTTP:-}"
for set in 20 200; do
  db=quillmere
  [[ $set == 200 ]] && db=quillmere_200
  bench_serve "$server_cpus" "$binary" "$db"
  ours_pid=$server_pid ours_port=$port
  if [[ "$stack_blog_cpus" != "$server_cpus" ]]; then
    bench_serve "$stack_blog_cpus" "$binary" "$db"
    behind_pid=$server_pid behind_port=$port
  else
    behind_pid=$ours_pid behind_port=$ours_port
  fi
  if ((have_js)); then
    bench_serve "$stack_blog_cpus" "$binary" "$db" \
      "NGINX_CACHE_GENERATION_FILE=$work/generation-$set"
    kept_pid=$server_pid kept_port=$port
  fi
  www="$work/www-$set"
  mkdir -p "$www"
  base="http://127.0.0.1:$ours_port"
  body "$base/" >"$www/main.html"
  body "$base/" "Accept-Encoding: gzip" >"$www/main.html.gz"
  body "$base/" "$browser" >"$www/main.html.br"
  gzip -dc "$www/main.html.gz" >"$work/plain.gz.html"
  same "our gzip form decoded, $set previews" "$work/plain.gz.html" "$www/main.html"
  brotli -dc "$www/main.html.br" >"$work/plain.br.html"
  same "our Brotli form decoded, $set previews" "$work/plain.br.html" "$www/main.html"
  chmod -R a+rX "$www"

  nginx_main="" nginx_http="gzip_static on;"
  if ((have_brotli)); then
    nginx_main="load_module $brotli_module;" nginx_http="gzip_static on; brotli_static on;"
  fi
  bench_take_port
  nginx_port=$port
  nginx_start "$n" "$server_cpus" "$www" "$nginx_port"
  nginx_pid=${pids[-1]}
  bench_take_port
  stack_port=$port
  stack_start "$work/stack-$set" "$behind_port" "$stack_port"
  plain_stack_pid=$stack_pid
  if ((have_js)); then
    bench_take_port
    cached_port=$port
    stack_start "$work/cached-$set" "$kept_port" "$cached_port" 1 "$work/generation-$set"
    cached_pid=$stack_pid
  fi

  # The bytes each measured URL sends, against ours.
  body "http://127.0.0.1:$nginx_port/main.html" >"$work/n.html"
  same "nginx identity, $set" "$work/n.html" "$www/main.html"
  body "http://127.0.0.1:$nginx_port/main.html" "Accept-Encoding: gzip" >"$work/n.gz"
  same "nginx gzip_static, $set" "$work/n.gz" "$www/main.html.gz"
  body "http://127.0.0.1:$stack_port/" "$browser" >"$work/s.br"
  same "the stack with a browser's headers, $set" "$work/s.br" "$www/main.html.br"
  if ((have_js)); then
    # Filled, then answered by nginx's cache: the same bytes. (A page is
    # offered to nginx once the second it was dated in is over.)
    for _ in $(seq 40); do
      status=$(curl -fsS -o "$work/c.br" -D - -H "$browser" "http://127.0.0.1:$cached_port/" |
        tr -d '\r' | awk -F': ' 'tolower($1) == "x-bench-cache" { print $2 }')
      [[ "$status" == HIT ]] && break
      sleep 0.1
    done
    if [[ "$status" != HIT ]]; then
      echo "nginx's cache did not answer the main page ($status), $set" >&2
      exit 1
    fi
    same "the stack with nginx's cache, $set" "$work/c.br" "$www/main.html.br"
  fi
  browser_nginx=gzip
  if ((have_brotli)); then
    body "http://127.0.0.1:$nginx_port/main.html" "$browser" >"$work/n.br"
    same "nginx brotli_static, $set" "$work/n.br" "$www/main.html.br"
    browser_nginx=br
  fi

  printf '\nmain page, %d previews: %d bytes plain, %d gzip, %d br (every server sends these); load %s\n' \
    "$set" "$(stat -c %s "$www/main.html")" "$(stat -c %s "$www/main.html.gz")" \
    "$(stat -c %s "$www/main.html.br")" "$(cut -d' ' -f1 /proc/loadavg)"
  file="$work/rounds-$set"
  : >"$file"
  measure() {  # NAME URL PIDS [HEADER]
    local out
    [[ -z "$only" || " $only " == *" $1 "* ]] || return 0
    out=$(measure_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "$2" "$3" \
      ${4:+-H "$4"})
    printf '%s %s %s %s %s %s\n' "$1" "$(rps "$out")" "$(to_us "$(p99 "$out")")" \
      "$(errors "$out" | tr -d ' \n')" "$(server_us "$out")" "$(client_busy "$out")" >>"$file"
  }
  for ((r = 0; r < rounds; r++)); do
    measure ours-br "$base/" "$ours_pid" "$browser"
    measure nginx-br "http://127.0.0.1:$nginx_port/main.html" "$nginx_pid" "$browser"
    measure stack "http://127.0.0.1:$stack_port/" "$plain_stack_pid $behind_pid" "$browser"
    if ((have_js)); then
      measure cached "http://127.0.0.1:$cached_port/" "$cached_pid $kept_pid" "$browser"
    fi
    measure ours-gz "$base/" "$ours_pid" "Accept-Encoding: gzip"
    measure nginx-gz "http://127.0.0.1:$nginx_port/main.html" "$nginx_pid" "Accept-Encoding: gzip"
    measure ours-id "$base/" "$ours_pid"
    measure nginx-id "http://127.0.0.1:$nginx_port/main.html" "$nginx_pid"
  done
  printf '  %-22s %12s %10s %10s %9s\n' "" "requests/s" "p99 us" "cpu us/req" "wrk busy"
  row "$file" ours-br "ours, browser"
  row "$file" nginx-br "nginx alone ($browser_nginx)"
  row "$file" stack "stack, browser"
  ((have_js)) && row "$file" cached "stack+cache, browser"
  row "$file" ours-gz "ours, gzip"
  row "$file" nginx-gz "nginx gzip_static"
  row "$file" ours-id "ours, identity"
  row "$file" nginx-id "nginx sendfile"
  printf '  %-22s %12s %10s\n' "ratios" "rps" "p99"
  ratio "$file" ours-br nginx-br "ours / nginx, browser"
  ratio "$file" ours-gz nginx-gz "ours / nginx, gzip"
  ratio "$file" stack nginx-br "stack / nginx alone"
  ((have_js)) && ratio "$file" cached nginx-br "stack+cache / nginx"
  ratio "$file" ours-id nginx-id "ours / nginx, identity"
  echo "  errors: $(awk '$4 != "none" { print $1 ": " $4 }' "$file" | sort -u | tr '\n' ' ')"
  echo "  each round (requests/s, p99 us, errors, cpu us/req, wrk busy):"
  sed 's/^/    /' "$file"
  bench_stop "$plain_stack_pid"
  if ((have_js)); then
    bench_stop "$cached_pid"
    bench_stop "$kept_pid"
  fi
  [[ "$behind_pid" != "$ours_pid" ]] && bench_stop "$behind_pid"
  bench_stop "$nginx_pid"
  bench_stop "$ours_pid"
done
