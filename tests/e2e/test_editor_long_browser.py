"""Long articles and the article list with the editor on, in a real browser.

Headless Chromium loads an article written in Markdown with footnotes, a
table of contents and a table wider than the column, and the article list
with its search, filters and pages, at desktop and phone widths, light and
dark. Each view is saved as editor-long-*.png where the browser checks keep
their screenshots, and fails as the editor's other browser checks do (a
console error, a failed resource, a page wider than its window).
"""

import base64
import hashlib
import json
import os
import unittest

import browser_cdp
import db
import harness
from test_article_editor import article_fields, multipart
import test_editor_browser
from test_editor_browser import CHROMIUM, PASSWORD, USER

VIEWS = [("desktop", 1280, 900, False), ("phone", 390, 844, True)]

LONG = """Слияние отсортированных частей[^knuth] — основа внешней сортировки: данные,
которые не помещаются в память, режут на куски, сортируют каждый и сливают[^disk].

## Как устроено слияние

Два указателя идут по частям и каждый раз берут меньший элемент. Сравнений не
больше, чем n − 1[^knuth].

### Устойчивость

Равные элементы остаются в прежнем порядке, если при равенстве брать из левой части.

## Сравнение с другими алгоритмами

| Алгоритм | В среднем | В худшем | Память | Устойчив | Где применяется |
|----------|----------:|---------:|-------:|:--------:|-----------------|
| Слиянием | n log n | n log n | n | да | внешняя сортировка, связные списки |
| Быстрая | n log n | n² | log n | нет | сортировка в памяти по умолчанию |
| Пирамидальная | n log n | n log n | 1 | нет | системы реального времени |

## Итоги

Слияние предсказуемо по времени и удобно для данных на диске.

[^knuth]: Д. Кнут, «Искусство программирования», том 3, раздел 5.2.4.
[^disk]: Для данных на диске важнее число проходов, чем число сравнений.
"""

EXTRA = ("(() => { const t = document.querySelector('.prose table');"
         " const toc = document.querySelector('.toc');"
         " return JSON.stringify({"
         " toc: toc ? Array.from(toc.querySelectorAll('a')).map(a => a.getAttribute('href')) : [],"
         " notes: document.querySelectorAll('.footnotes li').length,"
         " reading: (document.querySelector('.article__reading') || {}).innerText || null,"
         " tableScrolls: t ? t.scrollWidth > t.clientWidth : null,"
         " tableInside: t ? t.getBoundingClientRect().right <= document.documentElement.clientWidth + 1 : null,"
         " rows: document.querySelectorAll('.admin-table tbody tr').length,"
         " pager: (document.querySelector('.pager__where') || {}).innerText || null,"
         " filters: Array.from(document.querySelectorAll('.list-filters a')).map(a => a.innerText),"
         " current: (document.querySelector('.list-filters a[aria-current]') || {}).innerText || null,"
         " readings: document.querySelectorAll('.admin-table__reading').length,"
         " unused: document.querySelectorAll('.is-unused .media-delete button').length,"
         " height: document.documentElement.scrollHeight"
         " }); })()")


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(db.available(), "no database server")
class LongArticleInBrowserTest(unittest.TestCase):
    # The editor's browser checks load a page the same way.
    load = test_editor_browser.EditorInBrowserTest.load

    @classmethod
    def setUpClass(cls):
        rows = ", ".join(
            f"({100 + i}, 'vypusk-{i}', DATE_ADD('2024-01-01 10:00:00', INTERVAL {i} DAY), "
            f"'Выпуск заметок номер {i}', '<p>{' '.join(['слово'] * (i * 40))}</p>', "
            f"{0 if i % 7 == 0 else 1})" for i in range(60))
        cls.db = db.ScratchDatabase(rows="INSERT INTO article (id, url, publish_time, title, "
                                         f"text, is_active) VALUES {rows};")
        cls.addClassCleanup(cls.db.close)
        cls.sandbox = harness.Sandbox()
        cls.addClassCleanup(cls.sandbox.cleanup)
        cls.app = harness.start_app({**cls.db.settings(), "ADMIN_USER": USER,
                                     "ADMIN_PASSWORD": PASSWORD, "STATIC_VERSION": "a1",
                                     "ARTICLE_EDITOR": "on"}, sandbox=cls.sandbox)
        cls.addClassCleanup(cls.app.stop)
        cls.auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        ctype, body = multipart(article_fields(
            title="Сортировка слиянием: как и зачем", url="sliyanie", text=LONG, tags=[],
            publish_time="2026-03-05"))
        r = harness.request(cls.app.port, "POST", "/admin/article/add",
                            {"Authorization": cls.auth, "Content-Type": ctype}, body)
        assert r.status == 302, r.text[:2000]
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.base = f"http://127.0.0.1:{cls.app.port}"

    def shots(self, path, shot, admin=True):
        """The views of `path` as editor-long-SHOT-WIDTH[-dark].png: each with
        the editor's browser facts and the extra ones of EXTRA."""
        for view in VIEWS:
            for dark in (False, True):
                name = f"editor-long-{shot}-{view[1]}{'-dark' if dark else ''}.png"
                seen = []

                def act(page):
                    seen.append(json.loads(page.evaluate(EXTRA)))
                    return page
                with self.subTest(view=view[0], dark=dark):
                    facts = self.load(path, view, dark, name, act)
                    self.assertTrue(facts["styled"], "stylesheet")
                    if admin:
                        self.assertTrue(facts["adminStyled"], "admin stylesheet")
                    self.assertEqual(facts["brokenImages"], [])
                    self.assertLessEqual(facts["scrollWidth"], facts["clientWidth"],
                                         f"horizontal scroll: {facts['overflowing']}")
                    self.assertEqual(facts["overflowing"], [])
                    yield view, facts, seen[-1]

    def test_article_with_footnotes_contents_and_a_wide_table(self):
        for view, _, extra in self.shots("/article/sliyanie", "article", admin=False):
            self.assertEqual(extra["toc"], ["#kak-ustroeno-sliyanie", "#ustojchivost",
                                            "#sravnenie-s-drugimi-algoritmami", "#itogi"])
            self.assertEqual(extra["notes"], 2)
            self.assertEqual(extra["reading"], "1 минута чтения")
            self.assertTrue(extra["tableInside"], "the table stays in the column")
            if view[0] == "phone":
                self.assertTrue(extra["tableScrolls"], "the wide table scrolls in itself")

    def test_media_list_with_unused_files(self):
        from test_editor_browser import png
        folder = self.sandbox.path("var", "media")
        os.makedirs(folder, exist_ok=True)
        names = []
        for w in (40, 60, 80):
            data = png(w, 30)
            name = hashlib.sha256(data).hexdigest() + ".png"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            names.append(name)
        self.db.sql(f"UPDATE article SET image = '/media/{names[0]}' WHERE url = 'sliyanie'")
        for view, facts, extra in self.shots("/admin/media", "media"):
            self.assertEqual(facts["h1"], "Файлы")
            self.assertEqual(extra["rows"], 3)
            self.assertEqual(extra["unused"], 2)

    def test_list_with_search_filters_and_pages(self):
        for view, facts, extra in self.shots("/admin", "list"):
            self.assertEqual(facts["h1"], "Статьи")
            self.assertEqual(extra["rows"], 50)
            self.assertEqual(extra["readings"], 50)
            self.assertEqual(extra["pager"], "Страница 1 из 2")
            self.assertEqual(extra["filters"], ["Все", "Черновики", "Опубликованные"])
            self.assertEqual(extra["current"], "Все")
        for view, facts, extra in self.shots("/admin?q=%D0%B7%D0%B0%D0%BC%D0%B5%D1%82%D0%BE%D0%BA"
                                             "&state=draft", "list-drafts"):
            self.assertEqual(extra["rows"], 9)
            self.assertEqual(extra["current"], "Черновики")
            self.assertIsNone(extra["pager"])


if __name__ == "__main__":
    unittest.main()
