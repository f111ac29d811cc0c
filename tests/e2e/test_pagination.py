"""The main page and the tag pages a page at a time (PAGE_SIZE=N) through the
real binary: N previews a page, /page/2 and /tag/<url>/page/2, the links
between pages (in the page and as rel="prev"/"next"), a canonical address
per page, /page/1 moved for good to the list's own address, a page past the
last not found, the feed and the sitemap as they are; a change refreshes
every page; without the setting nothing of it exists."""

import base64
import re
import unittest
import urllib.parse

import db
import harness

USER, PASSWORD = "admin", "s3cret"
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
SITE = "https://kvernolist.ru"

# Seven active articles, five of them under the tag "go", one hidden.
ROWS = """
INSERT INTO tag (id, tag, url) VALUES (1, 'Go', 'go'), (2, 'Пусто', 'empty');
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) VALUES
  (1, 'a1', '2024-01-01 10:00:00', 'Статья 1', '<p>1</p>', 'п1', 1),
  (2, 'a2', '2024-01-02 10:00:00', 'Статья 2', '<p>2</p>', 'п2', 1),
  (3, 'a3', '2024-01-03 10:00:00', 'Статья 3', '<p>3</p>', 'п3', 1),
  (4, 'a4', '2024-01-04 10:00:00', 'Статья 4', '<p>4</p>', 'п4', 1),
  (5, 'a5', '2024-01-05 10:00:00', 'Статья 5', '<p>5</p>', 'п5', 1),
  (6, 'a6', '2024-01-06 10:00:00', 'Статья 6', '<p>6</p>', 'п6', 1),
  (7, 'a7', '2024-01-07 10:00:00', 'Статья 7', '<p>7</p>', 'п7', 1),
  (8, 'a8', '2024-01-08 10:00:00', 'Скрытая', '<p>8</p>', 'п8', 0);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (2, 1), (4, 1), (6, 1), (7, 1);
"""


def titles(body):
    return re.findall(r'<a href="/article/[^"]*">(Статья \d|Скрытая)</a>', body)


def head_link(body, rel):
    m = re.search(rf'<link rel="{rel}" href="([^"]*)">', body)
    return m.group(1) if m else None


def nav_link(body, rel):
    m = re.search(rf'<a class="pagination__link" href="([^"]*)" rel="{rel}">', body)
    return m.group(1) if m else None


class PaginationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = db.ScratchDatabase(rows=ROWS)
        cls.addClassCleanup(cls.db.close)
        cls.app = harness.start_app({**cls.db.settings(), "PAGE_SIZE": "3",
                                     "ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD})
        cls.addClassCleanup(cls.app.stop)

    def get(self, path, port=None):
        r = harness.request(port or self.app.port, "GET", path)
        return r.status, r.body.decode("utf-8"), r

    def test_the_pages_of_the_lists(self):
        cases = [
            # path, titles shown, prev, next, canonical
            ("/", ["Статья 7", "Статья 6", "Статья 5"], None, "/page/2", "/"),
            ("/page/2", ["Статья 4", "Статья 3", "Статья 2"], "/", "/page/3", "/page/2"),
            ("/page/3", ["Статья 1"], "/page/2", None, "/page/3"),
            ("/tag/go", ["Статья 7", "Статья 6", "Статья 4"], None, "/tag/go/page/2", "/tag/go"),
            ("/tag/go/page/2", ["Статья 2", "Статья 1"], "/tag/go", None, "/tag/go/page/2"),
            ("/tag/empty", [], None, None, "/tag/empty"),
        ]
        for path, shown, prev, nxt, canonical in cases:
            with self.subTest(path=path):
                status, body, _ = self.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(titles(body), shown)
                self.assertEqual(nav_link(body, "prev"), prev)
                self.assertEqual(nav_link(body, "next"), nxt)
                self.assertEqual(head_link(body, "prev"), prev and SITE + prev)
                self.assertEqual(head_link(body, "next"), nxt and SITE + nxt)
                self.assertEqual(head_link(body, "canonical"), SITE + canonical)
        # The tag page counts every article of its tag, not only this page's.
        self.assertIn("Статей: 5", self.get("/tag/go")[1])
        self.assertIn("Страница 2 из 3", self.get("/page/2")[1])

    def test_the_first_page_has_one_address_and_no_page_is_past_the_last(self):
        for path, location in [("/page/1", "/"), ("/tag/go/page/1", "/tag/go")]:
            with self.subTest(path=path):
                status, _, r = self.get(path)
                self.assertEqual(status, 301)
                self.assertEqual(r.headers.get("Location"), location)
        for path in ["/page/4", "/page/0", "/page/02", "/page/-1", "/page/x", "/page/9999999",
                     "/tag/go/page/3", "/tag/empty/page/2", "/tag/nothing/page/2", "/page/2/x"]:
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[0], 404)

    def test_the_feed_and_the_sitemap_are_as_without_pages(self):
        plain = harness.start_app(self.db.settings())
        self.addCleanup(plain.stop)
        for path in ["/feed.xml", "/sitemap.xml"]:
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[1], self.get(path, plain.port)[1])
        # Without the setting there are no pages beyond the one list.
        self.assertEqual(self.get("/page/2", plain.port)[0], 404)
        self.assertEqual(self.get("/tag/go/page/2", plain.port)[0], 404)
        self.assertNotIn("pagination", self.get("/", plain.port)[1])
        self.assertEqual(len(titles(self.get("/", plain.port)[1])), 7)

    def test_a_change_refreshes_every_page(self):
        for path in ["/page/2", "/tag/go/page/2"]:
            self.get(path)
        body = urllib.parse.urlencode({"tag": "Golang", "url": "go"})
        r = harness.request(self.app.port, "POST", "/admin/tag/edit/1", {
            "Authorization": AUTH, "Content-Type": "application/x-www-form-urlencoded"}, body)
        self.assertEqual(r.status, 302, r)
        self.assertIn("Тег<br>Golang", self.get("/tag/go/page/2")[1])
        body = urllib.parse.urlencode({"tag": "Go", "url": "go"})
        r = harness.request(self.app.port, "POST", "/admin/tag/edit/1", {
            "Authorization": AUTH, "Content-Type": "application/x-www-form-urlencoded"}, body)
        self.assertEqual(r.status, 302, r)
        self.assertIn("Тег<br>Go</h1>", self.get("/tag/go/page/2")[1])

    def test_a_setting_that_is_not_a_page_size_stops_the_start(self):
        for value in ["0", "-1", "abc", "1001", "03", "2.5"]:
            with self.subTest(value=value):
                code, out, err = harness.run_app_expect_exit(
                    {**self.db.settings(), "PAGE_SIZE": value})
                self.assertNotEqual(code, 0)
                self.assertIn(f'PAGE_SIZE "{value}"', out + err)


if __name__ == "__main__":
    unittest.main()
