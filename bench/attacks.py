#!/usr/bin/env python3
"""Attacks on the real (release) binary, and what the server does.

    bench/attacks.py uploads [CONNECTIONS]      (default 250)
    bench/attacks.py slow [CONNECTIONS] [SECONDS] (default 2000, 75)
    bench/attacks.py trickle [CONNECTIONS] [SECONDS] (default 64, 40)
    bench/attacks.py stopped [REQUESTS...]      (default 20 64 256)

uploads: CONNECTIONS clients each send a POST / with a body of 4 MiB less one
byte and then wait, while the server runs under a 1 GiB address-space limit
(RLIMIT_AS), on 4 server threads. Printed: how many were held and how many refused with 503,
resident memory, whether a page still answers and whether the process lives.

slow: CONNECTIONS clients each send one header byte a second, while the
server may hold at most 1,024 descriptors (RLIMIT_NOFILE). A reader asks for
a page every second. Printed, second by second: slow connections still open,
readers served. The header limit (60 s) ends the slow ones with 408.

trickle: CONNECTIONS clients each declare a body of 4 MiB and send one byte
of it every 20 s (64 of them: about 3 bytes a second in all), while the
administrator adds a tag every 2 s. Printed every 5 s: trickling clients
still open and ended with 408, the administrator's answers, resident memory.

stopped: the database process stopped (SIGSTOP) while REQUESTS clients at
once ask for pages that need it (unknown tags, never cached), one round for
each number given, the server on 4 CPUs (8 database threads). Printed for
each round: how long the first, the median, the 99th percentile and the
last request took (and how many took over 6 s) and their answers, and the
cached page's answers and slowest time meanwhile.

Needs the binary (QM_BINARY, default build/bench/cmd/app/quillmere, built
by bench/main_page_vs_nginx.sh or `cmake -DQM_BENCH=ON`) and a database: the
QM_TEST_DB_* variables of the test command, or else a private server started
here. Traffic goes to 127.0.0.1 only; every loop is bounded in count and time.
"""

import os
import resource
import selectors
import socket
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("QM_SOURCE_DIR", ROOT)
os.environ.setdefault("QM_BINARY", os.path.join(ROOT, "build", "bench", "cmd", "app", "quillmere"))

import db  # noqa: E402
import harness  # noqa: E402
import peers  # noqa: E402

BODY = 4 * 1024 * 1024 - 1


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def page_answers(port):
    try:
        return harness.request(port, "GET", "/", timeout=3).status
    except (OSError, harness.ConnectionClosed) as e:
        return type(e).__name__


def start(settings, limits):
    """The binary with resource limits set in the child before it runs."""
    def preexec():
        os.sched_setaffinity(0, set(range(min(4, os.cpu_count()))))  # 4 server threads
        for which, value in limits:
            resource.setrlimit(which, (value, value))

    real_popen = harness.subprocess.Popen

    def popen(*args, **kwargs):
        kwargs["preexec_fn"] = preexec
        return real_popen(*args, **kwargs)

    harness.subprocess.Popen = popen
    try:
        # The server listens on every address: its port must be free on all
        # of them (other loopback addresses may hold one free on 127.0.0.1).
        for attempt in range(10):
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.bind(("0.0.0.0", 0))
                port = probe.getsockname()[1]
            try:
                return harness.start_app({**settings, "APP_PORT": str(port)}, timeout=20)
            except RuntimeError as e:
                if "Address already in use" not in str(e) or attempt == 9:
                    raise
    finally:
        harness.subprocess.Popen = real_popen


def run(settings, limits, attack, *args):
    """attack(app, *args) on the binary started as start() does, stopped
    after, however the attack ends."""
    app = start(settings, limits)
    try:
        attack(app, *args)
    finally:
        app.stop()


def uploads(app, n):
    head = (f"POST / HTTP/1.1\r\nHost: bench\r\nContent-Length: {BODY + 1}\r\n\r\n").encode()
    chunk = b"x" * (1 << 20)
    answers = {}
    socks = []

    def send_one(i):
        try:
            s = socket.create_connection(("127.0.0.1", app.port), timeout=10)
        except OSError as e:
            answers[i] = type(e).__name__
            return
        socks.append(s)
        try:
            s.sendall(head)
            left = BODY
            while left:
                k = min(left, len(chunk))
                s.sendall(chunk[:k])
                left -= k
        except OSError:
            pass

    threads = []
    for i in range(n):
        t = threading.Thread(target=send_one, args=(i,))
        t.start()
        threads.append(t)
        if len(threads) >= 32:
            for t in threads:
                t.join(30)
            threads = []
    for t in threads:
        t.join(30)
    time.sleep(1.0)
    held = refused = other = 0
    for s in socks:
        s.settimeout(0.2)
        try:
            data = s.recv(64)
        except socket.timeout:
            held += 1
            continue
        except OSError:
            other += 1
            continue
        if data.startswith(b"HTTP/1.1 503"):
            refused += 1
        else:
            other += 1
    print(f"{n} uploads of 4 MiB less one byte, held open: {held} held, {refused} refused "
          f"with 503, {other} otherwise ended, {len(answers)} not connected")
    print(f"resident {rss_mb(app.pid):.0f} MB; a page meanwhile: {page_answers(app.port)}; "
          f"process alive: {app.running()}")
    for s in socks:
        s.close()
    time.sleep(0.5)
    print(f"after the uploads closed: page {page_answers(app.port)}, "
          f"resident {rss_mb(app.pid):.0f} MB, process alive: {app.running()}")
    if not app.running():
        print("the process ended:", app.proc.returncode, app.stderr[-2000:])


def slow(app, n, seconds):
    sel = selectors.DefaultSelector()
    socks = []
    req = b"GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 4000
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", app.port), timeout=2)
        except OSError:
            continue
        s.setblocking(False)
        socks.append(s)
    print(f"{len(socks)} slow clients connected (the server may hold 1024 descriptors)")
    sent = 0
    closed_408 = closed_silent = 0
    open_socks = set(socks)
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    start_t = time.monotonic()
    while time.monotonic() - start_t < seconds:
        tick = time.monotonic()
        for s in list(open_socks):
            try:
                s.send(req[sent:sent + 1])
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                pass
        sent = min(sent + 1, len(req) - 1)
        for key, _ in sel.select(timeout=0):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data.startswith(b"HTTP/1.1 408"):
                closed_408 += 1
            elif not data:
                closed_silent += 1
            else:
                continue
            sel.unregister(s)
            open_socks.discard(s)
            s.close()
        elapsed = int(time.monotonic() - start_t)
        if elapsed % 5 == 0 or not open_socks:
            print(f"t={elapsed:3d}s slow still open {len(open_socks):5d}, ended with 408 "
                  f"{closed_408:5d}, ended otherwise {closed_silent:5d}; a reader's page: "
                  f"{page_answers(app.port)}", flush=True)
        if not open_socks:
            break
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    for s in open_socks:
        s.close()
    print(f"after: page {page_answers(app.port)}, process alive: {app.running()}")


ADMIN = ("admin", "bench-admin-secret")


def add_tag(port, n):
    import base64
    auth = base64.b64encode(f"{ADMIN[0]}:{ADMIN[1]}".encode()).decode()
    body = f"tag=bench-{n}&url=bench-{n}-{os.getpid()}"
    try:
        return harness.request(port, "POST", "/admin/tag/add", {
            "Authorization": "Basic " + auth,
            "Content-Type": "application/x-www-form-urlencoded"}, body, timeout=10).status
    except (OSError, harness.ConnectionClosed) as e:
        return type(e).__name__


def trickle(app, n, seconds):
    head = f"POST / HTTP/1.1\r\nHost: bench\r\nContent-Length: {BODY + 1}\r\n\r\n".encode()
    socks = []
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", app.port), timeout=2)
            s.sendall(head + b"a")
            s.setblocking(False)
            socks.append(s)
        except OSError:
            pass
    print(f"{len(socks)} clients declared {BODY + 1} bytes each and sent one")
    open_socks = set(socks)
    ended_408 = ended_other = 0
    admin = {}
    start_t = time.monotonic()
    next_byte = start_t + 20
    next_admin = start_t
    next_print = start_t + 5
    k = 0
    while time.monotonic() - start_t < seconds:
        now = time.monotonic()
        for s in list(open_socks):
            try:
                data = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if data.startswith(b"HTTP/1.1 408"):
                ended_408 += 1
            else:
                ended_other += 1
            open_socks.discard(s)
            s.close()
        if now >= next_byte:
            for s in open_socks:
                try:
                    s.send(b"a")
                except OSError:
                    pass
            next_byte += 20
        if now >= next_admin:
            status = add_tag(app.port, k)
            k += 1
            admin[status] = admin.get(status, 0) + 1
            next_admin += 2
        if now >= next_print:
            print(f"t={int(now - start_t):3d}s trickling {len(open_socks):3d}, ended with 408 "
                  f"{ended_408:3d}, otherwise {ended_other:3d}; the administrator's answers so "
                  f"far {dict(sorted(admin.items(), key=str))}; resident {rss_mb(app.pid):.0f} MB",
                  flush=True)
            next_print += 5
        time.sleep(0.05)
    for s in open_socks:
        s.close()
    print(f"process alive: {app.running()}")


def stopped(app, server, rounds):
    import statistics
    import uuid
    with open(os.path.join(server.datadir, "mariadbd.pid")) as f:
        pid = int(f.read().strip())
    print(f"cached page before: {page_answers(app.port)}")  # /: cached from here on
    for n in rounds:
        results = [None] * n
        cached = []

        def uncached(i):
            t0 = time.monotonic()
            try:
                status = harness.request(app.port, "GET", "/tag/" + uuid.uuid4().hex,
                                         timeout=600).status
            except (OSError, harness.ConnectionClosed) as e:
                status = type(e).__name__
            results[i] = (time.monotonic() - t0, status)

        def reader(done):
            while not done.is_set():
                t0 = time.monotonic()
                status = page_answers(app.port)
                cached.append((time.monotonic() - t0, status))
                done.wait(0.1)

        peers.while_stopped(pid, n, uncached, reader, 700)
        times = sorted(r[0] for r in results if r)
        statuses = {}
        for r in results:
            if r:
                statuses[r[1]] = statuses.get(r[1], 0) + 1
        cached_statuses = {}
        for _, st in cached:
            cached_statuses[st] = cached_statuses.get(st, 0) + 1
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        over = sum(1 for t in times if t > 6.0)
        print(f"{n:4d} uncached requests at once: first {times[0]:6.2f} s, median "
              f"{statistics.median(times):6.2f} s, p99 {p99:6.2f} s, last {times[-1]:6.2f} s "
              f"({over} over 6 s), answers "
              f"{dict(sorted(statuses.items(), key=str))}; cached page meanwhile "
              f"{dict(sorted(cached_statuses.items(), key=str))}, slowest "
              f"{max(t for t, _ in cached):.2f} s", flush=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and \
                harness.request(app.port, "GET", "/tag/x" + uuid.uuid4().hex, timeout=60).status != 404:
            time.sleep(0.5)
    print(f"process alive: {app.running()}")


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "uploads"
    server, settings = db.given_or_private()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    try:
        if what == "uploads":
            n = int(sys.argv[2]) if len(sys.argv) > 2 else 250
            run(settings, [(resource.RLIMIT_AS, 1 << 30)], uploads, n)
        elif what == "slow":
            n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
            seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 75
            run(settings, [(resource.RLIMIT_NOFILE, 1024)], slow, n, seconds)
        elif what == "trickle":
            n = int(sys.argv[2]) if len(sys.argv) > 2 else 64
            seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 40
            admin = {**settings, "ADMIN_USER": ADMIN[0], "ADMIN_PASSWORD": ADMIN[1]}
            run(admin, [], trickle, n, seconds)
        elif what == "stopped":
            if server is None:
                sys.exit("stopped needs a database of its own: run it without QM_TEST_DB_*")
            rounds = [int(a) for a in sys.argv[2:]] or [20, 64, 256]
            run(settings, [], stopped, server, rounds)
        else:
            sys.exit(__doc__)
    finally:
        if server:
            server.close()


if __name__ == "__main__":
    main()
