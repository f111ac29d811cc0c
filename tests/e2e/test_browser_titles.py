"""Page titles holding stored texts with markup, in a real browser.

A tag and an article whose stored texts look like HTML are shown by the real
binary, and headless Chromium must see them as text inside the page title:
the line break of the title stays a line break, nothing of the stored text
becomes an element. Screenshots go to tests/e2e/out/ like the site's own."""

import os
import unittest

import browser_cdp
import db
import harness
from test_browser import CHROMIUM, VIEWS, PageChecks

MARKUP_TAG = '<b>x</b> vector<int>'
MARKUP_TITLE = 'Шаблоны <i>vector<int></i> & "кавычки"'

ROWS = """
INSERT INTO tag (id, tag, url) VALUES (901, '{tag}', 'markup');
UPDATE article SET title = '{title}' WHERE url = 'cpp-coroutines-asio';
""".format(tag=MARKUP_TAG, title=MARKUP_TITLE.replace("'", "''"))

# Counts the elements inside the page title other than its one line break.
H1_ELEMENTS = r"""
(() => Array.from(document.querySelectorAll('h1.page-title *'))
            .map(e => e.tagName.toLowerCase()))()
"""


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(db.available(), "no root socket for a private database")
class StoredMarkupInTitlesTest(PageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(harness.SOURCE_DIR, "db", "demo.sql"), encoding="utf-8") as f:
            cls.db = db.ScratchDatabase(rows=f.read() + ROWS)
        cls.addClassCleanup(cls.db.close)
        cls.app = harness.start_app(cls.db.settings())
        cls.addClassCleanup(cls.app.stop)
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.base = f"http://127.0.0.1:{cls.app.port}"

    def title_elements(self, path):
        page = self.browser.new_page()
        try:
            page.navigate(self.base + path)
            return page.evaluate(H1_ELEMENTS)
        finally:
            page.close()

    def test_markup_in_stored_texts_shows_as_text(self):
        cases = [("/tag/markup", "tag", "Тег", MARKUP_TAG),
                 ("/article/cpp-coroutines-asio", "article", "Статья", MARKUP_TITLE)]
        for path, shot, label, text in cases:
            for view in VIEWS:
                for dark in (False, True):
                    name = f"titles-{shot}-{view[1]}{'-dark' if dark else ''}.png"
                    with self.subTest(path=path, view=view[0], dark=dark):
                        status, facts, problems = self.load(self.base + path, view, dark, name)
                        self.assertEqual(status, 200)
                        self.check_common(facts, problems, view, dark)
                        self.assertEqual(facts["h1Text"].split("\n"), [label, text])
            self.assertEqual(self.title_elements(path), ["br"], path)


if __name__ == "__main__":
    unittest.main()
