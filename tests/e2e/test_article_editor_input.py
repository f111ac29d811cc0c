"""The article editor's bad input through the real binary: forms that
cannot be read or hold too many fields get the form again with its own
message (400, 413) and no alert mail; "Загрузить" without a file stores
nothing; "." and ".." are no article address; a text beyond its bound is
refused; and Markdown runs off the event loop, so a page is served while a
long text is previewed."""

import os
import threading
import time
import unittest

import harness
from harness import multipart
from test_article_editor import URL_CHARS, EditorCase, article_fields
from test_admin_pages import AUTH, parse_form

NO_FILE = "Выберите файл"
MALFORMED = "Форма пришла повреждённой и не сохранена; отправьте её ещё раз"
TOO_MANY = "В форме слишком много полей; она не сохранена"
TEXT_BYTES = 1024 * 1024
TEXT_TOO_LONG = "Текст длиннее 1 МиБ: разделите статью на несколько"
CHECK_FIELDS = "Проверьте поля, отмеченные ниже."


def stored(case):
    return case.db.sql("SELECT title, is_active FROM article WHERE id = 7")[0]


class EditorInputTest(EditorCase):
    def test_upload_without_a_file_stores_nothing(self):
        # What a browser sends for "Загрузить" with no file chosen, on a
        # form that would also publish and retitle the article.
        self.db.sql("UPDATE article SET is_active = 0 WHERE id = 7")
        before = stored(self)
        fields = article_fields(url="old", title="Изменённая", action="upload")
        r = self.submit("/admin/article/edit/7", fields, [("upload", "", b"")])
        self.assertEqual(r.status, 200, r.text[:2000])
        page = parse_form(r.text)
        self.assertEqual(page.errors, {"upload": NO_FILE})
        self.assertEqual(page.values["title"], "Изменённая")  # the form again, as sent
        self.assertEqual(stored(self), before)
        self.assertEqual(self.count(), 1)
        # On the add page too.
        r = self.submit("/admin/article/add", article_fields(action="upload"),
                        [("upload", "", b"")])
        self.assertEqual(parse_form(r.text).errors, {"upload": NO_FILE})
        self.assertEqual(self.count(), 1)

    def test_dot_addresses_are_refused(self):
        for url in (".", ".."):
            with self.subTest(url=url):
                r = self.submit("/admin/article/add", article_fields(url=url))
                self.assertEqual(r.status, 200)
                self.assertEqual(parse_form(r.text).errors, {"url": URL_CHARS})
        # Dots inside an address are fine.
        self.create(url="...x")
        self.assertEqual(self.count(), 2)

    def test_a_text_beyond_its_bound_is_refused_for_save_and_preview(self):
        text = "a" * (1024 * 1024 + 1)
        for action in ("save", "preview"):
            with self.subTest(action=action):
                r = self.submit("/admin/article/add", article_fields(text=text, action=action))
                self.assertEqual(r.status, 200)
                self.assertEqual(parse_form(r.text).errors, {"text": TEXT_TOO_LONG})
        self.assertEqual(self.count(), 1)
        # At the bound it is taken.
        self.create(url="long", text="a" * (1024 * 1024))
        self.assertEqual(self.count(), 2)

    def test_unreadable_and_oversized_forms_get_their_message_and_no_alert(self):
        ctype, good = multipart(article_fields(url="old", title="Изменённая"))
        boundary = ctype.split("boundary=")[1]
        many = "".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"f{i}\"\r\n\r\nv\r\n"
                       for i in range(1001)) + f"--{boundary}--\r\n"
        quote = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"upload\"; "
                 f"filename=\"a\"b.png\"\r\n\r\nxx\r\n--{boundary}--\r\n")
        cases = [
            # (name, content type, body, status, message)
            ("1001 fields", ctype, many.encode(), 413, TOO_MANY),
            ("1001 url-encoded fields", "application/x-www-form-urlencoded",
             "&".join(f"f{i}=v" for i in range(1001)).encode(), 413, TOO_MANY),
            ("an unescaped quote in a file name", ctype, quote.encode(), 400, MALFORMED),
            ("cut before its closing boundary", ctype, good[:-10], 400, MALFORMED),
            ("no boundary", "multipart/form-data", good, 400, MALFORMED),
            ("a bad percent escape", "application/x-www-form-urlencoded", b"title=%zz", 400,
             MALFORMED),
        ]
        for path in ("/admin/article/edit/7", "/admin/article/add"):
            for name, content_type, body, status, message in cases:
                with self.subTest(path=path, case=name):
                    r = self.call("POST", path, body, content_type)
                    self.assertEqual(r.status, status, r.text[:2000])
                    self.assertIn(message, r.text)
                    self.assertNotIn(CHECK_FIELDS, r.text)
                    page = parse_form(r.text)
                    if path.endswith("/7"):
                        self.assertEqual(page.values["title"], "Старая")  # the stored form
        self.assertEqual(stored(self)[0], "Старая")
        self.assertEqual(self.count(), 1)
        # No alert: a good request after them mails nothing either, and the
        # alert window is a millisecond, so nothing was collapsed away.
        self.assertEqual(self.submit("/admin/article/edit/7", article_fields(url="old")).status,
                         302)
        self.assertFalse(self.smtp.wait_for(1, timeout=1.0), self.smtp.messages)


def one_cpu():
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})


class EditorOffLoopTest(EditorCase):
    def start(self, **extra):
        # One event loop: whatever it runs itself holds every other request.
        app = harness.start_app(self.settings(**extra), sandbox=self.sandbox, preexec=one_cpu,
                                extra_env={"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"})
        self.addCleanup(app.stop)
        return app

    def test_a_page_is_served_while_a_long_text_is_previewed(self):
        # Autolinks everywhere: Markdown's slow case, about a second a
        # megabyte even in an optimised build.
        text = "a@b." * (TEXT_BYTES // 4)
        self.assertEqual(self.public("/").status, 200)  # the page cached
        ctype, body = multipart(article_fields(text=text, action="preview"))
        times = {}

        def preview():
            with harness.Connection(self.app.port, timeout=120) as c:
                c.send_request("POST", "/admin/article/add",
                               {**AUTH, "Content-Type": ctype}, body)
                times["sent"] = time.monotonic()
                times["status"] = c.read_response().status
                times["done"] = time.monotonic()

        t = threading.Thread(target=preview)
        t.start()
        pages = []
        try:
            while "done" not in times and len(pages) < 5000:
                r = self.public("/")
                pages.append((time.monotonic(), r.status))
        finally:
            t.join(120)
        self.assertEqual(times["status"], 200)
        # Pages kept coming while the preview was being made: with Markdown
        # on the event loop, the pages would wait for it, one gap as long as
        # the preview itself.
        during = [p[0] for p in pages if times["sent"] < p[0] < times["done"] and p[1] == 200]
        self.assertGreater(len(during), 3)
        gaps = [b - a for a, b in zip([times["sent"]] + during, during + [times["done"]])]
        self.assertLess(max(gaps), (times["done"] - times["sent"]) / 2, (len(during), max(gaps)))


if __name__ == "__main__":
    unittest.main()
