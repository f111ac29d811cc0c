"""The editor's second-round pages in headless Chromium at 1280 and 390 px,
light and dark: the form with messages and with a cover thumbnail, the
revisions of an article and one's difference, the list with a scheduled
article, and a public article with footnotes, a table of contents and a
wide table. Each is saved as editor2-*.png (browser_cdp.SCREENSHOT_DIR);
each must come with the site's policy, report no problem and fit its
window. An image pasted or dropped into the text is uploaded and its
Markdown put at the cursor."""

import base64
import json
import re
import unittest

import browser_cdp
import db
import harness
from harness import multipart
from test_article_editor import article_fields, png
from test_editor_browser import FACTS, SITE_POLICY

CHROMIUM = browser_cdp.find_chromium()
VIEWS = [("desktop", 1280, 900, False), ("phone", 390, 844, True)]
USER, PASSWORD = "admin", "browser-secret"

LONG = """Вступление со сноской[^1] и ещё одной[^2].

## Почему так

Текст раздела про `std::expected` и ошибки.

## Таблица замеров

| Сервер | Потоки | Запросов в секунду | p50, мс | p99, мс | Память, МБ | Примечание |
|--------|-------:|-------------------:|--------:|--------:|-----------:|:-----------|
| nginx  | 4 | 182 311 | 0,41 | 1,92 | 12,4 | статический файл |
| блог   | 4 | 201 876 | 0,37 | 1,75 | 14,1 | страница из кэша |

### Выводы

```cpp
auto r = co_await db.Query(ctx, "SELECT id, url, publish_time, title FROM article WHERE is_active = 1");
```

[^1]: Первая сноска.
[^2]: Вторая сноска со [ссылкой](https://example.org/).
"""

ROWS = """
INSERT INTO tag (id, tag, url) VALUES (1, 'Go', 'go'), (2, 'SQL', 'sql');
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, is_active)
  VALUES (7, 'old', '2021-03-05 14:30:00', 'Старая статья о Go', '<p>старая</p>', 'анонс',
          '/img/articles/go-context.svg', 1),
         (8, 'zavtra', '2030-01-01 09:30:00', 'Статья на будущее', '<p>потом</p>', 'анонс', NULL, 1),
         (9, 'draft', '2026-03-05 09:00:00', 'Черновик', '<p>x</p>', 'анонс', NULL, 0);
INSERT INTO article_tag (article_id, tag_id) VALUES (7, 1), (8, 2);
"""


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(db.available(), "no database server")
class EditorViewsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.start_for_class(cls, ROWS, {"ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
                                            "ARTICLE_EDITOR": "on", "STATIC_VERSION": "b2"})
        cls.auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        # Three saves of the old article leave three revisions behind.
        for i, text in enumerate(["Первый абзац.\n\nВторой абзац.",
                                  "Первый абзац, дописанный.\n\nВторой абзац.\n\nТретий.",
                                  "Первый абзац, дописанный.\n\nТретий, исправленный."]):
            cls.save("/admin/article/edit/7", url="old", title=f"Старая статья о Go ({i + 1})",
                     text=text, image="/img/articles/go-context.svg",
                     image_alt="Схема отмены через context", tags=[1])
        cls.save("/admin/article/add", url="dlinnaya", title="Длинная статья со сносками",
                 text=LONG, tags=[1, 2])
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.base = f"http://127.0.0.1:{cls.app.port}"

    @classmethod
    def save(cls, path, **over):
        ctype, body = multipart(article_fields(**over))
        r = harness.request(cls.app.port, "POST", path,
                            {"Authorization": cls.auth, "Content-Type": ctype}, body)
        assert r.status == 302, r.text[:2000]

    def views(self, path, shot, act=None):
        for view in VIEWS:
            for dark in (False, True):
                name = f"editor2-{shot}-{view[1]}{'-dark' if dark else ''}.png"
                with self.subTest(view=view[0], dark=dark):
                    facts = self.load(path, view, dark, name, act)
                    self.assertTrue(facts["styled"], "stylesheet")
                    self.assertEqual(facts["brokenImages"], [])
                    self.assertLessEqual(facts["scrollWidth"], facts["clientWidth"],
                                         f"horizontal scroll: {facts['overflowing']}")
                    self.assertEqual(facts["overflowing"], [])
                    yield facts

    def load(self, path, view, dark, shot_name, act=None):
        _, width, height, phone = view
        page = self.browser.new_page()
        try:
            page.set_headers({"Authorization": self.auth})
            page.set_viewport(width, height, mobile=phone, dark=dark)
            self.assertEqual(page.navigate(self.base + path), 200)
            if act:
                act(page)
            page.keep_screenshot(shot_name)
            facts = page.evaluate(FACTS)
            self.browser.pump(0.1)
            page.collect()
            self.assertEqual(page.problems, [], "the page reported problems")
            for url, _, headers in page.documents:
                self.assertEqual(headers.get("content-security-policy"), SITE_POLICY, url)
        finally:
            page.close()
        return facts

    def submit_empty(self, page):
        page.evaluate("document.getElementById('title').value = '';"
                      "document.getElementById('text').value = '';"
                      "document.getElementById('publish_clock').value = '25:99';"
                      "document.querySelector('button[value=save]').click(), true")
        self.browser.wait_event("Page.loadEventFired", page.session)
        page.wait_for("document.readyState === 'complete'")

    def test_form_with_messages(self):
        for facts in self.views("/admin/article/add", "form-errors", self.submit_empty):
            self.assertEqual([e["text"] for e in facts["errors"]],
                             ["Заполните поле «Заголовок»", "Заполните поле «Адрес (URL)»",
                              "Время публикации должно быть в виде ЧЧ:ММ, например 09:30",
                              "Заполните поле «Текст»"])
            for e in facts["errors"]:
                self.assertTrue(e["visible"] and e["below"], e)

    def test_form_with_a_cover_thumbnail(self):
        for _ in self.views("/admin/article/edit/7", "form-thumbnail"):
            pass
        page = self.browser.new_page()
        self.addCleanup(page.close)
        page.set_headers({"Authorization": self.auth})
        page.navigate(self.base + "/admin/article/edit/7")
        self.assertGreater(page.evaluate("document.querySelector('.cover-thumb').naturalWidth"), 0)
        self.assertEqual(page.evaluate("document.getElementById('image_alt').value"),
                         "Схема отмены через context")

    def test_revisions_and_a_difference(self):
        for facts in self.views("/admin/article/revisions/7", "revisions"):
            self.assertEqual(facts["rows"], 3)
        first = self.db.sql("SELECT MIN(id) FROM article_revision WHERE article_id = 7")[0][0]
        for facts in self.views(f"/admin/article/revisions/7/{first}", "revision-diff"):
            self.assertEqual(facts["h1"], "Версия статьи")

    def test_list_with_a_scheduled_article(self):
        for _ in self.views("/admin", "list-scheduled"):
            pass
        page = self.browser.new_page()
        self.addCleanup(page.close)
        page.set_headers({"Authorization": self.auth})
        page.navigate(self.base + "/admin")
        badges = page.evaluate("Array.from(document.querySelectorAll('.draft-badge'))"
                               ".map(b => b.innerText)")
        self.assertIn("Запланирована на 1 января 2030, 09:30", badges)
        self.assertIn("Черновик", badges)

    def test_article_with_footnotes_contents_and_a_wide_table(self):
        for _ in self.views("/article/dlinnaya", "article-long"):
            pass
        page = self.browser.new_page()
        self.addCleanup(page.close)
        page.navigate(self.base + "/article/dlinnaya")
        toc = page.evaluate("Array.from(document.querySelectorAll('.toc a'))"
                            ".map(a => a.getAttribute('href'))")
        self.assertEqual(toc, ["#pochemu-tak", "#tablicza-zamerov", "#vyvody"])
        self.assertEqual(page.evaluate("document.querySelectorAll('.footnotes li').length"), 2)
        self.assertEqual(page.evaluate("document.querySelector('.article__reading').innerText"),
                         " · 1 минута чтения")
        # The |---:| column is right-aligned; the table and the code block
        # scroll inside themselves.
        self.assertEqual(page.evaluate(
            "getComputedStyle(document.querySelector('.prose td[align=right]')).textAlign"),
            "right")

    def test_media_list_and_inline_tag(self):
        for facts in self.views("/admin/media", "media"):
            self.assertEqual(facts["h1"], "Медиафайлы")

        def add_tag(page):
            page.evaluate("document.getElementById('new_tag').value = 'Базы данных';"
                          "document.getElementById('new_tag_url').value = 'go';"
                          "document.querySelector('button[value=addtag]').click(), true")
            self.browser.wait_event("Page.loadEventFired", page.session)
            page.wait_for("document.readyState === 'complete'")
        for facts in self.views("/admin/article/edit/9", "form-new-tag", add_tag):
            self.assertEqual([e["text"] for e in facts["errors"]],
                             ["Тег с данным URL уже существует"])

    def test_a_pasted_or_dropped_image_is_uploaded_and_put_at_the_cursor(self):
        page = self.browser.new_page()
        self.addCleanup(page.close)
        page.set_headers({"Authorization": self.auth})
        page.navigate(self.base + "/admin/article/edit/7")
        image = list(png(7, 3))
        page.evaluate(
            "(() => { const t = document.getElementById('text'); t.value = 'До. После.';"
            " t.focus(); t.setSelectionRange(4, 4);"
            f" const dt = new DataTransfer(); dt.items.add(new File([new Uint8Array({json.dumps(image)})],"
            " 'shot.png', {type: 'image/png'}));"
            " t.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true,"
            " cancelable: true})); return true; })()")
        page.wait_for("/!\\[описание\\]\\(\\/media\\/[0-9a-f]{64}\\.png\\)/"
                      ".test(document.getElementById('text').value)")
        text = page.evaluate("document.getElementById('text').value")
        self.assertRegex(text, r"^До. !\[описание\]\(/media/[0-9a-f]{64}\.png\)После\.$")
        self.assertFalse(page.evaluate("document.getElementById('text-alt-notice').hidden"))
        address = re.search(r"/media/[0-9a-f]{64}\.png", text).group(0)
        self.assertEqual(harness.request(self.app.port, "GET", address).status, 200)
        # A file that is no image gets the store's message, nothing inserted.
        page.evaluate(
            "(() => { const t = document.getElementById('text');"
            " const dt = new DataTransfer(); dt.items.add(new File(['<svg/>'], 'x.png',"
            " {type: 'image/png'}));"
            " t.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true,"
            " cancelable: true})); return true; })()")
        page.wait_for("!!document.getElementById('upload-error')")
        self.assertEqual(page.evaluate("document.getElementById('upload-error').textContent"),
                         "Файл должен быть изображением PNG, JPEG, WebP или GIF")
        self.assertEqual(page.evaluate("document.getElementById('text').value"), text)
        # A dropped image takes the same way.
        dropped = list(png(7, 4))
        page.evaluate(
            "(() => { const t = document.getElementById('text'); t.value = '';"
            f" const dt = new DataTransfer(); dt.items.add(new File([new Uint8Array({json.dumps(dropped)})],"
            " 'drop.png', {type: 'image/png'}));"
            " t.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true,"
            " cancelable: true})); return true; })()")
        page.wait_for("/^!\\[описание\\]\\(\\/media\\/[0-9a-f]{64}\\.png\\)$/"
                      ".test(document.getElementById('text').value)")


if __name__ == "__main__":
    unittest.main()
