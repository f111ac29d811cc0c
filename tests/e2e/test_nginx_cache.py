"""nginx's own cache in front of the real binary (deploy/nginx's
quillmere-cache.conf, with NGINX_CACHE_GENERATION_FILE): a change through
the administration area shows on the very next read through nginx in every
coding, hits are nginx's alone (the blog stopped, they still answer), the
administration area and requests with credentials are never kept, 304s come
from the kept validators per coding, and an instance that does not hold the
file's generation, or a missing file, keeps nothing. Without the setting
the blog sends no generation."""

import base64
import email.utils
import os
import tempfile
import unittest
import urllib.parse

import db
import harness
import nginx_front
from harness import multipart
from test_article_editor import article_fields

USER = "admin"
PASSWORD = "nginx-cache-secret"
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode("ascii")
HEADER = "X-Quillmere-Generation"

ROWS = """
INSERT INTO tag (id, tag, url) VALUES (1, 'Алгоритмы', 'algorithms'), (2, 'Базы', 'databases');
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) VALUES
  (1, 'first', '2024-05-01 10:00:00', 'Первая', '<p>один</p>', 'п1', 1),
  (2, 'second', '2024-04-01 10:00:00', 'Вторая', '<p>два</p>', 'п2', 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (2, 1), (2, 2);
"""

PAGES = ["/", "/tag/algorithms", "/article/first"]
# What a browser, a client that asks for gzip only and one that asks for
# nothing send, and the coding each gets.
CODINGS = [("gzip, deflate, br", "br"), ("gzip", "gzip"), (None, None)]

USABLE = nginx_front.find_nginx() and nginx_front.has_js_module()


def asking(accept):
    return {"Accept-Encoding": accept} if accept else {}


@unittest.skipUnless(USABLE, "nginx or its njs module (libnginx-mod-http-js) is not installed")
class NginxCacheTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = db.ScratchDatabase(rows=ROWS)
        cls.addClassCleanup(cls.db.close)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-generation-")
        self.generation = os.path.join(self.dir, "generation")
        self.app = self.start_app()
        self.front = nginx_front.NginxFront(self.app.port, generation_file=self.generation)
        self.front.start()
        self.addCleanup(self.front.stop)

    def start_app(self, generation=None):
        app = harness.start_app({**self.db.settings(), "ADMIN_USER": USER,
                                 "ADMIN_PASSWORD": PASSWORD, "ARTICLE_EDITOR": "on",
                                 "NGINX_CACHE_GENERATION_FILE": generation or self.generation})
        self.addCleanup(app.stop)
        return app

    def via(self, path, headers=None, method="GET", body=b""):
        return harness.request(self.front.port, method, path, headers or {}, body)

    def cached(self, path, accept):
        """Reads `path` through nginx until a hit (an answer dated the second
        it goes out is kept once that second is over); the hit."""
        first = self.via(path, asking(accept))
        self.assertEqual(first.status, 200, first)
        seen = []

        def hit():
            seen.append(self.via(path, asking(accept)))
            return seen[-1].headers.get("X-Test-Cache") == "HIT"

        self.assertTrue(harness.eventually(hit, 3), (path, accept, seen[-1]))
        self.assertEqual(seen[-1].body, first.body)
        return seen[-1]

    def retitle(self, title):
        """Saves the article "first" with `title` through nginx (the title is
        on the main page, its tag's page and its own)."""
        ctype, body = multipart(article_fields(
            url="first", title=title, publish_time="2024-05-01", text="<p>один</p>",
            format="html", preview_text="п1", tags=[1]))
        r = self.via("/admin/article/edit/1", {"Authorization": AUTH, "Content-Type": ctype},
                     "POST", body)
        self.assertEqual(r.status, 302, r)

    def test_a_change_shows_on_the_next_read_in_every_coding(self):
        for path in PAGES:
            for accept, coding in CODINGS:
                with self.subTest(path=path, accept=accept):
                    hit = self.cached(path, accept)
                    self.assertEqual(hit.headers.get("Content-Encoding"), coding)
                    self.assertIn("Vary", hit.headers)
                    self.assertNotIn(HEADER, hit.headers)
                    self.assertIn("Первая", harness.decoded(hit).decode())
        self.retitle("Первая, исправленная")
        for path in PAGES:
            for accept, coding in CODINGS:
                with self.subTest(path=path, accept=accept, after="change"):
                    r = self.via(path, asking(accept))
                    self.assertEqual(r.status, 200, r)
                    self.assertNotEqual(r.headers.get("X-Test-Cache"), "HIT", r)
                    self.assertEqual(r.headers.get("Content-Encoding"), coding)
                    direct = harness.request(self.app.port, "GET", path, asking(accept))
                    self.assertEqual(harness.decoded(r), harness.decoded(direct))
                    self.assertIn("Первая, исправленная", harness.decoded(r).decode())
                    # Kept again, under the new generation.
                    self.assertEqual(self.cached(path, accept).body, r.body)

    def test_hits_are_answered_with_the_blog_stopped_and_nothing_else_is(self):
        kept = {(path, accept): self.cached(path, accept) for path in PAGES
                for accept, _ in CODINGS}
        # Asked with credentials, or under /admin: passed on, never kept.
        for path, headers in [("/article/second", {"Authorization": AUTH}),
                              ("/admin/", {"Authorization": AUTH}),
                              ("/admin/tag", {"Authorization": AUTH}),
                              ("/admin/", {})]:
            for _ in range(2):
                r = self.via(path, headers)
                self.assertNotEqual(r.headers.get("X-Test-Cache"), "HIT", (path, r))
        self.app.stop()
        for (path, accept), hit in kept.items():
            with self.subTest(path=path, accept=accept):
                r = self.via(path, asking(accept))
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.body, hit.body)
                self.assertEqual(r.headers.get("ETag"), hit.headers.get("ETag"))
        for path, headers in [("/article/second", {}), ("/admin/", {"Authorization": AUTH}),
                              ("/admin/tag", {"Authorization": AUTH}),
                              ("/article/first", {"Authorization": AUTH}),
                              ("/tag/databases", {})]:
            with self.subTest(path=path, headers=headers):
                self.assertEqual(self.via(path, headers).status, 502)

    def test_a_kept_copy_is_revalidated_per_coding(self):
        tags = {}
        for accept, coding in CODINGS:
            hit = self.cached("/", accept)
            tags[accept] = hit.headers["ETag"]
            self.assertEqual(hit.headers.get("Content-Encoding"), coding)
        self.assertEqual(len(set(tags.values())), len(CODINGS), tags)
        for accept, _ in CODINGS:
            for other, tag in tags.items():
                with self.subTest(accept=accept, tag=tag):
                    r = self.via("/", {**asking(accept), "If-None-Match": tag})
                    self.assertEqual(r.headers.get("X-Test-Cache"), "HIT", r)
                    self.assertEqual(r.status, 304 if other == accept else 200, r)
                    if r.status == 304:
                        self.assertEqual(r.headers.get("ETag"), tag)

    def test_an_instance_without_the_file_generation_keeps_nothing(self):
        # Another instance writing the same file (started later: its token
        # is the file's): this one's answers carry another and are passed on.
        other = self.start_app()
        with open(self.generation, encoding="ascii") as f:
            token = f.read()
        # (Its pages are marked once the second they were dated in is over.)
        self.assertTrue(harness.eventually(
            lambda: harness.request(other.port, "GET", "/").headers.get(HEADER) == token, 3))
        self.assertNotEqual(harness.request(self.app.port, "GET", "/").headers.get(HEADER),
                            token)
        for _ in range(3):
            r = self.via("/")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.headers.get("X-Test-Cache"), "MISS", r)
        # No file: nothing kept, nothing answered from the cache.
        os.remove(self.generation)
        for _ in range(3):
            r = self.via("/tag/algorithms")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.headers.get("X-Test-Cache"), "BYPASS", r)
        # Whatever is in the file, a token of this instance's: kept again.
        self.retitle("Первая")
        self.cached("/tag/algorithms", None)

    def test_the_blog_marks_only_what_a_shared_cache_may_keep(self):
        with open(self.generation, encoding="ascii") as f:
            token = f.read()
        # Marked once the second their bytes were dated in is over (pages
        # made at the start are dated then).
        for path, headers in [("/", {}), ("/", {"Accept-Encoding": "br"}),
                              ("/tag/algorithms", {}), ("/article/first", {}),
                              ("/feed.xml", {}), ("/sitemap.xml", {}), ("/robots.txt", {})]:
            with self.subTest(path=path, headers=headers):
                self.assertTrue(harness.eventually(lambda: harness.request(
                    self.app.port, "GET", path, headers).headers.get(HEADER) == token, 3))
        for path, headers in [("/", {"Authorization": AUTH}), ("/admin/", {"Authorization": AUTH}),
                              ("/admin/", {}), ("/css/site.css", {}), ("/article/none", {}),
                              ("/tag/none", {})]:
            with self.subTest(path=path, headers=headers):
                r = harness.request(self.app.port, "GET", path, headers)
                self.assertNotIn(HEADER, r.headers, r)
        head = harness.request(self.app.port, "HEAD", "/")
        self.assertEqual(head.headers.get(HEADER), token)

    def test_a_date_whose_second_is_not_over_is_not_offered(self):
        # Bytes made now are dated now; until that second is over a client
        # may hold other bytes with the same date, and nginx would answer
        # its If-Modified-Since with a 304 by the date alone.
        for title in ["Первая, ещё раз", "Первая"]:
            self.retitle(title)
            r = harness.request(self.app.port, "GET", "/article/first")
            if r.headers["Last-Modified"] == r.headers["Date"]:
                self.assertNotIn(HEADER, r.headers, r)
            self.assertTrue(harness.eventually(
                lambda: HEADER in harness.request(self.app.port, "GET",
                                                  "/article/first").headers, 3))
            marked = harness.request(self.app.port, "GET", "/article/first")
            self.assertLess(email.utils.parsedate_to_datetime(marked.headers["Last-Modified"]),
                            email.utils.parsedate_to_datetime(marked.headers["Date"]))


class WithoutTheSettingTest(unittest.TestCase):
    def test_no_generation_is_sent(self):
        base = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(base.close)
        app = harness.start_app(base.settings())
        self.addCleanup(app.stop)
        for path in ["/", "/tag/algorithms", "/article/first", "/feed.xml"]:
            self.assertNotIn(HEADER, harness.request(app.port, "GET", path).headers)


if __name__ == "__main__":
    unittest.main()
