#!/usr/bin/env bash
# Runs bench/sql_bench.cpp against a private MariaDB started for the run:
#   bench/sql_bench.sh [benchmark options...]
# Builds into build/bench-sql (Release, QM_BENCH=ON); prints the table and
# the ratios.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench-sql"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON \
  -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" -j "${QM_JOBS:-4}" sql_bench >/dev/null

work="$(mktemp -d /tmp/quillmere-sqlbench.XXXXXX)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cleanup() {
  "$root/scripts/mariadb" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/scripts/mariadb" start "$work/db" "$port" bench-secret >/dev/null

export QM_TEST_DB_HOST=127.0.0.1 QM_TEST_DB_PORT="$port" QM_TEST_DB_USER=quillmere \
  QM_TEST_DB_PASSWORD=bench-secret QM_TEST_DB_NAME=quillmere \
  QM_TEST_DB_SOCKET="$work/db/mysqld.sock" QM_TEST_DB_DATADIR="$work/db" QM_SOURCE_DIR="$root"
"$build/bench/sql_bench" "$@"
