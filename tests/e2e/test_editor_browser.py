"""The article editor (ARTICLE_EDITOR=on) in a real browser.

Headless Chromium loads the article list with a draft, the blank form, the
form after a post that failed its rules, the form after an image was
uploaded through it (into the empty cover, and as a Markdown line beside a
cover), the preview of the posted form (the new tab its button opens) and of
a stored draft written in Markdown (a table and highlighted code), the
delete confirmation, and the public page of such an article, at desktop and
phone widths, light and dark. Each view is saved as editor-*.png where the
browser checks keep their screenshots (browser_cdp.SCREENSHOT_DIR) and fails on a console error (a Content-Security-Policy report
is one), a failed resource, a document without the site's policy, or a page
wider than its window. The posts go through the browser itself, so the
cross-site check sees its own Origin header.
"""

import base64
import json
import os
import struct
import tempfile
import unittest
import zlib

import browser_cdp
import db
import harness
from harness import multipart
from test_admin_browser import FACTS as ADMIN_FACTS
from test_article_editor import article_fields

CHROMIUM = browser_cdp.find_chromium()
VIEWS = [("desktop", 1280, 900, False), ("phone", 375, 812, True)]
USER, PASSWORD = "admin", "browser-secret"
SAVE, UPLOAD, PREVIEW = ("button[value=save]", "button[value=upload]",
                         "button[value=preview]")
# The policy every answer of the site carries, editor pages and the
# article written in the editor included.
SITE_POLICY = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' https:; "
               "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
               "frame-ancestors 'none'; form-action 'self'")

MARKDOWN = """Сортировка слиянием делит массив пополам, сортирует половины и ~~склеивает~~
сливает их. Подробнее: https://example.org/merge.

| Алгоритм | В среднем | В худшем |
|----------|-----------|----------|
| Слиянием | n log n   | n log n  |
| Быстрая  | n log n   | n²       |

```go
// merge сливает две отсортированные части в одну.
func merge(a, b []int) []int {
	out := make([]int, 0, len(a)+len(b))
	for len(a) > 0 && len(b) > 0 {
		if a[0] <= b[0] {
			out, a = append(out, a[0]), a[1:]
		} else {
			out, b = append(out, b[0]), b[1:]
		}
	}
	return append(append(out, a...), b...)
}
```
"""

ROWS = """
INSERT INTO tag (id, tag, url) VALUES
  (1, 'Алгоритмы и структуры данных', 'algorithms'), (2, 'Go', 'go'), (3, 'SQL', 'sql');
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords,
                     meta_desc, is_active, text_markdown) VALUES
  (7, 'sql-explain', '2021-02-01 10:00:00', 'EXPLAIN в MariaDB', '<p>x</p>', 'Анонс', NULL,
   NULL, NULL, 1, NULL),
  (8, 'merge-sort', '2026-03-05 09:00:00', 'Сортировка слиянием на Go', %s, 'Черновик',
   NULL, NULL, NULL, 0, %s),
  (9, 'merge-sort-published', '2026-03-04 09:00:00', 'Слияние на Go', %s, 'Опубликовано',
   NULL, NULL, NULL, 1, %s);
INSERT INTO article_tag (article_id, tag_id) VALUES (7, 3), (8, 1), (8, 2), (9, 2);
"""

FACTS = ADMIN_FACTS.replace(
    "adminStyled: getComputedStyle(document.querySelector('.admin-nav')).display === 'flex',",
    "adminStyled: !!document.querySelector('.admin-nav') &&"
    " getComputedStyle(document.querySelector('.admin-nav')).display === 'flex',"
    " banner: (document.querySelector('.preview-banner') || {}).innerText || null,"
    " robots: (document.querySelector('meta[name=robots]') || {}).content || null,"
    " highlighted: document.querySelectorAll('pre code.hljs span').length,"
    " drafts: Array.from(document.querySelectorAll('.draft-badge')).map(b => b.innerText),"
    " uploaded: (document.querySelector('.admin-notice--ok code') || {}).innerText || null,"
    " snippet: (document.getElementById('snippet') || {}).value || null,"
    " cover: (document.getElementById('image') || {}).value || null,"
    " notice: (document.querySelector('.admin-notice--ok') || {}).innerText || null,"
    " editorForm: !!document.querySelector('form[data-editor]') &&"
    " Array.from(document.scripts).every(s => new URL(s.src).pathname === '/js/editor.js'),")


def sql_text(s, escaped=False):
    """An SQL string literal of `s`; `escaped` when its backslash escapes are
    meant (the client's batch output writes a line feed as \\n)."""
    if not escaped:
        s = s.replace("\\", "\\\\")
    return "'" + s.replace("'", "''") + "'"


def png(width=4, height=3):
    """A small valid PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"\xb5\x45\x2c" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0,
                                                             0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(db.available(), "no database server")
class EditorInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        html = cls.markdown_html()
        stored = (sql_text(html, escaped=True), sql_text(MARKDOWN))
        harness.start_for_class(cls, ROWS % (stored + stored),
                                {"ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
                                 "STATIC_VERSION": "a1", "ARTICLE_EDITOR": "on"})
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.base = f"http://127.0.0.1:{cls.app.port}"
        cls.auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        cls.image = tempfile.NamedTemporaryFile(suffix=".png", delete=False)
        cls.image.write(png())
        cls.image.close()
        cls.addClassCleanup(os.unlink, cls.image.name)

    @staticmethod
    def markdown_html():
        """The HTML the editor stores for MARKDOWN: made by saving it once on
        a server of its own."""
        with db.ScratchDatabase() as scratch:
            with harness.start_app({**scratch.settings(), "ADMIN_USER": USER,
                                    "ADMIN_PASSWORD": PASSWORD, "ARTICLE_EDITOR": "on"}) as app:
                auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
                ctype, body = multipart(article_fields(text=MARKDOWN, tags=[]))
                r = harness.request(app.port, "POST", "/admin/article/add",
                                    {"Authorization": auth, "Content-Type": ctype}, body)
                assert r.status == 302, r.text[:2000]
            return scratch.sql("SELECT text FROM article")[0][0]

    def views(self, path, shot, act=None, admin=True):
        for view in VIEWS:
            for dark in (False, True):
                name = f"editor-{shot}-{view[1]}{'-dark' if dark else ''}.png"
                with self.subTest(view=view[0], dark=dark):
                    facts = self.load(path, view, dark, name, act)
                    self.assertTrue(facts["styled"], "stylesheet")
                    if admin:
                        self.assertTrue(facts["adminStyled"], "admin stylesheet")
                        # Only the article form loads a script: its own.
                        self.assertEqual(facts["scripts"], 1 if facts["editorForm"] else 0,
                                         "admin pages load no other script")
                    self.assertEqual(facts["brokenImages"], [])
                    self.assertLessEqual(facts["scrollWidth"], facts["clientWidth"],
                                         f"horizontal scroll: {facts['overflowing']}")
                    self.assertEqual(facts["overflowing"], [])
                    yield view, facts

    def load(self, path, view, dark, shot_name, act=None):
        """Loads the page, runs `act` on it (it returns the page to look at:
        the same one or a tab it opened), saves a screenshot of that and
        returns its facts. Every page involved must report no problem (a
        Content-Security-Policy report is one) and every document must have
        come with the site's policy."""
        _, width, height, phone = view
        page = self.browser.new_page()
        pages = [page]
        try:
            page.set_headers({"Authorization": self.auth})
            page.set_viewport(width, height, mobile=phone, dark=dark)
            status = page.navigate(self.base + path)
            self.assertEqual(status, 200)
            shown = act(page) if act else page
            if shown is not page:
                pages.append(shown)
            shown.keep_screenshot(shot_name)
            facts = shown.evaluate(FACTS)
            self.browser.pump(0.1)
            for p in pages:
                p.collect()
                self.assertEqual(p.problems, [], "the page reported problems")
                self.assertTrue(p.documents)
                for url, _, headers in p.documents:
                    self.assertEqual(headers.get("content-security-policy"), SITE_POLICY, url)
        finally:
            for p in reversed(pages):
                p.close()
        return facts

    def click(self, selector, script=None, upload=False):
        """An act: runs `script`, picks the test image for the upload field
        when asked, and presses the button; the page loads the answer."""
        def act(page):
            if script:
                page.evaluate(script + "; true")
            if upload:
                doc = page.send("DOM.getDocument")
                node = page.send("DOM.querySelector", {"nodeId": doc["root"]["nodeId"],
                                                       "selector": "#upload"})
                page.send("DOM.setFileInputFiles", {"files": [self.image.name],
                                                    "nodeId": node["nodeId"]})
            page.evaluate(f"document.querySelector({json.dumps(selector)}).click(), true")
            self.browser.wait_event("Page.loadEventFired", page.session)
            page.wait_for("document.readyState === 'complete'")
            self.browser.pump(0.3)
            return page
        return act

    def test_list_with_a_draft(self):
        for _, facts in self.views("/admin", "list"):
            self.assertEqual(facts["h1"], "Статьи")
            self.assertEqual(facts["rows"], 3)
            self.assertEqual(facts["drafts"], ["Черновик"])

    def test_blank_form(self):
        for _, facts in self.views("/admin/article/add", "add"):
            self.assertEqual(facts["h1"], "Новая статья")
            self.assertEqual(facts["checked"], [])
            self.assertEqual(facts["boxes"], 3)
            self.assertEqual(facts["errors"], [])

    def test_form_with_messages(self):
        edit = ("document.getElementById('title').value = 'Сортировка';"
                "document.getElementById('url').value = 'sql-explain';"
                "document.getElementById('publish_time').value = '2026-13-45';"
                "document.getElementById('text').value = ''")
        for _, facts in self.views("/admin/article/add", "add-errors",
                                   self.click(SAVE, edit)):
            self.assertEqual([(e["id"], e["text"]) for e in facts["errors"]],
                             [("url-error", "Статья с данным URL уже существует"),
                              ("publish_time-error", "Дата публикации должна быть настоящей "
                               "датой в виде ГГГГ-ММ-ДД, например 2026-03-05"),
                              ("text-error", "Заполните поле «Текст»")])
            for e in facts["errors"]:
                self.assertTrue(e["visible"] and e["below"], e)
            self.assertTrue(facts["alert"])
        self.assertEqual(len(self.db.sql("SELECT id FROM article")), 3)

    def test_preview_of_a_draft(self):
        for _, facts in self.views("/admin/article/preview/8", "preview", admin=False):
            self.assertTrue(facts["banner"].startswith("Предпросмотр"), facts["banner"])
            self.assertEqual(facts["robots"], "noindex, nofollow")
            self.assertGreater(facts["highlighted"], 5, "the code block is highlighted")

    def test_upload_puts_the_address_in_the_cover(self):
        for _, facts in self.views("/admin/article/edit/7", "upload",
                                   self.click(UPLOAD, upload=True)):
            self.assertEqual(facts["errors"], [])
            self.assertRegex(facts["uploaded"] or "", r"^/media/[0-9a-f]{64}\.png$")
            self.assertEqual(facts["cover"], facts["uploaded"])

    def test_upload_beside_a_cover_offers_a_markdown_line(self):
        cover = "document.getElementById('image').value = '/img/logo.svg'"
        for _, facts in self.views("/admin/article/edit/8", "upload-snippet",
                                   self.click(UPLOAD, cover, upload=True)):
            self.assertEqual(facts["errors"], [])
            self.assertEqual(facts["cover"], "/img/logo.svg")
            self.assertRegex(facts["snippet"] or "", r"^!\[[^\]]*\]\(/media/[0-9a-f]{64}\.png\)$")

    def test_preview_of_the_posted_form_in_its_own_tab(self):
        title = "document.getElementById('title').value = 'Слияние, черновик правки'"

        def preview(page):
            page.evaluate(title + "; true")
            return page.popup(f"document.querySelector('{PREVIEW}').click(), true",
                              self.base + "/admin/article/edit/8")
        for _, facts in self.views("/admin/article/edit/8", "preview-posted", preview,
                                   admin=False):
            self.assertTrue(facts["banner"].startswith("Предпросмотр"), facts["banner"])
            self.assertEqual(facts["robots"], "noindex, nofollow")
            self.assertIn("Слияние, черновик правки", facts["h1"])
            self.assertGreater(facts["highlighted"], 5, "the code block is highlighted")
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 8"),
                         [["Сортировка слиянием на Go"]])

    def test_public_article_with_highlighted_code(self):
        for _, facts in self.views("/article/merge-sort-published", "article", admin=False):
            self.assertIsNone(facts["banner"])
            self.assertIsNone(facts["robots"])
            self.assertGreater(facts["highlighted"], 5, "the code block is highlighted")

    def test_delete_confirmation_and_the_delete_from_its_form(self):
        for _, facts in self.views("/admin/article/delete/8", "delete"):
            self.assertEqual(facts["h1"], "Удаление статьи")
        # The browser's own post of the form passes the same-origin check.
        self.db.sql("INSERT INTO article (id, url, publish_time, title, text, preview_text, "
                    "is_active) VALUES (10, 'to-delete', '2026-01-01 00:00:00', 'Лишняя', "
                    "'<p>x</p>', 'x', 0)")
        facts = self.load("/admin/article/delete/10", VIEWS[0], False, "editor-deleted-1280.png",
                          self.click("form button[type=submit]"))
        self.assertEqual(facts["h1"], "Статьи")
        self.assertEqual(facts["notice"], "Статья удалена")
        self.assertEqual(self.db.sql("SELECT id FROM article WHERE id = 10"), [])


if __name__ == "__main__":
    unittest.main()
