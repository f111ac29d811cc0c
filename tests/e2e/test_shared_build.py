"""Concurrent misses of one page share one build: counted by the database's
own general log, with the first build held on a table lock so the others
arrive while it runs."""

import subprocess
import threading
import time
import unittest

import db
import harness
from smtp_capture import SmtpCapture

APP_STATEMENT = ("user_host LIKE 'quillmere[%' AND command_type IN ('Query', 'Execute')"
                 " AND argument LIKE '%FROM article%'")
WAITERS = 7


class TableLock:
    """A root session holding `LOCK TABLES article WRITE` until release():
    every read of the table waits for it."""

    def __init__(self, server):
        self.proc = subprocess.Popen(
            ["mariadb", "--no-defaults", f"--socket={server.socket}", "-uroot", "-N", "-B", "-n",
             "quillmere"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.proc.stdin.write("LOCK TABLES article WRITE; SELECT 'locked';\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "locked":
            raise RuntimeError(self.proc.stderr.read())

    def release(self):
        if self.proc.poll() is None:
            self.proc.communicate("UNLOCK TABLES;\n", timeout=30)


class SharedBuildTest(unittest.TestCase):
    def setUp(self):
        self.server = db.PrivateServer()
        self.addCleanup(self.server.close)
        self.server.sql("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1;", "mysql")
        self.smtp = SmtpCapture()
        self.smtp.start()
        self.addCleanup(self.smtp.stop)
        self.app = harness.start_app({
            **self.server.settings(), "SMTP_HOST": "127.0.0.1", "SMTP_PORT": str(self.smtp.port),
            "SMTP_USER": "robot@test", "SMTP_PASSWORD": "secret", "ADMIN_EMAIL": "admin@test"})
        self.addCleanup(self.app.stop)

    def count(self, where):
        return int(self.server.sql(f"SELECT COUNT(*) FROM {where}", "mysql")[0][0])

    def waiting(self):
        return self.count("information_schema.PROCESSLIST WHERE user = 'quillmere'"
                          " AND state LIKE 'Waiting for table%'")

    def herd(self, while_held):
        """GET / from 1 + WAITERS clients at once while the article table is
        locked; `while_held` runs once they have all arrived. Returns the
        responses and how many statements of the app read articles."""
        before = self.count(f"mysql.general_log WHERE {APP_STATEMENT}")
        lock = TableLock(self.server)
        self.addCleanup(lock.release)
        responses = [None] * (1 + WAITERS)

        def get(i):
            responses[i] = harness.request(self.app.port, "GET", "/")

        threads = [threading.Thread(target=get, args=(i,)) for i in range(1 + WAITERS)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 20
        while self.waiting() < 1:
            self.assertLess(time.monotonic(), deadline, "no build reached the locked table")
            time.sleep(0.05)
        time.sleep(0.5)  # the other requests arrive and miss too
        self.assertEqual(self.waiting(), 1)
        while_held()
        lock.release()
        for t in threads:
            t.join(30)
        reads = self.count(f"mysql.general_log WHERE {APP_STATEMENT}") - before
        return responses, reads

    def test_concurrent_misses_read_the_store_once(self):
        responses, reads = self.herd(lambda: None)
        self.assertEqual(reads, 1)
        for r in responses:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, responses[0].body)
        self.assertIn(b"cpp-expected", responses[0].body)
        # Kept: the next request reads nothing.
        logged = self.count(f"mysql.general_log WHERE {APP_STATEMENT}")
        self.assertEqual(harness.request(self.app.port, "GET", "/").body, responses[0].body)
        self.assertEqual(self.count(f"mysql.general_log WHERE {APP_STATEMENT}"), logged)

    def test_a_failed_shared_build_gives_every_waiter_the_error_page(self):
        def kill_the_build():
            ids = self.server.sql("SELECT id FROM information_schema.PROCESSLIST"
                                  " WHERE user = 'quillmere' AND state LIKE 'Waiting for table%'")
            self.server.sql(f"KILL QUERY {ids[0][0]}")

        responses, reads = self.herd(kill_the_build)
        self.assertEqual(reads, 1)
        for r in responses:
            self.assertEqual(r.status, 500)
            self.assertIn("Внутренняя ошибка сервера, идем исправлять...", r.body.decode("utf-8"))
        # Nothing was kept: the next request builds and succeeds.
        self.assertEqual(harness.request(self.app.port, "GET", "/").status, 200)
        self.assertTrue(self.app.running())


if __name__ == "__main__":
    unittest.main()
