"""Start-up of the real binary: settings, listening, template loading."""

import os
import re
import socket
import subprocess
import sys
import tempfile
import shutil
import unittest

import harness

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.+)$")


class StartupFailureTest(unittest.TestCase):
    def assert_one_log_line(self, stderr):
        lines = stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, stderr)
        m = LOG_LINE.match(lines[0])
        self.assertIsNotNone(m, lines[0])
        return m.group(1)

    def test_missing_default_settings_file(self):
        code, out, err = harness.run_app_expect_exit(None, env_path=False)
        self.assertEqual(code, 1)
        self.assertIn("../../config/.env", self.assert_one_log_line(err))
        self.assertEqual(out, "")

    def test_missing_file_named_by_env_path(self):
        code, _, err = harness.run_app_expect_exit(None, env_path="/nonexistent/blog.env")
        self.assertEqual(code, 1)
        self.assertIn("/nonexistent/blog.env", self.assert_one_log_line(err))

    def test_overlong_settings_line(self):
        code, _, err = harness.run_app_expect_exit({"STATIC_VERSION": "v" * 70000})
        self.assertEqual(code, 1)
        self.assert_one_log_line(err)

    def test_port_in_use(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 0))
            s.listen()
            code, _, err = harness.run_app_expect_exit({"APP_PORT": str(s.getsockname()[1])})
        self.assertEqual(code, 1)
        self.assertRegex(self.assert_one_log_line(err).lower(), "in use")

    def test_port_that_is_not_a_number(self):
        code, _, err = harness.run_app_expect_exit({"APP_PORT": "http"})
        self.assertEqual(code, 1)
        self.assert_one_log_line(err)


class ListeningTest(unittest.TestCase):
    def test_empty_port_lets_the_system_choose_and_prints_nothing(self):
        app = harness.start_app({"APP_PORT": ""})
        self.addCleanup(app.stop)
        self.assertGreater(app.port, 0)
        r = harness.request(app.port, "GET", "/no-such-page")
        self.assertEqual(r.status, 404)
        self.assertEqual(app.stdout, "")
        self.assertEqual(app.stderr, "")

    def test_ipv4_only_on_every_address(self):
        app = harness.start_app({})
        self.addCleanup(app.stop)
        # Another loopback address than 127.0.0.1 reaches it: every IPv4 address.
        with socket.create_connection(("127.0.0.2", app.port), timeout=2):
            pass
        if socket.has_ipv6:
            with socket.socket(socket.AF_INET6) as s:
                s.settimeout(2)
                self.assertNotEqual(s.connect_ex(("::1", app.port)), 0)


class TemplateLoadTest(unittest.TestCase):
    def test_missing_template_directory_is_reported_and_not_fatal(self):
        empty = tempfile.mkdtemp(prefix="qm-none-")
        shutil.rmtree(empty)  # a directory that does not exist
        web = tempfile.mkdtemp(prefix="qm-web-")
        self.addCleanup(shutil.rmtree, web)
        with open(os.path.join(web, "static.txt"), "w") as f:
            f.write("User-agent: *\n")
        app = harness.start_app({}, sandbox=harness.Sandbox(templates_dir=empty, web_dir=web))
        self.addCleanup(app.stop)
        out = app.stdout.splitlines()
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith("views: "), out)
        page = harness.request(app.port, "GET", "/")
        self.assertEqual(page.status, 500)
        self.assertEqual(page.body, b"Internal Server Error")
        static = harness.request(app.port, "GET", "/static.txt")
        self.assertEqual(static.status, 200)
        self.assertEqual(static.body, b"User-agent: *\n")

    def test_syntax_error_leaves_earlier_templates_working(self):
        src = os.path.join(harness.SOURCE_DIR, "internal", "templates")
        templates = tempfile.mkdtemp(prefix="qm-templates-")
        self.addCleanup(shutil.rmtree, templates)
        for name in os.listdir(src):
            if name.endswith(".html"):
                shutil.copy(os.path.join(src, name), templates)
        with open(os.path.join(templates, "index.html"), "a", encoding="utf-8") as f:
            f.write("{{ if }")
        app = harness.start_app({}, sandbox=harness.Sandbox(templates_dir=templates))
        self.addCleanup(app.stop)
        self.assertTrue(app.stdout.startswith("views: "), app.stdout)
        self.assertIn("index", app.stdout)
        # "_layout" and "error" come before "index" in walk order and still work.
        r = harness.request(app.port, "GET", "/no-such-page")
        self.assertEqual(r.status, 404)
        self.assertIn("Страница не найдена", r.body.decode("utf-8"))


class ByHandWithoutDatabaseTest(unittest.TestCase):
    """A test run by hand, outside the test command, with no test database:
    its failure names the variable that is missing and where to read how to
    set it, not the connection error of a server nobody started."""

    def test_the_failure_names_what_is_missing(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QM_TEST_DB_")}
        here = os.path.dirname(os.path.abspath(__file__))
        r = subprocess.run([sys.executable, "-m", "unittest", "-v", "test_http.ListenTest"],
                           cwd=here, env=env, capture_output=True, text=True, timeout=120)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no test database: QM_TEST_DB_HOST is not set", r.stderr)
        self.assertIn('CONTRIBUTING.md says under "Running one test"', r.stderr)
        self.assertNotIn("Can't connect", r.stderr)
        self.assertNotIn("Unknown server host", r.stderr)


if __name__ == "__main__":
    unittest.main()
