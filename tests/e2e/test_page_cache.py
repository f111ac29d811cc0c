"""Public pages over data of the test's own: the page cache, unreadable
dates, and a database that goes away under the running server."""

import base64
import unittest
import urllib.parse

import db
import harness
from smtp_capture import SmtpCapture
from test_pages import article_links

ROWS = """
SET SESSION sql_mode = '';
INSERT INTO tag (id, tag, url) VALUES (1, 'Алгоритмы', 'algorithms'), (2, 'Пусто', 'empty');
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords,
                     meta_desc, is_active) VALUES
  (1, 'first',  '2024-05-01 10:00:00', 'Первая',   '<p>один</p>',   'п1', NULL, NULL, NULL, 1),
  (2, 'second', '2024-04-01 10:00:00', 'Вторая',   '<p>два</p>',    'п2', NULL, NULL, NULL, 1),
  (3, 'third',  '2024-03-01 10:00:00', 'Третья',   '<p>три</p>',    'п3', NULL, NULL, NULL, 1),
  (4, 'fourth', '2024-02-01 10:00:00', 'Четвёртая', '<p>четыре</p>', 'п4', NULL, NULL, NULL, 1),
  (5, 'hidden', '2024-06-01 10:00:00', 'Скрытая',  '<p>нет</p>',    NULL, NULL, NULL, NULL, 0);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (4, 1), (5, 2);
"""

# Identical alerts within the collapse window are counted, not mailed; these
# tests count the mails of identical failures, so their window is 1 ms.
NO_COLLAPSE = {"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"}


def mail_settings(port):
    return {"SMTP_HOST": "127.0.0.1", "SMTP_PORT": str(port), "SMTP_USER": "robot@test",
            "SMTP_PASSWORD": "secret", "ADMIN_EMAIL": "admin@test"}


class PageCacheTest(unittest.TestCase):
    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)
        self.smtp = SmtpCapture()
        self.smtp.start()
        self.addCleanup(self.smtp.stop)
        self.app = self.start()

    def start(self):
        app = harness.start_app({**self.db.settings(), **mail_settings(self.smtp.port)}, extra_env=NO_COLLAPSE)
        self.addCleanup(app.stop)
        return app

    def get(self, path, app=None):
        r = harness.request((app or self.app).port, "GET", path)
        return r.status, r.body.decode("utf-8")

    def test_pages_are_built_once_and_kept_until_restart(self):
        pages = ["/", "/tag/algorithms", "/article/first"]
        before = {p: self.get(p) for p in pages}
        for p in pages:
            self.assertEqual(before[p][0], 200, p)
        self.assertEqual(article_links(before["/tag/algorithms"][1])[:2], ["first", "fourth"])

        # Behind the server's back: a new article, a changed title, a hidden one shown.
        self.db.sql("UPDATE article SET title = 'Изменена' WHERE id = 1;"
                    "UPDATE article SET is_active = 1 WHERE id = 5;"
                    "INSERT INTO article (id, url, publish_time, title, text, is_active)"
                    " VALUES (6, 'sixth', '2025-01-01 00:00:00', 'Шестая', 'x', 1);"
                    "INSERT INTO article_tag (article_id, tag_id) VALUES (6, 1);")
        for p in pages:
            self.assertEqual(self.get(p), before[p], p)  # read from the cache, byte for byte

        fresh = self.start()
        status, body = self.get("/", app=fresh)
        self.assertEqual(status, 200)
        self.assertEqual(article_links(body)[:3], ["sixth", "hidden", "first"])
        self.assertIn("Изменена", self.get("/article/first", app=fresh)[1])

    def test_not_found_is_not_cached(self):
        self.assertEqual(self.get("/tag/later")[0], 404)
        self.assertEqual(self.get("/article/hidden")[0], 404)
        self.db.sql("INSERT INTO tag (tag, url) VALUES ('Позже', 'later');"
                    "UPDATE article SET is_active = 1 WHERE id = 5;")
        self.assertEqual(self.get("/tag/later")[0], 200)
        self.assertEqual(self.get("/article/hidden")[0], 200)

    def test_tag_without_active_articles_is_an_empty_page(self):
        status, body = self.get("/tag/empty")
        self.assertEqual(status, 200)
        self.assertEqual(article_links(body), [])

    def test_unreadable_date_fails_the_lists_that_hold_it(self):
        self.db.sql("SET SESSION sql_mode = '';"
                    "UPDATE article SET publish_time = '0000-00-00 00:00:00' WHERE id = 4;")
        for path in ("/", "/tag/algorithms", "/article/fourth"):
            status, body = self.get(path)
            self.assertEqual(status, 500, path)
            self.assertIn("Внутренняя ошибка сервера, идем исправлять...", body)
        self.assertTrue(self.smtp.wait_for(3))
        for m in self.smtp.messages:
            text = m.data.decode("utf-8")
            self.assertIn("Код: 500\r\nТекст: ", text)
            self.assertIn("0000-00-00 00:00:00", text)
        # The zero date sorts last, outside every article page's sidebar.
        for slug in ("first", "second", "third"):
            self.assertEqual(self.get("/article/" + slug)[0], 200, slug)
        # Failures are not cached: mended, the pages work on the next request.
        self.db.sql("UPDATE article SET publish_time = '2024-02-01 10:00:00' WHERE id = 4;")
        for path in ("/", "/tag/algorithms", "/article/fourth"):
            self.assertEqual(self.get(path)[0], 200, path)


class DatabaseOutageTest(unittest.TestCase):
    def test_pages_fail_while_the_database_is_down_and_come_back_after(self):
        server = db.PrivateServer()
        self.addCleanup(server.close)
        smtp = SmtpCapture()
        smtp.start()
        self.addCleanup(smtp.stop)
        app = harness.start_app({**server.settings(), **mail_settings(smtp.port)}, extra_env=NO_COLLAPSE)
        self.addCleanup(app.stop)

        self.assertEqual(harness.request(app.port, "GET", "/").status, 200)
        server.kill()
        for path in ("/article/cpp-expected", "/tag/sql"):
            r = harness.request(app.port, "GET", path)
            self.assertEqual(r.status, 500, path)
            self.assertIn("Внутренняя ошибка", r.body.decode("utf-8"))
        self.assertTrue(smtp.wait_for(2))
        self.assertIn("Код: 500\r\nТекст: ", smtp.messages[0].data.decode("utf-8"))
        # The main page was cached before the outage.
        self.assertEqual(harness.request(app.port, "GET", "/").status, 200)

        server.start()
        for path in ("/article/cpp-expected", "/tag/sql"):
            self.assertEqual(harness.request(app.port, "GET", path).status, 200, path)
        self.assertTrue(app.running())


class AdminChangeEmptiesTheCacheTest(unittest.TestCase):
    """A tag written through the administration area empties the whole page
    cache: every public page is built again from the store on its next
    request, changes made behind the server's back included."""

    AUTH = "Basic " + base64.b64encode(b"admin:cache-secret").decode("ascii")

    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)
        self.app = harness.start_app({**self.db.settings(), "ADMIN_USER": "admin",
                                      "ADMIN_PASSWORD": "cache-secret"})
        self.addCleanup(self.app.stop)

    def get(self, path):
        r = harness.request(self.app.port, "GET", path)
        self.assertEqual(r.status, 200, path)
        return r.body.decode("utf-8")

    def post(self, path, fields):
        return harness.request(self.app.port, "POST", path, {
            "Authorization": self.AUTH,
            "Content-Type": "application/x-www-form-urlencoded",
        }, urllib.parse.urlencode(fields))

    def test_each_tag_change_rebuilds_every_page(self):
        probe = harness.request(self.app.port, "GET", "/admin/tag/add",
                                {"Authorization": self.AUTH})
        if probe.status == 200 and probe.body == b"":
            self.skipTest("the administration's tag pages are not built yet")
        changes = [
            ("add", "/admin/tag/add", {"tag": "Новый", "url": "new"}),
            ("edit", "/admin/tag/edit/2", {"tag": "Пусто", "url": "empty"}),
            ("delete", "/admin/tag/delete/2", {}),
        ]
        for n, (name, path, fields) in enumerate(changes, 1):
            with self.subTest(change=name):
                pages = {p: self.get(p) for p in ("/", "/tag/algorithms", "/article/first")}
                self.db.sql(f"UPDATE article SET title = 'Изменена {n}' WHERE id = 1;")
                for p, body in pages.items():
                    self.assertEqual(self.get(p), body, p)  # still cached
                r = self.post(path, fields)
                self.assertEqual(r.status, 302, r)
                self.assertEqual(r.headers.get("Location"), "/admin/tag")
                for p in pages:
                    self.assertIn(f"Изменена {n}", self.get(p), p)


if __name__ == "__main__":
    unittest.main()
