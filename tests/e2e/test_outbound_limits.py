"""Time limits and bounds of the server's outbound conversations, through the
real binary: a mail server that never speaks, a database that stops
answering, a flood of identical failures, and many alerts at once."""

import os
import signal
import threading
import time
import unittest
import uuid

import db
import harness
from harness import eventually
from peers import HoldingPeer, open_sockets, wait_stopped, while_stopped
from smtp_capture import SmtpCapture, mail_settings

INTERNAL_TEXT = "Внутренняя ошибка сервера, идем исправлять..."
SUBJECT = "Ошибка на сайте kvernolist.ru"


def mail_bytes(body):
    return ("To: admin@kvernolist.test\r\n"
            "From: robot@kvernolist.test\r\n"
            f"Subject: {SUBJECT}\r\n"
            'Content-Type: text/plain; charset="UTF-8"\r\n'
            "\r\n"
            f"{body}\r\n").encode("utf-8")


def log_lines(app):
    return [line for line in app.stderr.splitlines() if line.strip()]


def private_server():
    """A database server of the test's own. Other tests initialise theirs at
    the same time, and two initialisations at once can trip over each other,
    so a failed start is tried again (up to three times)."""
    for attempt in range(3):
        try:
            return db.PrivateServer()
        except RuntimeError:
            if attempt == 2:
                raise
            time.sleep(0.5 * (attempt + 1))


class SilentMailServerTest(unittest.TestCase):
    """A mail server that accepts the connection and never speaks."""

    def test_each_request_ends_after_the_reply_limit_with_the_page_and_one_log_line(self):
        peer = HoldingPeer()
        self.addCleanup(peer.close)
        app = harness.start_app(mail_settings(peer.port),
                                extra_env={"QM_TEST_ONLY_SMTP_REPLY_TIMEOUT_MS": "1000"})
        self.addCleanup(app.stop)
        baseline = open_sockets(app.pid)
        start = time.monotonic()
        r = harness.request(app.port, "POST", "/", timeout=20)
        took = time.monotonic() - start
        self.assertEqual(r.status, 405)
        self.assertIn(INTERNAL_TEXT, r.body.decode("utf-8"))
        self.assertGreaterEqual(took, 0.9)
        self.assertLess(took, 5)
        self.assertTrue(eventually(lambda: len(log_lines(app)) >= 1, 5))
        lines = log_lines(app)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0],
                         r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d smtp: no reply within 1 s$")
        # The client hung up on the peer, and nothing is left open.
        self.assertTrue(eventually(lambda: peer.open == 0, 5))
        self.assertEqual(peer.closed_by_client, 1)
        self.assertTrue(eventually(lambda: open_sockets(app.pid) <= baseline, 5))

    def test_many_failing_requests_hold_nothing_once_their_clients_are_answered(self):
        peer = HoldingPeer()
        self.addCleanup(peer.close)
        app = harness.start_app(mail_settings(peer.port),
                                extra_env={"QM_TEST_ONLY_SMTP_REPLY_TIMEOUT_MS": "500",
                                           "QM_TEST_ONLY_ALERT_WINDOW_MS": "1"})
        self.addCleanup(app.stop)
        baseline = open_sockets(app.pid)
        statuses = []
        lock = threading.Lock()

        def one(i):
            time.sleep(i * 0.01)
            try:
                status = harness.request(app.port, "POST", "/", timeout=30).status
            except Exception as e:  # noqa: BLE001 - reported below
                status = repr(e)
            with lock:
                statuses.append(status)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(statuses, [405] * 20)
        self.assertTrue(eventually(lambda: peer.open == 0, 5))
        self.assertTrue(eventually(lambda: open_sockets(app.pid) <= baseline, 5),
                        (open_sockets(app.pid), baseline))

    def test_the_standard_limit_is_ten_seconds_a_reply(self):
        peer = HoldingPeer()
        self.addCleanup(peer.close)
        app = harness.start_app(mail_settings(peer.port))
        self.addCleanup(app.stop)
        start = time.monotonic()
        r = harness.request(app.port, "POST", "/", timeout=40)
        took = time.monotonic() - start
        self.assertEqual(r.status, 405)
        self.assertGreaterEqual(took, 9.5)
        self.assertLess(took, 15)
        self.assertTrue(eventually(lambda: len(log_lines(app)) >= 1, 5))
        self.assertTrue(log_lines(app)[0].endswith(" smtp: no reply within 10 s"), log_lines(app))


@unittest.skipUnless(db.available(), "no test database server")
class StoppedDatabaseTest(unittest.TestCase):
    """The database process stopped (SIGSTOP): its sockets stay open and
    nothing answers. A private server, so no other test is touched."""

    def test_requests_end_in_the_error_page_after_the_limit_and_service_comes_back(self):
        server = private_server()
        self.addCleanup(server.close)
        with open(os.path.join(server.datadir, "mariadbd.pid")) as f:
            pid = int(f.read().strip())
        self.addCleanup(lambda: os.kill(pid, signal.SIGCONT))
        app = harness.start_app(server.settings(),
                                extra_env={"QM_TEST_ONLY_DB_READ_TIMEOUT_MS": "2000",
                                           "QM_TEST_ONLY_DB_WRITE_TIMEOUT_MS": "2000",
                                           "QM_TEST_ONLY_DB_CONNECT_TIMEOUT_MS": "1000"})
        self.addCleanup(app.stop)

        def unknown_tag(timeout=30):
            # An unknown tag is never cached: every request asks the database.
            return harness.request(app.port, "GET", "/tag/" + uuid.uuid4().hex, timeout=timeout)

        self.assertEqual(unknown_tag().status, 404)
        os.kill(pid, signal.SIGSTOP)
        wait_stopped(pid)
        try:
            for _ in range(2):
                start = time.monotonic()
                r = unknown_tag()
                took = time.monotonic() - start
                self.assertEqual(r.status, 500)
                self.assertIn(INTERNAL_TEXT, r.body.decode("utf-8"))
                # A statement on an open connection waits for its read limit,
                # one that needs a new connection for its connect limit.
                self.assertGreaterEqual(took, 0.9)
                self.assertLess(took, 8)
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertEqual(unknown_tag().status, 404)
        self.assertTrue(app.running())


@unittest.skipUnless(db.available(), "no test database server")
class StoppedDatabaseQueueTest(unittest.TestCase):
    """Many requests at once against a stopped database: each waits for one
    of the database's threads no longer than the thread wait, so none waits
    in line for the stop to end, while cached pages are served throughout.
    The app runs on 4 CPUs, so its pool has 8 threads and 64 requests are
    eight times what it can run at once."""

    REQUESTS = 64
    LIMITS = {"QM_TEST_ONLY_DB_READ_TIMEOUT_MS": "2000",
              "QM_TEST_ONLY_DB_WRITE_TIMEOUT_MS": "2000",
              "QM_TEST_ONLY_DB_CONNECT_TIMEOUT_MS": "1000",
              "QM_TEST_ONLY_DB_THREAD_WAIT_MS": "1000"}
    # The longest a request may take: the thread wait, then the read limit.
    MOST_S = 1.0 + 2.0 + 1.5

    def test_each_request_is_answered_within_the_limit_and_cached_pages_meanwhile(self):
        server = private_server()
        self.addCleanup(server.close)
        with open(os.path.join(server.datadir, "mariadbd.pid")) as f:
            pid = int(f.read().strip())
        self.addCleanup(lambda: os.kill(pid, signal.SIGCONT))
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, sorted(cpus)[:4])  # the app inherits it
        try:
            app = harness.start_app(server.settings(), extra_env=self.LIMITS)
        finally:
            os.sched_setaffinity(0, cpus)
        self.addCleanup(app.stop)
        cached = harness.request(app.port, "GET", "/tag/go")
        self.assertEqual(cached.status, 200)

        results = [None] * self.REQUESTS
        cached_answers = []

        def uncached(i):
            start = time.monotonic()
            try:
                r = harness.request(app.port, "GET", "/tag/" + uuid.uuid4().hex, timeout=60)
                results[i] = (r.status, r.body.decode("utf-8"), time.monotonic() - start)
            except Exception as e:  # a hang or a dropped connection
                results[i] = (repr(e), "", time.monotonic() - start)

        def reader(done):
            while not done.is_set():
                start = time.monotonic()
                r = harness.request(app.port, "GET", "/tag/go", timeout=10)
                cached_answers.append((r.status, r.body == cached.body, time.monotonic() - start))
                done.wait(0.05)

        while_stopped(pid, self.REQUESTS, uncached, reader, 90)
        for i, (status, body, took) in enumerate(results):
            with self.subTest(request=i):
                self.assertEqual(status, 500)
                self.assertIn(INTERNAL_TEXT, body)
                self.assertLess(took, self.MOST_S)
        self.assertGreater(len(cached_answers), 10)
        for status, same, took in cached_answers:
            self.assertEqual((status, same), (200, True))
            self.assertLess(took, 1.0)
        self.assertEqual(harness.request(app.port, "GET", "/tag/" + uuid.uuid4().hex).status, 404)
        self.assertTrue(app.running())


class AlertFloodTest(unittest.TestCase):
    """Identical failures collapse into one mail and one summary."""

    WINDOW_MS = 6000

    def setUp(self):
        self.smtp = SmtpCapture()
        self.smtp.start()
        self.addCleanup(self.smtp.stop)
        self.app = harness.start_app(
            mail_settings(self.smtp.port),
            extra_env={"QM_TEST_ONLY_ALERT_WINDOW_MS": str(self.WINDOW_MS)})
        self.addCleanup(self.app.stop)

    def test_a_hundred_identical_failures_give_one_mail_and_one_summary(self):
        start = time.monotonic()
        statuses = []
        lock = threading.Lock()

        def batch():
            for _ in range(10):
                status = harness.request(self.app.port, "POST", "/").status
                with lock:
                    statuses.append(status)

        threads = [threading.Thread(target=batch) for _ in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(statuses, [405] * 100)
        self.assertLess(time.monotonic() - start, self.WINDOW_MS / 1000,
                        "the requests outlasted the window")
        self.assertTrue(self.smtp.wait_for(1, timeout=5))
        first = self.smtp.messages[0]
        self.assertEqual(first.data, mail_bytes("Код: 405\r\nТекст: Method Not Allowed"))
        # The summary comes when the window ends, with no further request.
        self.assertTrue(self.smtp.wait_for(2, timeout=self.WINDOW_MS / 1000 + 5))
        summary = self.smtp.messages[1]
        self.assertEqual(summary.data, mail_bytes(
            "Код: 405\r\nТекст: Method Not Allowed\r\nПовторов за 6 с: 99"))
        self.assertEqual(summary.rcpt_tos, ["admin@kvernolist.test"])
        self.assertEqual(summary.mail_from, "robot@kvernolist.test")
        time.sleep(1)
        self.assertEqual(len(self.smtp.messages), 2)

    def test_two_different_failures_give_two_mails_and_no_summary(self):
        harness.request(self.app.port, "POST", "/")
        head = ("GET / HTTP/1.1\r\nHost: x\r\nCookie: " + "c" * 10240 + "\r\n\r\n").encode()
        harness.raw(self.app.port, head, read_until_close=True)
        self.assertTrue(self.smtp.wait_for(2, timeout=5))
        bodies = sorted(m.data for m in self.smtp.messages)
        self.assertEqual(bodies, sorted([
            mail_bytes("Код: 405\r\nТекст: Method Not Allowed"),
            mail_bytes("Код: 431\r\nТекст: Request Header Fields Too Large"),
        ]))
        time.sleep(self.WINDOW_MS / 1000 + 1)
        self.assertEqual(len(self.smtp.messages), 2)

    def test_after_the_window_the_same_failure_is_mailed_again(self):
        harness.request(self.app.port, "POST", "/")
        self.assertTrue(self.smtp.wait_for(1, timeout=5))
        time.sleep(self.WINDOW_MS / 1000 + 0.5)
        harness.request(self.app.port, "POST", "/")
        self.assertTrue(self.smtp.wait_for(2, timeout=5))
        self.assertEqual(self.smtp.messages[1].data,
                         mail_bytes("Код: 405\r\nТекст: Method Not Allowed"))


class ConcurrentConversationsTest(unittest.TestCase):
    def test_no_more_than_four_conversations_at_once(self):
        # Each conversation lasts 1.5 s at the peer; twelve alerts arrive in
        # a quarter of a second. Without collapse (1 ms window) each is mailed.
        peer = HoldingPeer(hold=1.5)
        self.addCleanup(peer.close)
        app = harness.start_app(mail_settings(peer.port),
                                extra_env={"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"})
        self.addCleanup(app.stop)
        statuses = []
        lock = threading.Lock()

        def one(i):
            time.sleep(i * 0.02)
            status = harness.request(app.port, "POST", "/", timeout=40).status
            with lock:
                statuses.append(status)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(statuses, [405] * 12)
        self.assertEqual(peer.most, 4)
        self.assertGreaterEqual(peer.total, 5)
        self.assertTrue(eventually(lambda: len(log_lines(app)) >= peer.total, 5))
        self.assertEqual(len(log_lines(app)), peer.total, log_lines(app))


if __name__ == "__main__":
    unittest.main()
