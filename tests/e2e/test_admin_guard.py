"""The administration area's guards through the real binary: the throttle on
password guessing (its window shortened through the test-only switch), the
trusted-proxy rule for X-Real-IP and X-Forwarded-Proto, the same-origin
check's Origin table, and the headers of the guards' own answers."""

import base64
import time
import unittest

import harness
from harness import Connection

USER, PASSWORD = "admin", "guard-secret"
WINDOW_MS = 3000


def basic(pair):
    return "Basic " + base64.b64encode(pair.encode()).decode()


GOOD = basic(f"{USER}:{PASSWORD}")
WRONG = basic(f"{USER}:guess")


def start(trusted=""):
    settings = {"ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD}
    if trusted:
        settings["TRUSTED_PROXIES"] = trusted
    return harness.start_app(settings,
                             extra_env={"QM_TEST_ONLY_AUTH_THROTTLE_WINDOW_MS": str(WINDOW_MS)})


class ThrottleTest(unittest.TestCase):
    def get(self, app, auth=None, real_ip=None):
        headers = {}
        if auth:
            headers["Authorization"] = auth
        if real_ip:
            headers["X-Real-IP"] = real_ip
        return harness.request(app.port, "GET", "/admin", headers)

    def test_ten_refusals_lock_the_address_until_the_window_ends(self):
        with start() as app:
            # Requests without credentials (a browser before it asks) do not count.
            for _ in range(15):
                self.assertEqual(self.get(app).status, 401)
            self.assertEqual(self.get(app, GOOD).status, 200)
            started = time.monotonic()
            for i in range(10):
                self.assertEqual(self.get(app, WRONG).status, 401, i)
            # The eleventh attempt is not looked at: the right password too.
            for auth in (WRONG, GOOD, "Bearer x", None):
                with self.subTest(auth=auth):
                    r = self.get(app, auth)
                    self.assertEqual(r.status, 429, r)
                    self.assertIn(int(r.headers["Retry-After"]), (1, 2, 3))
                    self.assertEqual(r.body, b"Too Many Requests")
                    self.assertNotIn("WWW-Authenticate", r.headers)
                    self.assertEqual(r.headers.get("Cache-Control"), "no-store")
                    self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")
            # The success before the refusals cleared nothing, and after the
            # window the right password works at once.
            deadline = started + WINDOW_MS / 1000 + 5
            while self.get(app, GOOD).status == 429:
                self.assertLess(time.monotonic(), deadline, "the lock outlived its window")
                time.sleep(0.2)
            self.assertGreaterEqual(time.monotonic() - started, WINDOW_MS / 1000 - 0.5)
            self.assertEqual(self.get(app, GOOD).status, 200)

    def test_x_real_ip_counts_only_from_a_trusted_proxy(self):
        # Trusted: each client behind the proxy has its own count.
        with start("127.0.0.1") as app:
            for _ in range(10):
                self.assertEqual(self.get(app, WRONG, "10.0.0.1").status, 401)
            self.assertEqual(self.get(app, GOOD, "10.0.0.1").status, 429)
            self.assertEqual(self.get(app, GOOD, "10.0.0.2").status, 200)
            # A header that names no address leaves the peer's own.
            self.assertEqual(self.get(app, GOOD, "not-an-address").status, 200)
        # Not trusted: the header is ignored and the peer is the client.
        with start("10.9.9.9") as app:
            for i in range(10):
                self.assertEqual(self.get(app, WRONG, f"10.0.0.{i}").status, 401)
            self.assertEqual(self.get(app, GOOD, "10.0.0.200").status, 429)


def stranger(i):
    """The i-th of many client addresses of this machine, with a port of its
    own outside the ephemeral range."""
    return (f"127.20.{i // 250}.{i % 250 + 1}", 21000)


def attempt(app, auth, source=None, real_ip=None):
    headers = {"Authorization": auth}
    if real_ip:
        headers["X-Real-IP"] = real_ip
    with Connection(app.port, source=source) as c:
        return c.request("GET", "/admin", headers)


class LockoutTest(unittest.TestCase):
    """Failures from many addresses: guesses stay bounded in total, and they
    lock out nobody who has not failed."""

    TOTAL = 20

    def test_a_flood_of_addresses_locks_out_nobody_and_guesses_stay_bounded(self):
        with harness.start_app({"ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD}, extra_env={
                "QM_TEST_ONLY_AUTH_THROTTLE_WINDOW_MS": str(WINDOW_MS),
                "QM_TEST_ONLY_AUTH_THROTTLE_TOTAL_COUNT": str(self.TOTAL)}) as app:
            self.assertEqual(attempt(app, GOOD).status, 200)  # the administrator signs in
            started = time.monotonic()
            statuses = {}
            admin = {}
            for i in range(300):  # one wrong guess from each of 300 addresses
                r = attempt(app, WRONG, stranger(i))
                statuses[r.status] = statuses.get(r.status, 0) + 1
                if i % 25 == 0:
                    status = attempt(app, GOOD).status
                    admin[status] = admin.get(status, 0) + 1
            elapsed = time.monotonic() - started
            # The total's tokens: TOTAL at first, then TOTAL a window.
            looked_at = statuses.get(401, 0)
            self.assertLessEqual(looked_at, self.TOTAL + self.TOTAL * elapsed * 1000 / WINDOW_MS + 1)
            self.assertEqual(looked_at + statuses.get(429, 0), 300, statuses)
            self.assertGreater(statuses.get(429, 0), 0, statuses)
            # Where the administrator signed in, the right password kept passing.
            self.assertEqual(admin, {200: 12})
            self.assertEqual(attempt(app, GOOD).status, 200)
            # An address that never failed waits at most for the next token
            # (window / TOTAL), never for a whole window.
            fresh = stranger(400)
            r = attempt(app, GOOD, fresh)
            if r.status == 429:
                self.assertLessEqual(int(r.headers["Retry-After"]), 1)
                deadline = time.monotonic() + 2 * WINDOW_MS / 1000 / self.TOTAL + 1
                while r.status == 429 and time.monotonic() < deadline:
                    time.sleep(0.05)
                    r = attempt(app, GOOD, fresh)
            self.assertEqual(r.status, 200)
            # Each stranger still has its own count: one failure is far from ten.
            self.assertIn(attempt(app, WRONG, stranger(0)).status, (401, 429))

    def test_a_client_is_its_address_not_its_spelling(self):
        with start("127.0.0.1") as app:
            groups = [
                # (spellings that fail ten times, one more of the same client,
                #  another client)
                ([f"2001:db8::{i:x}" for i in range(1, 11)], "2001:db8::ffff:1",
                 "2001:db8:0:1::1"),
                (["::ffff:9.9.9.9", "0::ffff:9.9.9.9", "::FFFF:9.9.9.9", "::ffff:0909:0909",
                  "0:0:0:0:0:ffff:909:909", "9.9.9.9", "::ffff:9.9.9.9", "9.9.9.9",
                  "0::ffff:9.9.9.9", "9.9.9.9"], "9.9.9.9", "9.9.9.10"),
            ]
            for failing, same, other in groups:
                with self.subTest(same=same):
                    for ip in failing:
                        self.assertEqual(attempt(app, WRONG, real_ip=ip).status, 401, ip)
                    self.assertEqual(attempt(app, GOOD, real_ip=same).status, 429)
                    self.assertEqual(attempt(app, GOOD, real_ip=other).status, 200)


class OriginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plain = start()
        cls.proxied = start("127.0.0.1")

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()
        cls.proxied.stop()

    def post(self, app, origin=None, proto=None, host="blog.example"):
        headers = {"Host": host, "Authorization": GOOD}
        if origin is not None:
            headers["Origin"] = origin
        if proto:
            headers["X-Forwarded-Proto"] = proto
        return harness.request(app.port, "POST", "/admin/article/add", headers).status

    def test_the_origin_table(self):
        cases = [
            # (app, Origin, X-Forwarded-Proto, status)
            ("plain", "http://blog.example", None, 200),
            ("plain", "http://blog.example:80", None, 200),
            ("plain", "http://evil@blog.example", None, 403),
            ("plain", "javascript://blog.example", None, 403),
            ("plain", "https://blog.example", None, 403),      # https for an http site
            ("plain", "https://blog.example", "https", 403),   # from a proxy not trusted
            ("plain", "http://blog.example/", None, 403),
            ("plain", "http://blog.example:8080", None, 403),
            ("plain", "null", None, 403),
            ("proxied", "https://blog.example", "https", 200),
            ("proxied", "http://blog.example", "https", 403),
            ("proxied", "https://blog.example", None, 403),
            ("proxied", "https://blog.example:443", "https", 200),
            ("proxied", "http://blog.example", "http", 200),
        ]
        for app, origin, proto, status in cases:
            with self.subTest(app=app, origin=origin, proto=proto):
                self.assertEqual(self.post(getattr(self, app), origin, proto), status)

    def test_a_second_origin_line_is_refused(self):
        for origins, status in (([b"http://blog.example"], 200),
                                ([b"http://blog.example", b"http://blog.example"], 403),
                                ([b"http://evil.example", b"http://blog.example"], 403)):
            data = (b"POST /admin/article/add HTTP/1.1\r\nHost: blog.example\r\n"
                    b"Authorization: " + GOOD.encode() + b"\r\n" +
                    b"".join(b"Origin: " + o + b"\r\n" for o in origins) +
                    b"Content-Length: 0\r\n\r\n")
            with self.subTest(origins=origins), Connection(self.plain.port) as c:
                c.send(data, ["POST"])
                r = c.read_response()
                self.assertEqual(r.status, status)
                if status == 403:
                    self.assertEqual(r.headers.get("Cache-Control"), "no-store")
                    self.assertEqual(r.headers.get("X-Frame-Options"), "DENY")

    def test_the_monitor_has_a_policy_of_its_own(self):
        r = harness.request(self.plain.port, "GET", "/admin/metrics", {"Authorization": GOOD})
        self.assertEqual(r.status, 200)
        policy = r.headers["Content-Security-Policy"]
        directives = dict((d.split(" ", 1) + [""])[:2] for d in policy.split("; "))
        self.assertEqual(directives["default-src"], "'none'")
        script = directives["script-src"].split()
        self.assertEqual(script[1:], ["https://cdn.jsdelivr.net"])
        self.assertTrue(script[0].startswith("'sha256-"))
        style = directives["style-src"].split()
        self.assertEqual(style[1:], ["https://fonts.googleapis.com"])
        self.assertEqual(directives["font-src"], "https://fonts.gstatic.com")
        self.assertEqual(directives["connect-src"], "'self'")
        self.assertEqual(directives["frame-ancestors"], "'none'")
        self.assertEqual(r.headers.get("Cache-Control"), "no-store")
        # The other admin pages keep the site's own.
        r = harness.request(self.plain.port, "GET", "/admin", {"Authorization": GOOD})
        self.assertIn("default-src 'self'", r.headers["Content-Security-Policy"])


if __name__ == "__main__":
    unittest.main()
