"""The editor's second round (ARTICLE_EDITOR=on) through the real binary and
MariaDB: a body over the bound under /admin answers an administration page
that says what was too big and leads back, while the public site and a
server without the editor answer as before."""

import hashlib
import re
import unittest

import db
import harness
from test_admin_pages import AUTH, PASSWORD, USER
from test_admin_pages import parse_form
from test_article_editor import ROWS, article_fields, multipart, png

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


class SaveTest(EditorAuthoringCase):
    def save(self, path, files=(), **over):
        ctype, body = multipart(article_fields(**over), files)
        return self.call("POST", path, body, ctype)

    def test_save_with_a_chosen_file_stores_the_image_then_the_article(self):
        image = png(5, 2)
        address = f"/media/{hashlib.sha256(image).hexdigest()}.png"
        r = self.save("/admin/article/edit/7", [("upload", "cover.png", image)], url="old",
                      title="Старая, с обложкой", image="")
        self.assertEqual(r.status, 302, r.text[:2000])
        self.assertEqual(r.headers["Location"],
                         f"/admin/article/edit/7?saved=1&uploaded={address}")
        self.assertEqual(self.db.sql("SELECT title, image FROM article WHERE id = 7"),
                         [["Старая, с обложкой", address]])
        page = self.call("GET", r.headers["Location"])
        self.assertIn("Статья сохранена", page.text)
        self.assertIn(f"<code>{address}</code>", page.text)
        self.assertEqual(harness.request(self.app.port, "GET", address).body, image)

        # Beside a cover the image is offered as Markdown once the save is done.
        other = png(6, 2)
        second = f"/media/{hashlib.sha256(other).hexdigest()}.png"
        r = self.save("/admin/article/edit/7", [("upload", "inline.png", other)], url="old",
                      title="Старая, с картинкой", image=address)
        self.assertEqual(r.status, 302, r.text[:2000])
        form = parse_form(self.call("GET", r.headers["Location"]).text)
        self.assertEqual(form.values["snippet"], f"![]({second})")
        self.assertEqual(form.values["image"], address)

        # A refused file stops the save with its message.
        r = self.save("/admin/article/edit/7", [("upload", "x.svg", b"<svg></svg>")], url="old",
                      title="Не сохранится")
        self.assertEqual(r.status, 200)
        self.assertIn("upload", parse_form(r.text).errors)
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 7"),
                         [["Старая, с картинкой"]])
        # A forged notice names nothing.
        page = self.call("GET", "/admin/article/edit/7?uploaded=/etc/passwd")
        self.assertNotIn("/etc/passwd", page.text)

    def test_an_empty_address_comes_from_the_title(self):
        cases = [
            ("Ёжик в тумане: 2-я часть", "yozhik-v-tumane-2-ya-chast"),
            ("Щи да каша — пища наша", "shhi-da-kasha-pishha-nasha"),
        ]
        for title, url in cases:
            with self.subTest(title=title):
                r = self.save("/admin/article/add", title=title, url="")
                self.assertEqual(r.status, 302, r.text[:2000])
                self.assertEqual(self.db.sql(
                    f"SELECT title FROM article WHERE url = '{url}'"), [[title]])
        # A title with nothing to spell leaves the address to the author.
        r = self.save("/admin/article/add", title="!!!", url="")
        self.assertEqual(r.status, 200)
        self.assertEqual(parse_form(r.text).errors, {"url": "Заполните поле «Адрес (URL)»"})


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
