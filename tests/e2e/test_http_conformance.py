"""Request parsing by the HTTP/1.1 rules, through the real binary over raw
sockets: one table of raw requests with the answer and the connection state
each must get (a refusal is 400 and closes; what is allowed keeps the
connection), and the headers every kind of answer carries."""

import socket
import unittest

import harness
from harness import Connection

SECURITY = {
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "strict-origin-when-cross-origin",
    "X-Frame-Options": "DENY",
}
ALL_METHODS = "GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH"

# (name, raw request, status, connection kept open)
# The administrator's credentials ("admin", "pw"): only their requests have
# their bodies read.
AUTH = b"Authorization: Basic YWRtaW46cHc=\r\n"

CASES = [
    ("plain", b"GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", 200, True),
    ("host with port", b"GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", 200, True),
    ("host as IPv6 literal", b"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, True),
    ("empty host", b"GET / HTTP/1.1\r\nHost: \r\n\r\n", 400, False),
    ("host with user information", b"GET / HTTP/1.1\r\nHost: user@a.example\r\n\r\n", 400,
     False),
    ("host with a path", b"GET / HTTP/1.1\r\nHost: a.example/x\r\n\r\n", 400, False),
    ("host list", b"GET / HTTP/1.1\r\nHost: a.example, b.example\r\n\r\n", 400, False),
    ("host with a bad port", b"GET / HTTP/1.1\r\nHost: a.example:99999\r\n\r\n", 400, False),
    ("two hosts", b"GET / HTTP/1.1\r\nHost: a.example\r\nHost: a.example\r\n\r\n", 400, False),
    ("no host", b"GET / HTTP/1.1\r\n\r\n", 400, False),
    ("HTTP/1.0 without a host", b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, True),
    ("HTTP/1.0 with a bad host", b"GET / HTTP/1.0\r\nHost: a, b\r\n\r\n", 400, False),
    ("obs-fold", b"GET / HTTP/1.1\r\nHost: a.example\r\nX-Long: one\r\n two\r\n\r\n", 400,
     False),
    ("obs-fold by a tab", b"GET / HTTP/1.1\r\nHost: a.example\r\nX-Long: one\r\n\ttwo\r\n\r\n",
     400, False),
    ("fold of the first field", b"GET / HTTP/1.1\r\n Host: a.example\r\n\r\n", 400, False),
    ("fragment", b"GET /#top HTTP/1.1\r\nHost: a.example\r\n\r\n", 400, False),
    ("fragment after a query", b"GET /?a=1#top HTTP/1.1\r\nHost: a.example\r\n\r\n", 400, False),
    ("raw byte outside ASCII", "GET /tag/тест HTTP/1.1\r\nHost: a.example\r\n\r\n".encode(),
     400, False),
    ("escaped UTF-8", b"GET /tag/%D1%82 HTTP/1.1\r\nHost: a.example\r\n\r\n", 404, True),
    ("escaped invalid UTF-8", b"GET /tag/%C0%AF HTTP/1.1\r\nHost: a.example\r\n\r\n", 400,
     False),
    ("escaped lone continuation byte", b"GET /x%80 HTTP/1.1\r\nHost: a.example\r\n\r\n", 400,
     False),
    ("escaped surrogate", b"GET /x%ED%A0%80 HTTP/1.1\r\nHost: a.example\r\n\r\n", 400, False),
    ("escaped invalid UTF-8 in the query", b"GET /?q=%FF HTTP/1.1\r\nHost: a.example\r\n\r\n",
     400, False),
    ("chunked trailer ending in a bare LF",
     b"POST /admin HTTP/1.1\r\nHost: a.example\r\n" + AUTH + b"Transfer-Encoding: chunked\r\n\r\n"
     b"3\r\nabc\r\n0\r\n\n", 400, False),
    ("chunked trailer field ending in a bare LF",
     b"POST /admin HTTP/1.1\r\nHost: a.example\r\n" + AUTH + b"Transfer-Encoding: chunked\r\n\r\n"
     b"3\r\nabc\r\n0\r\nX-T: 1\n\n", 400, False),
    ("chunked body, well formed",
     b"POST /admin HTTP/1.1\r\nHost: a.example\r\n" + AUTH + b"Transfer-Encoding: chunked\r\n\r\n"
     b"3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 405, True),
    ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\nHost: a.example\r\n\r\n", 204, True),
    ("GET *", b"GET * HTTP/1.1\r\nHost: a.example\r\n\r\n", 400, False),
    ("page route, wrong method", b"DELETE / HTTP/1.1\r\nHost: a.example\r\n\r\n", 405, True),
    ("header over its bound", b"GET / HTTP/1.1\r\nHost: a.example\r\nX: " + b"a" * 5000 +
     b"\r\n\r\n", 431, False),
    ("a body for a route that takes none",
     b"POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 100\r\n\r\nabc", 405, False),
    ("a body whose credentials fail",
     b"POST /admin HTTP/1.1\r\nHost: a.example\r\nAuthorization: Basic YWRtaW46eA==\r\n"
     b"Content-Length: 100\r\n\r\nabc", 401, False),
    ("body over its bound", b"POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5000000"
     b"\r\n\r\n", 413, False),
]


class ConformanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = harness.start_app({"ADMIN_USER": "admin", "ADMIN_PASSWORD": "pw"})

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def exchange(self, data):
        """The answer to `data`, and whether the connection stays open."""
        with Connection(self.app.port, timeout=10) as c:
            c.send(data, [data.split(b" ", 1)[0].decode()])
            r = c.read_response()
            return r, not c.closed_by_peer(timeout=1.0)

    def test_the_table(self):
        for name, data, status, kept in CASES:
            with self.subTest(name):
                r, open_ = self.exchange(data)
                self.assertEqual(r.status, status, r)
                self.assertEqual(open_, kept)
                for header, value in SECURITY.items():
                    self.assertEqual(r.headers.get(header), value, header)
                self.assertIn("frame-ancestors 'none'",
                              r.headers.get("Content-Security-Policy", ""))

    def test_options_star_names_the_servers_methods(self):
        r, _ = self.exchange(b"OPTIONS * HTTP/1.1\r\nHost: a.example\r\n\r\n")
        self.assertEqual(r.status, 204)
        self.assertEqual(r.headers.get("Allow"), ALL_METHODS)
        self.assertEqual(r.body, b"")
        self.assertNotIn("Content-Length", r.headers)

    def test_no_1xx_for_http_1_0(self):
        body = b"x" * 10
        for version, interim in ((b"1.1", True), (b"1.0", False)):
            with self.subTest(version=version), socket.create_connection(
                    ("127.0.0.1", self.app.port), timeout=10) as s:
                s.sendall(b"POST /admin HTTP/" + version + b"\r\nHost: a.example\r\n" + AUTH +
                          b"Expect: 100-continue\r\nContent-Length: 10\r\n\r\n")
                s.settimeout(1.0)
                try:
                    first = s.recv(4096)
                except socket.timeout:
                    first = b""
                self.assertEqual(first.startswith(b"HTTP/1.1 100 "), interim, first)
                s.settimeout(10)
                s.sendall(body)
                rest = first if not interim else b""
                while b"\r\n\r\n" not in rest:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    rest += chunk
                self.assertTrue(rest.startswith(b"HTTP/1.1 405 "), rest[:100])

    def test_chunked_bare_lf_is_answered_at_once(self):
        # The body time limit is 60 s: an answer within a few seconds is the
        # parser's, not the time limit's.
        data = (b"POST /admin HTTP/1.1\r\nHost: a.example\r\n" + AUTH +
                b"Transfer-Encoding: chunked\r\n\r\n0\r\n\n")
        with Connection(self.app.port, timeout=5) as c:
            c.send(data, ["POST"])
            self.assertEqual(c.read_response().status, 400)


if __name__ == "__main__":
    unittest.main()
