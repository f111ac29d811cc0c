"""What readers' programs and search engines fetch besides the pages: the
Atom feed (read by a real feed reader library), the sitemap (checked by
xmllint), robots.txt, and the link tags of the pages."""

import base64
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import feedparser

import db
import harness

ROWS = """
SET SESSION sql_mode = '';
INSERT INTO tag (id, tag, url) VALUES (1, 'C++', 'cpp'), (2, 'Черновики', 'drafts'),
  (3, 'Пустой', 'unused');
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords,
                     meta_desc, is_active) VALUES
  (1, 'first',  '2024-05-01 10:00:00', 'Первая «статья»', '<p>один &amp; <b>два</b></p>',
      'Кратко о первой', '/img/articles/graph.svg', 'c++, код', 'Описание первой', 1),
  (2, 'second', '2024-04-01 09:30:15', 'Вторая', CONCAT('<p>до', CHAR(1), 'после</p>'),
      CONCAT('пре', CHAR(2), 'вью'), NULL, NULL, NULL, 1),
  (3, 'hidden', '2024-06-01 10:00:00', 'Скрытая', '<p>нет</p>', NULL, NULL, NULL, NULL, 0);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (3, 2);
"""

ATOM = "{http://www.w3.org/2005/Atom}"
SITEMAP = "{http://www.sitemaps.org/schemas/sitemap/0.9}"


class ReaderTest(unittest.TestCase):
    site = "https://blog.example.org"

    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)
        self.app = self.start({"SITE_URL": self.site + "/"})

    def start(self, extra):
        app = harness.start_app({**self.db.settings(), **extra})
        self.addCleanup(app.stop)
        return app

    def get(self, path, app=None, headers=None):
        r = harness.request((app or self.app).port, "GET", path, headers=headers)
        return r

    def test_feed_is_read_by_a_feed_reader(self):
        r = self.get("/feed.xml")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("Content-Type"), "application/atom+xml; charset=utf-8")
        feed = feedparser.parse(r.body)
        self.assertFalse(feed.bozo, feed.get("bozo_exception"))
        self.assertEqual(feed.version, "atom10")
        self.assertEqual(feed.feed.title, "Квернолист")
        self.assertEqual(feed.feed.updated, "2024-05-01T10:00:00Z")
        links = {l.rel: l.href for l in feed.feed.links}
        self.assertEqual(links["self"], self.site + "/feed.xml")
        self.assertEqual(links["alternate"], self.site + "/")

        self.assertEqual([e.link for e in feed.entries],
                         [self.site + "/article/first", self.site + "/article/second"])
        first, second = feed.entries
        self.assertEqual(first.id, self.site + "/article/first")
        self.assertEqual(first.title, "Первая «статья»")
        self.assertEqual(first.published, "2024-05-01T10:00:00Z")
        self.assertEqual(first.updated, "2024-05-01T10:00:00Z")
        self.assertEqual(first.summary, "Кратко о первой")
        self.assertEqual(first.content[0].type, "text/html")
        self.assertEqual(first.content[0].value, "<p>один &amp; <b>два</b></p>")
        # The control characters XML cannot carry are dropped, the rest stays.
        self.assertEqual(second.content[0].value, "<p>допосле</p>")
        self.assertEqual(second.summary, "превью")
        self.assertEqual(second.published, "2024-04-01T09:30:15Z")

    def test_head_answers_like_get(self):
        got = self.get("/feed.xml")
        head = harness.request(self.app.port, "HEAD", "/feed.xml")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.body, b"")
        self.assertEqual(head.headers.get("Content-Length"), str(len(got.body)))
        self.assertEqual(head.headers.get("Content-Type"), got.headers.get("Content-Type"))

    def test_sitemap_is_valid_and_lists_exactly_the_public_pages(self):
        r = self.get("/sitemap.xml")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("Content-Type"), "application/xml; charset=utf-8")
        with tempfile.NamedTemporaryFile(suffix=".xml") as f:
            f.write(r.body)
            f.flush()
            lint = subprocess.run(["xmllint", "--noout", f.name], capture_output=True, timeout=30)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        root = ET.fromstring(r.body)
        self.assertEqual(root.tag, SITEMAP + "urlset")
        entries = [(u.findtext(SITEMAP + "loc"), u.findtext(SITEMAP + "lastmod"))
                   for u in root.findall(SITEMAP + "url")]
        self.assertEqual(entries, [
            (self.site + "/", None),
            (self.site + "/tag/cpp", None),
            (self.site + "/article/first", "2024-05-01"),
            (self.site + "/article/second", "2024-04-01"),
        ])

    def test_robots_txt(self):
        r = self.get("/robots.txt")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.body.decode(), "User-agent: *\nDisallow: /admin\n\n"
                                          f"Sitemap: {self.site}/sitemap.xml\n")

    def test_feed_and_sitemap_come_from_the_cache_until_a_flush(self):
        feed, sitemap = self.get("/feed.xml").body, self.get("/sitemap.xml").body
        self.db.sql("UPDATE article SET title = 'Изменена', is_active = 1 WHERE id IN (1, 3);")
        self.assertEqual(self.get("/feed.xml").body, feed)
        self.assertEqual(self.get("/sitemap.xml").body, sitemap)
        fresh = self.start({"SITE_URL": self.site})
        self.assertIn("Изменена".encode(), self.get("/feed.xml", app=fresh).body)
        self.assertIn(b"/article/hidden", self.get("/sitemap.xml", app=fresh).body)

    def test_a_tag_change_rebuilds_the_feed_and_the_sitemap(self):
        app = self.start({"SITE_URL": self.site, "ADMIN_USER": "admin", "ADMIN_PASSWORD": "pw"})
        self.get("/feed.xml", app=app)
        self.get("/sitemap.xml", app=app)
        self.db.sql("UPDATE article SET title = 'Изменена', is_active = 1 WHERE id IN (1, 3);")
        r = harness.request(app.port, "POST", "/admin/tag/add", headers={
            "Authorization": "Basic " + base64.b64encode(b"admin:pw").decode(),
            "Content-Type": "application/x-www-form-urlencoded"}, body="tag=Новый&url=new")
        self.assertEqual(r.status, 302)
        self.assertIn("Изменена".encode(), self.get("/feed.xml", app=app).body)
        self.assertIn(b"/article/hidden", self.get("/sitemap.xml", app=app).body)

    def test_a_database_failure_gives_the_error_page(self):
        self.db.sql("DROP TABLE article_tag;")
        r = self.get("/sitemap.xml")
        self.assertEqual(r.status, 500)
        self.assertIn("text/html", r.headers.get("Content-Type"))

    def test_article_page_carries_link_previews(self):
        body = self.get("/article/first").body.decode()
        meta = dict(re.findall(r'<meta (?:property|name)="([^"]+)" content="([^"]*)">', body))
        self.assertEqual(meta["og:type"], "article")
        self.assertEqual(meta["og:title"], "Первая «статья»")
        self.assertEqual(meta["og:description"], "Описание первой")
        self.assertEqual(meta["og:image"], self.site + "/img/articles/graph.svg")
        self.assertEqual(meta["og:url"], self.site + "/article/first")
        self.assertEqual(meta["article:published_time"], "2024-05-01T10:00:00Z")
        self.assertEqual(meta["twitter:card"], "summary_large_image")
        self.assertIn(f'<link rel="canonical" href="{self.site}/article/first">', body)

        # Without a meta description the preview text describes it; no image, no image tag.
        body = self.get("/article/second").body.decode()
        meta = dict(re.findall(r'<meta (?:property|name)="([^"]+)" content="([^"]*)">', body))
        self.assertEqual(meta["og:description"], "пре\x02вью")
        self.assertNotIn("og:image", meta)
        self.assertEqual(meta["twitter:card"], "summary")

    def test_every_page_links_the_feed_and_its_canonical_address(self):
        cases = {"/": self.site + "/", "/TAG/cpp/": self.site + "/tag/cpp",
                 "/article/first": self.site + "/article/first", "/tag/nothing": None}
        for path, canonical in cases.items():
            body = self.get(path).body.decode()
            self.assertIn('<link rel="alternate" type="application/atom+xml" title="Квернолист" '
                          'href="/feed.xml">', body, path)
            links = re.findall(r'<link rel="canonical" href="([^"]+)">', body)
            self.assertEqual(links, [canonical] if canonical else [], path)
            self.assertIn('<html lang="ru">', body)

    def test_site_url_unset_uses_the_domain_and_a_bad_one_stops_the_start(self):
        app = self.start({"SITE_URL": None})
        self.assertIn(b"Sitemap: https://kvernolist.ru/sitemap.xml", self.get("/robots.txt", app).body)
        code, _, err = harness.run_app_expect_exit({**self.db.settings(), "SITE_URL": "blog.ru"})
        self.assertEqual(code, 1)
        self.assertRegex(err, r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d SITE_URL "blog.ru": ')

    def test_a_foreign_host_header_never_reaches_an_answer(self):
        # The first request of each path builds and caches it under that Host.
        for path in ["/", "/tag/cpp", "/article/first", "/feed.xml", "/sitemap.xml", "/robots.txt",
                     "/tag/nothing"]:
            r = harness.request(self.app.port, "GET", path, headers={"Host": "evil.example"})
            self.assertNotIn(b"evil.example", r.body, path)
            self.assertNotIn(b"evil.example", self.get(path).body, path)


if __name__ == "__main__":
    unittest.main()
