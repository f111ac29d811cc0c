# Shared by the project's scripts; sourced, not run.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# A TCP port that nothing uses right now on any local address (the blog
# listens on all of them; another loopback address may hold a port that is
# free on 127.0.0.1).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0",0)); print(s.getsockname()[1]); s.close()'
}

# True when a server could not listen on TCP port $1 of address $2 (default
# 127.0.0.1; "" for every address) because the port is in use: someone
# listens there, or a connection still holds it. Without python3 (a fresh
# machine before its first install) only a listener counts.
port_taken() {
  [[ "$1" =~ ^[0-9]{1,5}$ ]] || return 1
  if ! command -v python3 >/dev/null; then
    # Before the first install: taken when something answers on it.
    local address="${2-127.0.0.1}"
    timeout 5 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "${address:-127.0.0.1}" "$1" 2>/dev/null
    return
  fi
  python3 - "$1" "${2-127.0.0.1}" <<'PY'
import errno, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((sys.argv[2], int(sys.argv[1])))
except OverflowError:
    sys.exit(1)
except OSError as e:
    sys.exit(0 if e.errno == errno.EADDRINUSE else 1)
finally:
    s.close()
sys.exit(1)
PY
}

# A random alphanumeric secret.
random_secret() {
  python3 -c 'import secrets; print(secrets.token_hex(12))'
}

# Parallel build and test jobs: QM_JOBS when set, else every CPU.
jobs_for_build() {
  if [[ "${QM_JOBS:-}" =~ ^[1-9][0-9]*$ ]]; then
    echo "$QM_JOBS"
    return
  fi
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo "$n"
}

# The value of KEY in the settings file FILE, read the way the server reads
# it: white space around the line dropped, whole-line "#" comments and lines
# without "=" skipped, the value ending at a second "=", the last line of a
# key winning. Prints nothing when the key is absent.
settings_value() {
  python3 - "$1" "$2" <<'PY'
import sys
path, wanted = sys.argv[1], sys.argv[2]
value = None
with open(path, "rb") as f:
    for raw in f.read().split(b"\n"):
        line = raw.decode("utf-8", "surrogateescape").strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        parts = line.split("=")
        if parts[0] == wanted:
            value = parts[1]
if value is not None:
    sys.stdout.write(value.encode("utf-8", "surrogateescape").decode("utf-8", "replace"))
PY
}

# True when the settings file FILE has a line that reads TEXT once the white
# space around it is dropped (so CR LF line ends and indenting do not hide it).
settings_has_line() {
  python3 - "$1" "$2" <<'PY'
import sys
with open(sys.argv[1], "rb") as f:
    lines = [raw.decode("utf-8", "surrogateescape").strip() for raw in f.read().split(b"\n")]
sys.exit(0 if sys.argv[2] in lines else 1)
PY
}
