"""The editor's second round (ARTICLE_EDITOR=on) through the real binary and
MariaDB: a body over the bound under /admin answers an administration page
that says what was too big and leads back, while the public site and a
server without the editor answer as before."""

import re
import unittest

import db
import harness
from test_admin_pages import AUTH, PASSWORD, USER
from test_article_editor import ROWS, article_fields, multipart

TOO_BIG_TITLE = "Слишком большой запрос"


class EditorAuthoringCase(unittest.TestCase):
    EXTRA = {"ARTICLE_EDITOR": "on"}

    @classmethod
    def setUpClass(cls):
        cls.db = db.ScratchDatabase(rows=ROWS)
        cls.addClassCleanup(cls.db.close)
        cls.sandbox = harness.Sandbox()
        cls.addClassCleanup(cls.sandbox.cleanup)
        cls.app = harness.start_app({**cls.db.settings(), "ADMIN_USER": USER,
                                     "ADMIN_PASSWORD": PASSWORD, **cls.EXTRA},
                                    sandbox=cls.sandbox)
        cls.addClassCleanup(cls.app.stop)

    def call(self, method, path, body=b"", content_type=None, headers=None):
        h = dict(AUTH)
        if content_type:
            h["Content-Type"] = content_type
        h.update(headers or {})
        return harness.request(self.app.port, method, path, h, body)


class TooLargeTest(EditorAuthoringCase):
    def huge(self, path, headers=None):
        ctype, body = multipart(article_fields(url="old"),
                                [("upload", "huge.png", b"\x89PNG" + b"\x00" * (13 << 20))])
        return self.call("POST", path, body, ctype, headers)

    def test_over_the_bound_under_admin_is_an_admin_page_with_the_way_back(self):
        host = f"127.0.0.1:{self.app.port}"
        cases = [
            # (path, Referer, where the link leads)
            ("/admin/article/edit/7", f"http://{host}/admin/article/edit/7",
             "/admin/article/edit/7"),
            ("/admin/article/add", f"http://{host}/admin/article/add?x=1#top",
             "/admin/article/add?x=1"),
            ("/admin/article/add", "http://elsewhere.example/admin/article/add", "/admin"),
            ("/admin/article/add", f"http://{host}/tag/go", "/admin"),
            ("/admin/article/add", None, "/admin"),
        ]
        for path, referer, back in cases:
            with self.subTest(path=path, referer=referer):
                headers = {"Host": host}
                if referer:
                    headers["Referer"] = referer
                r = self.huge(path, headers)
                self.assertEqual(r.status, 413)
                self.assertIn(f"<h1 class=\"page-title\">{TOO_BIG_TITLE}</h1>", r.text)
                self.assertIn("больше 12 МиБ", r.text)
                self.assertIn("до 10 МиБ", r.text)
                self.assertIn('class="admin-nav"', r.text)
                self.assertRegex(r.text, r'<a class="button" href="%s">Вернуться к форме</a>'
                                 % re.escape(back.replace("&", "&amp;")))
                self.assertEqual(r.headers.get("Cache-Control"), None)
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 7"), [["Старая"]])

    def test_over_the_bound_elsewhere_is_the_public_error_page(self):
        r = self.huge("/tag/go")
        self.assertEqual(r.status, 413)
        self.assertNotIn(TOO_BIG_TITLE, r.text)
        self.assertNotIn('class="admin-nav"', r.text)


class TooLargeWithoutEditorTest(EditorAuthoringCase):
    EXTRA = {}

    def test_admin_keeps_the_public_error_page(self):
        ctype, body = multipart([("tag", "x"), ("url", "x")],
                                [("f", "x.bin", b"\x00" * (5 << 20))])
        r = self.call("POST", "/admin/tag/add", body, ctype)
        self.assertEqual(r.status, 413)
        self.assertNotIn(TOO_BIG_TITLE, r.text)
        self.assertNotIn('class="admin-nav"', r.text)


if __name__ == "__main__":
    unittest.main()
