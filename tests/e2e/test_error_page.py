"""The error page and the alert mail, through the real binary."""

import os
import shutil
import socket
import tempfile
import time
import unittest

import harness
from smtp_capture import SmtpCapture, mail_settings

SUBJECT = "Ошибка на сайте kvernolist.ru"
NOT_FOUND_TITLE = "Страница не найдена"
NOT_FOUND_TEXT = "Запрашиваемая вами страница не найдена"
INTERNAL_TITLE = "Внутренняя ошибка"
INTERNAL_TEXT = "Внутренняя ошибка сервера, идем исправлять..."


# Repeats of one alert within the collapse window are counted, not mailed.
# The tests here look at each mail on its own, so their window is 1 ms.
NO_COLLAPSE = {"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"}


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def expected_mail(code, text):
    return ("To: admin@kvernolist.test\r\n"
            "From: robot@kvernolist.test\r\n"
            f"Subject: {SUBJECT}\r\n"
            'Content-Type: text/plain; charset="UTF-8"\r\n'
            "\r\n"
            f"Код: {code}\r\nТекст: {text}\r\n").encode("utf-8")


class ErrorPageWithMailTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.smtp = SmtpCapture()
        cls.smtp.start()
        cls.app = harness.start_app(mail_settings(cls.smtp.port), extra_env=NO_COLLAPSE)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.smtp.stop()

    def setUp(self):
        self.smtp.clear()

    def test_missing_page_is_a_404_page_without_mail(self):
        r = harness.request(self.app.port, "GET", "/no/such/page")
        self.assertEqual(r.status, 404)
        self.assertEqual(r.headers.get("Content-Type"), "text/html; charset=utf-8")
        body = r.body.decode("utf-8")
        self.assertIn(NOT_FOUND_TITLE, body)
        self.assertIn(NOT_FOUND_TEXT, body)
        self.assertIn("404", body)
        self.assertIn("Квернолист", body)
        # A failure that does mail comes after it: the only mail is its own.
        harness.request(self.app.port, "POST", "/")
        self.assertTrue(self.smtp.wait_for(1))
        time.sleep(0.3)
        self.assertEqual(len(self.smtp.messages), 1)
        self.assertIn("Код: 405".encode(), self.smtp.messages[0].data)

    def test_method_not_allowed_mails_its_code(self):
        r = harness.request(self.app.port, "POST", "/", body=b"x=1")
        self.assertEqual(r.status, 405)
        self.assertEqual(r.headers.get("Allow"), "GET, HEAD")
        body = r.body.decode("utf-8")
        self.assertIn(INTERNAL_TITLE, body)
        self.assertIn(INTERNAL_TEXT, body)
        self.assertIn("500", body)  # the page shows 500 whatever the error's code
        self.assertTrue(self.smtp.wait_for(1))
        m = self.smtp.messages[0]
        self.assertEqual(m.data, expected_mail(405, "Method Not Allowed"))
        self.assertEqual(m.rcpt_tos, ["admin@kvernolist.test"])
        self.assertEqual(m.mail_from, "robot@kvernolist.test")
        self.assertEqual((m.user, m.password), ("robot@kvernolist.test", "mail-secret"))

    def test_oversized_headers_get_the_page_a_mail_and_a_closed_connection(self):
        head = ("GET / HTTP/1.1\r\nHost: x\r\nCookie: " + "c" * 10240 + "\r\n\r\n").encode()
        reply = harness.raw(self.app.port, head, read_until_close=True)
        self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply[:80])
        self.assertIn(INTERNAL_TITLE.encode(), reply)
        self.assertTrue(self.smtp.wait_for(1))
        self.assertEqual(self.smtp.messages[0].data,
                         expected_mail(431, "Request Header Fields Too Large"))


class FailingHandlerTest(unittest.TestCase):
    def test_database_error_reaches_page_and_mail(self):
        # No default schema: the ping at start passes, every statement fails.
        smtp = SmtpCapture()
        smtp.start()
        self.addCleanup(smtp.stop)
        app = harness.start_app({**mail_settings(smtp.port), "DB_NAME": ""})
        self.addCleanup(app.stop)
        r = harness.request(app.port, "GET", "/")
        self.assertEqual(r.status, 500)
        self.assertIn(INTERNAL_TEXT, r.body.decode("utf-8"))
        self.assertTrue(smtp.wait_for(1))
        data = smtp.messages[0].data.decode("utf-8")
        self.assertIn("Код: 500\r\nТекст: Error 1046: ", data)

    def test_mail_server_down_still_sends_the_page_and_logs_once(self):
        app = harness.start_app(mail_settings(closed_port()), extra_env=NO_COLLAPSE)
        self.addCleanup(app.stop)
        for _ in range(2):
            r = harness.request(app.port, "POST", "/")
            self.assertEqual(r.status, 405)
            self.assertIn(INTERNAL_TEXT, r.body.decode("utf-8"))
        deadline = time.time() + 5
        lines = []
        while time.time() < deadline:
            lines = [l for l in app.stderr.splitlines() if l.strip()]
            if len(lines) >= 2:
                break
            time.sleep(0.1)
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S")

    def test_without_mail_settings_nothing_is_sent_and_nothing_logged(self):
        app = harness.start_app({})
        self.addCleanup(app.stop)
        r = harness.request(app.port, "POST", "/")
        self.assertEqual(r.status, 405)
        time.sleep(0.2)
        self.assertEqual(app.stderr.strip(), "")


class MissingErrorTemplateTest(unittest.TestCase):
    def test_every_failure_ends_in_plain_internal_server_error(self):
        templates = tempfile.mkdtemp(prefix="qm-templates-")
        self.addCleanup(shutil.rmtree, templates)
        src = os.path.join(os.environ["QM_SOURCE_DIR"], "internal", "templates")
        for name in os.listdir(src):
            if name.endswith(".html") and name != "error.html":
                shutil.copy(os.path.join(src, name), templates)
        app = harness.start_app({}, sandbox=harness.Sandbox(templates_dir=templates))
        self.addCleanup(app.stop)
        r = harness.request(app.port, "GET", "/no-such-page")
        self.assertEqual(r.status, 500)
        self.assertEqual(r.body, b"Internal Server Error")


if __name__ == "__main__":
    unittest.main()
