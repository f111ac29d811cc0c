#!/usr/bin/env python3
"""Attacks on the administrator's access, at the real limits, against the
real (release) binary; each prints what the attacker got and what the
administrator got meanwhile.

    bench/admin_attacks.py lockout [SECONDS]          (default 30)
    bench/admin_attacks.py budget [CONNECTIONS] [SECONDS]   (default 3000, 40)
    bench/admin_attacks.py descriptors [CONNECTIONS]  (default 19980)
    bench/admin_attacks.py memory [ROUNDS]            (default 10)
    bench/admin_attacks.py markdown [MIB...]          (default 0.6 1 4.8)

lockout: one wrong password after another from 65,536 addresses
(127.10.0.0/16, one connection each, 32 at a time) for SECONDS, after the
administrator signed in from 127.0.0.1. Printed: guesses whose password was
looked at (401) and those refused unseen (429), per second and in all; the
administrator's answers (right password, once a second, from 127.0.0.1) and
a new address's (127.9.9.9) meanwhile.

budget: CONNECTIONS clients (spread over 127.11.0.0/16) each declare a body
of 4 MiB to POST / and send 2.3 KB of it a second, just above the minimum
rate, for SECONDS; the administrator posts a 4 KB tag form every 2 s.
Printed every 5 s: the administrator's answers so far, the strangers'
connections still open, resident memory.

descriptors: the server may hold 20,000 descriptors (RLIMIT_NOFILE);
CONNECTIONS idle connections (spread over 127.12.0.0/16, renewed as they are
closed) are opened, then three new clients and the administrator ask for a
page. Printed: their answers and how long each took.

memory: the editor on; ROUNDS rounds of 8 uploads at once of an
body (11.75 MiB: a file over the 10 MiB bound) by the administrator. Printed:
resident memory before, after each round and 3 s after the last.

markdown: the editor on, the server on one CPU (one event loop); the
administrator previews MIB megabytes of "a@b." repeated (Markdown's slow
case) while a reader asks for the cached main page over and over. Printed
for each size: the preview's answer and time, and the reader's slowest page
meanwhile.

Needs the binary (QM_BINARY, default build/bench/cmd/app/quillmere) and a
database: the QM_TEST_DB_* variables of the test command, or else a private
server started here. Traffic goes to 127.0.0.0/8 only; every loop is bounded
in count and time.
"""

import base64
import os
import resource
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import attacks  # noqa: E402  (sets up the paths to the test helpers)
import db  # noqa: E402

harness = attacks.harness
rss_mb = attacks.rss_mb

USER, PASSWORD = attacks.ADMIN
GOOD = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
WRONG = "Basic " + base64.b64encode(f"{USER}:guess".encode()).decode()


def address(net, i):
    return f"127.{net}.{(i >> 8) & 255}.{i & 255}"


def source(net, i, round_=0):
    """A client's (address, port): the port below the system's ephemeral
    range (and bound with SO_REUSEADDR), so that the attacker's tens of
    thousands of connections take none of the ports other programs' servers
    pick; the round picks another port for an address used again."""
    return (address(net, i), 20000 + round_ % 64)


def held_socket(port, src):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(src)
    s.settimeout(2)
    s.connect(("127.0.0.1", port))
    return s


def ask(port, auth=None, source=None, method="GET", path="/admin", body=b"", headers=None,
        timeout=10):
    """One request on a connection of its own: (status or failure, seconds)."""
    h = dict(headers or {})
    if auth:
        h["Authorization"] = auth
    t0 = time.monotonic()
    try:
        with harness.Connection(port, timeout=timeout, source=source) as c:
            status = c.request(method, path, h, body).status
    except (OSError, harness.ConnectionClosed) as e:
        status = type(e).__name__
    return status, time.monotonic() - t0


def count(d, k):
    d[k] = d.get(k, 0) + 1


def lockout(app, seconds):
    print(f"the administrator signs in from 127.0.0.1: {ask(app.port, GOOD)[0]}")
    per_second = {}
    totals = {}
    lock = threading.Lock()
    stop = threading.Event()
    start_t = time.monotonic()
    next_i = [0]

    def attacker():
        while not stop.is_set():
            with lock:
                n = next_i[0]
                next_i[0] = n + 1
            status, _ = ask(app.port, WRONG, source(10, n % 65536, n // 65536), timeout=5)
            second = int(time.monotonic() - start_t)
            with lock:
                count(per_second.setdefault(second, {}), status)
                count(totals, status)

    threads = [threading.Thread(target=attacker) for _ in range(32)]
    for t in threads:
        t.start()
    admin, fresh = {}, {}
    tries = 0
    try:
        while time.monotonic() - start_t < seconds:
            count(admin, ask(app.port, GOOD)[0])
            count(fresh, ask(app.port, GOOD, ("127.9.9.9", 20000 + tries % 64))[0])
            tries += 1
            time.sleep(1)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    elapsed = time.monotonic() - start_t
    for second in sorted(per_second):
        if second % 5 == 0 or second == max(per_second):
            print(f"  t={second:3d}s guesses looked at {per_second[second].get(401, 0):5d}, "
                  f"refused unseen {per_second[second].get(429, 0):5d}")
    looked = totals.get(401, 0)
    print(f"{sum(totals.values())} guesses from {min(next_i[0], 65536)} addresses in "
          f"{elapsed:.0f} s: {looked} looked at ({looked / elapsed:.1f} a second), "
          f"answers {dict(sorted(totals.items(), key=str))}")
    print(f"the administrator from 127.0.0.1 meanwhile: {admin}; "
          f"from a new address: {fresh}; process alive: {app.running()}")


def budget(app, n, seconds):
    head = (b"POST / HTTP/1.1\r\nHost: bench\r\nContent-Length: "
            + str(4 * 1024 * 1024).encode() + b"\r\n\r\n")
    piece = b"a" * 2300
    socks = []
    for i in range(n):
        try:
            s = held_socket(app.port, source(11, i + 1))
            s.sendall(head)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            pass
    print(f"{len(socks)} strangers declared 4 MiB each; 2.3 KB a second from each from now on")
    open_socks = set(socks)
    answered = {}
    admin = {}
    form = "tag=t&url=u" + "&pad=" + "x" * 4000
    start_t = time.monotonic()
    next_send, next_admin, next_print = start_t, start_t, start_t + 5
    k = 0
    while time.monotonic() - start_t < seconds:
        now = time.monotonic()
        if now >= next_send:
            for s in list(open_socks):
                try:
                    data = s.recv(4096)
                    count(answered, data[:12].decode("latin-1") if data else "closed")
                    open_socks.discard(s)
                    s.close()
                    continue
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    count(answered, "reset")
                    open_socks.discard(s)
                    s.close()
                    continue
                try:
                    s.send(piece)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    open_socks.discard(s)
                    s.close()
            next_send += 1
        if now >= next_admin:
            body = form.replace("tag=t&url=u", f"tag=b{k}&url=b{k}-{os.getpid()}")
            status, _ = ask(app.port, GOOD, method="POST", path="/admin/tag/add", body=body,
                            headers={"Content-Type": "application/x-www-form-urlencoded"})
            count(admin, status)
            k += 1
            next_admin += 2
        if now >= next_print:
            print(f"  t={int(now - start_t):3d}s strangers still sending {len(open_socks):5d}, "
                  f"answered {dict(sorted(answered.items()))}; the administrator's answers "
                  f"{dict(sorted(admin.items(), key=str))}; resident {rss_mb(app.pid):.0f} MB",
                  flush=True)
            next_print += 5
        time.sleep(0.02)
    for s in open_socks:
        s.close()
    print(f"the administrator's answers in all: {admin}; process alive: {app.running()}")


def descriptors(app, n):
    sel = selectors.DefaultSelector()
    held = []
    t0 = time.monotonic()
    for i in range(n):
        try:
            s = held_socket(app.port, source(12, i + 1))
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            held.append(s)
        except OSError as e:
            print(f"  connection {i}: {e}")
            break
    print(f"{len(held)} idle connections opened in {time.monotonic() - t0:.1f} s; "
          f"server descriptors {len(os.listdir(f'/proc/{app.pid}/fd'))}")
    # Those the server closes are renewed, as an attacker would.
    renewed = 0
    for key, _ in sel.select(timeout=1):
        s = key.fileobj
        sel.unregister(s)
        s.close()
        renewed += 1
    for i in range(renewed):
        try:
            held.append(held_socket(app.port, source(12, i + 1, 1)))
        except OSError:
            pass
    print(f"  {renewed} closed by the server and renewed")
    for who, auth, src in (("new client 1", None, source(13, 1)),
                           ("new client 2", None, source(13, 2)),
                           ("new client 3", None, source(13, 3)),
                           ("the administrator", GOOD, ("127.0.0.1", 20999))):
        status, took = ask(app.port, auth, src, path="/admin" if auth else "/", timeout=10)
        print(f"  {who}: {status} in {took:.2f} s")
    print(f"process alive: {app.running()}")
    for s in held:
        s.close()


def memory(app, rounds):
    size = 11 * 1024 * 1024 + 768 * 1024  # under the 12 MiB body bound, over the 10 MiB file bound
    ctype = "multipart/form-data; boundary=qmBenchBoundary"
    body = (b"--qmBenchBoundary\r\nContent-Disposition: form-data; name=\"upload\"; "
            b"filename=\"big.png\"\r\n\r\n" + b"\x89PNG" + b"\x00" * (size - 200) +
            b"\r\n--qmBenchBoundary\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\n"
            b"upload\r\n--qmBenchBoundary--\r\n")
    print(f"resident before: {rss_mb(app.pid):.0f} MB; body {len(body) / 1048576:.1f} MiB")
    for r in range(rounds):
        results = []

        def one():
            results.append(ask(app.port, GOOD, method="POST", path="/admin/article/add",
                               body=body, headers={"Content-Type": ctype}, timeout=60)[0])

        threads = [threading.Thread(target=one) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        print(f"  round {r + 1}: answers {sorted(set(map(str, results)))}, "
              f"resident {rss_mb(app.pid):.0f} MB", flush=True)
    time.sleep(3)
    print(f"resident 3 s after the last: {rss_mb(app.pid):.0f} MB; process alive: {app.running()}")


def markdown(app, sizes):
    print(f"cached page first: {ask(app.port, path='/')[0]}")
    for mib in sizes:
        text = "a@b." * int(mib * 1024 * 1024 / 4)
        fields = [("title", "t"), ("url", "t"), ("publish_time", "2026-03-05"),
                  ("text", text), ("format", "markdown"), ("action", "preview")]
        ctype, body = harness.multipart(fields)
        done = {}

        def preview():
            done["answer"] = ask(app.port, GOOD, method="POST", path="/admin/article/add",
                                 body=body, timeout=120,
                                 headers={"Content-Type": ctype})

        t = threading.Thread(target=preview)
        t.start()
        slowest = 0.0
        pages = 0
        while t.is_alive():
            status, took = ask(app.port, path="/", timeout=120)
            slowest = max(slowest, took)
            pages += 1
        t.join()
        status, took = done["answer"]
        print(f"  {mib} MiB preview: {status} in {took:.2f} s; the reader's {pages} pages "
              f"meanwhile, slowest {slowest:.2f} s", flush=True)
    print(f"process alive: {app.running()}")


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "lockout"
    server, settings = db.given_or_private()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    admin = {**settings, "ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD}
    try:
        if what == "lockout":
            attacks.run(admin, [], lockout, int(sys.argv[2]) if len(sys.argv) > 2 else 30)
        elif what == "budget":
            n = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
            seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 40
            attacks.run(admin, [], budget, n, seconds)
        elif what == "descriptors":
            n = int(sys.argv[2]) if len(sys.argv) > 2 else 19980
            attacks.run(admin, [(resource.RLIMIT_NOFILE, 20000)], descriptors, n)
        elif what == "memory":
            rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
            attacks.run({**admin, "ARTICLE_EDITOR": "on"}, [], memory, rounds)
        elif what == "markdown":
            sizes = [float(a) for a in sys.argv[2:]] or [0.6, 1, 4.8]
            real_popen = harness.subprocess.Popen

            def one_cpu(*args, **kwargs):
                kwargs["preexec_fn"] = lambda: os.sched_setaffinity(0, {2})
                return real_popen(*args, **kwargs)

            harness.subprocess.Popen = one_cpu
            try:
                app = harness.start_app({**admin, "ARTICLE_EDITOR": "on"}, timeout=20)
            finally:
                harness.subprocess.Popen = real_popen
            try:
                markdown(app, sizes)
            finally:
                app.stop()
        else:
            sys.exit(__doc__)
    finally:
        if server:
            server.close()


if __name__ == "__main__":
    main()
