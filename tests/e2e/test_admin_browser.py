"""The administration pages in a real browser.

Headless Chromium loads the tag list, the add form after a POST that failed
its rules, the delete page of a tag in use, the article list, and the
article form as stored and after a POST that failed its rules, of the real
binary, at desktop (1280 px) and phone (375 px) widths in
the light and the dark colour scheme, with the basic-authentication header
set for every request. Each view is saved as a full-page screenshot under
tests/e2e/out/ and fails on a console error, a failed resource, or a page
wider than its window. The form post goes through the browser itself, so the
cross-site check sees the browser's own Origin header.
"""

import base64
import os
import unittest

import browser_cdp
import db
import harness

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = browser_cdp.find_chromium()
VIEWS = [("desktop", 1280, 900, False), ("phone", 375, 812, True)]
USER, PASSWORD = "admin", "browser-secret"

ROWS = """
INSERT INTO tag (id, tag, url) VALUES
  (1, 'Алгоритмы и структуры данных', 'algorithms-and-data-structures'), (2, 'Go', 'go'),
  (3, 'SQL', 'sql'), (4, 'Linux', 'linux'), (5, 'C++', 'cpp'), (6, 'Сети', 'net');
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords,
                     meta_desc, is_active) VALUES
  (7, 'cpp-coroutines-and-asio-without-callbacks', '2021-03-05 14:30:00',
   'Корутины C++20 и Boost.Asio: сервер без колбэков', '<p>Текст статьи</p>', 'Анонс',
   '/img/logo.svg', 'c++, корутины', 'о корутинах', 1),
  (8, 'sql-explain', '2021-02-01 10:00:00', 'EXPLAIN в MariaDB', '<p>x</p>', NULL, NULL,
   NULL, NULL, 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (7, 2), (7, 5), (8, 3);
"""

FACTS = r"""
(() => {
  const de = document.documentElement;
  const vw = de.clientWidth;
  const clipped = el => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const o = getComputedStyle(p).overflowX;
      if (o === 'auto' || o === 'scroll' || o === 'hidden' || o === 'clip') return true;
    }
    return false;
  };
  const overflowing = [];
  for (const el of document.body.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && (r.right > vw + 0.5 || r.left < -0.5) && !clipped(el))
      overflowing.push(el.tagName.toLowerCase() + '.' + el.className + ' ' + Math.round(r.right));
  }
  const errors = Array.from(document.querySelectorAll('.field__error')).map(p => {
    const field = p.closest('.field');
    const input = field.querySelector('input:not([type=hidden]), textarea');
    const a = input.getBoundingClientRect(), b = p.getBoundingClientRect();
    return {id: p.id, text: p.innerText, below: b.top >= a.bottom - 0.5,
            near: b.top - a.bottom < 60, visible: b.height > 0};
  });
  return {
    scrollWidth: de.scrollWidth, clientWidth: vw, overflowing: overflowing.slice(0, 12),
    styled: getComputedStyle(document.body).display === 'flex',
    adminStyled: getComputedStyle(document.querySelector('.admin-nav')).display === 'flex',
    h1: (document.querySelector('h1') || {}).innerText,
    current: Array.from(document.querySelectorAll('.admin-nav a[aria-current=page]'))
                 .map(a => a.getAttribute('href')),
    errors,
    rows: document.querySelectorAll('.admin-table tbody tr').length,
    checked: Array.from(document.querySelectorAll('input[name=tags]:checked')).map(i => i.value),
    boxes: document.querySelectorAll('input[name=tags]').length,
    notice: (document.querySelector('.admin-notice') || {}).innerText || null,
    alert: (document.querySelector('.admin-alert') || {}).innerText || null,
    scripts: document.scripts.length,
    brokenImages: Array.from(document.images).filter(i => !i.naturalWidth).map(i => i.src),
  };
})()
"""


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(db.available(), "no database server")
class AdminInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = db.ScratchDatabase(rows=ROWS)
        cls.addClassCleanup(cls.db.close)
        cls.app = harness.start_app({**cls.db.settings(), "ADMIN_USER": USER,
                                     "ADMIN_PASSWORD": PASSWORD, "STATIC_VERSION": "a1"})
        cls.addClassCleanup(cls.app.stop)
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.base = f"http://127.0.0.1:{cls.app.port}"
        cls.auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

    def views(self, path, shot, submit=False):
        """Loads `path` in every view (and with `submit`, posts its form, after
        running `submit` when it is a script); yields the view and the page's facts after the checks every
        page must pass."""
        for view in VIEWS:
            for dark in (False, True):
                name = f"admin-{shot}-{view[1]}{'-dark' if dark else ''}.png"
                with self.subTest(view=view[0], dark=dark):
                    facts = self.load(path, view, dark, name, submit)
                    self.assertTrue(facts["styled"] and facts["adminStyled"], "stylesheets")
                    self.assertEqual(facts["brokenImages"], [])
                    self.assertLessEqual(facts["scrollWidth"], facts["clientWidth"],
                                         f"horizontal scroll: {facts['overflowing']}")
                    self.assertEqual(facts["overflowing"], [])
                    self.assertEqual(facts["scripts"], 0, "admin pages load no script")
                    yield view, facts

    def load(self, path, view, dark, shot_name, submit):
        _, width, height, phone = view
        page = self.browser.new_page()
        try:
            page.send("Network.setExtraHTTPHeaders", {"headers": {"Authorization": self.auth}})
            page.set_viewport(width, height, mobile=phone, dark=dark)
            status = page.navigate(self.base + path)
            self.assertEqual(status, 200)
            if submit:
                if isinstance(submit, str):
                    page.evaluate(submit + "; true")
                page.evaluate("document.querySelector('form.admin-form').submit(), true")
                self.browser.wait_event("Page.loadEventFired", page.session)
                page.wait_for("document.readyState === 'complete'")
                self.browser.pump(0.3)
            page.keep_screenshot(shot_name)
            facts = page.evaluate(FACTS)
            self.browser.pump(0.1)
            page.collect()
            self.assertEqual(page.problems, [], "the page reported problems")
        finally:
            page.close()
        return facts

    def test_tag_list(self):
        for _, facts in self.views("/admin/tag", "tags"):
            self.assertEqual(facts["h1"], "Теги")
            self.assertEqual(facts["current"], ["/admin/tag"])
            self.assertEqual(facts["rows"], 6)

    def test_add_form_with_messages(self):
        for _, facts in self.views("/admin/tag/add", "tag-add-errors", submit=True):
            self.assertEqual(facts["h1"], "Добавление тега")
            self.assertEqual([(e["id"], e["text"]) for e in facts["errors"]],
                             [("tag-error", "Tag обязательное поле"),
                              ("url-error", "URL обязательное поле")])
            for e in facts["errors"]:
                self.assertTrue(e["visible"] and e["below"] and e["near"], e)
            self.assertTrue(facts["alert"])
        self.assertEqual(len(self.db.sql("SELECT id FROM tag")), 6)

    def test_delete_page_of_a_used_tag(self):
        for _, facts in self.views("/admin/tag/delete/5", "tag-delete"):
            self.assertEqual(facts["h1"], "Удаление тега")
            self.assertIn("есть у статей", facts["alert"])
            self.assertEqual(facts["current"], ["/admin/tag"])

    def test_article_list(self):
        for _, facts in self.views("/admin", "articles"):
            self.assertEqual(facts["current"], ["/admin"])
            self.assertEqual(facts["rows"], 2)

    def test_article_form(self):
        for _, facts in self.views("/admin/article/edit/7", "article-edit"):
            self.assertEqual(facts["h1"], "Редактирование статьи")
            self.assertEqual(facts["notice"],
                             "Статьи здесь не сохраняются: форма только проверяет введённые данные.")
            self.assertEqual(facts["checked"], ["2", "5"])
            self.assertEqual(facts["boxes"], 6)
            self.assertEqual(facts["errors"], [])
            self.assertEqual(facts["current"], ["/admin"])


    def test_article_form_with_messages(self):
        edit = ("document.getElementById('title').value = '';"
                "document.getElementById('is_active').checked = false")
        for _, facts in self.views("/admin/article/edit/7", "article-edit-errors", submit=edit):
            self.assertEqual([(e["id"], e["text"]) for e in facts["errors"]],
                             [("title-error", "Title обязательное поле"),
                              ("is_active-error", "IsActive обязательное поле")])
            for e in facts["errors"]:
                self.assertTrue(e["visible"] and e["below"] and e["near"], e)
            self.assertTrue(facts["alert"])
            self.assertEqual(facts["checked"], ["2", "5"])


if __name__ == "__main__":
    unittest.main()
