#!/usr/bin/env bash
# The cached main page (20 previews) through the real binary against nginx
# serving the very same bytes as a static file; the same number of server
# threads (taskset), the same wrk connections, in one run. Then our
# throughput on 1 and on 4 server threads.
#   bench/main_page_vs_nginx.sh [THREADS] [CONNECTIONS] [DURATION]
# Defaults: 1 thread, 64 connections, 10s. WRK_THREADS (default 2) wrk threads
# run on CPUs the servers do not use.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-1}
connections=${2:-64}
duration=${3:-10s}
wrk_threads=${WRK_THREADS:-2}

cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build/bench" --target quillmere -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" >/dev/null
binary="$root/build/bench/cmd/app/quillmere"

max_threads=$(( threads > 4 ? threads : 4 ))
if (( max_threads + wrk_threads > $(nproc) )); then
  echo "need $((max_threads + wrk_threads)) CPUs, have $(nproc)" >&2
  exit 1
fi
client_cpus="$max_threads-$((max_threads + wrk_threads - 1))"

work=$(mktemp -d /tmp/qm-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/mariadb" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/bench/lib.sh"

# The demo database with more active articles, so the main page lists 20.
db_port=$(free_port)
"$root/scripts/mariadb" start "$work/db" "$db_port" bench-secret >/dev/null
python3 - <<'PY' | mariadb --no-defaults --socket="$work/db/mysqld.sock" -uroot quillmere
active_needed = 20
print("SET @have = (SELECT COUNT(*) FROM article WHERE is_active = 1);")
for i in range(active_needed):
    print("INSERT INTO article (url, publish_time, title, text, preview_text, is_active) "
          f"SELECT 'bench-{i}', '2020-01-{i + 1:02d} 12:00:00', 'Заметка для замера № {i}', "
          "'<p>Текст</p>', 'Короткое описание заметки: несколько слов о том, что внутри "
          f"& почему это важно <{i}>.', 1 FROM DUAL WHERE @have + {i} < {active_needed};")
PY

start_ours() {  # THREADS → sets ours_port, our pid appended to pids
  local n=$1
  ours_port=$(free_port)
  cat >"$work/settings-$n.env" <<ENV
APP_PORT=$ours_port
DB_HOST=127.0.0.1
DB_PORT=$db_port
DB_USER=quillmere
DB_PASSWORD=bench-secret
DB_NAME=quillmere
STATIC_VERSION=1
ENV
  (cd "$root/cmd/app" && ENV_PATH="$work/settings-$n.env" exec taskset -c "0-$((n - 1))" "$binary") &
  pids+=($!)
  wait_port "$ours_port"
  curl -fsS "http://127.0.0.1:$ours_port/" >/dev/null  # builds and caches the page
}

start_ours "$threads"
mkdir -p "$work/www"
curl -fsS "http://127.0.0.1:$ours_port/" -o "$work/www/index.html"
previews=$(grep -o 'href="/article/[^"]*"' "$work/www/index.html" | sort -u | wc -l)
nginx_port=$(free_port)
chmod -R a+rX "$work/www"
nginx_start "$threads" "0-$((threads - 1))" "$work/www" "$nginx_port"

ours=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$ours_port/")
theirs=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$nginx_port/index.html")
printf 'main page %d bytes, %d article links, %d server thread(s), %d connections, wrk %d thread(s), %s\n' \
  "$(stat -c %s "$work/www/index.html")" "$previews" "$threads" "$connections" "$wrk_threads" "$duration"
report quillmere "$ours" nginx "$theirs"

# Scaling: the same page on 1 and on 4 server threads.
echo
for n in 1 4; do
  start_ours "$n"
  out=$(run_wrk "$client_cpus" "$wrk_threads" "$connections" "$duration" "http://127.0.0.1:$ours_port/")
  eval "rps_$n=$(rps "$out")"
  printf 'quillmere on %d thread(s): %s requests/s, p99 %s\n' "$n" "$(rps "$out")" "$(p99 "$out")"
done
awk -v a="$rps_4" -v b="$rps_1" 'BEGIN { printf "scaling 4 / 1 threads: %.2f\n", a / b }'
