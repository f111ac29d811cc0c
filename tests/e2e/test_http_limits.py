"""The server against hostile clients, through the real binary over raw
sockets: request framing (Transfer-Encoding, Host, empty lines before a
request), time limits (slow header, stalled body, idle keep-alive, stalled
response, a body below the minimum rate), and the budget that all buffered
bodies share.

The limits are shortened through the test-only variables
QM_TEST_ONLY_HTTP_TIME_LIMITS_MS, QM_TEST_ONLY_HTTP_BODY_RATE_GRACE_MS and
QM_TEST_ONLY_HTTP_BODY_BUDGET_BYTES so that they show in seconds.

Run: QM_BINARY=... QM_TEST_DB_*=... /usr/bin/python3 -m unittest -v test_http_limits
"""

import base64
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import db  # noqa: E402
import harness  # noqa: E402
from harness import Connection, Sandbox, raw, request, start_app  # noqa: E402

STYLE = b"body { color: #222; }\n"
BIG_SIZE = 32 * 1024 * 1024  # more than any socket buffer holds
LIMIT_S = 1.5  # every time limit of the TimeLimitTest server
MIB = 1024 * 1024
# Only the administrator's requests have their bodies read: the body limits
# are tried on theirs.
ADMIN_USER, ADMIN_PASSWORD = "admin", "limits-secret"
ADMIN = {"Authorization": "Basic " + base64.b64encode(
    f"{ADMIN_USER}:{ADMIN_PASSWORD}".encode()).decode()}


def make_web(root):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "style.css"), "wb") as f:
        f.write(STYLE)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(BIG_SIZE)


def responses_in(data):
    """How many status lines the bytes hold."""
    return data.count(b"HTTP/1.1 ")


class _AppTest(unittest.TestCase):
    extra_env = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-limits-")
        cls.web = os.path.join(cls.tmp, "web")
        make_web(cls.web)
        cls.box = Sandbox(web_dir=cls.web)
        cls.app = start_app({"ADMIN_USER": ADMIN_USER, "ADMIN_PASSWORD": ADMIN_PASSWORD},
                            sandbox=cls.box, extra_env=cls.extra_env)
        cls.port = cls.app.port

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.box.cleanup()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def assertServing(self):
        self.assertTrue(self.app.running(), self.app.stderr)
        self.assertEqual(request(self.port, "GET", "/style.css").body, STYLE)


class FramingTest(_AppTest):
    def test_unframed_bodies_and_bad_hosts_are_400_and_close(self):
        smuggled = b"GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("gzip", b"Transfer-Encoding: gzip\r\n"),
            ("chunked then gzip", b"Transfer-Encoding: chunked, gzip\r\n"),
            ("xchunked", b"Transfer-Encoding: xchunked\r\n"),
            ("identity", b"Transfer-Encoding: identity\r\n"),
            ("chunked twice in one field", b"Transfer-Encoding: chunked, chunked\r\n"),
            ("chunked, then gzip in a second field",
             b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
            ("gzip with a length", b"Transfer-Encoding: gzip\r\nContent-Length: 37\r\n"),
        ]
        for name, fields in cases:
            with self.subTest(name):
                data = b"POST / HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n" + smuggled
                answer = raw(self.port, data, read_until_close=True)
                r = harness.parse_response(answer)
                self.assertEqual(r.status, 400)
                self.assertEqual(r.headers.get("Connection"), "close")
                # The body was never read as a request of its own.
                self.assertEqual(responses_in(answer), 1, answer[:300])

        hosts = [
            ("HTTP/1.1 without Host", b"GET /style.css HTTP/1.1\r\n\r\n"),
            ("HTTP/1.1 with two", b"GET /style.css HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
            ("HTTP/1.0 with two", b"GET /style.css HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n"),
        ]
        for name, data in hosts:
            with self.subTest(name):
                r = harness.parse_response(raw(self.port, data, read_until_close=True))
                self.assertEqual(r.status, 400)
                self.assertEqual(r.headers.get("Connection"), "close")
        self.assertServing()

    def test_framing_that_is_sound_is_served(self):
        cases = [
            ("HTTP/1.0 without Host", b"GET /style.css HTTP/1.0\r\n\r\n", 200),
            ("empty lines before the request line",
             b"\r\n\r\nGET /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200),
            ("bare line feeds before the request line",
             b"\n\nGET /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200),
            ("a chunked body",
             b"POST /admin HTTP/1.1\r\nHost: x\r\nAuthorization: " + ADMIN["Authorization"].encode() +
             b"\r\nTransfer-Encoding: chunked\r\n"
             b"Connection: close\r\n\r\n3\r\na=1\r\n0\r\n\r\n", 405),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                answer = raw(self.port, data, read_until_close=True)
                self.assertEqual(harness.parse_response(answer).status, status)
                self.assertEqual(responses_in(answer), 1)

    def test_empty_lines_between_kept_alive_requests_are_skipped(self):
        with Connection(self.port) as c:
            self.assertEqual(c.request("GET", "/style.css").body, STYLE)
            c.send(b"\r\n" + harness.build_request("GET", "/style.css"), ["GET"])
            self.assertEqual(c.read_response().body, STYLE)
            # An empty line arriving on its own, then the request.
            c.send(b"\r\n")
            time.sleep(0.2)
            self.assertEqual(c.request("GET", "/style.css").body, STYLE)

    def test_an_endless_chunk_size_line_is_refused(self):
        with Connection(self.port) as c:
            c.send(harness.build_request("POST", "/admin", {**ADMIN, "Transfer-Encoding": "chunked"}) + b"1;",
                   ["POST"])
            try:
                for _ in range(10):
                    c.sock.sendall(b"e" * 16384)
            except OSError:
                pass  # answered and closed already
            self.assertEqual(c.read_response().status, 400)
        self.assertServing()

    def test_endless_empty_lines_are_refused(self):
        with Connection(self.port) as c:
            try:
                c.send(b"\r\n" * 5000)
            except OSError:
                pass  # the server may have answered and closed already
            r = c.read_response()
            self.assertEqual(r.status, 400)
            self.assertTrue(c.closed_by_peer(timeout=5))
        self.assertServing()


class TimeLimitTest(_AppTest):
    ms = str(int(LIMIT_S * 1000))
    extra_env = {"QM_TEST_ONLY_HTTP_TIME_LIMITS_MS": ",".join([ms] * 4)}

    def test_a_slow_header_ends_in_408_even_while_bytes_arrive(self):
        with Connection(self.port) as c:
            start = time.monotonic()
            c.send(b"GET /style.css HTTP/1.1\r\nHost: x\r\n")
            status = None
            for i in range(40):  # one header line every 0.2 s, never the end
                try:
                    c.sock.sendall(b"X-Slow-%d: a\r\n" % i)
                except OSError:
                    break
                time.sleep(0.2)
                c.sock.settimeout(0.01)
                try:
                    if c.sock.recv(1, socket.MSG_PEEK):
                        break
                except (socket.timeout, BlockingIOError):
                    pass
                except OSError:
                    break
            c.sock.settimeout(5)
            r = c.read_response()
            status = r.status
            elapsed = time.monotonic() - start
            self.assertEqual(status, 408)
            self.assertEqual(r.headers.get("Connection"), "close")
            self.assertTrue(c.closed_by_peer(timeout=5))
        self.assertGreater(elapsed, LIMIT_S - 0.2)
        self.assertLess(elapsed, LIMIT_S + 3)
        self.assertServing()

    def test_a_stalled_body_ends_in_408(self):
        with Connection(self.port) as c:
            c.send(harness.build_request("POST", "/admin", {**ADMIN, "Content-Length": "100"}) + b"a=1")
            start = time.monotonic()
            r = c.read_response()
            elapsed = time.monotonic() - start
            self.assertEqual(r.status, 408)
            self.assertEqual(r.headers.get("Connection"), "close")
        self.assertGreater(elapsed, LIMIT_S - 0.2)
        self.assertLess(elapsed, LIMIT_S + 3)

    def test_a_body_that_keeps_moving_is_not_cut(self):
        # Longer than the limit in all, but never stalled for that long.
        body = b"x" * 8
        with Connection(self.port) as c:
            c.send(harness.build_request("POST", "/admin", {**ADMIN, "Content-Length": str(len(body))}))
            for b in body:
                time.sleep(0.5)
                c.sock.sendall(bytes([b]))
            c.send(b"", ["POST"])
            self.assertEqual(c.read_response().status, 405)

    def test_an_idle_kept_alive_connection_is_closed_silently(self):
        with Connection(self.port) as c:
            self.assertEqual(c.request("GET", "/style.css").body, STYLE)
            start = time.monotonic()
            self.assertTrue(c.closed_by_peer(timeout=LIMIT_S + 5))
            elapsed = time.monotonic() - start
        self.assertGreater(elapsed, LIMIT_S - 0.2)

    def test_a_connection_that_sends_nothing_is_closed_silently(self):
        with Connection(self.port) as c:
            start = time.monotonic()
            self.assertTrue(c.closed_by_peer(timeout=LIMIT_S + 5))
            self.assertGreater(time.monotonic() - start, LIMIT_S - 0.2)

    def test_a_response_nobody_reads_ends_the_connection(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(harness.build_request("GET", "/big.bin"))
            time.sleep(LIMIT_S + 2)  # read nothing meanwhile
            s.settimeout(5)
            got = 0
            try:
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    got += len(chunk)
            except ConnectionResetError:
                pass
            self.assertLess(got, BIG_SIZE)
        finally:
            s.close()
        self.assertServing()


class BodyBudgetTest(_AppTest):
    # Room for three held 1 MiB uploads; the time limits stay as they are.
    extra_env = {"QM_TEST_ONLY_HTTP_BODY_BUDGET_BYTES": str(3 * MIB + MIB // 2)}

    def hold_upload(self, size=MIB):
        """An upload whose body has all come but its last byte: a body is
        charged for what has arrived, not for what it declares."""
        c = Connection(self.port)
        c.send(harness.build_request("POST", "/admin", {**ADMIN, "Content-Length": str(size)}), ["POST"])
        try:
            c.sock.sendall(b"a" * (size - 1))
        except OSError:
            pass  # refused and closed already
        return c

    def test_declared_lengths_take_nothing_from_the_budget(self):
        # Four times the budget declared, a byte of each sent: nothing held.
        held = []
        try:
            for _ in range(14):
                c = Connection(self.port)
                c.send(harness.build_request("POST", "/admin", {**ADMIN, "Content-Length": str(MIB)}) + b"a",
                       ["POST"])
                held.append(c)
            r = request(self.port, "POST", "/admin", ADMIN, body=b"z" * (2 * MIB))
            self.assertEqual(r.status, 405)
        finally:
            for c in held:
                c.close()

    def wait_for_room(self, size):
        """Waits (bounded) until `size` bytes of the budget are free. What an
        earlier test's connections held comes back when the server has seen
        them close, which on a busy machine may be a moment after they did.
        The probe's own share comes back with the request after it on the
        same connection, before that one's answer."""
        deadline = time.monotonic() + 10
        while True:
            with Connection(self.port) as c:
                if c.request("POST", "/admin", ADMIN, body=b"z" * size).status == 405:
                    self.assertEqual(c.request("GET", "/style.css").body, STYLE)
                    return
            self.assertLess(time.monotonic(), deadline, "the budget's room never came back")
            time.sleep(0.1)

    def test_held_uploads_beyond_the_budget_get_503_and_pages_keep_answering(self):
        self.wait_for_room(3 * MIB)
        held = []
        try:
            for _ in range(3):
                held.append(self.hold_upload())
            time.sleep(0.5)
            for c in held:  # still waiting for their bodies, unanswered
                c.sock.settimeout(0.2)
                with self.assertRaises(socket.timeout):
                    c.sock.recv(1)
            self.assertServing()

            for attempt in range(3):
                with self.subTest(attempt=attempt), self.hold_upload() as c:
                    r = c.read_response()
                    self.assertEqual(r.status, 503)
                    self.assertEqual(r.headers.get("Connection"), "close")
                    self.assertTrue(c.closed_by_peer(timeout=5))
            # A chunked upload is charged as it grows, and refused the same way.
            with Connection(self.port) as c:
                c.send(harness.build_request("POST", "/admin", {**ADMIN, "Transfer-Encoding": "chunked"}),
                       ["POST"])
                piece = b"%x\r\n" % MIB + b"y" * MIB + b"\r\n"
                try:
                    c.sock.sendall(piece)
                except OSError:
                    pass
                self.assertEqual(c.read_response().status, 503)
            self.assertServing()
        finally:
            for c in held:
                c.close()
        # Once the held uploads are gone their share comes back.
        deadline = time.monotonic() + 5
        while True:
            r = request(self.port, "POST", "/admin", ADMIN, body=b"z" * (2 * MIB))
            if r.status == 405 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(r.status, 405)
        self.assertTrue(self.app.running())


@unittest.skipUnless(db.available(), "no test database server")
class SlowBodyTest(unittest.TestCase):
    """Bodies trickled a byte at a time, as a client holding the body budget
    would send them: they hold none of it, the administrator's change
    goes through meanwhile, and once the grace has passed they end in 408."""

    GRACE_S = 1.5
    BUDGET = MIB
    TRICKLERS = 8  # each declares a quarter of the budget: twice the budget in all
    # The tricklers have the administrator's credentials: nobody else's
    # body is read at all.
    USER, PASSWORD = ADMIN_USER, ADMIN_PASSWORD

    def setUp(self):
        self.db = db.ScratchDatabase()
        self.addCleanup(self.db.close)
        self.app = start_app({**self.db.settings(), "ADMIN_USER": self.USER,
                              "ADMIN_PASSWORD": self.PASSWORD},
                             extra_env={
                                 "QM_TEST_ONLY_HTTP_BODY_RATE_GRACE_MS":
                                     str(int(self.GRACE_S * 1000)),
                                 "QM_TEST_ONLY_HTTP_BODY_BUDGET_BYTES": str(self.BUDGET)})
        self.addCleanup(self.app.stop)

    def add_tag(self, name):
        auth = base64.b64encode(f"{self.USER}:{self.PASSWORD}".encode()).decode()
        body = urllib.parse.urlencode({"tag": name, "url": name})
        return request(self.app.port, "POST", "/admin/tag/add", {
            "Authorization": "Basic " + auth,
            "Content-Type": "application/x-www-form-urlencoded"}, body)

    def test_trickled_bodies_hold_nothing_and_end_in_408(self):
        socks = []
        for _ in range(self.TRICKLERS):
            s = socket.create_connection(("127.0.0.1", self.app.port), timeout=5)
            s.sendall(harness.build_request("POST", "/admin", {**ADMIN, 
                "Content-Length": str(self.BUDGET // 4)}))
            socks.append(s)
        start = time.monotonic()
        ended = {}
        stop = threading.Event()

        def trickle():  # one byte each every 0.2 s, until answered (at most 8 s)
            while not stop.is_set() and time.monotonic() - start < 8 and \
                    len(ended) < len(socks):
                for i, s in enumerate(socks):
                    if i in ended:
                        continue
                    # Once the answer is in, nothing more is sent (a byte
                    # after the server's close would reset the connection).
                    if select.select([s], [], [], 0)[0]:
                        ended[i] = time.monotonic() - start
                        continue
                    try:
                        s.sendall(b"a")
                    except OSError:
                        ended[i] = time.monotonic() - start
                stop.wait(0.2)

        t = threading.Thread(target=trickle)
        t.start()
        try:
            time.sleep(0.5)
            r = self.add_tag("during-trickle")
            self.assertEqual(r.status, 302, r)
            self.assertLess(time.monotonic() - start, self.GRACE_S)  # while they all trickle
            self.assertEqual(self.db.sql("SELECT url FROM tag"), [["during-trickle"]])
            t.join(15)
            for i, s in enumerate(socks):
                with self.subTest(trickler=i):
                    self.assertEqual(harness.parse_response(_read_answer(s)).status, 408)
                    self.assertGreater(ended[i], self.GRACE_S - 0.2)
                    self.assertLess(ended[i], self.GRACE_S + 3)
        finally:
            stop.set()
            t.join(10)
            for s in socks:
                s.close()
        self.assertTrue(self.app.running())

    def test_a_body_above_the_minimum_rate_is_not_cut(self):
        # 8 KiB a second for twice the grace: four times the minimum rate.
        piece = b"x" * 1024
        pieces = int(self.GRACE_S * 2 / 0.125)
        with Connection(self.app.port) as c:
            c.send(harness.build_request("POST", "/admin", {**ADMIN, 
                "Content-Length": str(len(piece) * pieces)}))
            for _ in range(pieces):
                c.sock.sendall(piece)
                time.sleep(0.125)
            c.send(b"", ["POST"])
            self.assertEqual(c.read_response().status, 405)


def _read_answer(s, timeout=10):
    """Everything the server sends on `s` until it closes."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


if __name__ == "__main__":
    unittest.main()
