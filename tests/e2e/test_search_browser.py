"""The search (SEARCH=on) in a real browser: the results page with its
pages, the page that found nothing and the main page with the header's
field, at desktop (1280 px) and phone (390 px) widths, light and dark, on a
copy of the demo data. The shots go where test_browser's do; each view fails
on a console error, a resource that did not load or a page wider than its
window."""

import os
import unittest
import urllib.parse

import browser_cdp
import db
import harness
from test_browser import OUT_DIR, PageChecks

CHROMIUM = browser_cdp.find_chromium()
VIEWS = [("desktop", 1280, 900, False), ("phone", 390, 844, True)]

FACTS = r"""
(() => {
  const box = el => { if (!el) return null; const r = el.getBoundingClientRect();
                      return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}; };
  return {
    results: document.querySelectorAll('.search-result').length,
    marks: document.querySelectorAll('.search-result__snippet mark').length,
    field: box(document.querySelector('.site-search__input')),
    button: box(document.querySelector('.site-search__button')),
    brand: box(document.querySelector('.brand')),
    fieldValue: (document.querySelector('.site-search__input') || {}).value,
    pager: (document.querySelector('.pager') || {}).innerText || '',
  };
})()
"""


@unittest.skipUnless(CHROMIUM and db.available(), "chromium or the database root is missing")
class SearchInBrowserTest(PageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(harness.SOURCE_DIR, "db", "demo.sql"), encoding="utf-8") as f:
            demo = f.read()
        extra = ", ".join(
            f"({900 + i}, 'zametka-{i}', '2023-02-{1 + i % 28:02d} 09:00:00', "
            f"'Заметка о запросах №{i}', '<p>Короткая заметка о том, как строить запросы к базе "
            f"и читать их планы: индекс, соединение, сортировка, номер {i}.</p>', "
            f"'Запросы и их планы', 1)" for i in range(14))
        cls.db = db.ScratchDatabase(rows=demo + "\nINSERT INTO article (id, url, publish_time, "
                                    "title, text, preview_text, is_active) VALUES " + extra + ";")
        cls.addClassCleanup(cls.db.close)
        cls.sandbox = harness.Sandbox()
        cls.addClassCleanup(cls.sandbox.cleanup)
        cls.app = harness.start_app({**cls.db.settings(), "SEARCH": "on",
                                     "SEARCH_DIR": cls.sandbox.path("search")},
                                    sandbox=cls.sandbox)
        cls.addClassCleanup(cls.app.stop)
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.base = f"http://127.0.0.1:{cls.app.port}"

    def views(self, path, shot):
        for view in VIEWS:
            for dark in (False, True):
                name = f"search-{shot}-{view[1]}{'-dark' if dark else ''}.png"
                with self.subTest(view=view[0], dark=dark):
                    page = self.browser.new_page()
                    try:
                        page.set_viewport(view[1], view[2], mobile=view[3], dark=dark)
                        page.navigate(self.base + path)
                        extra = page.evaluate(FACTS)
                    finally:
                        page.close()
                    status, facts, problems = self.load(self.base + path, view, dark, name)
                    self.assertEqual(status, 200)
                    self.check_common(facts, problems, view, dark)
                    # The field sits in the header, the button beside it.
                    self.assertIsNotNone(extra["field"])
                    self.assertLessEqual(extra["button"]["bottom"], extra["brand"]["bottom"] + 80)
                    self.assertGreater(extra["field"]["right"] - extra["field"]["left"], 120)
                    yield view, extra

    def test_results_page(self):
        for view, extra in self.views("/search?q=" + urllib.parse.quote_plus("запросы"), "results"):
            self.assertEqual(extra["results"], 10)
            self.assertGreaterEqual(extra["marks"], 10)
            self.assertEqual(extra["fieldValue"], "запросы")
            self.assertIn("Страница 1 из 2", extra["pager"])

    def test_second_page(self):
        for view, extra in self.views("/search?q=" + urllib.parse.quote_plus("запросы") + "&page=2",
                                      "page2"):
            self.assertGreater(extra["results"], 0)
            self.assertIn("Страница 2 из 2", extra["pager"])

    def test_nothing_found(self):
        for view, extra in self.views("/search?q=" + urllib.parse.quote_plus("абракадабра"),
                                      "nothing"):
            self.assertEqual(extra["results"], 0)

    def test_main_page_with_the_field(self):
        for view, extra in self.views("/", "main"):
            self.assertEqual(extra["fieldValue"], "")


if __name__ == "__main__":
    unittest.main()
