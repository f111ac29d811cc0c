#!/usr/bin/env python3
"""Read replicas (DB_REPLICAS) on the real (release) binary.

    bench/replicas.py [ARTICLES] [DURATION] [TRIALS] [ROUNDS]   (default 1020, 5, 20, 2)

misses: a blog of ARTICLES active articles on a primary with GTID
replication and two replicas of it (scripts/mariadb start-primary and
start-replica). The server on 4 CPUs, wrk on 4 others, 64 connections ask
for a tag page under another letter case of its address (answered, never
kept: every request is a build, as bench/cold_herd.sh's misses) for
DURATION seconds, once with every read on the primary (no DB_REPLICAS) and
once with DB_REPLICAS naming both replicas, turn about, ROUNDS times:
requests/s, p99, and the statements each server ran meanwhile (its
Com_select + Com_stmt_execute).

visible: three instances with CACHE_SYNC=db and the replicas; TRIALS times
a tag change through one of them (in turn), then every instance polled
every 10 ms until all show the new name: the median and the worst time
from the save's answer to the last instance showing it.

Needs the binary (QM_BINARY, default build/bench/cmd/app/quillmere, built
by bench/main_page_vs_nginx.sh or `cmake -DQM_BENCH=ON`) and wrk. Traffic
goes to 127.0.0.1 only. Run it under `flock /tmp/qm-bench.lock`.
"""

import base64
import os
import re
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("QM_SOURCE_DIR", ROOT)
os.environ.setdefault("QM_BINARY", os.path.join(ROOT, "build", "bench", "cmd", "app", "quillmere"))

import db  # noqa: E402
import harness  # noqa: E402

USER, PASSWORD = "admin", "bench-admin"
AUTH = {"Authorization": "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()}
SERVER_CPUS = set(range(4))
CLIENT_CPUS = "4-7"


def any_free_port():
    """A port free on every local address (the server listens on all of
    them; 127.0.0.1 alone may be free while another loopback address holds
    the port)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def start(settings):
    real_popen = harness.subprocess.Popen

    def popen(*args, **kwargs):
        kwargs["preexec_fn"] = lambda: os.sched_setaffinity(0, SERVER_CPUS)
        return real_popen(*args, **kwargs)

    harness.subprocess.Popen = popen
    try:
        for attempt in range(10):
            try:
                return harness.start_app({**settings, "APP_PORT": str(any_free_port())},
                                         timeout=20)
            except RuntimeError as e:  # a free port taken meanwhile by another tenant
                if "Address already in use" not in str(e) or attempt == 9:
                    raise
    finally:
        harness.subprocess.Popen = real_popen


def articles_sql(n):
    lines = ["SET @have = (SELECT COUNT(*) FROM article WHERE is_active = 1);"]
    for i in range(n):
        lines.append(
            "INSERT INTO article (url, publish_time, title, text, preview_text, is_active) "
            f"SELECT CONCAT('bench-', @have + {i}), '2020-01-01 12:00:00' + INTERVAL {i} HOUR, "
            f"'Заметка для замера № {i}', '<p>Текст</p>', 'Короткое описание заметки <{i}>.', 1 "
            f"FROM DUAL WHERE @have + {i} < {n};")
    lines.append("ANALYZE TABLE article, article_tag, tag; FLUSH TABLES;")
    return "\n".join(lines)


def statements(server):
    rows = server.sql("SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select', "
                      "'Com_stmt_execute')", database=None)
    return sum(int(r[1]) for r in rows)


def wrk(port, path, seconds, script=None):
    args = ["taskset", "-c", CLIENT_CPUS, "wrk", "-t4", "-c64", f"-d{seconds}s", "--latency"]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True,
                         text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+\w+)", out).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p99, int(errors.group(1)) if errors else 0


def misses(servers, seconds, rounds):
    every = [servers.primary, *servers.replicas]
    print(f"{'setting':<24} {'requests/s':>11} {'p99':>9} {'non-2xx':>8}  "
          "statements on primary / replica 1 / replica 2")
    for _ in range(rounds):
        for label, extra in (("one server", {}),
                             ("primary + 2 replicas",
                              {"DB_REPLICAS": servers.settings()["DB_REPLICAS"]})):
            app = start({**servers.primary.settings(), **extra, "CACHE_SYNC": "db"})
            try:
                time.sleep(2.5)  # the replicas' first checks
                before = [statements(s) for s in every]
                rps, p99, errors = wrk(app.port, "/tag/Go", seconds)
                after = [statements(s) for s in every]
            finally:
                app.stop()
            counts = " / ".join(str(a - b) for a, b in zip(after, before))
            print(f"{label:<24} {rps:>11.0f} {p99:>9} {errors:>8}  {counts}", flush=True)


def visible(servers, trials):
    apps = [start({**servers.settings(), "CACHE_SYNC": "db", "ADMIN_USER": USER,
                   "ADMIN_PASSWORD": PASSWORD}) for _ in range(3)]
    try:
        time.sleep(2.5)
        ports = [a.port for a in apps]
        for port in ports:
            harness.request(port, "GET", "/tag/Go")
        took = []
        for trial in range(trials):
            port = ports[trial % 3]
            name = f"Замер {trial} {time.monotonic():.3f}"
            host = f"127.0.0.1:{port}"
            r = harness.request(port, "POST", "/admin/tag/edit/1",
                                headers={**AUTH, "Host": host, "Origin": f"http://{host}",
                                         "Content-Type": "application/x-www-form-urlencoded"},
                                body=f"tag={name}&url=go".encode())
            if r.status != 302:
                sys.exit(f"the save answered {r.status}")
            saved = time.monotonic()
            pending = set(ports)
            while pending and time.monotonic() - saved < 10:
                for p in list(pending):
                    if name in harness.request(p, "GET", "/tag/go").body.decode("utf-8"):
                        pending.discard(p)
                if pending:
                    time.sleep(0.01)
            if pending:
                sys.exit(f"trial {trial}: not shown within 10 s on {sorted(pending)}")
            took.append(time.monotonic() - saved)
            time.sleep(0.3)
        print(f"save to visible on all 3 instances, {trials} trials: median "
              f"{statistics.median(took) * 1000:.0f} ms, worst {max(took) * 1000:.0f} ms")
    finally:
        for a in apps:
            a.stop()


def main():
    articles = int(sys.argv[1]) if len(sys.argv) > 1 else 1020
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    trials = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    with db.ReplicatedServers(replicas=2) as servers:
        servers.primary.sql(articles_sql(articles))
        servers.wait_replicated(60)
        print(f"{articles} articles, load {open('/proc/loadavg').read().split()[0]}")
        misses(servers, seconds, rounds)
        visible(servers, trials)


if __name__ == "__main__":
    main()
