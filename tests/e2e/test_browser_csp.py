"""The Content-Security-Policy in a real browser: headless Chromium reports a
violation on its console (the check sees it: a page with inline code the
policy does not name is caught), and the public pages with the analytics
snippet on (GA_ENABLED=true) report none. The other browser checks
(test_browser, test_admin_browser, test_monitor_browser, test_editor_browser)
fail on any console error, so every page they load, the administration
pages, the monitor with its charts, and every page of the article editor
with the highlighted code it makes included, is held to the policy too."""

import os
import shutil
import tempfile
import unittest

import browser_cdp
import harness

CHROMIUM = browser_cdp.find_chromium()
PAGES = ["/", "/tag/cpp", "/article/cpp-coroutines-asio", "/no-such-page"]
ANALYTICS = "document.querySelectorAll('script[src^=\"/js/analytics.js\"]').length"


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class PolicyInTheBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)

    def problems(self, port, path):
        page = self.browser.new_page()
        try:
            status = page.navigate(f"http://127.0.0.1:{port}{path}")
            page.collect()
            return status, list(page.problems), page.evaluate(ANALYTICS)
        finally:
            page.close()

    def test_public_pages_with_analytics_report_nothing(self):
        with harness.start_app({"GA_ENABLED": "true"}) as app:
            for path in PAGES:
                with self.subTest(path=path):
                    status, problems, scripts = self.problems(app.port, path)
                    self.assertIn(status, (200, 404))
                    self.assertEqual(problems, [])
                    self.assertEqual(scripts, 1)  # the snippet is on the page

    def test_inline_code_the_policy_does_not_name_is_reported(self):
        templates = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, templates)
        source = os.path.join(harness.SOURCE_DIR, "internal", "templates")
        shutil.copytree(source, templates, dirs_exist_ok=True)
        layout = os.path.join(templates, "_layout.html")
        with open(layout, encoding="utf-8") as f:
            text = f.read()
        with open(layout, "w", encoding="utf-8") as f:
            f.write(text.replace("</head>", "<script>window.inline = 1;</script>\n</head>"))
        sandbox = harness.Sandbox(templates_dir=templates)
        self.addCleanup(sandbox.cleanup)
        with harness.start_app({}, sandbox=sandbox) as app:
            _, problems, _ = self.problems(app.port, "/")
        self.assertTrue(any("Content Security Policy" in p for p in problems), problems)


if __name__ == "__main__":
    unittest.main()
