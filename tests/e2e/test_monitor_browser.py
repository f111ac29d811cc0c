"""The monitor page in headless Chromium.

The browser logs in through the basic-authentication challenge (answered
through the DevTools protocol's Fetch domain, as a person would answer the
dialog), loads the page, and polls. Test machines reach no public address, so
the chart library's content-delivery request is answered with the npm
package's own file (installed by scripts/setup; the page's integrity hash must
match it, or the browser refuses the script) and the font stylesheet with a
local stand-in. Screenshots at desktop and phone widths go to tests/e2e/out/.
"""

import base64
import json
import os
import time
import unittest

import browser_cdp
import harness
from test_monitor import chart_js_path

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = browser_cdp.SCREENSHOT_DIR
CHROMIUM = browser_cdp.find_chromium()
USER = "admin"
PASSWORD = "s3cret:pass"

CHART_URL = "https://cdn.jsdelivr.net/npm/chart.js@2.9.4/dist/Chart.min.js"
FONT_URL_START = "https://fonts.googleapis.com/css?family=Roboto:400,900"
FONT_STAND_IN = b"""/* Roboto stand-in for tests: a local font under the same family name */
@font-face { font-family: "Roboto"; font-weight: 400; src: local("DejaVu Sans"); }
@font-face { font-family: "Roboto"; font-weight: 900; src: local("DejaVu Sans Bold"); }
"""

FACTS = r"""
(() => {
  const de = document.documentElement;
  const charts = Object.values(Chart.instances);
  return {
    scrollWidth: de.scrollWidth,
    clientWidth: de.clientWidth,
    title: document.title,
    panels: document.querySelectorAll('section').length,
    canvases: document.querySelectorAll('section canvas').length,
    points: charts.map(c => c.data.labels.length),
    datasets: charts.map(c => c.data.datasets.map(d => d.data.length)),
    figures: Array.from(document.querySelectorAll('.figure')).map(f => f.textContent),
    status: document.getElementById('status').textContent,
    stopped: document.getElementById('status').className === 'stopped',
    font: getComputedStyle(document.querySelector('h1')).fontFamily,
    back: Array.from(document.querySelectorAll('a')).map(a => [a.getAttribute('href'),
      a.textContent, a.getBoundingClientRect().height > 0]),
    panelBoxes: Array.from(document.querySelectorAll('section')).map(s => {
      const r = s.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)]; }),
  };
})()
"""

# Makes the page's 2800 ms pause last 5 ms and records each pause it asks for.
FAST_POLLS = r"""
window.__pauses = [];
const realSetTimeout = window.setTimeout;
window.setTimeout = function (fn, ms) {
  window.__pauses.push(ms);
  return realSetTimeout(fn, ms === 2800 ? 5 : ms);
};
"""


class FetchServer:
    """Answers a page's paused requests: content-delivery addresses from local
    files, the authentication challenge with the test's credentials, every
    other request let through (or failed, when fail_polls is set)."""

    def __init__(self, page, chart_js):
        self.page = page
        self.browser = page.browser
        self.chart_js = chart_js
        self.auth_challenges = 0
        self.polls = 0
        self.fail_polls = False
        self.outside = []  # addresses outside 127.0.0.1 that were asked for
        page.send("Fetch.enable", {"patterns": [{"urlPattern": "*"}], "handleAuthRequests": True})

    def _handle(self, name, p):
        if name == "Fetch.authRequired":
            self.auth_challenges += 1
            self.page.send("Fetch.continueWithAuth", {
                "requestId": p["requestId"],
                "authChallengeResponse": {"response": "ProvideCredentials", "username": USER,
                                          "password": PASSWORD}})
            return True
        if name != "Fetch.requestPaused":
            return False
        url = p["request"]["url"]
        rid = p["requestId"]
        if url == CHART_URL:
            self._fulfill(rid, self.chart_js, "application/javascript; charset=utf-8")
        elif url.startswith(FONT_URL_START):
            self._fulfill(rid, FONT_STAND_IN, "text/css; charset=utf-8")
        elif not url.startswith("http://127.0.0.1:"):
            self.outside.append(url)
            self.page.send("Fetch.failRequest", {"requestId": rid, "errorReason": "AddressUnreachable"})
        elif p["request"].get("headers", {}).get("Accept") == "application/json":
            self.polls += 1
            if self.fail_polls:
                self.page.send("Fetch.failRequest", {"requestId": rid, "errorReason": "Failed"})
            else:
                self.page.send("Fetch.continueRequest", {"requestId": rid})
        else:
            self.page.send("Fetch.continueRequest", {"requestId": rid})
        return True

    def _fulfill(self, rid, body, content_type):
        self.page.send("Fetch.fulfillRequest", {
            "requestId": rid, "responseCode": 200,
            "responseHeaders": [{"name": "Content-Type", "value": content_type},
                                {"name": "Access-Control-Allow-Origin", "value": "*"}],
            "body": base64.b64encode(body).decode("ascii")})

    def serve(self, until=None, timeout=30.0, seconds=None):
        """Handles Fetch events until the event `until` (returned) arrives, or
        for `seconds`; every other event is kept for the page's own checks."""
        deadline = time.monotonic() + (seconds if seconds is not None else timeout)
        kept = []
        try:
            while True:
                pending = [e for e in self.browser._events if e[0] == self.page.session]
                self.browser._events = [e for e in self.browser._events
                                        if e[0] != self.page.session]
                for sid, name, p in pending:
                    if self._handle(name, p):
                        continue
                    if until is not None and name == until:
                        return p
                    kept.append((sid, name, p))
                try:
                    reply = self.browser._read_message(deadline)
                except TimeoutError:
                    if seconds is not None:
                        return None
                    raise
                if "method" in reply:
                    self.browser._events.append(
                        (reply.get("sessionId"), reply["method"], reply.get("params", {})))
        finally:
            self.browser._events.extend(kept)

    def send_without_waiting(self, method, params):
        """Sends a command whose answer comes only after paused requests are
        handled; the answer, when it comes, is dropped."""
        self.browser._next_id += 1
        self.browser.ws.send_text(json.dumps({"id": self.browser._next_id, "method": method,
                                              "params": params, "sessionId": self.page.session}))

    def wait_for(self, expression, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not self.page.evaluate(expression):
            if time.monotonic() > deadline:
                raise TimeoutError(f"the page never met: {expression}")
            self.serve(seconds=0.1)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class MonitorInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = chart_js_path()
        if not os.path.exists(path):
            raise unittest.SkipTest(f"no {path}: run scripts/setup")
        with open(path, "rb") as f:
            cls.chart_js = f.read()
        cls.app = harness.start_app({"ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD})
        cls.addClassCleanup(cls.app.stop)
        cls.browser = browser_cdp.Browser(CHROMIUM)
        cls.addClassCleanup(cls.browser.close)
        cls.url = f"http://127.0.0.1:{cls.app.port}/admin/metrics"

    def open(self, width, height, mobile, script=None, dark=False):
        page = self.browser.new_page()
        self.addCleanup(page.close)
        page.set_viewport(width, height, mobile=mobile, dark=dark)
        if script:
            page.send("Page.addScriptToEvaluateOnNewDocument", {"source": script})
        server = FetchServer(page, self.chart_js)
        page.problems.clear()
        # The navigation's own request pauses in the Fetch domain, so the
        # command is sent without waiting for its answer.
        server.send_without_waiting("Page.navigate", {"url": self.url})
        server.serve(until="Page.loadEventFired")
        server.wait_for("document.readyState === 'complete'")
        return page, server

    def problems(self, page, server):
        server.serve(seconds=0.2)
        page.collect()
        return list(page.problems)

    def test_page_polls_and_its_charts_grow(self):
        for name, width, height, mobile, dark in (("desktop", 1280, 900, False, False),
                                                  ("desktop-dark", 1280, 900, False, True),
                                                  ("phone", 375, 812, True, False)):
            with self.subTest(name):
                page, server = self.open(width, height, mobile, dark=dark)
                # The first poll at load, then one 2.8 s after each update
                # (the bound allows for a busy machine).
                server.wait_for("Object.values(Chart.instances).every("
                                "c => c.data.labels.length >= 3)", timeout=60)
                facts = page.evaluate(FACTS)
                os.makedirs(OUT_DIR, exist_ok=True)
                shot = os.path.join(OUT_DIR, f"monitor-{name}.png")
                with open(shot, "wb") as f:
                    f.write(page.screenshot())
                self.assertEqual(self.problems(page, server), [])
                self.assertEqual(server.outside, [])
                self.assertEqual(facts["title"], "Server Monitor")
                self.assertEqual(facts["panels"], 4)
                self.assertEqual(facts["canvases"], 4)
                self.assertEqual(len(facts["points"]), 4)
                self.assertTrue(all(n >= 3 for n in facts["points"]), facts)
                # Every series of a chart has a value for every point.
                for n, series in zip(facts["points"], facts["datasets"]):
                    self.assertEqual(series, [n] * len(series))
                self.assertEqual([len(s) for s in facts["datasets"]], [2, 3, 1, 2])
                self.assertNotIn("–", facts["figures"])
                self.assertTrue(facts["figures"][0].endswith(" %"), facts["figures"])
                self.assertRegex(facts["figures"][1], r"^\d+(\.\d)? (KiB|MiB|GiB)$")
                self.assertRegex(facts["figures"][2], r"^\d+ ms$")
                self.assertRegex(facts["figures"][3], r"^\d+$")
                self.assertTrue(facts["status"].startswith("Updated"), facts["status"])
                self.assertIn("Roboto", facts["font"])
                # The one link leads back to the administration area.
                self.assertEqual(facts["back"], [["/admin", "← Администрирование", True]])
                self.assertLessEqual(facts["scrollWidth"], facts["clientWidth"],
                                     "horizontal scroll bar")
                lefts = {box[0] for box in facts["panelBoxes"]}
                self.assertEqual(len(lefts), 1 if mobile else 2, facts["panelBoxes"])
                # At most one challenge, at the browser's first load of the
                # area; the polls carry the credentials the browser stored.
                self.assertLessEqual(server.auth_challenges, 1)
                self.assertGreaterEqual(server.polls, 3)

    def test_a_failed_poll_stops_polling_with_a_console_message(self):
        page, server = self.open(1280, 900, False)
        server.wait_for("Object.values(Chart.instances)[0].data.labels.length >= 1", timeout=30)
        server.fail_polls = True
        server.wait_for("document.getElementById('status').className === 'stopped'",
                        timeout=30)
        polls = server.polls
        server.serve(seconds=4)  # more than one pause: nothing more is asked for
        self.assertEqual(server.polls, polls)
        page.collect()
        self.assertTrue(any("monitor: polling stopped" in p for p in page.problems),
                        page.problems)

    def test_pause_and_the_limit_of_points(self):
        page, server = self.open(1280, 900, False, script=FAST_POLLS)
        server.wait_for("Object.values(Chart.instances)[0] && "
                        "Object.values(Chart.instances)[0].data.labels.length >= 51", timeout=90)
        polls = server.polls
        server.wait_for(f"window.__pauses.length >= {polls + 10}", timeout=90)
        facts = page.evaluate(FACTS)
        self.assertEqual(facts["points"], [51, 51, 51, 51])
        for n, series in zip(facts["points"], facts["datasets"]):
            self.assertEqual(series, [n] * len(series))
        pauses = page.evaluate("window.__pauses.filter(ms => ms === 2800).length")
        self.assertGreaterEqual(pauses, 60)
        self.assertEqual(page.evaluate("window.__pauses.filter(ms => ms !== 2800 && ms > 0)"), [])
        self.assertEqual(self.problems(page, server), [])


if __name__ == "__main__":
    unittest.main()
