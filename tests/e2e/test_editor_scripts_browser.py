"""The article form's script (web/js/editor.js) in headless Chromium with
the editor on: the address filled from the title as one types, by the
server's own transliteration table; the form kept in the browser's storage
and offered back after a reload; the warning on leaving with unsaved
changes; a file over 10 MiB refused before anything is sent. Keys are
pressed through the DevTools input domain, as a user's would be."""

import base64
import json
import os
import tempfile
import unittest

import browser_cdp
import db
import harness
from test_article_editor import ROWS

CHROMIUM = browser_cdp.find_chromium()
USER, PASSWORD = "admin", "browser-secret"
CASES = os.path.join(os.path.dirname(__file__), "..", "..", "internal", "helpers", "testdata",
                     "translit_cases.json")


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(db.available(), "no database server")
class EditorScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.start_for_class(cls, ROWS, {"ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
                                            "ARTICLE_EDITOR": "on"})
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.base = f"http://127.0.0.1:{cls.app.port}"
        cls.auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

    def open(self, path, clear=True):
        """A new tab on `path`; with `clear`, the site's storage is emptied
        first (the tabs share one profile)."""
        page = self.browser.new_page()
        self.addCleanup(page.close)
        page.set_headers({"Authorization": self.auth})
        if clear:
            self.assertEqual(page.navigate(self.base + "/admin"), 200)
            page.evaluate("localStorage.clear(), sessionStorage.clear(), true")
        self.assertEqual(page.navigate(self.base + path), 200)
        return page

    def type(self, page, selector, text):
        """Focuses the field, puts the cursor at its end and presses a key
        for each character."""
        page.evaluate(f"(e => (e.focus(), e.setSelectionRange(e.value.length, e.value.length),"
                      f" true))(document.querySelector({json.dumps(selector)}))")
        for ch in text:
            page.send("Input.dispatchKeyEvent", {"type": "keyDown", "text": ch})
            page.send("Input.dispatchKeyEvent", {"type": "keyUp"})

    def value(self, page, selector):
        return page.evaluate(f"document.querySelector({json.dumps(selector)}).value")

    def leave(self, page, url):
        """Starts a navigation away without waiting for it; the answer to
        Page.navigate comes only once a dialog it raises is dealt with."""
        self.browser.send("Page.navigate", {"url": url}, session=page.session, wait=False)

    def test_the_script_spells_every_title_as_the_server_does(self):
        page = self.open("/admin/article/add")
        with open(CASES, encoding="utf-8") as f:
            cases = json.load(f)
        got = page.evaluate(f"{json.dumps([t for t, _ in cases])}.map(window.quillmereSlug)")
        self.assertEqual(list(zip([t for t, _ in cases], got)),
                         [(t, s) for t, s in cases])

    def test_the_address_follows_the_title_as_one_types(self):
        page = self.open("/admin/article/add")
        seen = []
        for word in ["Ёжик", " в", " тумане!"]:
            self.type(page, "#title", word)
            seen.append(self.value(page, "#url"))
        self.assertEqual(seen, ["yozhik", "yozhik-v", "yozhik-v-tumane"])
        # Once the author writes an address of their own, it stays.
        page.evaluate("document.getElementById('url').value = '', true")
        self.type(page, "#url", "moj-adres")
        self.type(page, "#title", " 2")
        self.assertEqual(self.value(page, "#url"), "moj-adres")
        # A stored article's address never changes by itself.
        stored = self.open("/admin/article/edit/7", clear=False)
        self.type(stored, "#title", " и новая")
        self.assertEqual(self.value(stored, "#url"), "old")

    def test_the_form_is_offered_back_after_a_reload(self):
        page = self.open("/admin/article/edit/7")
        self.assertIsNone(page.evaluate("document.querySelector('.autosave-offer') && 1"))
        self.type(page, "#text", " и дописанный абзац")
        self.type(page, "#title", " (правка)")
        kept = page.evaluate("localStorage.getItem('quillmere:draft:/admin/article/edit/7')")
        self.assertIn("дописанный абзац", kept)
        # The reload asks first (unsaved changes); the author goes on.
        self.leave(page, self.base + "/admin/article/edit/7")
        dialog = self.browser.wait_event("Page.javascriptDialogOpening", page.session)
        self.assertEqual(dialog["type"], "beforeunload")
        page.send("Page.handleJavaScriptDialog", {"accept": True})
        self.browser.wait_event("Page.loadEventFired", page.session)
        page.wait_for("document.readyState === 'complete' && !!document.querySelector('.autosave-offer')")
        self.assertEqual(self.value(page, "#title"), "Старая")
        page.evaluate("document.querySelector('.autosave-offer button').click(), true")
        self.assertEqual(self.value(page, "#title"), "Старая (правка)")
        self.assertTrue(self.value(page, "#text").endswith(" и дописанный абзац"))
        self.assertIsNone(page.evaluate("document.querySelector('.autosave-offer') && 1"))
        # Another article's form has nothing to offer.
        other = self.open("/admin/article/add", clear=False)
        self.assertIsNone(other.evaluate("document.querySelector('.autosave-offer') && 1"))
        # A save that succeeds is the end of the kept copy.
        page.evaluate("document.querySelector('button[value=save]').click(), true")
        self.browser.wait_event("Page.loadEventFired", page.session)
        page.wait_for("document.readyState === 'complete' && location.search === '?saved=1'")
        self.assertIsNone(
            page.evaluate("localStorage.getItem('quillmere:draft:/admin/article/edit/7')"))
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 7"),
                         [["Старая (правка)"]])

    def test_leaving_with_unsaved_changes_asks_first(self):
        page = self.open("/admin/article/add")
        self.type(page, "#title", "Черновик")
        self.leave(page, self.base + "/admin")
        dialog = self.browser.wait_event("Page.javascriptDialogOpening", page.session)
        self.assertEqual(dialog["type"], "beforeunload")
        page.send("Page.handleJavaScriptDialog", {"accept": False})
        self.browser.pump(0.3)
        self.assertEqual(page.evaluate("location.pathname"), "/admin/article/add")
        self.assertEqual(self.value(page, "#title"), "Черновик")
        # Nothing changed: no question.
        clean = self.open("/admin/article/edit/7")
        self.assertEqual(clean.navigate(self.base + "/admin"), 200)
        self.assertEqual(clean.evaluate("location.pathname"), "/admin")

    def test_a_file_over_10_mib_is_refused_before_sending(self):
        big = tempfile.NamedTemporaryFile(suffix=".png", delete=False)
        self.addCleanup(os.unlink, big.name)
        big.write(b"\x89PNG\r\n\x1a\n" + b"\x00" * (10 * 1024 * 1024))
        big.close()
        page = self.open("/admin/article/edit/7")
        doc = page.send("DOM.getDocument")
        node = page.send("DOM.querySelector", {"nodeId": doc["root"]["nodeId"],
                                               "selector": "#upload"})
        page.send("DOM.setFileInputFiles", {"files": [big.name], "nodeId": node["nodeId"]})
        self.assertEqual(page.evaluate("document.querySelector('.upload-name').textContent"),
                         os.path.basename(big.name))
        self.browser.take_events(page.session)
        for button in ("save", "upload"):
            with self.subTest(button=button):
                page.evaluate(f"document.querySelector('button[value={button}]').click(), true")
                self.browser.pump(0.5)
                sent = [p for n, p in self.browser.take_events(page.session)
                        if n == "Network.requestWillBeSent"]
                self.assertEqual(sent, [], "nothing is sent")
                self.assertEqual(page.evaluate("document.getElementById('upload-error').textContent"),
                                 "Файл больше 10 МиБ")
                self.assertEqual(page.evaluate(
                    "document.getElementById('upload').getAttribute('aria-invalid')"), "true")
        self.assertEqual(page.evaluate("location.pathname"), "/admin/article/edit/7")


if __name__ == "__main__":
    unittest.main()
