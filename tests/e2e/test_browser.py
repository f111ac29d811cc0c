"""The site in a real browser.

Headless Chromium (Debian's chromium) loads the main page, a tag page, an
article page and the not-found page of the real binary running on a private
copy of the demo database, at desktop (1280 px) and phone (375 px) widths, in
the light and the dark colour scheme. Each view is saved as a full-page
screenshot under tests/e2e/out/ and fails when the page logs a console error,
throws, fails to load one of its resources, or is wider than its window (a
horizontal scroll bar). A few layout facts are checked on the way: three
previews to a row on a desktop and one on a phone, the sidebars beside the
article on a desktop and below it on a phone, code blocks that scroll inside
themselves, the colour scheme that follows the reader's setting.

A second case renders the page-data fixtures of browser_fixtures/ with the
template tool qm_render (QM_RENDER, or found beside the binary's build) and
checks them the same way; it also covers an empty tag page and the internal
error page, which the demo data cannot show.
"""

import datetime
import functools
import http.server
import json
import os
import shutil
import tempfile
import threading
import unittest

import browser_cdp
import db
import harness
import nginx_front

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = browser_cdp.SCREENSHOT_DIR
FIXTURES = os.path.join(HERE, "browser_fixtures")

# (name, width, height, phone)
VIEWS = [("desktop", 1280, 900, False), ("phone", 375, 812, True)]

CHROMIUM = browser_cdp.find_chromium()

# Everything the checks need from a loaded page, in one script.
PAGE_FACTS = r"""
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
  const name = el => el.tagName.toLowerCase() +
      (typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  const overflowing = [];
  for (const el of document.body.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && (r.right > vw + 0.5 || r.left < -0.5) && !clipped(el)) {
      overflowing.push(`${name(el)} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
  }
  const box = el => { if (!el) return null; const r = el.getBoundingClientRect();
                      return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}; };
  const h1 = document.querySelector('h1.page-title');
  return {
    scrollWidth: de.scrollWidth,
    clientWidth: vw,
    overflowing: overflowing.slice(0, 12),
    styled: getComputedStyle(document.body).display === 'flex',
    background: getComputedStyle(document.body).backgroundColor,
    title: document.title,
    h1Text: h1 ? Array.from(h1.childNodes)
                     .map(n => n.nodeName === 'BR' ? '\n' : n.textContent).join('') : null,
    h1Html: h1 ? h1.innerHTML : null,
    cardTops: Array.from(document.querySelectorAll('.previews .card'))
                   .map(c => Math.round(c.getBoundingClientRect().top)),
    rowBreaks: document.querySelectorAll('.previews .row-break').length,
    article: box(document.querySelector('article.article')),
    sidebars: Array.from(document.querySelectorAll('aside.sidebar')).map(box),
    sidebarLinks: Array.from(document.querySelectorAll('.sidebar__articles a'))
                      .map(a => a.getAttribute('href')),
    currentLinks: Array.from(document.querySelectorAll('.sidebar__articles a[aria-current=page]'))
                      .map(a => a.getAttribute('href')),
    codeBlocks: Array.from(document.querySelectorAll('.prose pre'))
                    .map(p => ({scroll: p.scrollWidth, client: p.clientWidth,
                                overflowX: getComputedStyle(p).overflowX})),
    brokenImages: Array.from(document.images).filter(i => !i.naturalWidth).map(i => i.src),
    errorCode: (document.querySelector('.error-page__code') || {}).innerText || null,
    button: (b => b && [getComputedStyle(b).color, getComputedStyle(b).backgroundColor])(
        document.querySelector('.button')),
    footer: (document.querySelector('footer') || {}).innerText || '',
    scripts: Array.from(document.scripts).map(s => s.src),
    stylesheets: Array.from(document.querySelectorAll('link[rel=stylesheet]')).map(l => l.href),
  };
})()
"""


def luminance(css_color):
    """0 (black) to 1 (white) for an rgb()/rgba() text."""
    inner = css_color[css_color.index("(") + 1:css_color.index(")")]
    r, g, b = (float(x) for x in inner.replace("/", ",").split(",")[:3])
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255


def contrast(color_a, color_b):
    """The WCAG contrast ratio of two opaque rgb() texts, 1 to 21."""
    def relative(css_color):
        inner = css_color[css_color.index("(") + 1:css_color.index(")")]
        channels = [float(x) / 255 for x in inner.replace("/", ",").split(",")[:3]]
        r, g, b = (c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
                   for c in channels)
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    light, dark = sorted((relative(color_a), relative(color_b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


class PageChecks:
    """The checks shared by both cases. Subclasses set self.browser."""

    def load(self, url, view, dark, shot_name):
        _, width, height, phone = view
        page = self.browser.new_page()
        try:
            page.set_viewport(width, height, mobile=phone, dark=dark)
            status = page.navigate(url)
            # The shot loads every image (lazy ones too) before the facts are read.
            page.keep_screenshot(shot_name)
            facts = page.evaluate(PAGE_FACTS)
            page.browser.pump(0.1)
            page.collect()
            problems = list(page.problems)
        finally:
            page.close()
        return status, facts, problems

    def check_common(self, facts, problems, view, dark):
        self.assertEqual(problems, [], "the page reported problems")
        self.assertTrue(facts["styled"], "the stylesheet was not applied")
        self.assertEqual(facts["brokenImages"], [])
        self.assertLessEqual(facts["scrollWidth"], facts["clientWidth"],
                             f"horizontal scroll bar; too wide: {facts['overflowing']}")
        self.assertEqual(facts["overflowing"], [])
        # Every window title ends in the site's name (test_pages checks each).
        self.assertTrue(facts["title"].endswith("Квернолист"), facts["title"])
        self.assertIn(str(datetime.datetime.now().year), facts["footer"])
        bright = luminance(facts["background"])
        if dark:
            self.assertLess(bright, 0.25, facts["background"])
        else:
            self.assertGreater(bright, 0.8, facts["background"])

    def check_grid(self, facts, view, count):
        tops = facts["cardTops"]
        self.assertEqual(len(tops), count)
        self.assertEqual(facts["rowBreaks"], max(0, (count - 1) // 3))
        if view[3]:
            self.assertEqual(len(set(tops)), len(tops), "a phone shows one preview to a row")
        else:
            rows = [tops[i:i + 3] for i in range(0, len(tops), 3)]
            for row in rows:
                self.assertEqual(len(set(row)), 1, f"three previews to a row: {tops}")
            self.assertEqual(len({r[0] for r in rows}), len(rows), f"rows: {tops}")

    def check_article(self, facts, view, title, slug, long_code):
        self.assertEqual(facts["h1Text"].split("\n"), ["Статья", title])
        # The article being read is marked when it is among the newest.
        here = "/article/" + slug
        self.assertEqual(facts["currentLinks"], [here] if here in facts["sidebarLinks"] else [])
        self.assertNotIn("&lt;", facts["h1Html"])
        self.assertEqual(len(facts["sidebars"]), 2)
        art, side = facts["article"], facts["sidebars"][0]
        if view[3]:
            self.assertGreaterEqual(side["top"], art["bottom"], "sidebars below the article")
        else:
            self.assertGreaterEqual(side["left"], art["right"], "sidebars beside the article")
        self.assertTrue(facts["codeBlocks"], "the article has code blocks")
        for block in facts["codeBlocks"]:
            self.assertEqual(block["overflowX"], "auto")
        if view[3] and long_code:
            self.assertTrue(any(b["scroll"] > b["client"] for b in facts["codeBlocks"]),
                            "a long code line scrolls inside its block")


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class SiteInBrowserTest(PageChecks, unittest.TestCase):
    """The real binary on the demo data."""

    shot_prefix = "site"

    @classmethod
    def setUpClass(cls):
        # A private copy of the demo data, so that tests changing rows of the
        # shared database meanwhile cannot change what the pages show. Without
        # a root socket the shared demo database is used as it is.
        settings = {"GA_ENABLED": "true", "STATIC_VERSION": "b7"}
        cls.db = None
        if db.available():
            with open(os.path.join(harness.SOURCE_DIR, "db", "demo.sql"), encoding="utf-8") as f:
                cls.db = db.ScratchDatabase(rows=f.read())
            settings.update(cls.db.settings())
        cls.addClassCleanup(lambda: cls.db and cls.db.close())
        cls.app = harness.start_app(settings)
        cls.addClassCleanup(cls.app.stop)
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.base = f"http://127.0.0.1:{cls.app.port}"

    def views(self, path, shot, expected_status=200):
        for view in VIEWS:
            for dark in (False, True):
                name = f"{self.shot_prefix}-{shot}-{view[1]}{'-dark' if dark else ''}.png"
                with self.subTest(view=view[0], dark=dark):
                    status, facts, problems = self.load(self.base + path, view, dark, name)
                    self.assertEqual(status, expected_status)
                    self.check_common(facts, problems, view, dark)
                    self.assertTrue(any(s.endswith("/js/analytics.js?v=b7") for s in facts["scripts"]),
                                    facts["scripts"])
                    self.assertTrue(all(h.endswith("?v=b7") for h in facts["stylesheets"]))
                    yield view, facts

    def test_main_page(self):
        for view, facts in self.views("/", "main"):
            self.assertEqual(facts["h1Text"], "Список статей")
            if self.db:
                self.check_grid(facts, view, 12)  # the active demo articles
            else:
                self.assertTrue(facts["cardTops"])

    def test_tag_page(self):
        for view, facts in self.views("/tag/cpp", "tag"):
            self.assertEqual(facts["h1Text"].split("\n"), ["Тег", "C++"])
            if self.db:
                self.check_grid(facts, view, 4)  # the active demo articles tagged cpp

    def test_article_page(self):
        for view, facts in self.views("/article/cpp-coroutines-asio", "article"):
            self.check_article(facts, view, "Корутины C++20 и Boost.Asio: сервер без колбэков",
                               "cpp-coroutines-asio", long_code=True)

    def test_not_found_page(self):
        # A draft: the reader gets the not-found page.
        for view, facts in self.views("/article/go-errors-wrap", "notfound", expected_status=404):
            self.assertEqual(facts["h1Text"], "Страница не найдена")
            self.assertEqual(facts["errorCode"], "404")
            # The button's text is legible in both schemes (WCAG AA, 4.5:1).
            self.assertGreaterEqual(contrast(*facts["button"]), 4.5, facts["button"])


@unittest.skipUnless(CHROMIUM and nginx_front.find_nginx(), "chromium or nginx is not installed")
class SiteThroughNginxInBrowserTest(SiteInBrowserTest):
    """The same pages through nginx configured as deploy/ says: static
    assets come from nginx, compressed, everything else from the blog."""

    shot_prefix = "nginx"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.front = nginx_front.NginxFront(cls.app.port).start()
        cls.addClassCleanup(cls.front.stop)
        cls.base = f"http://127.0.0.1:{cls.front.port}"


def find_qm_render():
    explicit = os.environ.get("QM_RENDER")
    if explicit:
        return explicit if os.access(explicit, os.X_OK) else None
    binary = os.environ.get("QM_BINARY")
    if not binary:
        return None
    d = os.path.dirname(os.path.abspath(binary))
    while d != os.path.dirname(d):
        candidate = os.path.join(d, "cmd", "render", "qm_render")
        if os.access(candidate, os.X_OK):
            return candidate
        d = os.path.dirname(d)
    return None


QM_RENDER = find_qm_render()

# fixture file, page template, expected card count (None: not a list page)
FIXTURE_PAGES = [
    ("index", "index", 12),
    ("tag", "tag", 4),
    ("tag_empty", "tag", 0),
    ("article_cpp_coroutines_asio", "article", None),
    ("article_mariadb_explain", "article", None),
    ("article_go_context_cancel", "article", None),  # itself among the newest
    ("error_404", "error", None),
    ("error_500", "error", None),
]


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(QM_RENDER, "qm_render is not built (set QM_RENDER)")
class FixturePagesInBrowserTest(PageChecks, unittest.TestCase):
    """The templates rendered from fixtures, served with the real web/ files."""

    @classmethod
    def setUpClass(cls):
        import subprocess
        cls.root = tempfile.mkdtemp(prefix="qm-browser-pages-")
        web = os.path.join(harness.SOURCE_DIR, "web")
        for entry in os.listdir(web):
            os.symlink(os.path.join(web, entry), os.path.join(cls.root, entry))
        templates = os.path.join(harness.SOURCE_DIR, "internal", "templates")
        env = dict(os.environ, QM_GA="true", QM_STATIC_VERSION="f1")
        for fixture, template, _ in FIXTURE_PAGES:
            with open(os.path.join(cls.root, fixture + ".html"), "wb") as out:
                subprocess.run([QM_RENDER, templates, template, "_layout",
                                os.path.join(FIXTURES, fixture + ".json")],
                               stdout=out, check=True, env=env, timeout=30)
        handler = functools.partial(_QuietHandler, directory=cls.root)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}"
        cls.browser = browser_cdp.Browser(CHROMIUM)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_fixture_pages(self):
        for fixture, template, count in FIXTURE_PAGES:
            with open(os.path.join(FIXTURES, fixture + ".json"), encoding="utf-8") as f:
                data = json.load(f)
            for view in VIEWS:
                for dark in (False, True):
                    name = f"fixture-{fixture}-{view[1]}{'-dark' if dark else ''}.png"
                    with self.subTest(fixture=fixture, view=view[0], dark=dark):
                        status, facts, problems = self.load(
                            f"{self.base}/{fixture}.html", view, dark, name)
                        self.assertEqual(status, 200)
                        self.check_common(facts, problems, view, dark)
                        self.assertEqual(facts["h1Text"].replace("\n", "<br>"), data["pageTitle"])
                        if count is not None:
                            self.check_grid(facts, view, count)
                        if template == "article":
                            self.check_article(facts, view, data["article"]["Title"],
                                               data["article"]["URL"],
                                               long_code="coroutines" in fixture)
                        if template == "error":
                            self.assertEqual(facts["errorCode"], str(data["code"]))


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class BrowserLeavesNothingTest(unittest.TestCase):
    """The browser writes into its own profile only, and the profile goes with
    it: nothing lands in the home folder (Chromium's crash reports, certificate
    store and caches live there by default)."""

    HOME_VARIABLES = ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME")

    def test_home_folder_stays_empty(self):
        home = tempfile.mkdtemp(prefix="qm-home-")
        self.addCleanup(shutil.rmtree, home, True)
        saved = {name: os.environ.get(name) for name in self.HOME_VARIABLES}

        def restore():
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value

        self.addCleanup(restore)
        for name in self.HOME_VARIABLES:
            os.environ.pop(name, None)
        os.environ["HOME"] = home
        with browser_cdp.Browser(CHROMIUM) as browser:
            profile = browser.profile
            page = browser.new_page()
            self.assertEqual(page.evaluate("document.title = 'x'"), "x")
            page.close()
        self.assertEqual(os.listdir(home), [])
        self.assertFalse(os.path.exists(profile))


if __name__ == "__main__":
    unittest.main()
