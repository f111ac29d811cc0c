"""The editor's media list (ARTICLE_EDITOR=on) in a real browser.

Headless Chromium loads the list of uploaded files, one used as an
article's cover and two used by none, at desktop and phone widths, light
and dark. Each view is saved as editor-media-*.png where the browser checks
keep their screenshots, and fails as the editor's other browser checks do
(a console error, a failed resource, a page wider than its window).
"""

import base64
import hashlib
import json
import os
import unittest

import browser_cdp
import db
import harness
import test_editor_browser
from test_editor_browser import CHROMIUM, PASSWORD, USER

VIEWS = [("desktop", 1280, 900, False), ("phone", 390, 844, True)]

EXTRA = ("JSON.stringify({"
         " rows: document.querySelectorAll('.admin-table tbody tr').length,"
         " unused: document.querySelectorAll('.is-unused .media-delete button').length,"
         " thumbs: Array.from(document.querySelectorAll('.media-thumb img'))"
         "   .filter(i => i.complete && i.naturalWidth > 0).length"
         " })")


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(db.available(), "no database server")
class MediaListInBrowserTest(unittest.TestCase):
    # The editor's browser checks load a page the same way.
    load = test_editor_browser.EditorInBrowserTest.load

    @classmethod
    def setUpClass(cls):
        cls.db = db.ScratchDatabase(rows="""
            INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES
              (1, 'sliyanie', '2026-03-05 10:00:00', 'Сортировка слиянием: как и зачем',
               '<p>текст</p>', 1);""")
        cls.addClassCleanup(cls.db.close)
        cls.sandbox = harness.Sandbox()
        cls.addClassCleanup(cls.sandbox.cleanup)
        cls.app = harness.start_app({**cls.db.settings(), "ADMIN_USER": USER,
                                     "ADMIN_PASSWORD": PASSWORD, "STATIC_VERSION": "a1",
                                     "ARTICLE_EDITOR": "on"}, sandbox=cls.sandbox)
        cls.addClassCleanup(cls.app.stop)
        cls.auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.base = f"http://127.0.0.1:{cls.app.port}"

    def shots(self, path, shot, admin=True):
        """The views of `path` as editor-SHOT-WIDTH[-dark].png: each with
        the editor's browser facts and the extra ones of EXTRA."""
        for view in VIEWS:
            for dark in (False, True):
                name = f"editor-{shot}-{view[1]}{'-dark' if dark else ''}.png"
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
            self.assertEqual(extra["thumbs"], 3)


if __name__ == "__main__":
    unittest.main()
