"""The HTTP server and its request chain, through the real binary over raw
sockets: static files, HEAD, CORS, the error sources raised before routing,
keep-alive and pipelining, path traversal.

Run: QM_BINARY=... QM_TEST_DB_*=... /usr/bin/python3 -m unittest -v test_http
"""

import base64
import email.utils
import hashlib
import os
import shutil
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Connection, Sandbox, raw, request, start_app  # noqa: E402

STYLE = b"body { color: #222; }\n"
INDEX = b"<!DOCTYPE html><title>static index</title>\n"
SECRET = b"the secret outside the web root\n"
PREFLIGHT_VARY = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"


def make_web(root):
    """The web directory fixture: a few files with known contents."""
    files = {
        "style.css": STYLE,
        "index.html": INDEX,
        "docs/index.html": b"<p>docs</p>\n",
        "empty/.keep": b"",
        "fonts/site.woff2": b"wOF2\x00\x01\x00\x00" + b"\x00" * 24,
        "notes": b"plain words, no extension\n",
        "blob": b"\x01\x02\x03\x04binary",
        "tag/x": b"a file under a route's path\n",
        "tag/x/y": b"two segments below the tag route\n",
    }
    for name, data in files.items():
        if name == "tag/x":
            continue  # a directory of the same name holds y
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


ADMIN_USER, ADMIN_PASSWORD = "admin", "body-secret"
ADMIN = {"Authorization": "Basic " + base64.b64encode(
    f"{ADMIN_USER}:{ADMIN_PASSWORD}".encode()).decode()}
MIB = 1024 * 1024


class HttpServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-web-")
        cls.web = os.path.join(cls.tmp, "web")
        os.makedirs(cls.web)
        cls.files = make_web(cls.web)
        with open(os.path.join(cls.tmp, "secret.txt"), "wb") as f:
            f.write(SECRET)
        cls.box = Sandbox(web_dir=cls.web)
        with open(os.path.join(cls.box.root, "secret.txt"), "wb") as f:
            f.write(SECRET)
        cls.app = start_app({}, sandbox=cls.box)
        cls.port = cls.app.port

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.box.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def get(self, path, headers=None, method="GET", body=b""):
        return request(self.port, method, path, headers, body)

    def assertNoCors(self, r):
        self.assertNotIn("Access-Control-Allow-Origin", r.headers)
        # A page says it varies by Accept-Encoding; nothing here by Origin.
        self.assertNotIn("Origin", r.headers.get("Vary", ""))

    def assertCorsOnly(self, r):
        self.assertEqual(r.headers.get("Access-Control-Allow-Origin"), "*")
        self.assertEqual(r.headers.get("Vary"), "Origin")

    # ------------------------------------------------------------ static files

    def test_static_file_with_last_modified_and_304(self):
        r = self.get("/style.css")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, STYLE)
        self.assertEqual(r.headers["Content-Type"], "text/css; charset=utf-8")
        self.assertEqual(r.headers["Content-Length"], str(len(STYLE)))
        mtime = int(os.stat(os.path.join(self.web, "style.css")).st_mtime)
        self.assertEqual(r.headers["Last-Modified"], email.utils.formatdate(mtime, usegmt=True))
        # A file of text is tagged by its bytes (the first 80 bits of their
        # SHA-256), so every instance agrees; it varies by Accept-Encoding
        # (test_conditional has the If-None-Match table, test_compression the
        # forms).
        self.assertEqual(r.headers["ETag"], '"%s"' % hashlib.sha256(STYLE).hexdigest()[:20])
        self.assertEqual(r.headers["Vary"], "Accept-Encoding")
        self.assertNotIn("Server", r.headers)
        self.assertNotIn("Cache-Control", r.headers)
        self.assertNoCors(r)

        cases = [
            (r.headers["Last-Modified"], 304),
            (email.utils.formatdate(mtime + 3600, usegmt=True), 304),
            (email.utils.formatdate(mtime - 1, usegmt=True), 200),
            ("not a date", 200),
        ]
        for since, status in cases:
            with self.subTest(since=since):
                c = self.get("/style.css", {"If-Modified-Since": since})
                self.assertEqual(c.status, status)
                if status == 304:
                    self.assertEqual(c.body, b"")
                    self.assertNotIn("Content-Length", c.headers)
                else:
                    self.assertEqual(c.body, STYLE)

    def test_content_types_by_extension_and_by_sniffing(self):
        cases = [
            ("/fonts/site.woff2", "font/woff2"),
            ("/notes", "text/plain; charset=utf-8"),
            ("/blob", "application/octet-stream"),
            ("/index.html", "text/html; charset=utf-8"),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers["Content-Type"], want)

    def test_directories_serve_their_index_and_nothing_else(self):
        r = self.get("/docs/")
        self.assertEqual((r.status, r.body), (200, b"<p>docs</p>\n"))
        self.assertEqual(self.get("/docs").body, b"<p>docs</p>\n")
        # No index: no listing, the request goes on to the not-found error.
        r = self.get("/empty/")
        self.assertEqual(r.status, 404)
        self.assertNotIn(b".keep", r.body)
        self.assertCorsOnly(r)

    def test_a_query_does_not_change_the_file(self):
        r = self.get("/style.css?v=42")
        self.assertEqual((r.status, r.body), (200, STYLE))

    def test_ranges_are_ignored(self):
        r = self.get("/style.css", {"Range": "bytes=0-3"})
        self.assertEqual((r.status, r.body), (200, STYLE))
        self.assertNotIn("Content-Range", r.headers)

    def test_head_sends_the_headers_of_get_without_a_body(self):
        with Connection(self.port) as c:
            for path in ("/style.css", "/"):
                with self.subTest(path=path):
                    got = c.request("GET", path)
                    head = c.request("HEAD", path)
                    self.assertEqual(head.status, 200)
                    self.assertEqual(head.body, b"")
                    self.assertEqual(head.headers["Content-Length"], str(len(got.body)))
                    self.assertEqual(head.headers["Content-Type"], got.headers["Content-Type"])
            # Nothing stray was sent after the HEAD answers.
            again = c.request("GET", "/style.css")
            self.assertEqual(again.body, STYLE)

    # ------------------------------------------------------------ chain order

    def test_chain_order_routes_then_static_files_then_cors(self):
        # "/" is the main page, never web/index.html; the file has its own path.
        home = self.get("/")
        self.assertEqual(home.status, 200)
        self.assertNotEqual(home.body, INDEX)
        self.assertNoCors(home)
        self.assertEqual(self.get("/index.html").body, INDEX)
        # A path a route takes never reaches the files ...
        tag = self.get("/tag/x")
        self.assertNotEqual(tag.body, self.files["tag/x/y"])
        self.assertNoCors(tag)
        # ... but two segments below the route's prefix do.
        below = self.get("/tag/x/y")
        self.assertEqual((below.status, below.body), (200, self.files["tag/x/y"]))
        self.assertNoCors(below)

    def test_cors_headers_on_a_missing_file(self):
        r = self.get("/missing.css", {"Origin": "https://elsewhere.example"})
        self.assertEqual(r.status, 404)
        self.assertCorsOnly(r)
        self.assertNotIn("Access-Control-Allow-Methods", r.headers)

    def test_options_is_answered_as_a_preflight(self):
        r = self.get("/", {"Origin": "https://elsewhere.example",
                           "Access-Control-Request-Method": "POST",
                           "Access-Control-Request-Headers": "X-Requested-With"}, method="OPTIONS")
        self.assertEqual(r.status, 204)
        self.assertEqual(r.body, b"")
        self.assertEqual(r.headers["Access-Control-Allow-Origin"], "*")
        self.assertEqual(r.headers["Access-Control-Allow-Methods"], "GET,POST,HEAD,PUT,DELETE,PATCH")
        self.assertEqual(r.headers["Access-Control-Allow-Headers"], "X-Requested-With")
        self.assertEqual(r.headers["Vary"], PREFLIGHT_VARY)
        self.assertNotIn("Access-Control-Max-Age", r.headers)
        self.assertNotIn("Access-Control-Allow-Credentials", r.headers)
        # Without requested headers nothing is echoed; any path is a preflight.
        r = self.get("/no/such/path", method="OPTIONS")
        self.assertEqual(r.status, 204)
        self.assertNotIn("Access-Control-Allow-Headers", r.headers)

    def test_post_to_the_main_page_is_method_not_allowed(self):
        r = self.get("/", method="POST", body=b"a=1")
        self.assertEqual(r.status, 405)
        self.assertEqual(r.headers.get_all("Allow"), ["GET, HEAD"])
        self.assertCorsOnly(r)
        # Every method that has no route of its own for the path.
        for method in ("PUT", "DELETE", "PATCH", "TRACE"):
            with self.subTest(method=method):
                r = self.get("/TAG/Go/", method=method)
                self.assertEqual(r.status, 405)
                self.assertEqual(r.headers["Allow"], "GET, HEAD")
        # A path that no route of any method takes is not found.
        self.assertEqual(self.get("/nothing/here", method="POST").status, 404)

    def test_unknown_methods_get_invalid_http_method(self):
        for method in ("PROPFIND", "get", "BREW"):
            with self.subTest(method=method):
                with Connection(self.port) as c:
                    r = c.request(method, "/")
                    self.assertEqual(r.status, 400)
                    self.assertEqual(r.body, b"Invalid http method")
                    # The connection stays usable.
                    self.assertEqual(c.request("GET", "/style.css").body, STYLE)

    # ------------------------------------------------------------ before routing

    def test_a_10kb_cookie_is_431_and_closes_the_connection(self):
        with Connection(self.port) as c:
            r = c.request("GET", "/", {"Cookie": "a=" + "x" * 10240})
            self.assertEqual(r.status, 431)
            self.assertEqual(r.headers.get("Connection"), "close")
            self.assertTrue(c.closed_by_peer())

    def test_request_line_and_headers_are_limited_to_4096_bytes(self):
        def sized(total):
            head = b"GET /style.css HTTP/1.1\r\nHost: x\r\nX-Pad: \r\n\r\n"
            pad = b"p" * (total - len(head))
            return head.replace(b"X-Pad: ", b"X-Pad: " + pad)

        for total, status in ((4000, 200), (4096, 200), (4097, 431), (4120, 431), (9000, 431)):
            with self.subTest(total=total):
                r = harness.parse_response(raw(self.port, sized(total)))
                self.assertEqual(r.status, status)

    def test_malformed_requests_are_400_and_close_the_connection(self):
        cases = [
            b"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n",
            b"GET / HTTP/9.9\r\nHost: x\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
            b"GET * HTTP/1.1\r\nHost: x\r\n\r\n",
        ]
        for data in cases:
            with self.subTest(data=data):
                answer = raw(self.port, data, read_until_close=True)
                r = harness.parse_response(answer)
                self.assertEqual(r.status, 400)
                self.assertEqual(r.headers.get("Connection"), "close")

    # ------------------------------------------------------------ connections

    def test_keep_alive_and_pipelined_requests_are_answered_in_order(self):
        with Connection(self.port) as c:
            for _ in range(3):
                self.assertEqual(c.request("GET", "/style.css").body, STYLE)
            batch = [
                ("GET", "/style.css", {}),
                ("HEAD", "/style.css", {}),
                ("GET", "/missing.css", {}),
                ("OPTIONS", "/", {}),
                ("POST", "/", {}),
                ("GET", "/docs/", {}),
                ("GET", "/", {}),
            ]
            data = b"".join(harness.build_request(m, p, h, host=f"127.0.0.1:{self.port}")
                            for m, p, h in batch)
            c.send(data, [m for m, _, _ in batch])
            statuses = [c.read_response().status for _ in batch]
            self.assertEqual(statuses, [200, 200, 404, 204, 405, 200, 200])
            self.assertEqual(c.request("GET", "/style.css").body, STYLE)

    def test_http10_and_connection_close(self):
        r = harness.parse_response(raw(self.port, b"GET /style.css HTTP/1.0\r\n\r\n",
                                       read_until_close=True))
        self.assertEqual((r.status, r.body), (200, STYLE))
        self.assertEqual(r.headers.get("Connection"), "close")
        with Connection(self.port) as c:
            r = c.request("GET", "/style.css", {"Connection": "close"})
            self.assertEqual(r.headers.get("Connection"), "close")
            self.assertTrue(c.closed_by_peer())
        with Connection(self.port) as c:
            c.send(b"GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ["GET"])
            r = c.read_response()
            self.assertEqual(r.headers.get("Connection"), "keep-alive")
            self.assertEqual(c.request("GET", "/style.css").body, STYLE)

    def test_many_connections_at_once(self):
        conns = [Connection(self.port) for _ in range(50)]
        try:
            for c in conns:
                c.send_request("GET", "/style.css")
            for c in conns:
                self.assertEqual(c.read_response().body, STYLE)
        finally:
            for c in conns:
                c.close()

    # ------------------------------------------------------------ traversal

    def test_paths_cannot_leave_the_web_root(self):
        attempts = [
            "/../secret.txt",
            "/../../secret.txt",
            "/%2e%2e/secret.txt",
            "/%2E%2E/%2e%2e/secret.txt",
            "/..%2fsecret.txt",
            "/docs/../../secret.txt",
            "/docs/%2e%2e%2f%2e%2e%2fsecret.txt",
            "/../../../../../../etc/passwd",
        ]
        for path in attempts:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertNotIn(SECRET, r.body)
                self.assertNotIn(b"root:", r.body)
                self.assertEqual(r.status, 404)
        # Dot segments that stay inside the root still find the file.
        for path in ("/docs/../style.css", "/docs/%2e%2e/style.css", "/./style.css", "//style.css"):
            with self.subTest(path=path):
                self.assertEqual(self.get(path).body, STYLE)

    def test_a_nul_byte_is_refused(self):
        for path in ("/%00", "/style.css%00.png", "/docs/%00/../style.css"):
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual(r.status, 400)
                self.assertEqual(r.body, b"Are you a hacker?")


class BodyTest(unittest.TestCase):
    """Request bodies: only the administrator's are read, within the body
    limit."""

    @classmethod
    def setUpClass(cls):
        cls.app = start_app({"ADMIN_USER": ADMIN_USER, "ADMIN_PASSWORD": ADMIN_PASSWORD})
        cls.port = cls.app.port

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_a_5mib_body_is_413_and_closes_the_connection(self):
        size = 5 * 1024 * 1024
        c = Connection(self.port)
        try:
            c.send(harness.build_request("POST", "/admin", {**ADMIN, "Content-Length": str(size)}), ["POST"])

            def push():
                try:
                    c.sock.sendall(b"x" * size)
                except OSError:
                    pass  # the server may stop reading once it has answered

            sender = threading.Thread(target=push)
            sender.start()
            r = c.read_response()
            self.assertEqual(r.status, 413)
            self.assertEqual(r.headers.get("Connection"), "close")
            self.assertTrue(c.closed_by_peer(timeout=5))
            sender.join(10)
        finally:
            c.close()

    def test_a_chunked_body_over_the_limit_is_413(self):
        chunk = b"y" * (1 << 20)
        piece = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
        with Connection(self.port) as c:
            c.send(harness.build_request("POST", "/admin", {**ADMIN, "Transfer-Encoding": "chunked"}), ["POST"])
            try:
                for _ in range(5):
                    c.sock.sendall(piece)
                c.sock.sendall(b"0\r\n\r\n")
            except OSError:
                pass
            self.assertEqual(c.read_response().status, 413)

    def test_a_body_within_the_limit_reaches_the_chain(self):
        body = b"z" * (4 * 1024 * 1024)
        r = request(self.port, "POST", "/admin", ADMIN, body)
        self.assertEqual(r.status, 405)

    def test_a_strangers_body_is_answered_before_it_is_read(self):
        # A route that takes no body, and the area with failed credentials:
        # answered on the header alone (the declared megabytes never sent),
        # and the connection closed.
        for path, headers, status in (("/", {}, 405), ("/favicon.ico", {}, 200),
                                      ("/admin", {"Authorization": "Basic eDp5"}, 401),
                                      ("/admin", {}, 401)):
            with self.subTest(path=path, headers=headers), Connection(self.port) as c:
                c.send(harness.build_request("POST" if status != 200 else "GET", path,
                                             {**headers, "Content-Length": str(4 * MIB)}) + b"a=1",
                       ["POST"])
                r = c.read_response()
                self.assertEqual(r.status, status)
                self.assertEqual(r.headers.get("Connection"), "close")
                self.assertTrue(c.closed_by_peer(timeout=5))


class ListenTest(unittest.TestCase):
    def test_an_empty_port_lets_the_system_choose(self):
        web = tempfile.mkdtemp(prefix="qm-web-")
        try:
            with open(os.path.join(web, "a.txt"), "wb") as f:
                f.write(b"chosen\n")
            for port in ("", None):  # empty, or no APP_PORT line at all
                with self.subTest(port=port), Sandbox(web_dir=web) as box:
                    app = start_app({"APP_PORT": port}, sandbox=box)
                    try:
                        self.assertGreater(app.port, 0)
                        self.assertEqual(request(app.port, "GET", "/a.txt").body, b"chosen\n")
                        self.assertEqual(app.stdout, "")
                    finally:
                        app.stop()
        finally:
            shutil.rmtree(web, ignore_errors=True)

    def test_only_ipv4_is_served(self):
        with Sandbox() as box:
            app = start_app({}, sandbox=box)
            try:
                if not socket.has_ipv6:
                    self.skipTest("no IPv6 here")
                s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                s.settimeout(2)
                try:
                    with self.assertRaises(OSError):
                        s.connect(("::1", app.port))
                finally:
                    s.close()
            finally:
                app.stop()

    def test_a_port_in_use_ends_the_process(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        try:
            port = holder.getsockname()[1]
            code, _, err = harness.run_app_expect_exit({"APP_PORT": str(port)})
            self.assertEqual(code, 1)
            self.assertIn(str(port), err)
            self.assertRegex(err, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
        finally:
            holder.close()


if __name__ == "__main__":
    unittest.main()
