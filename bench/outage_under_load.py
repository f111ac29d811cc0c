#!/usr/bin/env python3
"""A database outage under load. Client threads keep asking for pages that
need the database (unknown tags: never cached), while the database is killed
and, a few seconds later, started again. Every request must get an answer
(the error page while the database is away), none may hang, the process must
live on, and service must come back by itself once the database does.

    bench/outage_under_load.py [CLIENTS] [SECONDS_DOWN]   (default 32, 5)
"""

import os
import sys
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("QM_SOURCE_DIR", ROOT)
os.environ.setdefault("QM_BINARY", os.path.join(ROOT, "build", "bench", "cmd", "app", "quillmere"))

import db  # noqa: E402
import harness  # noqa: E402


def main():
    clients = int(sys.argv[1]) if len(sys.argv) > 1 else 32
    down_for = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    server = db.PrivateServer()
    app = harness.start_app(server.settings())
    phase = ["before"]
    counts = {}
    failures = []
    lock = threading.Lock()
    stop = threading.Event()
    last_ok_after = [None]

    def client():
        while not stop.is_set():
            p = phase[0]
            start = time.monotonic()
            try:
                r = harness.request(app.port, "GET", "/tag/" + uuid.uuid4().hex, timeout=10)
                key = (p, r.status)
            except Exception as e:  # a hang or a dropped connection
                key = (p, type(e).__name__)
                with lock:
                    failures.append((p, repr(e), time.monotonic() - start))
            with lock:
                counts[key] = counts.get(key, 0) + 1
                if p == "after" and key[1] == 404 and last_ok_after[0] is None:
                    last_ok_after[0] = time.monotonic()

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    try:
        time.sleep(2)
        phase[0] = "down"
        server.kill()
        time.sleep(down_for)
        restarted = time.monotonic()
        server.start()
        phase[0] = "after"
        time.sleep(3)
    finally:
        stop.set()
        for t in threads:
            t.join(15)
        alive = app.running()
        app.stop()
        server.close()

    for key in sorted(counts, key=str):
        print(f"{key[0]:>6}  {key[1]!s:>20}  {counts[key]}")
    recovered = (f"{last_ok_after[0] - restarted:.2f} s after the restart"
                 if last_ok_after[0] else "never")
    print(f"process alive: {alive}; service back: {recovered}; "
          f"requests without an answer: {len(failures)}")
    ok = alive and not failures and last_ok_after[0] is not None and \
        all(status in (404, 500) for (_, status) in counts)
    print("PASS" if ok else "FAIL")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
