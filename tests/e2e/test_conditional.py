"""Conditional requests and cache headers through the real binary: every
public page, the feed, the sitemap, robots.txt and a static file carry
validators and answer 304 to a client whose copy is current (If-None-Match
before If-Modified-Since); a tag change's flush changes the validators of
what the cache answers; public answers are revalidated (no-cache) and
nothing under /admin is stored (no-store). The validators come from the
bytes, so only a change of the bytes changes them; a date proves no copy
current that the process before a restart may have given other bytes."""

import base64
import email.utils
import time
import unittest
import urllib.parse

import db
import harness
from test_cache_flush import AUTH, PASSWORD, ROWS, USER

CACHED = ["/", "/tag/algorithms", "/article/first", "/feed.xml", "/sitemap.xml"]
# Validated by their bytes: robots.txt is made once, a page asked for under
# another spelling is never kept; a static file by its time and size.
OTHERS = ["/robots.txt", "/TAG/Algorithms", "/favicon.svg"]


def earlier(date, seconds):
    return email.utils.formatdate(email.utils.parsedate_to_datetime(date).timestamp() - seconds,
                                  usegmt=True)


class ConditionalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = db.ScratchDatabase(rows=ROWS)
        cls.addClassCleanup(cls.db.close)
        cls.app = harness.start_app({**cls.db.settings(), "ADMIN_USER": USER,
                                     "ADMIN_PASSWORD": PASSWORD})
        cls.addClassCleanup(cls.app.stop)
        harness.past_the_first_second()

    def request(self, path, headers=None, method="GET"):
        return harness.request(self.app.port, method, path, headers or {})

    def full(self, path):
        r = self.request(path)
        self.assertEqual(r.status, 200, (path, r))
        self.assertTrue(r.headers.get("ETag", "").startswith('"'), (path, r.headers))
        self.assertTrue(r.body)
        return r

    def test_the_304_table(self):
        for path in CACHED + OTHERS:
            first = self.full(path)
            etag = first.headers["ETag"]
            modified = first.headers.get("Last-Modified")
            self.assertEqual(self.full(path).headers["ETag"], etag, path)  # stable
            cases = [
                ("same tag", {"If-None-Match": etag}, "GET", 304),
                ("same tag, HEAD", {"If-None-Match": etag}, "HEAD", 304),
                ("weak comparison", {"If-None-Match": "W/" + etag}, "GET", 304),
                ("in a list", {"If-None-Match": '"other", ' + etag}, "GET", 304),
                ("any", {"If-None-Match": "*"}, "GET", 304),
                ("another tag", {"If-None-Match": '"other"'}, "GET", 200),
                ("another tag, HEAD", {"If-None-Match": '"other"'}, "HEAD", 200),
                ("garbage", {"If-None-Match": "other"}, "GET", 200),
            ]
            if modified:
                cases += [
                    ("same date", {"If-Modified-Since": modified}, "GET", 304),
                    ("later date", {"If-Modified-Since": email.utils.formatdate(usegmt=True)},
                     "GET", 304),
                    ("earlier date", {"If-Modified-Since": earlier(modified, 1)}, "GET", 200),
                    ("not a date", {"If-Modified-Since": "yesterday"}, "GET", 200),
                    # If-None-Match decides alone when there is one.
                    ("tag wins over date",
                     {"If-None-Match": '"other"', "If-Modified-Since": modified}, "GET", 200),
                    ("tag wins, matching",
                     {"If-None-Match": etag, "If-Modified-Since": earlier(modified, 9)},
                     "GET", 304),
                ]
            for name, headers, method, status in cases:
                with self.subTest(path=path, case=name):
                    r = self.request(path, headers, method)
                    self.assertEqual(r.status, status, r)
                    self.assertEqual(r.headers.get("ETag"), etag)
                    self.assertEqual(r.headers.get("Last-Modified"), modified)
                    if status == 304 or method == "HEAD":
                        self.assertEqual(r.body, b"")
                    else:
                        self.assertEqual(r.body, first.body)
                    if status == 304:
                        self.assertNotIn("Content-Length", r.headers)

    def test_cache_control(self):
        for path in CACHED + ["/robots.txt", "/TAG/Algorithms"]:
            with self.subTest(path=path):
                self.assertEqual(self.request(path).headers.get("Cache-Control"), "no-cache")
        # Static files keep their validators only (nginx gives them a long life).
        self.assertIsNone(self.request("/favicon.svg").headers.get("Cache-Control"))
        wrong = "Basic " + base64.b64encode(b"admin:wrong").decode()
        for path, headers in [("/admin", {"Authorization": AUTH}),
                              ("/admin/tag", {"Authorization": AUTH}),
                              ("/admin/metrics", {"Authorization": AUTH,
                                                  "Accept": "application/json"}),
                              ("/admin/no-such-page", {"Authorization": AUTH}),
                              ("/admin", {"Authorization": wrong}),
                              ("/admin", {})]:
            with self.subTest(path=path, headers=headers):
                r = self.request(path, headers)
                self.assertEqual(r.headers.get("Cache-Control"), "no-store", r)
                self.assertNotIn("ETag", r.headers)

    def test_a_missing_page_carries_no_validators(self):
        r = self.request("/article/no-such-article")
        self.assertEqual(r.status, 404)
        self.assertNotIn("ETag", r.headers)
        self.assertNotIn("Last-Modified", r.headers)


class ChangeTest(unittest.TestCase):
    """Validators come from the bytes: a change moves them on every answer
    whose bytes it changed and on no other, and a date never proves a copy
    current that a change made within its second has replaced."""

    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)
        self.app = harness.start_app({**self.db.settings(), "ADMIN_USER": USER,
                                      "ADMIN_PASSWORD": PASSWORD})
        self.addCleanup(self.app.stop)
        harness.past_the_first_second()

    def request(self, path, headers=None):
        return harness.request(self.app.port, "GET", path, headers or {})

    def edit_tag(self, tag_id, text, url):
        body = urllib.parse.urlencode({"tag": text, "url": url})
        r = harness.request(self.app.port, "POST", f"/admin/tag/edit/{tag_id}", {
            "Authorization": AUTH, "Content-Type": "application/x-www-form-urlencoded"}, body)
        self.assertEqual(r.status, 302, r)

    def firm(self, path):
        """The answer of `path` once its date proves a copy current."""
        deadline = time.monotonic() + 5
        while True:
            r = self.request(path)
            since = self.request(path, {"If-Modified-Since": r.headers["Last-Modified"]})
            if since.status == 304 or time.monotonic() > deadline:
                self.assertEqual(since.status, 304, since)
                return r

    def test_a_change_moves_the_validators_of_the_answers_it_changed(self):
        before = {path: self.request(path) for path in CACHED}
        # The tag "Базы" is shown beside its article and listed in the
        # sitemap; its new address reaches every page that links it.
        self.edit_tag(2, "Базы данных", "data-bases")
        changed = set()
        for path in CACHED:
            with self.subTest(path=path):
                old = before[path]
                r = self.request(path, {"If-None-Match": old.headers["ETag"]})
                now = self.request(path)
                if now.body == old.body:
                    # Bytes the change left alone keep their validators.
                    self.assertEqual(r.status, 304, r)
                    self.assertEqual(now.headers["ETag"], old.headers["ETag"])
                    self.assertEqual(now.headers["Last-Modified"], old.headers["Last-Modified"])
                    continue
                changed.add(path)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.body, now.body)
                self.assertNotEqual(r.headers["ETag"], old.headers["ETag"])
                self.assertEqual(self.request(path, {"If-None-Match": r.headers["ETag"]}).status,
                                 304)
        self.assertIn("/sitemap.xml", changed)
        self.assertIn("/article/first", changed)
        # An edit that stores the same texts empties the cache but changes no
        # bytes: every copy stays current, by tag and by date (once the date
        # proves the copy: a date given in the second of a change does so
        # from the next second on).
        again = {path: self.firm(path) for path in CACHED}
        self.edit_tag(2, "Базы данных", "data-bases")
        for path in CACHED:
            with self.subTest(path=path, edit="the same texts"):
                old = again[path]
                self.assertEqual(self.request(path, {"If-None-Match": old.headers["ETag"]}).status,
                                 304)
                r = self.request(path, {"If-Modified-Since": old.headers["Last-Modified"]})
                self.assertEqual(r.status, 304, r)
        # robots.txt does not change with the cache: its tag stays.
        robots = self.request("/robots.txt").headers["ETag"]
        self.edit_tag(2, "Базы", "databases")
        self.assertEqual(self.request("/robots.txt", {"If-None-Match": robots}).status, 304)

    def test_no_304_by_a_date_for_bytes_changed_within_its_second(self):
        # A client that revalidates by date alone, while the tag page changes
        # twice a round: whatever second each change falls in, a copy the
        # change replaced is never answered 304.
        path = "/tag/algorithms"
        names = ["Алгоритмы", "Алгоритмы и структуры"]
        stale = 0
        for trial in range(30):
            copy = self.request(path)
            self.assertEqual(copy.status, 200)
            self.edit_tag(1, names[(trial + 1) % 2], "algorithms")
            r = self.request(path, {"If-Modified-Since": copy.headers["Last-Modified"]})
            fresh = self.request(path)
            self.assertNotEqual(fresh.body, copy.body)
            if r.status == 304:
                stale += 1
            else:
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, fresh.body)
        self.assertEqual(stale, 0)
        # Once its second is over, a date proves a copy current again.
        copy = self.request(path)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            r = self.request(path, {"If-Modified-Since": copy.headers["Last-Modified"]})
            if r.status == 304:
                break
            copy = self.request(path)
        self.assertEqual(r.status, 304, r)


class RestartTest(unittest.TestCase):
    """A process knows nothing of the dates the one before it gave: in the
    second it began, that one may have dated other bytes."""

    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)

    def test_no_304_by_a_date_the_process_before_gave_in_its_second(self):
        # A client that revalidates by date alone holds the tag page from a
        # process that stopped in the very second the next one began, which
        # shows other bytes. Until a round lands the restart in that second.
        path = "/tag/algorithms"
        names = ["Алгоритмы", "Алгоритмы и структуры"]
        landed = 0
        for trial in range(20):
            if landed >= 2:
                break
            old = harness.start_app(self.db.settings())
            try:
                # The page's first build, right after the clock has ticked.
                second = int(time.time())
                while int(time.time()) == second:
                    time.sleep(0.005)
                copy = harness.request(old.port, "GET", path)
            finally:
                old.stop()
            self.db.sql(f"UPDATE tag SET tag = '{names[(trial + 1) % 2]}' WHERE id = 1")
            new = harness.start_app(self.db.settings())
            try:
                r = harness.request(new.port, "GET", path,
                                    {"If-Modified-Since": copy.headers["Last-Modified"]})
                fresh = harness.request(new.port, "GET", path)
            finally:
                new.stop()
            self.assertNotEqual(fresh.body, copy.body)
            self.assertEqual(r.status, 200, (trial, r))
            self.assertEqual(r.body, fresh.body)
            if r.headers["Date"] == copy.headers["Last-Modified"]:
                landed += 1
        self.assertGreater(landed, 0, "no restart within the second of the date")

if __name__ == "__main__":
    unittest.main()
