#!/usr/bin/env python3
"""Resident memory of the real binary when idle, and with N idle keep-alive
connections open (each has sent one request and read its answer).

    bench/idle_connections.py [N]            (default 10000)

Needs the binary (QM_BINARY, default build/bench/cmd/app/quillmere) and a
database: the QM_TEST_DB_* variables of the test command, or else a private
server started here with scripts/mariadb.
"""

import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("QM_SOURCE_DIR", ROOT)
os.environ.setdefault("QM_BINARY", os.path.join(ROOT, "build", "bench", "cmd", "app", "quillmere"))

import db  # noqa: E402
import harness  # noqa: E402


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1024), hard))

    server, settings = db.given_or_private()
    # The child inherits the raised descriptor limit. Every connection comes
    # from 127.0.0.1: the per-address bound is lifted for this one client.
    app = harness.start_app({**settings, "MAX_CONNECTIONS_PER_ADDRESS": "0"})
    try:
        time.sleep(0.5)
        idle = rss_mb(app.pid)
        first = harness.request(app.port, "GET", "/")
        assert first.status == 200, first.status
        conns = []
        req = b"GET /css/site.css HTTP/1.1\r\nHost: bench\r\n\r\n"
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", app.port))
            s.sendall(req)
            conns.append(s)
        # Read every answer so that each connection is idle, kept alive.
        for s in conns:
            s.settimeout(10)
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
        time.sleep(1.0)
        held = rss_mb(app.pid)
        alive = harness.request(app.port, "GET", "/").status
        print(f"idle process: {idle:.1f} MB resident")
        print(f"{n} idle keep-alive connections: {held:.1f} MB resident "
              f"({(held - idle) * 1024 / n:.1f} KB per connection); new request: {alive}")
        for s in conns:
            s.close()
    finally:
        app.stop()
        if server:
            server.close()


if __name__ == "__main__":
    main()
