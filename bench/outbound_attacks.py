#!/usr/bin/env python3
"""Attacks on the server's outbound conversations, against the real binary.

    bench/outbound_attacks.py silent [REQUESTS] [WAIT] (default 200, 2 s)
    bench/outbound_attacks.py silent-each [REQUESTS] [WAIT] (default 200, 60 s)
    bench/outbound_attacks.py flood [REQUESTS]         (default 1000)
    bench/outbound_attacks.py outage [CLIENTS] [DOWN]  (default 32 clients, 7 s)

silent: the mail server accepts every connection and never speaks. REQUESTS
failing requests (POST /, each one an alert) are sent, each client giving up
after WAIT seconds. Printed: request latency (each request waits for its
mail attempt), and the SMTP connections and process sockets still held 0, 5,
15 and 35 s after the last client went. silent-each is the same with the
collapse window cut to 1 ms (QM_TEST_ONLY_ALERT_WINDOW_MS), so every request
tries its own mail: it shows the time limits and the four turns alone.

flood: REQUESTS junk requests (a malformed request line: a pre-routing
error, so an alert) against a capture mail server. Printed: mails received
in the first 2 s, and in all once the collapse window (60 s) has ended.

outage: CLIENTS threads ask for unknown tags (never cached) while a private
database is killed for DOWN seconds and started again. Printed: requests
answered, mails received during the outage and once the window has ended.

The limits are the binary's own (no QM_TEST_ONLY_* variables). Needs the
binary (QM_BINARY, default build/bench/cmd/app/quillmere) and, for silent and
flood, a database: the QM_TEST_DB_* variables of the test command, or else a
private server started here. Traffic goes to 127.0.0.1 only; every loop is
bounded in count and time.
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
for key in list(os.environ):
    if key.startswith("QM_TEST_ONLY_"):
        del os.environ[key]

import db  # noqa: E402
import harness  # noqa: E402
from peers import HoldingPeer, open_sockets  # noqa: E402
from smtp_capture import SmtpCapture, mail_settings  # noqa: E402

WINDOW = 60


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def show_bodies(msgs, most=6):
    for m in msgs[:most]:
        print("   ", m.data.split(b"\r\n\r\n", 1)[1].decode("utf-8").replace("\r\n", " | "))
    if len(msgs) > most:
        print(f"    ... and {len(msgs) - most} more")


def database_settings():
    if db.available():
        return {}, None
    server = db.PrivateServer()
    return server.settings(), server


def silent(requests, wait, each):
    peer = HoldingPeer(hold=120)
    settings, server = database_settings()
    extra = {"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"} if each else None
    app = harness.start_app({**settings, **mail_settings(peer.port)}, extra_env=extra)
    latencies, gave_up = [], [0]
    lock = threading.Lock()

    def one(i):
        time.sleep(i * 0.005)
        start = time.monotonic()
        try:
            harness.request(app.port, "POST", "/", timeout=wait)
            with lock:
                latencies.append(time.monotonic() - start)
        except (OSError, harness.ConnectionClosed):
            with lock:
                gave_up[0] += 1

    try:
        threads = [threading.Thread(target=one, args=(i,)) for i in range(requests)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(wait + 30)
        went = time.monotonic()
        print(f"silent mail server, {requests} failing requests, clients give up after "
              f"{wait:.0f} s{', every alert mailed' if each else ''}")
        print(f"  answered: {len(latencies)}, gave up: {gave_up[0]}; latency p50 "
              f"{percentile(latencies, 50):.2f} s, max {max(latencies or [0]):.2f} s")
        print(f"  SMTP connections: {peer.total} made, at most {peer.most} at once")
        for mark in (0, 5, 15, 35):
            time.sleep(max(0.0, went + mark - time.monotonic()))
            print(f"  +{mark:>2} s after the clients went: {peer.open} SMTP connections held, "
                  f"{open_sockets(app.pid)} process sockets")
        lines = [line for line in app.stderr.splitlines() if line.strip()]
        print(f"  log lines: {len(lines)}")
        kinds = {}
        for line in lines:
            text = line.split(" ", 2)[2] if line.count(" ") >= 2 else line
            kinds[text] = kinds.get(text, 0) + 1
        for text, n in sorted(kinds.items()):
            print(f"    {n} x {text}")
        print(f"  process alive: {app.running()}")
    finally:
        peer.close()
        app.stop()
        if server:
            server.close()


def flood(requests):
    cap = SmtpCapture().start()
    settings, server = database_settings()
    app = harness.start_app({**settings, **mail_settings(cap.port)})
    try:
        start = time.monotonic()
        answered = 0
        for _ in range(requests):
            try:
                harness.raw(app.port, b"JUNK\r\n\r\n", read_until_close=True, timeout=5)
                answered += 1
            except OSError:
                pass
        took = time.monotonic() - start
        time.sleep(max(0.0, 2 - (time.monotonic() - start)))
        early = len(cap.messages)
        print(f"mail flood: {requests} junk requests in {took:.2f} s, {answered} answered")
        print(f"  mails in the first 2 s: {early}")
        time.sleep(max(0.0, start + WINDOW + 3 - time.monotonic()))
        msgs = cap.messages
        print(f"  mails once the {WINDOW} s window ended: {len(msgs)}")
        show_bodies(msgs)
    finally:
        app.stop()
        cap.stop()
        if server:
            server.close()


def outage(clients, down_for):
    cap = SmtpCapture().start()
    server = db.PrivateServer()
    app = harness.start_app({**server.settings(), **mail_settings(cap.port)})
    stop = threading.Event()
    counts = {}
    lock = threading.Lock()

    def client():
        while not stop.is_set():
            try:
                status = harness.request(app.port, "GET", "/tag/" + uuid.uuid4().hex,
                                         timeout=60).status
            except (OSError, harness.ConnectionClosed) as e:
                status = type(e).__name__
            with lock:
                counts[status] = counts.get(status, 0) + 1

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    try:
        for t in threads:
            t.start()
        time.sleep(2)
        began = time.monotonic()
        server.kill()
        time.sleep(down_for)
        server.start()
        time.sleep(3)
        stop.set()
        for t in threads:
            t.join(70)
        during = len(cap.messages)
        print(f"database outage of {down_for:.0f} s under {clients} clients")
        print(f"  answers: {dict(sorted(counts.items(), key=str))}")
        print(f"  mails by the end of the outage plus 3 s: {during}")
        time.sleep(max(0.0, began + WINDOW + 5 - time.monotonic()))
        msgs = cap.messages
        print(f"  mails once the {WINDOW} s window ended: {len(msgs)}")
        show_bodies(msgs)
        print(f"  process alive: {app.running()}")
    finally:
        stop.set()
        app.stop()
        cap.stop()
        server.close()


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "silent"
    if what in ("silent", "silent-each"):
        each = what == "silent-each"
        silent(int(sys.argv[2]) if len(sys.argv) > 2 else 200,
               float(sys.argv[3]) if len(sys.argv) > 3 else (60.0 if each else 2.0), each)
    elif what == "flood":
        flood(int(sys.argv[2]) if len(sys.argv) > 2 else 1000)
    elif what == "outage":
        outage(int(sys.argv[2]) if len(sys.argv) > 2 else 32,
               float(sys.argv[3]) if len(sys.argv) > 3 else 7.0)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
