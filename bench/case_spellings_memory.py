#!/usr/bin/env python3
"""Resident memory of the real binary while one tag page is asked for under
many letter-case spellings of its slug. The store finds the tag whatever the
case; what the page cache keeps for the other spellings is what this shows.

    bench/case_spellings_memory.py [N]       (default 20000)

Prints the resident memory after the stored spelling alone and after N/2 and
N other spellings, all over one keep-alive connection. Needs the binary
(QM_BINARY, default build/bench/cmd/app/quillmere); it starts a private
MariaDB with scripts/mariadb and adds a tag with a slug long enough for N
spellings.
"""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("QM_SOURCE_DIR", ROOT)
os.environ.setdefault("QM_BINARY", os.path.join(ROOT, "build", "bench", "cmd", "app", "quillmere"))

import db  # noqa: E402
import harness  # noqa: E402

SLUG = "memory-and-letter-case"  # 19 letters: over 500,000 spellings


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def spellings(slug, n):
    letters = [i for i, c in enumerate(slug) if c.isalpha()]
    if n >= 2 ** len(letters):
        raise SystemExit(f"{slug} has fewer than {n} other spellings")
    for mask in range(1, n + 1):
        chars = list(slug)
        for bit, i in enumerate(letters):
            if mask >> bit & 1:
                chars[i] = chars[i].upper()
        yield "".join(chars)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    n = max(2, min(n, 200000))  # bounded: every spelling is one request
    server = db.PrivateServer()
    try:
        server.sql("INSERT INTO tag (tag, url) VALUES ('Память', '%s');"
                   "INSERT INTO article_tag (article_id, tag_id) SELECT a.id, t.id FROM article a, "
                   "tag t WHERE t.url = '%s' AND a.is_active = 1;" % (SLUG, SLUG))
        app = harness.start_app(server.settings())
        try:
            with harness.Connection(app.port, timeout=30) as conn:
                page = conn.request("GET", "/tag/" + SLUG)
                assert page.status == 200, page.status
                time.sleep(0.5)
                marks = {0: rss_mb(app.pid)}
                deadline = time.monotonic() + 600
                for i, s in enumerate(spellings(SLUG, n), 1):
                    r = conn.request("GET", "/tag/" + s)
                    if r.status != 200 or r.body != page.body:
                        raise SystemExit(f"{s}: {r.status}, not the same page")
                    if i in (n // 2, n):
                        marks[i] = rss_mb(app.pid)
                    if time.monotonic() > deadline:
                        raise SystemExit("took longer than 10 minutes")
            print(f"binary: {os.environ['QM_BINARY']}")
            print(f"tag page {len(page.body)} bytes, slug {SLUG!r}")
            for i, mb in marks.items():
                grown = mb - marks[0]
                print(f"after {i:6d} other spellings: {mb:7.1f} MB resident (+{grown:.1f} MB)")
        finally:
            app.stop()
    finally:
        server.close()


if __name__ == "__main__":
    main()
