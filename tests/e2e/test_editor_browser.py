"""The article editor (ARTICLE_EDITOR=on) in a real browser.

Headless Chromium loads the article list with a draft, the blank form, the
form after a post that failed its rules, the preview of a draft written in
Markdown (a table and highlighted code), and the form after an image was
uploaded through it, at desktop and phone widths, light and dark. Each view
is saved under tests/e2e/out/ as editor-*.png and fails on a console error,
a failed resource, or a page wider than its window. The posts go through the
browser itself, so the cross-site check sees its own Origin header.
"""

import base64
import os
import struct
import tempfile
import unittest
import zlib

import browser_cdp
import db
import harness
from test_admin_browser import FACTS as ADMIN_FACTS
from test_article_editor import article_fields, multipart

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.join(HERE, "out")
CHROMIUM = browser_cdp.find_chromium()
VIEWS = [("desktop", 1280, 900, False), ("phone", 375, 812, True)]
USER, PASSWORD = "admin", "browser-secret"

MARKDOWN = """Сортировка слиянием делит массив пополам, сортирует половины и ~~склеивает~~
сливает их. Подробнее: https://example.org/merge.

| Алгоритм | В среднем | В худшем |
|----------|-----------|----------|
| Слиянием | n log n   | n log n  |
| Быстрая  | n log n   | n²       |

```go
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
   NULL, NULL, NULL, 0, %s);
INSERT INTO article_tag (article_id, tag_id) VALUES (7, 3), (8, 1), (8, 2);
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
    " cover: (document.getElementById('image') || {}).value || null,")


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
        cls.db = db.ScratchDatabase(rows=ROWS % (sql_text(html, escaped=True), sql_text(MARKDOWN)))
        cls.addClassCleanup(cls.db.close)
        cls.sandbox = harness.Sandbox()
        cls.addClassCleanup(cls.sandbox.cleanup)
        cls.app = harness.start_app({**cls.db.settings(), "ADMIN_USER": USER,
                                     "ADMIN_PASSWORD": PASSWORD, "STATIC_VERSION": "a1",
                                     "ARTICLE_EDITOR": "on"}, sandbox=cls.sandbox)
        cls.addClassCleanup(cls.app.stop)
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

    def views(self, path, shot, submit=None, button=None, admin=True):
        for view in VIEWS:
            for dark in (False, True):
                name = f"editor-{shot}-{view[1]}{'-dark' if dark else ''}.png"
                with self.subTest(view=view[0], dark=dark):
                    facts = self.load(path, view, dark, name, submit, button)
                    self.assertTrue(facts["styled"], "stylesheet")
                    if admin:
                        self.assertTrue(facts["adminStyled"], "admin stylesheet")
                        self.assertEqual(facts["scripts"], 0, "admin pages load no script")
                    self.assertEqual(facts["brokenImages"], [])
                    self.assertLessEqual(facts["scrollWidth"], facts["clientWidth"],
                                         f"horizontal scroll: {facts['overflowing']}")
                    self.assertEqual(facts["overflowing"], [])
                    yield view, facts

    def load(self, path, view, dark, shot_name, submit, button):
        _, width, height, phone = view
        page = self.browser.new_page()
        try:
            page.send("Network.setExtraHTTPHeaders", {"headers": {"Authorization": self.auth}})
            page.set_viewport(width, height, mobile=phone, dark=dark)
            status = page.navigate(self.base + path)
            self.assertEqual(status, 200)
            if submit is not None or button:
                if submit:
                    page.evaluate(submit + "; true")
                if button == "upload":
                    doc = page.send("DOM.getDocument")
                    node = page.send("DOM.querySelector", {"nodeId": doc["root"]["nodeId"],
                                                           "selector": "#upload"})
                    page.send("DOM.setFileInputFiles", {"files": [self.image.name],
                                                        "nodeId": node["nodeId"]})
                page.evaluate(f"document.querySelector('button[value={button or 'save'}]')"
                              ".click(), true")
                self.browser.wait_event("Page.loadEventFired", page.session)
                page.wait_for("document.readyState === 'complete'")
                self.browser.pump(0.3)
            os.makedirs(OUT_DIR, exist_ok=True)
            with open(os.path.join(OUT_DIR, shot_name), "wb") as f:
                f.write(page.screenshot())
            facts = page.evaluate(FACTS)
            self.browser.pump(0.1)
            page.collect()
            self.assertEqual(page.problems, [], "the page reported problems")
        finally:
            page.close()
        return facts

    def test_list_with_a_draft(self):
        for _, facts in self.views("/admin", "list"):
            self.assertEqual(facts["h1"], "Статьи")
            self.assertEqual(facts["rows"], 2)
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
        for _, facts in self.views("/admin/article/add", "add-errors", submit=edit):
            self.assertEqual([(e["id"], e["text"]) for e in facts["errors"]],
                             [("url-error", "Статья с данным URL уже существует"),
                              ("publish_time-error", "Дата публикации должна быть настоящей "
                               "датой в виде ГГГГ-ММ-ДД, например 2026-03-05"),
                              ("text-error", "Text обязательное поле")])
            for e in facts["errors"]:
                self.assertTrue(e["visible"] and e["below"], e)
            self.assertTrue(facts["alert"])
        self.assertEqual(len(self.db.sql("SELECT id FROM article")), 2)

    def test_preview_of_a_draft(self):
        for _, facts in self.views("/admin/article/preview/8", "preview", admin=False):
            self.assertTrue(facts["banner"].startswith("Предпросмотр"), facts["banner"])
            self.assertEqual(facts["robots"], "noindex, nofollow")
            self.assertGreater(facts["highlighted"], 5, "the code block is highlighted")

    def test_upload_puts_the_address_in_the_cover(self):
        for _, facts in self.views("/admin/article/edit/7", "upload", button="upload"):
            self.assertEqual(facts["errors"], [])
            self.assertRegex(facts["uploaded"] or "", r"^/media/[0-9a-f]{64}\.png$")
            self.assertEqual(facts["cover"], facts["uploaded"])


if __name__ == "__main__":
    unittest.main()
