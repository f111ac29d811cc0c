"""The database at start-up and during an outage, through the real binary."""

import os
import re
import socket
import threading
import time
import unittest

import db
import harness
from smtp_capture import SmtpCapture

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.+)$")
INTERNAL_TEXT = "Внутренняя ошибка сервера, идем исправлять..."

# Identical alerts within the collapse window are counted, not mailed; these
# tests count the mails of identical failures, so their window is 1 ms.
NO_COLLAPSE = {"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.3):
            return True
    except OSError:
        return False


@unittest.skipUnless(db.available(), "no test database server (QM_TEST_DB_SOCKET)")
class DatabaseAtStartTest(unittest.TestCase):
    def assert_fatal(self, settings):
        """Runs the binary with a template directory that does not exist: a
        template load would print "views: ..." on stdout, so an empty stdout
        shows the start ended before the templates. Returns the logged text."""
        with harness.Sandbox(templates_dir="/nonexistent/templates") as box:
            code, out, err = harness.run_app_expect_exit(settings, sandbox=box)
        self.assertEqual(code, 1, err)
        self.assertEqual(out, "")
        lines = err.strip().splitlines()
        self.assertEqual(len(lines), 1, err)
        m = LOG_LINE.match(lines[0])
        self.assertIsNotNone(m, lines[0])
        return m.group(1)

    def test_server_down(self):
        text = self.assert_fatal({"DB_PORT": str(closed_port())})
        self.assertRegex(text, r"^Error 2002: Can't connect to server on '127\.0\.0\.1'")

    def test_wrong_password(self):
        password = os.environ["QM_TEST_DB_PASSWORD"] + "-wrong"
        text = self.assert_fatal({"DB_PASSWORD": password})
        self.assertRegex(text, r"^Error 1045: Access denied for user 'quillmere'@")
        self.assertNotIn(password, text.replace("(using password: YES)", ""))

    def test_database_the_user_may_not_use(self):
        text = self.assert_fatal({"DB_NAME": "no_such_database"})
        self.assertRegex(text, r"^Error 1044: .*no_such_database")

    def test_silent_server_holds_the_start_before_the_port_opens(self):
        # A peer that accepts and never greets: the client waits (no time-out
        # of its own); meanwhile nothing listens and no template is read.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        self.addCleanup(silent.close)
        app_port = harness.free_port()
        accepted = []
        threading.Thread(target=lambda: accepted.append(silent.accept()), daemon=True).start()
        with harness.Sandbox(templates_dir="/nonexistent/templates") as box:
            result = {}

            def run():
                result["exit"] = harness.run_app_expect_exit(
                    {"DB_PORT": str(silent.getsockname()[1]), "APP_PORT": str(app_port)},
                    sandbox=box, timeout=60)

            runner = threading.Thread(target=run)
            runner.start()
            deadline = time.monotonic() + 10
            while not accepted and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(accepted, "the binary never tried the database")
            for _ in range(10):
                self.assertFalse(accepts(app_port), "the port opened before the database answered")
                time.sleep(0.1)
            accepted[0][0].close()  # the peer hangs up: the login fails
            runner.join(30)
            self.assertFalse(runner.is_alive())
        code, out, err = result["exit"]
        self.assertEqual(code, 1, err)
        self.assertEqual(out, "")
        self.assertRegex(err.strip(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error 20\d\d: ")
        self.assertFalse(accepts(app_port))


@unittest.skipUnless(db.available(), "no test database server (QM_TEST_DB_SOCKET)")
class OutageTest(unittest.TestCase):
    def test_server_killed_and_restarted_while_serving(self):
        server = db.PrivateServer()
        self.addCleanup(server.close)
        smtp = SmtpCapture()
        smtp.start()
        self.addCleanup(smtp.stop)
        settings = {
            **server.settings(),
            "SMTP_HOST": "127.0.0.1",
            "SMTP_PORT": str(smtp.port),
            "SMTP_USER": "robot@kvernolist.test",
            "SMTP_PASSWORD": "mail-secret",
            "ADMIN_EMAIL": "admin@kvernolist.test",
        }
        app = harness.start_app(settings, extra_env=NO_COLLAPSE)
        self.addCleanup(app.stop)
        tags = [row[0] for row in server.sql("SELECT url FROM tag ORDER BY id")]
        self.assertGreaterEqual(len(tags), 3)

        r = harness.request(app.port, "GET", f"/tag/{tags[0]}")
        self.assertEqual(r.status, 200, r.text[:300])

        server.kill()
        # Pages not built yet fail with the client's error; the process lives.
        for path in (f"/tag/{tags[1]}", "/"):
            r = harness.request(app.port, "GET", path)
            self.assertEqual(r.status, 500, path)
            self.assertIn(INTERNAL_TEXT, r.text)
        self.assertTrue(smtp.wait_for(2))
        for m in smtp.messages[:2]:
            self.assertRegex(m.data.decode("utf-8"), r"Текст: Error 20\d\d: ")
        self.assertTrue(app.running())
        # A cached page is still served from memory.
        r = harness.request(app.port, "GET", f"/tag/{tags[0]}")
        self.assertEqual(r.status, 200)

        server.start()
        for path in (f"/tag/{tags[1]}", "/", f"/tag/{tags[2]}"):
            r = harness.request(app.port, "GET", path)
            self.assertEqual(r.status, 200, f"{path}: {r.text[:300]}")
        self.assertTrue(app.running())


if __name__ == "__main__":
    unittest.main()
