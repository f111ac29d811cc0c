# Shared by the project's scripts; sourced, not run.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# A TCP port on the loopback interface that nothing listens on right now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# A random alphanumeric secret.
random_secret() {
  python3 -c 'import secrets; print(secrets.token_hex(12))'
}

jobs_for_build() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo "$n"
}
