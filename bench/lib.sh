# Shared by the HTTP benchmarks; sourced, not run, with $root set to the
# repository. bench_begin makes the scratch directory $work and the array
# pids=() of processes to end on exit.

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"  # free_port

# bench_build [TARGET]: builds TARGET (default: the server) in build/bench,
# optimised and without tests; sets $binary to the server.
bench_build() {
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build/bench" --target "${1:-quillmere}" \
    -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" >/dev/null
  binary="$root/build/bench/cmd/app/quillmere"
}

# bench_begin: the scratch directory $work and the process list $pids; on
# exit every listed process ends, the database under $work/db (if any) stops
# and $work goes.
bench_begin() {
  work=$(mktemp -d /tmp/qm-bench.XXXXXX)
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/mariadb" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}

# The CPUs the benchmarks may use: QM_BENCH_CPUS (a taskset list such as
# "4-10" or "2,3,8-11"; default every CPU), so that two benchmarks on one
# machine can be given CPUs of their own. Servers take the first ones of the
# list, wrk the next ones.
bench_cpu_list() {
  python3 - "${QM_BENCH_CPUS:-0-$(( $(nproc) - 1 ))}" <<'PY'
import sys
cpus = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
print(" ".join(map(str, cpus)))
PY
}
# first_cpus N [SKIP]: N CPUs of the list after its first SKIP, as a taskset list.
first_cpus() {
  local -a all
  read -ra all <<<"$(bench_cpu_list)"
  local IFS=,
  echo "${all[*]:${2:-0}:$1}"
}

# bench_cpus SERVER_CPUS: stops when the servers' CPUs and wrk's do not fit
# the CPUs given; sets server_cpus (the first SERVER_CPUS of them) and
# client_cpus, the wrk_threads CPUs after the servers' that wrk runs on.
bench_cpus() {
  local n=$1
  local -a all
  read -ra all <<<"$(bench_cpu_list)"
  if (( n + wrk_threads > ${#all[@]} )); then
    echo "need $((n + wrk_threads)) CPUs, have ${#all[@]} (QM_BENCH_CPUS=${QM_BENCH_CPUS:-})" >&2
    exit 1
  fi
  server_cpus=$(first_cpus "$n")
  client_cpus=$(first_cpus "$wrk_threads" "$n")
}

# bench_port: a port for a server: from QM_BENCH_PORT_BASE on, one after
# another, when it is set; otherwise one that nothing listens on now.
bench_next_port=0
bench_port() {
  if [[ -n "${QM_BENCH_PORT_BASE:-}" ]]; then
    echo $(( QM_BENCH_PORT_BASE + bench_next_port ))
  else
    free_port
  fi
}
# bench_take_port: sets $port from bench_port and moves the next one on.
bench_take_port() {
  port=$(bench_port)
  bench_next_port=$(( bench_next_port + 1 ))
}

# bench_pin_db CPUS: the database of bench_db (every thread) onto CPUS, the
# server's, as a one-machine deployment has it: its work then competes with
# the server's instead of running on CPUs of its own.
bench_pin_db() {
  local pid
  pid=$(cat "$work/db/mariadbd.pid" 2>/dev/null || true)
  [[ -n "$pid" ]] && taskset -acp "$1" "$pid" >/dev/null 2>&1 || true
}

# bench_serve CPUS [BINARY [DATABASE [SETTING...]]]: the server (default
# $binary) pinned to CPUS over DATABASE (default quillmere) of bench_db, with
# the extra KEY=VALUE settings; sets $port and $server_pid once it listens.
bench_serve() {
  local cpus=$1 bin=${2:-$binary} database=${3:-quillmere}
  shift $(( $# < 3 ? $# : 3 ))
  bench_take_port
  bench_pin_db "$cpus"
  {
    printf '%s\n' "APP_PORT=$port" "DB_HOST=127.0.0.1" "DB_PORT=$db_port" "DB_USER=quillmere" \
      "DB_PASSWORD=bench-secret" "DB_NAME=$database" "STATIC_VERSION=1" "$@"
  } >"$work/settings-$port.env"
  (cd "$root/cmd/app" && ENV_PATH="$work/settings-$port.env" exec taskset -c "$cpus" "$bin") &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port"
}

# bench_db: the demo database in $work/db on a free port, $db_port, with the
# application's password bench-secret.
bench_db() {
  bench_take_port
  db_port=$port
  "$root/scripts/mariadb" start "$work/db" "$db_port" bench-secret >/dev/null
}

# bench_articles DATABASE COUNT: adds active articles to DATABASE of
# bench_db until COUNT are active, so that the main page lists COUNT
# previews.
bench_articles() {
  python3 - "$2" <<'PY' | mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot "$1"
import sys
n = int(sys.argv[1])
print("SET @have = (SELECT COUNT(*) FROM article WHERE is_active = 1);")
for i in range(n):
    print("INSERT INTO article (url, publish_time, title, text, preview_text, is_active) "
          f"SELECT CONCAT('bench-', @have + {i}), '2020-01-01 12:00:00' + INTERVAL {i} HOUR, "
          f"'Заметка для замера № {i}', '<p>Текст</p>', 'Короткое описание заметки: несколько "
          f"слов о том, что внутри & почему это важно <{i}>.', 1 FROM DUAL WHERE @have + {i} < {n};")
PY
  bench_fresh_statistics "$1"
}

# bench_main_pages: two databases on bench_db's server, quillmere with
# enough active articles that the main page lists 20 previews, and a copy of
# it, quillmere_200, that lists 200.
bench_main_pages() {
  bench_articles quillmere 20
  mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot -e \
    "CREATE DATABASE quillmere_200 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
     GRANT ALL PRIVILEGES ON quillmere_200.* TO 'quillmere'@'127.0.0.1';"
  mariadb-dump --no-defaults --socket="$work/db/mysqld.sock" -uroot quillmere |
    mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot quillmere_200
  bench_articles quillmere_200 200
}

# bench_stop PID: stops a server this run started and waits for it.
bench_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# median_of FILE SERVER COLUMN: the median of that column over the lines
# whose first field is SERVER (one line a round).
median_of() {
  awk -v s="$2" -v c="$3" '$1 == s { print $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bench_fresh_statistics DATABASE: the tables' index statistics taken anew
# and every table reopened. The server keeps the statistics a table had when
# it was first opened (here: the three demo articles) until it is reopened,
# and with those the article page's query of the tags in use read a million
# index entries (300 ms) instead of about three thousand. A database that
# grew over months, or was restarted after an import, has fresh ones.
bench_fresh_statistics() {
  mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot -N -B "$1" \
    -e "ANALYZE TABLE article, article_tag, tag; FLUSH TABLES;" >/dev/null
}

# bench_blog ARTICLES: the server built ($binary), the 4 server CPUs and
# wrk's checked (bench_cpus 4), the scratch directory, and the demo database
# with ARTICLES active articles.
bench_blog() {
  bench_build
  bench_cpus 4
  bench_begin
  bench_db
  bench_articles quillmere "$1"
}

wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# nginx_start THREADS CPUS ROOT PORT: nginx with THREADS workers pinned to
# CPUS, serving ROOT on 127.0.0.1:PORT, tuned the way one would for static
# files (sendfile, open file cache, long keep-alive). $nginx_main and
# $nginx_http, when set, are more lines for the main and the http context
# (a load_module line, gzip_static on).
nginx_start() {
  local threads=$1 cpus=$2 www=$3 port=$4
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
user root;
${nginx_main:-}
events { worker_connections 65536; }
http {
  ${nginx_http:-}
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
  types { text/html html; text/css css; }
  default_type text/html;
  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
CONF
  taskset -c "$cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_port "$port"
}

# run_wrk CPUS THREADS CONNECTIONS DURATION URL: a one-second warm-up, then
# the measured run with latency percentiles, and after its output the line
# "client_busy F" (as measure_wrk has it).
run_wrk() {
  local cpus=$1 threads=$2 connections=$3 duration=$4 url=$5
  taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d1s "$url" >/dev/null
  local TIMEFORMAT='%U %S %R'
  { time taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url" \
      >"$work/wrk.out"; } 2>"$work/wrk.time"
  cat "$work/wrk.out"
  awk -v n="$threads" '{ printf "client_busy %.2f\n", ($1 + $2) / ($3 * n) }' "$work/wrk.time"
}

# cpu_ticks PID...: the user and system CPU time, in clock ticks, the
# processes (every thread of each) have used so far, summed.
cpu_ticks() {
  local t=0 pid f
  for pid in "$@"; do
    f=$(cut -d')' -f2- "/proc/$pid/stat" 2>/dev/null) || continue
    t=$((t + $(awk '{ print $12 + $13 }' <<<"$f")))
  done
  echo "$t"
}
# server_pids PID: PID and its children (nginx's workers under the master).
server_pids() { echo "$1" $(ps -o pid= --ppid "$1"); }

# measure_wrk CPUS THREADS CONNECTIONS DURATION URL SERVER_PIDS [WRK_ARG...]:
# run_wrk (the extra arguments, a script or a header say, go to wrk), and
# beside its output two lines: "server_us N", the servers' CPU microseconds
# per request over the measured run (SERVER_PIDS: one pid, or several
# separated by spaces, such as nginx and the blog behind it; each with its
# children), and "client_busy F", the share of wrk's threads' time it was on
# a CPU (near 1: the client, not the server, set the rate).
measure_wrk() {
  local cpus=$1 threads=$2 connections=$3 duration=$4 url=$5 pid before after out p
  local -a spids
  local -a extra=("${@:7}")
  taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d1s ${extra[@]+"${extra[@]}"} "$url" \
    >/dev/null
  read -ra spids <<<"$(for p in $6; do server_pids "$p"; done | tr '\n' ' ')"
  before=$(cpu_ticks "${spids[@]}")
  local TIMEFORMAT='%U %S %R'
  { time taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency \
      ${extra[@]+"${extra[@]}"} "$url" >"$work/wrk.out"; } 2>"$work/wrk.time"
  after=$(cpu_ticks "${spids[@]}")
  out=$(cat "$work/wrk.out")
  echo "$out"
  awk -v d="$((after - before))" -v hz="$(getconf CLK_TCK)" \
    '/ requests in / { printf "server_us %.1f\n", d * 1000000 / hz / $1 }' <<<"$out"
  awk -v n="$threads" '{ printf "client_busy %.2f\n", ($1 + $2) / ($3 * n) }' "$work/wrk.time"
}
server_us() { awk '$1 == "server_us" {print $2}' <<<"$1"; }
client_busy() { awk '$1 == "client_busy" {print $2}' <<<"$1"; }

rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 1;
    printf "%.1f", n * f }'
}
errors() { grep -E "Non-2xx|Socket errors" <<<"$1" || echo "none"; }

# report NAME_A WRK_A NAME_B WRK_B: both runs side by side and A / B, with
# how busy wrk was in each (0.9 or more: the client set the rate).
report() {
  local a_rps b_rps a_p99 b_p99
  a_rps=$(rps "$2"); b_rps=$(rps "$4"); a_p99=$(p99 "$2"); b_p99=$(p99 "$4")
  printf '%-12s %14s %12s %9s\n' "" "requests/s" "p99" "wrk busy"
  printf '%-12s %14s %12s %9s\n' "$1" "$a_rps" "$a_p99" "$(client_busy "$2")"
  printf '%-12s %14s %12s %9s\n' "$3" "$b_rps" "$b_p99" "$(client_busy "$4")"
  awk -v a="$a_rps" -v b="$b_rps" -v pa="$(to_us "$a_p99")" -v pb="$(to_us "$b_p99")" \
    -v na="$1" -v nb="$3" \
    'BEGIN { printf "ratio        %14.2f %12.2f   (%s / %s)\n", a / b, pa / pb, na, nb }'
  echo "errors: $1: $(errors "$2" | tr '\n' ' ')| $3: $(errors "$4" | tr '\n' ' ')"
}
