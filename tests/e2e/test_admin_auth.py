"""The administration area: basic authentication, the cross-site check and
the route table under /admin, through the real binary."""

import base64
import os
import time
import unittest

import harness
from smtp_capture import SmtpCapture, mail_settings

USER = "admin"
PASSWORD = "pa:ss:wörd"  # a colon inside, and a byte beyond ASCII
NOT_FOUND_TITLE = "Страница не найдена"
CHALLENGE = "basic realm=Restricted"
METHODS = ("GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH")


def basic(text, scheme="Basic "):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return scheme + base64.b64encode(text).decode("ascii")


GOOD = basic(f"{USER}:{PASSWORD}")


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


class AdminAreaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.smtp = SmtpCapture()
        cls.smtp.start()
        settings = mail_settings(cls.smtp.port)
        settings.update({"ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD})
        # These tests refuse many credentials from one address: a window of
        # 1 ms keeps the throttle on guessing out of the way
        # (test_admin_guard tests it).
        cls.app = harness.start_app(settings,
                                    extra_env={"QM_TEST_ONLY_AUTH_THROTTLE_WINDOW_MS": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.smtp.stop()

    def setUp(self):
        self.smtp.clear()

    def req(self, method, path, headers=None, body=b""):
        return harness.request(self.app.port, method, path, headers, body)

    def assertRefused(self, r, method="GET"):
        self.assertEqual(r.status, 401, r)
        self.assertEqual(r.headers.get_all("WWW-Authenticate"), [CHALLENGE])
        if method != "HEAD":
            self.assertEqual(r.body, b"Unauthorized")

    def assertEmpty200(self, r):
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.body, b"")

    def assertNotFoundPage(self, r):
        self.assertEqual(r.status, 404, r)
        self.assertIn(NOT_FOUND_TITLE, r.text)
        self.assertNotIn("WWW-Authenticate", r.headers)

    def test_authorization_header_cases(self):
        cases = [
            ("the right pair", GOOD, True),
            ("the scheme in capitals", basic(f"{USER}:{PASSWORD}", "BASIC "), True),
            ("the scheme in mixed case", basic(f"{USER}:{PASSWORD}", "bAsIc "), True),
            ("any sixth character", basic(f"{USER}:{PASSWORD}", "Basic\t"), True),
            ("no header", None, False),
            ("an empty header", "", False),
            ("the scheme Bearer", basic(f"{USER}:{PASSWORD}", "Bearer "), False),
            ("exactly six characters", "Basic ", False),
            ("five characters", "Basic", False),
            ("text that is not Base64", "Basic %%%%not-base64%%", False),
            ("Base64 without its padding", GOOD.rstrip("="), False)
            if GOOD.endswith("=") else ("Base64 cut short", GOOD[:-1], False),
            ("two blanks after the scheme", GOOD.replace(" ", "  ", 1), False),
            ("no colon", basic(USER + PASSWORD), False),
            ("the user name in another case", basic(f"Admin:{PASSWORD}"), False),
            ("the password up to its first colon", basic(f"{USER}:pa"), False),
            ("the password with one byte more", basic(f"{USER}:{PASSWORD}x"), False),
            ("the password with one byte less", basic(f"{USER}:{PASSWORD[:-1]}"), False),
            ("an empty password", basic(f"{USER}:"), False),
            ("the user name alone before the colon", basic(f"{USER}{PASSWORD}:"), False),
        ]
        for name, header, accepted in cases:
            with self.subTest(name):
                headers = {} if header is None else {"Authorization": header}
                r = self.req("POST", "/admin/article/add", headers)
                if accepted:
                    self.assertEmpty200(r)
                    self.assertNotIn("WWW-Authenticate", r.headers)
                else:
                    self.assertRefused(r)

    def test_every_path_under_the_prefix_asks_first(self):
        for path in ("/admin", "/admin/", "/ADMIN", "/Admin/Tag", "/admin/metrics",
                     "/admin/unknown", "/administrator", "/admin/tag/edit/abc",
                     "/admin/css/site.css", "/admin%2Ftag"):
            for method in ("GET", "POST", "OPTIONS"):
                with self.subTest(path=path, method=method):
                    self.assertRefused(self.req(method, path), method)
        # Paths that only look alike are public.
        r = self.req("GET", "/adm")
        self.assertNotFoundPage(r)
        r = self.req("GET", "/tag/admin")
        self.assertNotEqual(r.status, 401)

    def test_head_refusal_has_no_body(self):
        r = self.req("HEAD", "/admin/article/add")
        self.assertRefused(r, "HEAD")
        self.assertEqual(r.headers.get("Content-Length"), str(len("Unauthorized")))

    def test_administrator_ends_as_not_found_once_authenticated(self):
        self.assertRefused(self.req("GET", "/administrator"))
        self.assertNotFoundPage(self.req("GET", "/administrator", {"Authorization": GOOD}))
        self.assertNotFoundPage(self.req("GET", "/admin/unknown", {"Authorization": GOOD}))

    def test_path_case_and_trailing_slash(self):
        for path in ("/admin/article/add", "/ADMIN/ARTICLE/ADD", "/admin/article/add/",
                     "/admin/article/add?x=1"):
            with self.subTest(path):
                self.assertEmpty200(self.req("GET", path, {"Authorization": GOOD}))

    def test_empty_article_routes_answer_every_method(self):
        for path in ("/admin/article/add", "/admin/article/delete/7"):
            for method in METHODS:
                with self.subTest(path=path, method=method):
                    r = self.req(method, path, {"Authorization": GOOD})
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(r.body, b"")
                    self.assertNotIn("Access-Control-Allow-Origin", r.headers)

    def test_integer_constraint_on_the_id_routes(self):
        for prefix in ("/admin/article/edit/", "/admin/article/delete/", "/admin/tag/edit/",
                       "/admin/tag/delete/"):
            for bad in ("abc", "1.5", "1e3", "0x10", "+", "-", "", "99999999999999999999",
                        "1%20"):
                for method in ("GET", "POST"):
                    with self.subTest(path=prefix + bad, method=method):
                        r = self.req(method, prefix + bad, {"Authorization": GOOD})
                        self.assertNotFoundPage(r)
        # A sign and the edges of the 64-bit range still reach the routes.
        for id_text in ("-3", "+3", "007", "9223372036854775807", "-9223372036854775808"):
            with self.subTest(id=id_text):
                self.assertEmpty200(
                    self.req("DELETE", "/admin/article/delete/" + id_text, {"Authorization": GOOD}))
                r = self.req("GET", "/admin/tag/edit/" + id_text, {"Authorization": GOOD})
                self.assertNotEqual(r.status, 404, r)

    def test_cross_site_requests_are_refused(self):
        host = f"127.0.0.1:{self.app.port}"
        cases = [
            ("no Origin and no Referer", "POST", {}, 200),
            ("Origin naming the Host", "POST", {"Origin": f"http://{host}"}, 200),
            ("Origin naming the Host in capitals", "POST",
             {"Origin": f"http://{host.upper()}"}, 200),
            # Browsers write the scheme in small letters; nothing else does.
            ("Origin with the scheme in capitals", "POST",
             {"Origin": f"HTTP://{host}"}, 403),
            ("Referer naming the Host", "POST", {"Referer": f"http://{host}/admin/tag/add"}, 200),
            ("Origin of another site", "POST", {"Origin": "http://evil.example"}, 403),
            ("Origin on another port", "POST", {"Origin": "http://127.0.0.1:1"}, 403),
            ("Origin null", "POST", {"Origin": "null"}, 403),
            ("Referer of another site", "POST", {"Referer": "http://evil.example/x"}, 403),
            ("Origin decides over Referer", "POST",
             {"Origin": "http://evil.example", "Referer": f"http://{host}/admin"}, 403),
            ("DELETE from another site", "DELETE", {"Origin": "http://evil.example"}, 403),
            ("PUT from another site", "PUT", {"Origin": "http://evil.example"}, 403),
            ("PATCH from another site", "PATCH", {"Origin": "http://evil.example"}, 403),
            ("GET from another site", "GET", {"Origin": "http://evil.example"}, 200),
            ("OPTIONS from another site", "OPTIONS", {"Origin": "http://evil.example"}, 200),
        ]
        for name, method, headers, status in cases:
            with self.subTest(name):
                headers = dict(headers, Authorization=GOOD)
                r = self.req(method, "/admin/article/add", headers)
                self.assertEqual(r.status, status, r)
                if status == 403:
                    self.assertEqual(r.body, b"Forbidden")
                else:
                    self.assertEqual(r.body, b"")
        # Authentication comes first.
        self.assertRefused(self.req("POST", "/admin/article/add", {"Origin": "http://evil.example"}))

    def test_behind_a_proxy_that_passes_the_host_on(self):
        # Over plain HTTP; TLS through a trusted proxy is test_admin_guard's.
        headers = {"Host": "blog.example", "Origin": "http://blog.example",
                   "Authorization": GOOD}
        self.assertEmpty200(self.req("POST", "/admin/article/add", headers))
        for origin in ("http://evil.example", "https://blog.example"):
            headers["Origin"] = origin
            self.assertEqual(self.req("POST", "/admin/article/add", headers).status, 403, origin)

    def test_refusals_send_no_mail(self):
        self.assertRefused(self.req("POST", "/admin/article/add"))
        self.assertRefused(self.req("GET", "/admin", {"Authorization": "Bearer x"}))
        r = self.req("POST", "/admin/article/add",
                     {"Authorization": GOOD, "Origin": "http://evil.example"})
        self.assertEqual(r.status, 403)
        # A failure that does mail comes after them: the only mail is its own.
        harness.request(self.app.port, "POST", "/")
        self.assertTrue(self.smtp.wait_for(1))
        time.sleep(0.3)
        self.assertEqual(len(self.smtp.messages), 1)
        self.assertIn("Код: 405".encode(), self.smtp.messages[0].data)

    def test_huge_and_odd_authorization_headers(self):
        for header in ("Basic " + "A" * 3000, "Basic " + "=" * 100, "Basic ====",
                       "Basic \xff\xfe", basic(":"), basic("\x00:\x00")):
            with self.subTest(header[:20]):
                self.assertRefused(self.req("GET", "/admin", {"Authorization": header}))
        # The server is still there.
        self.assertEmpty200(self.req("GET", "/admin/article/add", {"Authorization": GOOD}))

    def test_the_statistics_task_runs(self):
        self.assertIn("monitor", thread_names(self.app.pid))


class NoAdminAreaTest(unittest.TestCase):
    def test_an_empty_credential_leaves_no_area_and_no_task(self):
        for user, password in (("admin", ""), ("", "secret"), ("", "")):
            with self.subTest(user=user, password=password):
                app = harness.start_app({"ADMIN_USER": user, "ADMIN_PASSWORD": password})
                try:
                    auth = {"Authorization": basic(f"{user}:{password}")}
                    for path in ("/admin", "/admin/article/add", "/admin/metrics",
                                 "/administrator"):
                        for headers in ({}, auth):
                            r = harness.request(app.port, "GET", path, headers)
                            self.assertEqual(r.status, 404, r)
                            self.assertIn(NOT_FOUND_TITLE, r.text)
                            self.assertNotIn("WWW-Authenticate", r.headers)
                            # Like any unknown path, it passed the CORS step.
                            self.assertEqual(r.headers.get("Access-Control-Allow-Origin"), "*")
                    self.assertNotIn("monitor", thread_names(app.pid))
                finally:
                    app.stop()


if __name__ == "__main__":
    unittest.main()
