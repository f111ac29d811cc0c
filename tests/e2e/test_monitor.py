"""The server monitor at /admin/metrics, through the real binary: its JSON
readings, its page, and the methods it refuses."""

import base64
import hashlib
import json
import os
import re
import time
import unittest

import harness
from smtp_capture import SmtpCapture

USER = "monitor-user"
PASSWORD = "monitor-secret"
AUTH = {"Authorization": "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()}
INTERNAL_TITLE = "Внутренняя ошибка"


def chart_js_path():
    """The chart library file scripts/setup installs from npm."""
    return os.environ.get("QM_CHART_JS") or os.path.join(
        harness.SOURCE_DIR, "build", "npm", "node_modules", "chart.js", "dist", "Chart.min.js")


class MonitorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.smtp = SmtpCapture()
        cls.smtp.start()
        cls.app = harness.start_app({
            "ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
            "SMTP_HOST": "127.0.0.1", "SMTP_PORT": str(cls.smtp.port),
            "SMTP_USER": "robot@kvernolist.test", "SMTP_PASSWORD": "mail-secret",
            "ADMIN_EMAIL": "admin@kvernolist.test",
        }, extra_env={"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"})  # every failure mails

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.smtp.stop()

    def get(self, accept=None, method="GET", path="/admin/metrics", extra=None):
        headers = dict(AUTH)
        if accept is not None:
            headers["Accept"] = accept
        headers.update(extra or {})
        return harness.request(self.app.port, method, path, headers)

    def readings(self):
        r = self.get("application/json")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.headers.get("Content-Type"), "application/json")
        return json.loads(r.body, object_pairs_hook=lambda pairs: pairs)

    def test_json_members_in_their_order_with_plausible_values(self):
        pairs = self.readings()
        self.assertEqual([k for k, _ in pairs], ["pid", "os"])
        pid, os_ = dict(pairs)["pid"], dict(pairs)["os"]
        self.assertEqual([k for k, _ in pid], ["cpu", "ram", "conns"])
        self.assertEqual([k for k, _ in os_], ["cpu", "ram", "total_ram", "load_avg", "conns"])
        pid, os_ = dict(pid), dict(os_)
        for name, value in list(pid.items()) + list(os_.items()):
            self.assertIsInstance(value, (int, float), name)
            self.assertGreaterEqual(value, 0, name)
        for name in ("ram", "conns"):
            self.assertIsInstance(pid[name], int, name)
        for name in ("ram", "total_ram", "conns"):
            self.assertIsInstance(os_[name], int, name)
        self.assertGreater(pid["ram"], 1 << 20)
        self.assertGreater(os_["ram"], 0)
        self.assertGreater(os_["total_ram"], os_["ram"])
        self.assertGreater(os_["total_ram"], pid["ram"])
        self.assertLessEqual(os_["cpu"], 100)
        # The listening socket at least, in the process and the machine.
        self.assertGreaterEqual(pid["conns"], 1)
        self.assertGreaterEqual(os_["conns"], pid["conns"])
        with open("/proc/meminfo") as f:
            total_kib = int(re.search(r"MemTotal:\s+(\d+) kB", f.read()).group(1))
        self.assertEqual(os_["total_ram"], total_kib * 1024)

    def test_the_task_takes_a_reading_every_three_seconds(self):
        before = dict(dict(self.readings())["pid"])["conns"]
        held = [harness.Connection(self.app.port) for _ in range(5)]
        try:
            for c in held:  # each is accepted and served before the wait
                self.assertEqual(c.request("GET", "/admin/article/add", AUTH).status, 200)
            deadline = time.monotonic() + 8
            now = before
            while time.monotonic() < deadline:
                now = dict(dict(self.readings())["pid"])["conns"]
                if now >= before + 5:
                    break
                time.sleep(0.25)
            self.assertGreaterEqual(now, before + 5)
        finally:
            for c in held:
                c.close()

    def test_every_other_accept_gets_the_page(self):
        first = None
        for accept in (None, "", "text/html", "application/json; charset=utf-8",
                       "Application/JSON", "application/json, text/html", "*/*",
                       "text/html,application/json"):
            with self.subTest(accept=accept):
                r = self.get(accept)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers.get("Content-Type"), "text/html; charset=utf-8")
                self.assertTrue(r.body.startswith(b"<!DOCTYPE html>"))
                if first is None:
                    first = r.body
                self.assertEqual(r.body, first)  # composed once, the same text every time
        page = first.decode("utf-8")
        self.assertEqual(page.count("<canvas"), 4)
        self.assertIn("fonts.googleapis.com/css?family=Roboto:400,900", page)
        script = re.search(r'<script src="([^"]+)" integrity="([^"]+)" crossorigin="anonymous">',
                           page)
        self.assertIsNotNone(script, "the chart library's script tag")
        self.assertEqual(script.group(1),
                         "https://cdn.jsdelivr.net/npm/chart.js@2.9.4/dist/Chart.min.js")
        path = chart_js_path()
        if not os.path.exists(path):
            self.skipTest(f"no {path}: run scripts/setup")
        with open(path, "rb") as f:
            digest = base64.b64encode(hashlib.sha384(f.read()).digest()).decode()
        self.assertEqual(script.group(2), "sha384-" + digest)

    def test_trailing_slash_and_letter_case_reach_the_monitor(self):
        for path in ("/admin/metrics/", "/ADMIN/Metrics"):
            with self.subTest(path):
                r = self.get("application/json", path=path)
                self.assertEqual(r.headers.get("Content-Type"), "application/json")

    def test_head_and_post_are_method_not_allowed(self):
        self.smtp.clear()
        for method in ("HEAD", "POST", "PUT", "DELETE"):
            with self.subTest(method):
                r = self.get("application/json", method=method)
                self.assertEqual(r.status, 405, r)
                if method != "HEAD":
                    self.assertIn(INTERNAL_TITLE, r.text)
                    self.assertNotIn('"pid"', r.text)
        # As any 405, each reaches the error handler, which mails it.
        self.assertTrue(self.smtp.wait_for(4))
        for m in self.smtp.messages:
            self.assertIn("Код: 405".encode(), m.data)

    def test_credentials_are_asked_for_first(self):
        r = harness.request(self.app.port, "GET", "/admin/metrics", {"Accept": "application/json"})
        self.assertEqual(r.status, 401)
        self.assertEqual(r.body, b"Unauthorized")

    def test_many_readers_at_once(self):
        conns = [harness.Connection(self.app.port) for _ in range(8)]
        try:
            for _ in range(25):
                for c in conns:
                    c.send_request("GET", "/admin/metrics",
                                   dict(AUTH, Accept="application/json"))
                for c in conns:
                    r = c.read_response()
                    self.assertEqual(r.status, 200)
                    json.loads(r.body)
        finally:
            for c in conns:
                c.close()


if __name__ == "__main__":
    unittest.main()
