"""Compressed answers through the real binary: every page the cache keeps,
the feed, the sitemap, robots.txt and the site's CSS and script go out in the
coding a client's Accept-Encoding asks for, each form decoding to exactly
the bytes a client that asks for none gets, with Vary, an exact
Content-Length, HEAD alike and a validator of its own; the kept bytes (and
those a change's refresh makes) are those of a fresh render; the validators
come from the bytes, so a copy is still current after a restart and on
another instance behind nginx."""

import base64
import datetime
import unittest
import urllib.parse

import db
import harness
import nginx_front

NGINX = nginx_front.find_nginx()

ROWS = """
INSERT INTO tag (id, tag, url) VALUES (1, 'Алгоритмы', 'algorithms');
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) VALUES
  (1, 'first', '2024-05-01 10:00:00', 'Первая', '<p>один</p>', 'п1', 1),
  (2, 'second', '2024-04-01 10:00:00', 'Вторая', '<p>два</p>', 'п2', 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (2, 1);
"""

KEPT = ["/", "/tag/algorithms", "/article/first", "/feed.xml", "/sitemap.xml", "/robots.txt",
        "/css/site.css", "/js/analytics.js"]

BROWSER = "gzip, deflate, br"


class CompressionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = db.ScratchDatabase(rows=ROWS)
        cls.addClassCleanup(cls.db.close)
        cls.app = harness.start_app(cls.db.settings())
        cls.addClassCleanup(cls.app.stop)
        # HEAD and GET alike, Last-Modified too, even across a second.
        harness.past_the_first_second()

    def request(self, path, headers=None, method="GET", port=None):
        return harness.request(port or self.app.port, method, path, headers or {})

    def test_every_form_is_the_plain_bytes_with_a_validator_of_its_own(self):
        cases = [
            # Accept-Encoding lines; the coding expected.
            ("none", [], None),
            ("a browser", [BROWSER], "br"),
            ("gzip", ["gzip"], "gzip"),
            ("upper case", ["GZIP, BR;Q=0.5"], "gzip"),
            ("weights", ["br;q=0.3, gzip;q=0.7"], "gzip"),
            ("identity refused", ["identity;q=0, br"], "br"),
            ("star", ["*"], "br"),
            ("unknown only", ["zstd, compress"], None),
            ("identity preferred", ["gzip;q=0.5, identity"], None),
            ("two lines", ["gzip;q=0.4", "br;q=0.9"], "br"),
        ]
        for path in KEPT:
            plain = self.request(path)
            self.assertEqual(plain.status, 200, (path, plain))
            self.assertNotIn("Content-Encoding", plain.headers)
            tags, sent = set(), set()
            for name, lines, coding in cases:
                with self.subTest(path=path, case=name):
                    headers = [("Accept-Encoding", line) for line in lines]
                    r = self.request(path, headers)
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(r.headers.get("Vary"), "Accept-Encoding")
                    self.assertEqual(r.headers.get("Content-Type"),
                                     plain.headers.get("Content-Type"))
                    # A form that would not be smaller is not sent: robots.txt
                    # is too short for gzip's header and trailer.
                    got = r.headers.get("Content-Encoding")
                    if path == "/robots.txt" and coding == "gzip":
                        self.assertIsNone(got)
                    elif path != "/robots.txt":
                        self.assertEqual(got, coding)
                    self.assertIn(got, (None, coding))
                    sent.add(got)
                    self.assertEqual(int(r.headers["Content-Length"]), len(r.body))
                    self.assertEqual(harness.decoded(r), plain.body)
                    if got:
                        self.assertLess(len(r.body), len(plain.body))
                    tag = r.headers["ETag"]
                    tags.add(tag)
                    head = self.request(path, headers, "HEAD")
                    self.assertEqual(head.status, 200)
                    self.assertEqual(head.body, b"")
                    for field in ("Content-Length", "Content-Encoding", "ETag", "Vary",
                                  "Last-Modified"):
                        self.assertEqual(head.headers.get(field), r.headers.get(field), field)
                    for method in ("GET", "HEAD"):
                        n = self.request(path, headers + [("If-None-Match", tag)], method)
                        self.assertEqual(n.status, 304, (method, n))
                        self.assertEqual(n.headers.get("ETag"), tag)
                        self.assertEqual(n.headers.get("Vary"), "Accept-Encoding")
                        self.assertEqual(n.body, b"")
            # One tag per form sent.
            self.assertEqual(len(tags), len(sent), (path, tags, sent))
            if path != "/robots.txt":
                self.assertEqual(len(tags), 3, (path, tags))

    def test_a_tag_of_another_form_is_not_current(self):
        plain = self.request("/").headers["ETag"]
        r = self.request("/", {"Accept-Encoding": "br", "If-None-Match": plain})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("Content-Encoding"), "br")

    def test_the_kept_bytes_are_those_of_a_fresh_render(self):
        # A server of its own: its first answer of each page is rendered for
        # that request, the later ones are the kept bytes.
        app = harness.start_app(self.db.settings())
        self.addCleanup(app.stop)
        year = str(datetime.datetime.now().year)
        for path in ["/", "/tag/algorithms", "/article/first"]:
            with self.subTest(path=path):
                rendered = self.request(path, port=app.port)
                kept = [self.request(path, port=app.port) for _ in range(3)]
                for r in kept:
                    self.assertEqual(r.body, rendered.body)
                    self.assertEqual(r.headers["ETag"], rendered.headers["ETag"])
                self.assertIn(f"© {year} Квернолист".encode(), rendered.body)
                # And the same bytes as another process renders for them.
                self.assertEqual(self.request(path).body, rendered.body)

    def test_the_answers_a_change_keeps_are_those_of_a_fresh_render(self):
        # A change's refresh makes the answers of the pages the cache holds
        # (and the compressed forms their readers asked for) before the
        # change's own answer; they are the bytes and validators a server
        # started after the change renders for the first time.
        store = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(store.close)
        admin = {"ADMIN_USER": "author", "ADMIN_PASSWORD": "secret"}
        app = harness.start_app({**store.settings(), **admin})
        self.addCleanup(app.stop)
        paths = ["/", "/tag/algorithms", "/article/first", "/article/second"]
        codings = [None, "gzip", "br"]

        def get(path, coding, port):
            r = self.request(path, {"Accept-Encoding": coding} if coding else {}, port=port)
            self.assertEqual(r.status, 200, (path, coding, r))
            self.assertEqual(r.headers.get("Content-Encoding"), coding)
            return r

        for path in paths:
            for coding in codings:
                get(path, coding, app.port)
        body = urllib.parse.urlencode({"tag": "Алгоритмы и структуры", "url": "algorithms"})
        auth = "Basic " + base64.b64encode(b"author:secret").decode()
        r = harness.request(app.port, "POST", "/admin/tag/edit/1", {
            "Authorization": auth, "Content-Type": "application/x-www-form-urlencoded"}, body)
        self.assertEqual(r.status, 302, r)
        kept = {(p, c): get(p, c, app.port) for p in paths for c in codings}
        fresh = harness.start_app(store.settings())
        self.addCleanup(fresh.stop)
        for (path, coding), r in kept.items():
            with self.subTest(path=path, coding=coding):
                if path != "/":  # the tag's name is on its page and the articles' sidebars
                    self.assertIn("Алгоритмы и структуры".encode(), harness.decoded(r))
                rendered = get(path, coding, fresh.port)
                self.assertEqual(harness.decoded(r), harness.decoded(rendered))
                self.assertEqual(r.headers["ETag"], rendered.headers["ETag"])
                self.assertEqual(int(r.headers["Content-Length"]), len(r.body))
                self.assertEqual(harness.decoded(r), kept[(path, None)].body)

    def test_a_copy_is_still_current_after_a_restart(self):
        app = harness.start_app(self.db.settings())
        held = {}
        for path in KEPT:
            for coding in (None, "gzip", "br"):
                headers = {"Accept-Encoding": coding} if coding else {}
                held[(path, coding)] = self.request(path, headers, port=app.port).headers["ETag"]
        app.stop()
        again = harness.start_app(self.db.settings())
        self.addCleanup(again.stop)
        for (path, coding), tag in held.items():
            with self.subTest(path=path, coding=coding):
                headers = {"If-None-Match": tag}
                if coding:
                    headers["Accept-Encoding"] = coding
                r = self.request(path, headers, port=again.port)
                self.assertEqual(r.status, 304, r)

    @unittest.skipUnless(NGINX, "nginx is not installed")
    def test_a_copy_from_one_instance_is_current_on_another_behind_nginx(self):
        other = harness.start_app(self.db.settings())
        self.addCleanup(other.stop)
        with nginx_front.NginxFront(self.app.port) as front_a, \
                nginx_front.NginxFront(other.port) as front_b:
            for path in ["/", "/tag/algorithms", "/article/first", "/feed.xml"]:
                for headers in ({}, {"Accept-Encoding": BROWSER}, {"Accept-Encoding": "gzip"}):
                    with self.subTest(path=path, headers=headers):
                        a = harness.request(front_a.port, "GET", path, headers)
                        self.assertEqual(a.status, 200)
                        self.assertEqual(a.headers.get("Content-Encoding"),
                                         self.request(path, headers).headers.get(
                                             "Content-Encoding"))
                        b = harness.request(front_b.port, "GET", path,
                                            {**headers, "If-None-Match": a.headers["ETag"]})
                        self.assertEqual(b.status, 304, b)


if __name__ == "__main__":
    unittest.main()
