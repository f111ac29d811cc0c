"""The article editor (ARTICLE_EDITOR=on) through the real binary and MariaDB:
articles created, edited, previewed and deleted in the administration area
reach every public page on the next request; drafts stay off them; one
article per URL even when twenty adds race; Markdown and highlighted code;
the settings' failures at start."""

import base64
import concurrent.futures
import hashlib
import os
import re
import struct
import time
import unittest
import urllib.parse
import zlib

import db
import harness
from harness import multipart
from peers import CuttingProxy
from smtp_capture import SmtpCapture
from test_admin_pages import AUTH, FORM, INTERNAL, NOT_FOUND, PASSWORD, USER, parse_form

SAVED = "Статья сохранена"
TAKEN = "Статья с данным URL уже существует"
URL_CHARS = ("Адрес (URL) может содержать буквы, в том числе русские, цифры и знаки вроде «-» "
             "и «_», но не пробелы, управляющие символы, «/», «?», «#» и «%»")
BAD_DATE = "Дата публикации должна быть настоящей датой в виде ГГГГ-ММ-ДД, например 2026-03-05"

ROWS = """
INSERT INTO tag (id, tag, url) VALUES (1, 'Go', 'go'), (2, 'SQL', 'sql');
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords,
                     meta_desc, is_active) VALUES
  (7, 'old', '2021-03-05 14:30:00', 'Старая', '<p>старая <b>HTML</b></p>', 'анонс', NULL,
   NULL, NULL, 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (7, 2);
"""

MARKDOWN = """Вступление с ~~ошибкой~~ и ссылкой https://example.org/x.

| Язык | Год |
|------|-----|
| Go   | 2009 |

```go
func main() { fmt.Println("привет") }
```
"""


def article_fields(**over):
    f = {"title": "Новая статья о Go", "url": "novaya-statya", "publish_time": "2026-03-05",
         "text": "Текст **жирный**.", "preview_text": "Анонс новой", "image": "",
         "meta_keywords": "go", "meta_description": "о новой", "format": "markdown",
         "is_active": "true", "action": "save"}
    f.update(over)
    fields = [(k, v) for k, v in f.items() if k != "tags"]
    fields += [("tags", str(t)) for t in over.get("tags", [1])]
    return fields


class EditorCase(unittest.TestCase):
    EXTRA = {}
    ROWS = ROWS

    def setUp(self):
        self.db = db.ScratchDatabase(rows=self.ROWS)
        self.addCleanup(self.db.close)
        self.smtp = SmtpCapture()
        self.smtp.start()
        self.addCleanup(self.smtp.stop)
        self.sandbox = harness.Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.app = self.start()

    def settings(self, **extra):
        return {**self.db.settings(), "ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
                "ARTICLE_EDITOR": "on", "SMTP_HOST": "127.0.0.1",
                "SMTP_PORT": str(self.smtp.port), "SMTP_USER": "robot@test",
                "SMTP_PASSWORD": "mail", "ADMIN_EMAIL": "admin@test", **self.EXTRA, **extra}

    def start(self, **extra):
        app = harness.start_app(self.settings(**extra), sandbox=self.sandbox,
                                extra_env={"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"})
        self.addCleanup(app.stop)
        return app

    def call(self, method, path, body=b"", content_type=None, port=None, headers=None):
        h = dict(AUTH)
        if content_type:
            h["Content-Type"] = content_type
        h.update(headers or {})
        if isinstance(body, str):
            body = body.encode()
        return harness.request(port or self.app.port, method, path, h, body)

    def submit(self, path, fields, files=(), port=None):
        ctype, body = multipart(fields, files)
        return self.call("POST", path, body, ctype, port=port)

    def create(self, port=None, **over):
        r = self.submit("/admin/article/add", article_fields(**over), port=port)
        self.assertEqual(r.status, 302, r.text[:3000])
        m = re.fullmatch(r"/admin/article/edit/(\d+)\?saved=1", r.headers.get("Location", ""))
        self.assertTrue(m, r.headers.get("Location"))
        return int(m.group(1))

    def public(self, path, port=None):
        return harness.request(port or self.app.port, "GET", path)

    def count(self, where="1"):
        return int(self.db.sql(f"SELECT COUNT(*) FROM article WHERE {where}")[0][0])


class EditorPagesTest(EditorCase):
    def test_created_article_is_on_every_public_page_at_once(self):
        # The cached pages are warm before the add.
        for path in ("/", "/tag/go", "/feed.xml", "/sitemap.xml"):
            self.assertNotIn("novaya-statya", self.public(path).text)
        new_id = self.create(tags=[1, 2])
        edit = self.call("GET", f"/admin/article/edit/{new_id}?saved=1")
        self.assertIn(SAVED, edit.text)
        self.assertNotIn(SAVED, self.call("GET", f"/admin/article/edit/{new_id}").text)
        for path in ("/", "/tag/go", "/tag/sql", "/feed.xml", "/sitemap.xml"):
            with self.subTest(path=path):
                self.assertIn("novaya-statya", self.public(path).text)
        page = self.public("/article/novaya-statya")
        self.assertEqual(page.status, 200)
        self.assertIn("<strong>жирный</strong>", page.text)
        self.assertEqual(self.db.sql(f"SELECT tag_id FROM article_tag WHERE article_id = {new_id} "
                                     "ORDER BY tag_id"), [["1"], ["2"]])
        # Saved as Markdown: the form edits the source again.
        form = parse_form(edit.text)
        self.assertEqual(form.values["text"], "Текст **жирный**.")
        self.assertEqual(form.checked["tags"], ["1", "2"])

    def test_blank_form_and_list_with_drafts(self):
        page = parse_form(self.call("GET", "/admin/article/add").text)
        self.assertEqual(page.h1.strip(), "Новая статья")
        self.assertEqual(page.values["publish_time"], time.strftime("%Y-%m-%d"))
        self.assertEqual(page.boxes["tags"], ["1", "2"])
        self.assertNotIn("is_active", page.checked)
        self.assertNotIn("tags", page.checked)
        self.create(url="chernovik", title="Мой черновик", is_active="false")
        listing = self.call("GET", "/admin").text
        self.assertIn('href="/admin/article/add"', listing)
        self.assertIn("Новая статья", listing)
        self.assertRegex(listing, r"Мой черновик</a> <span class=\"draft-badge\">Черновик</span>")
        self.assertIn("Старая", listing)

    def test_messages_store_nothing(self):
        cases = [
            ({"publish_time": "2026-13-45"}, {"publish_time": BAD_DATE}),
            ({"url": "a/b"}, {"url": URL_CHARS}),
            ({"url": "с пробелом"}, {"url": URL_CHARS}),
            ({"url": "100%"}, {"url": URL_CHARS}),
            ({"url": "old"}, {"url": TAKEN}),
            ({"url": "OLD"}, {"url": TAKEN}),
            ({"title": "", "text": ""}, {"title": "Заполните поле «Заголовок»",
                                          "text": "Заполните поле «Текст»"}),
            ({"publish_time": ""}, {"publish_time": "Заполните поле «Дата публикации»"}),
            ({"image": "images/a.png"},
             {"image": "Поле «Обложка» должно быть адресом: /media/… или https://…"}),
        ]
        for over, want in cases:
            with self.subTest(over=over):
                r = self.submit("/admin/article/add", article_fields(**over))
                self.assertEqual(r.status, 200)
                page = parse_form(r.text)
                self.assertEqual(page.errors, want)
                self.assertEqual(self.count(), 1)
        # A draft without a cover, with a Cyrillic URL, is fine.
        self.create(url="черновик-без-обложки", is_active="false", image="")
        self.assertEqual(self.count("is_active = 0 AND image IS NULL"), 1)

    def test_edit_saves_and_keeps_html_articles_in_html(self):
        form = parse_form(self.call("GET", "/admin/article/edit/7").text)
        self.assertEqual(form.values["text"], "<p>старая <b>HTML</b></p>")
        r = self.submit("/admin/article/edit/7", article_fields(
            url="old", title="Старая, исправленная", text="<p>новая <i>HTML</i></p>",
            format="html", publish_time="2021-03-05", tags=[1]))
        self.assertEqual(r.status, 302)
        self.assertEqual(r.headers["Location"], "/admin/article/edit/7?saved=1")
        row = self.db.sql("SELECT title, text, text_markdown IS NULL, publish_time "
                          "FROM article WHERE id = 7")[0]
        self.assertEqual(row, ["Старая, исправленная", "<p>новая <i>HTML</i></p>", "1",
                               "2021-03-05 14:30:00"])
        self.assertEqual(self.db.sql("SELECT tag_id FROM article_tag WHERE article_id = 7"),
                         [["1"]])
        self.assertIn("Старая, исправленная", self.public("/").text)
        self.assertIn("/article/old", self.public("/tag/go").text)
        self.assertNotIn("/article/old", self.public("/tag/sql").text)
        # An invalid edit shows its message and stores nothing.
        r = self.submit("/admin/article/edit/7", article_fields(url="old", publish_time="2026-02-30"))
        self.assertEqual(parse_form(r.text).errors, {"publish_time": BAD_DATE})
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 7")[0][0],
                         "Старая, исправленная")
        self.assertEqual(self.call("GET", "/admin/article/edit/999").status, 404)

    def test_preview_renders_the_posted_form_and_stores_nothing(self):
        r = self.submit("/admin/article/edit/7", article_fields(
            url="old", title="Заголовок предпросмотра", text=MARKDOWN, action="preview"))
        self.assertEqual(r.status, 200)
        self.assertIn('<meta name="robots" content="noindex, nofollow">', r.text)
        self.assertIn("Предпросмотр", r.text)
        self.assertIn('class="preview-banner"', r.text)
        self.assertIn("Заголовок предпросмотра", r.text)
        self.assertIn("<table>", r.text)
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 7")[0][0], "Старая")
        r = self.submit("/admin/article/add", article_fields(action="preview"))
        self.assertIn("Новая статья о Go", r.text)
        self.assertEqual(self.count(), 1)

    def test_draft_stays_off_the_public_site_but_has_a_preview(self):
        new_id = self.create(url="draft-one", title="Скрытый черновик", is_active="false",
                             tags=[1])
        for path in ("/", "/tag/go", "/feed.xml", "/sitemap.xml"):
            with self.subTest(path=path):
                self.assertNotIn("draft-one", self.public(path).text)
        self.assertEqual(self.public("/article/draft-one").status, 404)
        r = self.call("GET", f"/admin/article/preview/{new_id}")
        self.assertEqual(r.status, 200)
        self.assertIn("Скрытый черновик", r.text)
        self.assertIn('<meta name="robots" content="noindex, nofollow">', r.text)
        self.assertIn(f'href="/admin/article/edit/{new_id}"', r.text)
        self.assertEqual(self.call("GET", "/admin/article/preview/999").status, 404)
        # Published through the form, it is everywhere at once.
        self.assertEqual(self.submit(f"/admin/article/edit/{new_id}", article_fields(
            url="draft-one", is_active="true")).status, 302)
        self.assertIn("draft-one", self.public("/feed.xml").text)
        self.assertEqual(self.public("/article/draft-one").status, 200)

    def test_delete_asks_then_removes_article_and_links(self):
        new_id = self.create(tags=[1, 2])
        self.public("/article/novaya-statya")
        r = self.call("GET", f"/admin/article/delete/{new_id}")
        self.assertEqual(r.status, 200)
        self.assertIn("Удалить статью «Новая статья о Go»?", r.text)
        self.assertEqual(self.count(), 2)
        r = self.call("POST", f"/admin/article/delete/{new_id}", "", FORM)
        self.assertEqual(r.status, 302)
        self.assertEqual(r.headers["Location"], "/admin?deleted=1")
        self.assertIn("Статья удалена", self.call("GET", "/admin?deleted=1").text)
        self.assertNotIn("Статья удалена", self.call("GET", "/admin").text)
        self.assertEqual(self.count(), 1)
        self.assertEqual(self.db.sql(f"SELECT COUNT(*) FROM article_tag WHERE article_id = "
                                     f"{new_id}")[0][0], "0")
        self.assertEqual(self.public("/article/novaya-statya").status, 404)
        for path in ("/", "/tag/go", "/feed.xml", "/sitemap.xml"):
            self.assertNotIn("novaya-statya", self.public(path).text)
        self.assertEqual(self.call("GET", "/admin/article/delete/999").status, 404)

    def test_twenty_concurrent_adds_of_one_url_store_one_article(self):
        fields = article_fields(url="race")

        def add(_):
            return self.submit("/admin/article/add", fields)

        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            results = list(pool.map(add, range(20)))
        self.assertEqual(sorted(r.status for r in results), [200] * 19 + [302])
        for r in results:
            if r.status == 200:
                self.assertEqual(parse_form(r.text).errors, {"url": TAKEN})
        self.assertEqual(self.count("url = 'race'"), 1)
        self.assertEqual(self.db.sql("SELECT COUNT(*) FROM article_tag")[0][0], "2")

    def test_markdown_table_and_highlighted_code(self):
        self.create(url="md", text=MARKDOWN)
        page = self.public("/article/md").text
        self.assertIn("<table>", page)
        self.assertIn("<del>ошибкой</del>", page)
        self.assertIn('<a href="https://example.org/x">', page)
        self.assertIn('<pre><code class="language-go">', page)
        self.assertIn('<script src="/vendor/highlight/highlight.min.js', page)
        self.assertIn('<script src="/js/code.js', page)
        self.assertNotIn("highlight", self.public("/article/old").text)
        self.assertNotIn("highlight", self.public("/").text)
        for asset in ("/vendor/highlight/highlight.min.js", "/js/code.js",
                      "/vendor/highlight/dark.css"):
            self.assertEqual(self.public(asset).status, 200, asset)

    def test_store_failure_gives_the_error_page_and_mail(self):
        self.db.sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON article FOR EACH ROW "
                    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused INSERT';")
        r = self.submit("/admin/article/add", article_fields())
        self.assertEqual(r.status, 500)
        self.assertIn(INTERNAL, r.text)
        self.assertTrue(self.smtp.wait_for(1), "no alert mail")
        self.assertIn("refused INSERT", self.smtp.messages[-1].data.decode("utf-8"))

    def test_a_committed_save_whose_answer_was_lost_still_empties_the_cache(self):
        # The application's connection runs through a relay that drops the
        # server's answer to the save's COMMIT: stored, but the blog cannot
        # know.
        proxy = CuttingProxy(int(self.db.settings()["DB_PORT"]))
        self.addCleanup(proxy.close)
        app = self.start(DB_HOST="127.0.0.1", DB_PORT=str(proxy.port))
        self.assertIn("Старая", self.public("/article/old", port=app.port).text)  # cached
        proxy.arm(b"COMMIT")
        r = self.submit("/admin/article/edit/7", article_fields(
            url="old", title="Переписанная", publish_time="2021-03-05"), port=app.port)
        self.assertEqual(proxy.cuts, 1)
        self.assertEqual(r.status, 500)
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 7"), [["Переписанная"]])
        self.assertIn("Переписанная", self.public("/article/old", port=app.port).text)

    def test_writes_need_auth_and_the_same_origin(self):
        ctype, body = multipart(article_fields())
        r = harness.request(self.app.port, "POST", "/admin/article/add",
                            {"Content-Type": ctype}, body)
        self.assertEqual(r.status, 401)
        cases = [
            # (path, content type and body, status with the site's own Origin)
            ("/admin/article/add", multipart(article_fields()), 302),
            ("/admin/article/add", multipart(article_fields(action="preview")), 200),
            ("/admin/article/edit/7", multipart(article_fields(url="old", title="Правка")), 302),
            ("/admin/article/edit/7", multipart(article_fields(action="preview")), 200),
            ("/admin/article/edit/7", multipart(article_fields(url="old", action="upload"),
                                                [("upload", "x.png", png())]), 200),
            ("/admin/article/delete/7", (FORM, b""), 302),
        ]
        media = self.sandbox.path("var", "media")
        for origin in ("http://evil.example", f"http://127.0.0.1:{self.app.port}:80",
                       f"https://127.0.0.1:{self.app.port}"):
            for path, (ctype, body), _ in cases:
                with self.subTest(origin=origin, path=path):
                    r = self.call("POST", path, body, ctype, headers={"Origin": origin})
                    self.assertEqual(r.status, 403)
        self.assertEqual(self.db.sql("SELECT url, title FROM article"), [["old", "Старая"]])
        self.assertFalse(os.path.isdir(media) and
                         [f for f in os.listdir(media) if not f.startswith(".")])
        # The same posts from the site's own page pass.
        for path, (ctype, body), status in cases:
            with self.subTest(origin="own", path=path):
                r = self.call("POST", path, body, ctype,
                              headers={"Origin": f"http://127.0.0.1:{self.app.port}"})
                self.assertEqual(r.status, status, r.text[:2000])
        self.assertEqual(self.db.sql("SELECT url FROM article"), [["novaya-statya"]])


def png(width=2, height=2):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + b"\x10\x20\x30" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                             0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


NOT_AN_IMAGE = "Файл должен быть изображением PNG, JPEG, WebP или GIF"
TOO_LARGE = "Файл больше 10 МиБ"


class EditorUploadTest(EditorCase):
    def upload(self, filename, data, **over):
        fields = article_fields(url="old", action="upload", **over)
        return self.submit("/admin/article/edit/7", fields, [("upload", filename, data)])

    def media_files(self):
        folder = self.sandbox.path("var", "media")
        return sorted(f for f in os.listdir(folder) if not f.startswith("."))

    def test_upload_table(self):
        # An upload is stored as the image written again (no metadata), under
        # the hash of the stored bytes, with its copies beside it.
        image = png()
        big = png() + b"\x00" * (10 * 1024 * 1024 + 1 - len(png()))
        stored = "stored"
        cases = [
            # (name, file name, bytes, stored or the message)
            ("a PNG", "cover.png", image, stored),
            ("a PNG named .jpg", "photo.jpg", image, stored),
            ("a name with ../", "../../../etc/evil.png", image, stored),
            ("an SVG", "logo.svg", b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)'
             b'</script></svg>', NOT_AN_IMAGE),
            ("HTML named .png", "page.png", b"<!DOCTYPE html><html><script>alert(1)</script>",
             NOT_AN_IMAGE),
            ("10 MiB + 1", "big.png", big, TOO_LARGE),
        ]
        addresses = set()
        for name, filename, data, want in cases:
            with self.subTest(name):
                r = self.upload(filename, data)
                self.assertEqual(r.status, 200, r.text[:2000])
                page = parse_form(r.text)
                if want is stored:
                    self.assertEqual(page.errors, {})
                    address = page.values["image"]  # the empty cover took it
                    self.assertRegex(address, r"^/media/[0-9a-f]{64}\.png$")
                    self.assertIn(f"<code>{address}</code>", r.text)
                    addresses.add(address)
                else:
                    self.assertEqual(page.errors, {"upload": want})
        self.assertEqual(len(addresses), 1)
        address = addresses.pop()
        name = address[len("/media/"):]
        # The original, its one WebP copy (2 px wide) and its link preview.
        files = self.media_files()
        self.assertEqual(len(files), 3, files)
        self.assertIn(name, files)
        self.assertEqual(sorted(f[-4:] for f in files), [".jpg", ".png", "webp"])
        self.assertFalse(os.path.exists(self.sandbox.path("etc")))
        self.assertEqual(self.db.sql("SELECT image IS NULL FROM article WHERE id = 7")[0][0], "1")
        served = self.public(address)
        self.assertEqual(served.status, 200)
        self.assertEqual(hashlib.sha256(served.body).hexdigest(), name[:64])
        self.assertTrue(served.body.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(served.headers.get("Content-Type"), "image/png")
        self.assertIn("max-age=31536000", served.headers.get("Cache-Control", ""))

    def test_with_a_cover_the_address_is_offered_as_markdown(self):
        r = self.upload("x.png", png(3, 1), image="/img/cover.png")
        page = parse_form(r.text)
        self.assertEqual(page.values["image"], "/img/cover.png")
        self.assertRegex(page.values["snippet"], r"^!\[\]\(/media/[0-9a-f]{64}\.png\)$")

    def test_a_body_beyond_the_bound_is_refused(self):
        r = self.upload("huge.png", png() + b"\x00" * (13 * 1024 * 1024))
        self.assertEqual(r.status, 413)
        self.assertEqual(self.media_files(), [])


class EditorStartTest(unittest.TestCase):
    def test_a_bad_setting_or_duplicate_urls_stop_the_start(self):
        with db.ScratchDatabase(rows="ALTER TABLE article DROP INDEX article_url_unique;"
                                "INSERT INTO article (url, publish_time, title, text, is_active) "
                                "VALUES ('twice', NOW(), 'a', 'a', 1), ('twice', NOW(), 'b', 'b', "
                                "1);") as scratch:
            cases = [
                ({"ARTICLE_EDITOR": "yes"},
                 'ARTICLE_EDITOR "yes": use on or off, or leave it empty'),
                ({"ARTICLE_EDITOR": "on"},
                 'ARTICLE_EDITOR: 2 articles share the URL "twice"; the editor needs '
                 "article.url to be unique: give each article its own URL, then start again"),
            ]
            for extra, line in cases:
                with self.subTest(extra=extra):
                    code, _, err = harness.run_app_expect_exit({**scratch.settings(), **extra})
                    self.assertEqual(code, 1)
                    lines = err.strip().splitlines()
                    self.assertEqual(len(lines), 1, err)
                    self.assertTrue(lines[0].endswith(line), lines[0])
            # Off, the same database serves as before.
            with harness.start_app({**scratch.settings(), "ARTICLE_EDITOR": "off"}) as app:
                self.assertEqual(harness.request(app.port, "GET", "/").status, 200)

    def test_the_editor_without_an_administration_account_says_so(self):
        # (ADMIN_USER, ADMIN_PASSWORD, what the log line names as empty or
        # None for no line, the status of /admin with the credentials)
        cases = [
            ("", "", "ADMIN_USER and ADMIN_PASSWORD are empty", 404),
            (USER, "", "ADMIN_PASSWORD is empty", 404),
            ("", PASSWORD, "ADMIN_USER is empty", 404),
            (USER, PASSWORD, None, 200),
        ]
        with db.ScratchDatabase() as scratch:
            for user, password, empty, status in cases:
                with self.subTest(user=user, password=password):
                    settings = {**scratch.settings(), "ARTICLE_EDITOR": "on", "ADMIN_USER": user,
                                "ADMIN_PASSWORD": password}
                    with harness.start_app(settings) as app:
                        self.assertEqual(harness.request(app.port, "GET", "/admin", AUTH).status,
                                         status)
                        err = app.stderr
                    if empty is None:
                        self.assertNotIn("ARTICLE_EDITOR", err)
                        continue
                    self.assertIn(
                        f" ARTICLE_EDITOR is on, but {empty}: the administration area (/admin), "
                        "and the editor in it, exists only when both are set (a key given twice "
                        "takes its last line)\n", err)

    def test_editor_off_keeps_the_media_path_unknown(self):
        with db.ScratchDatabase() as scratch, harness.Sandbox() as sandbox:
            with harness.start_app(scratch.settings(), sandbox=sandbox) as app:
                self.assertEqual(harness.request(app.port, "GET", "/media/x.png").status, 404)
            self.assertFalse(os.path.exists(sandbox.path("var", "media")))
            with harness.start_app({**scratch.settings(), "ARTICLE_EDITOR": "on"},
                                   sandbox=sandbox):
                self.assertTrue(os.path.isdir(sandbox.path("var", "media")))


class EditorInstancesTest(EditorCase):
    EXTRA = {"CACHE_SYNC": "db"}

    def test_a_save_through_one_instance_reaches_the_other_within_two_seconds(self):
        other = self.start()
        for port in (self.app.port, other.port):
            self.assertNotIn("novaya-statya", self.public("/", port).text)
        begin = time.monotonic()
        self.create()
        while "novaya-statya" not in self.public("/", other.port).text:
            self.assertLess(time.monotonic() - begin, 2.0, "not on the second instance")
            time.sleep(0.02)


if __name__ == "__main__":
    unittest.main()
