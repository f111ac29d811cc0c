"""The public pages through the real binary, on the demo database."""

import html
import re
import unittest

import harness

MAIN_KEYWORDS = "Морослав, программист, PHP, Go, Golang, программирование, статьи, блог"

# Active demo articles, newest first.
ACTIVE_NEWEST_FIRST = [
    "go-context-cancel", "cpp-expected", "sql-window-functions", "linux-strace",
    "binary-search-bounds", "http-keep-alive", "go-generics", "cpp-coroutines-asio",
    "mariadb-explain", "systemd-unit", "dijkstra-heap", "utf8-in-cpp",
]
INACTIVE = ["go-errors-wrap", "rust-ownership", "tcp-backlog"]


def article_links(body):
    """Article slugs linked from the page's main list, in order, once each."""
    seen = []
    for slug in re.findall(r'href="/article/([^"?#]+)"', body):
        if slug not in seen:
            seen.append(slug)
    return seen


def meta(body, name):
    m = re.search(r'<meta name="%s" content="([^"]*)"' % name, body)
    return html.unescape(m.group(1)) if m else None


def title(body):
    m = re.search(r"<title>([^<]*)</title>", body)
    return html.unescape(m.group(1)) if m else None


class PublicPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = harness.start_app({"STATIC_VERSION": "42"})

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def get(self, path, status=200):
        r = harness.request(self.app.port, "GET", path)
        self.assertEqual(r.status, status, (path, r.body[:300]))
        return r.body.decode("utf-8")

    def test_main_page_lists_active_articles_newest_first(self):
        body = self.get("/")
        self.assertEqual(title(body), "Квернолист")
        self.assertEqual(meta(body, "description"), "список статей")
        self.assertEqual(meta(body, "keywords"), MAIN_KEYWORDS)
        self.assertIn("Список статей", body)
        self.assertEqual(article_links(body), ACTIVE_NEWEST_FIRST)
        self.assertIn("18 ноября 2025", body)  # reader date of the newest article
        self.assertIn("?v=42", body)  # static assets carry the version

    def test_tag_page_lists_the_tags_active_articles(self):
        for path in ("/tag/cpp", "/TAG/cpp", "/tag/cpp/", "/Tag/cpp//"):
            body = self.get(path)
            self.assertEqual(meta(body, "description"), "статьи с тегом C++")
            self.assertEqual(meta(body, "keywords"), "программирование, статьи, блог, C++")
            self.assertIn("Тег<br>C++", body)  # the page title is trusted markup
            self.assertEqual(article_links(body),
                             ["cpp-expected", "cpp-coroutines-asio", "dijkstra-heap",
                              "utf8-in-cpp"], path)

    def test_tag_with_only_inactive_articles_is_an_empty_page(self):
        body = self.get("/tag/rust")
        self.assertIn("Тег<br>Rust", body)
        self.assertEqual(article_links(body), [])

    def test_tag_slug_keeps_its_case_and_escapes(self):
        # The slug is looked up as written; only one that finds nothing is
        # looked up once more with its percent-escapes decoded, strictly.
        self.assertIn("Тег<br>C++", self.get("/tag/%63pp"))
        self.get("/tag/%63pp%", status=404)

    def test_paths_that_are_not_the_tag_page(self):
        for path in ("/tag/", "/tag", "/tag/go/extra", "/tag/no-such-tag"):
            body = self.get(path, status=404)
            self.assertIn("Страница не найдена", body, path)

    def test_article_page_with_sidebars(self):
        body = self.get("/article/sql-window-functions")
        self.assertIn("Статья<br>Оконные функции SQL на живых примерах", body)
        self.assertIn("21 июня 2025", body)
        self.assertIn("<h2", body)  # the stored body is printed as markup
        sidebar = body[body.index("sidebar"):] if "sidebar" in body else body
        for slug in ACTIVE_NEWEST_FIRST[:3]:
            self.assertIn('/article/%s"' % slug, sidebar)
        self.assertNotIn('/article/%s"' % ACTIVE_NEWEST_FIRST[3], sidebar)
        # Every tag in use, but not one that only inactive articles carry.
        for tag in ("go", "cpp", "sql", "linux", "algorithms", "http"):
            self.assertIn('href="/tag/%s"' % tag, body)
        self.assertNotIn('href="/tag/rust"', body)

    def test_window_titles_name_the_page(self):
        cases = [("/", 200, "Квернолист"),
                 ("/tag/cpp", 200, "Тег C++ — Квернолист"),
                 ("/tag/rust", 200, "Тег Rust — Квернолист"),
                 ("/article/sql-window-functions", 200,
                  "Оконные функции SQL на живых примерах — Квернолист"),
                 ("/no-such-page", 404, "Страница не найдена — Квернолист")]
        for path, status, want in cases:
            with self.subTest(path=path):
                self.assertEqual(title(self.get(path, status=status)), want)

    def test_article_without_stored_description(self):
        body = self.get("/article/go-generics")
        self.assertEqual(meta(body, "description") or "", "")
        self.assertEqual(meta(body, "keywords"), "Go, дженерики, обобщённое программирование")

    def test_inactive_and_unknown_articles_are_not_found(self):
        for slug in INACTIVE + ["no-such-article", "GO-CONTEXT-CANCEL%00"]:
            body = self.get("/article/" + slug, status=404)
            self.assertIn("Страница не найдена", body)

    def test_head_answers_with_the_get_headers_and_no_body(self):
        conn = harness.Connection(self.app.port)
        self.addCleanup(conn.close)
        get = conn.request("GET", "/")
        head = conn.request("HEAD", "/")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.body, b"")
        self.assertEqual(head.headers.get("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(head.headers.get("Content-Length"), str(len(get.body)))
        # The connection is still usable after the bodiless answer.
        self.assertEqual(conn.request("GET", "/tag/go").status, 200)

    def test_page_routes_carry_no_cors_headers(self):
        r = harness.request(self.app.port, "GET", "/")
        self.assertNotIn("Access-Control-Allow-Origin", r.headers)


if __name__ == "__main__":
    unittest.main()
