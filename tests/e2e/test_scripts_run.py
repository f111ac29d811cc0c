"""scripts/run in a copy of the repository's scripts, with the binary the
suite built: the private database starts only for the settings file the
script wrote, anyone else's file is used as it stands, taken ports get a
clear answer before anything is installed or built; and the example settings
file serves as shipped."""

import base64
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import db
import harness
from scripts_support import (MARKER, SCRIPT_TIMEOUT, SOURCE_DIR, Folder, read_text,
                             server_running, sql_over_tcp)


@unittest.skipUnless(os.environ.get("QM_BINARY"), "QM_BINARY names no binary")
class RunScriptTest(unittest.TestCase):
    """scripts/run in a copy of the repository's scripts, with the binary the
    suite built: the real var/ and config/ stay untouched."""

    def setUp(self):
        self.folder = Folder(self, "qm-run-")
        self.root = self.folder.path
        for name in ("scripts", "db"):
            shutil.copytree(os.path.join(SOURCE_DIR, name), os.path.join(self.root, name))
        # Installing packages is the test command's business (and setup has
        # tests of its own): the copy's setup only notes that it ran.
        self.setup_ran = os.path.join(self.root, "setup-ran")
        with open(os.path.join(self.root, "scripts", "setup"), "w") as f:
            f.write(f"#!/bin/sh\ntouch '{self.setup_ran}'\n")
        os.makedirs(os.path.join(self.root, "config"))
        shutil.copy(os.path.join(SOURCE_DIR, "config", ".env.example"),
                    os.path.join(self.root, "config"))
        os.makedirs(os.path.join(self.root, "cmd", "app"))
        os.makedirs(os.path.join(self.root, "internal"))
        os.symlink(os.path.join(SOURCE_DIR, "internal", "templates"),
                   os.path.join(self.root, "internal", "templates"))
        os.symlink(os.path.join(SOURCE_DIR, "web"), os.path.join(self.root, "web"))
        self.settings = os.path.join(self.root, "config", ".env")
        self.datadir = self.folder.datadir(os.path.join("var", "mariadb"))

    def run_script(self, **env):
        """Starts scripts/run; returns (process, stderr file path)."""
        full = dict(os.environ)
        full.pop("ENV_PATH", None)
        full.update(env)
        err = tempfile.NamedTemporaryFile("w+", dir=self.root, delete=False)
        # A session of its own: killing it ends the script and the blog.
        proc = subprocess.Popen([os.path.join(self.root, "scripts", "run")], env=full,
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                start_new_session=True)
        err.close()
        self.addCleanup(self.kill, proc)
        return proc, err.name

    @staticmethod
    def kill(proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(30)

    def serve(self, app_port, **env):
        """Runs scripts/run until the blog answers on app_port; the stderr
        text so far. The blog keeps running until the test ends."""
        proc, err = self.run_script(**env)
        deadline = time.monotonic() + SCRIPT_TIMEOUT
        while True:
            if proc.poll() is not None:
                self.fail(f"scripts/run ended with {proc.returncode}: {read_text(err)}")
            try:
                r = harness.request(app_port, "GET", "/", timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.fail("the blog did not answer: " + read_text(err))
                time.sleep(0.1)
        self.assertEqual(r.status, 200, r)
        # The address is printed once the blog answers, not before.
        while f"serving the blog on http://127.0.0.1:{app_port}/" not in read_text(err):
            if time.monotonic() > deadline:
                self.fail("no address printed: " + read_text(err))
            time.sleep(0.05)
        return read_text(err), proc

    def fails(self, **env):
        proc, err = self.run_script(**env)
        proc.wait(SCRIPT_TIMEOUT)
        self.assertEqual(proc.returncode, 1)
        return read_text(err)

    def demo(self, db_port=None):
        """The first run: writes the settings and serves the demo; the blog
        is stopped afterwards by Ctrl-C, the private database left running."""
        app_port, db_port = harness.free_port(), db_port or harness.free_port()
        err, proc = self.serve(app_port, QM_APP_PORT=str(app_port), QM_DB_PORT=str(db_port))
        # Ctrl-C reaches the whole foreground group.
        os.killpg(proc.pid, signal.SIGINT)
        self.assertEqual(proc.wait(30), 130)
        with self.assertRaises(OSError):
            harness.request(app_port, "GET", "/", timeout=2)
        self.assertIn("wrote config/.env", err)
        with open(self.settings) as f:
            text = f.read()
        self.assertIn(MARKER + "\n", text)
        self.assertIn(f"APP_PORT={app_port}\n", text)
        self.assertIn(f"DB_PORT={db_port}\n", text)
        # The demo's feed, sitemap and canonical links name the demo itself.
        self.assertIn(f"SITE_URL=http://127.0.0.1:{app_port}\n", text)
        self.assertEqual(stat.S_IMODE(os.stat(self.settings).st_mode), 0o600)
        self.assertTrue(server_running(self.datadir))
        return text

    def settings_value(self, text, key):
        return [line.split("=")[1] for line in text.splitlines() if line.startswith(key + "=")][-1]

    def test_own_settings_after_the_demo(self):
        if not db.available():
            self.skipTest("the test command's database is not there")
        text = self.demo()
        demo_port = self.settings_value(text, "DB_PORT")
        subprocess.run([os.path.join(self.root, "scripts", "mariadb"), "stop", self.datadir],
                       check=True, capture_output=True, timeout=SCRIPT_TIMEOUT)
        # The user's own file: their database (the suite's server) on their
        # port with their password, and the marker file of earlier versions.
        app_port = harness.free_port()
        own = harness.settings_text({"APP_PORT": str(app_port)}).encode()
        with open(self.settings, "wb") as f:
            f.write(own)
        open(os.path.join(self.root, "var", ".local-db"), "w").close()
        err, _ = self.serve(app_port)
        self.assertIn("as it stands", err)
        self.assertNotIn("scripts/mariadb", err)
        self.assertFalse(server_running(self.datadir))
        with self.assertRaises(RuntimeError):
            sql_over_tcp(demo_port, "x", "SELECT 1")
        with open(self.settings, "rb") as f:
            self.assertEqual(f.read(), own)

    def test_starting_over(self):
        text = self.demo()
        first, db_port = (self.settings_value(text, key) for key in ("DB_PASSWORD", "DB_PORT"))
        # Only the settings file, the database still running on its port:
        # it is recognised and kept, with its articles and the new file's
        # password.
        os.remove(self.settings)
        second = self.settings_value(self.demo(int(db_port)), "DB_PASSWORD")
        self.assertNotEqual(first, second)
        self.assertEqual(sql_over_tcp(db_port, second, "SELECT COUNT(*) > 0 FROM article"),
                         [["1"]])
        # Everything, as the README says.
        subprocess.run([os.path.join(self.root, "scripts", "mariadb"), "stop", self.datadir],
                       check=True, capture_output=True, timeout=SCRIPT_TIMEOUT)
        shutil.rmtree(os.path.join(self.root, "var"))
        os.remove(self.settings)
        self.demo()

    def test_edited_written_settings_keep_the_private_database(self):
        text = self.demo()
        password = self.settings_value(text, "DB_PASSWORD")
        app_port, db_port = harness.free_port(), harness.free_port()
        edited = []
        for line in text.splitlines():
            if line.startswith("APP_PORT="):
                line = f"  APP_PORT={app_port}\t"
            elif line.startswith("DB_PORT="):
                line = f"DB_PORT={db_port}=old"
            edited.append(line)
        with open(self.settings, "w") as f:
            f.write("\r\n".join(edited) + "\r\n")
        self.serve(app_port)
        self.assertEqual(sql_over_tcp(db_port, password, "SELECT 1"), [["1"]])

    def test_the_editor_as_the_readme_says(self):
        # The written file holds the three lines once each, empty: filled in
        # where they stand, they open the editor; added at the top, the empty
        # lines below undo them (a key's last line counts).
        text = self.demo()
        wanted = {"ADMIN_USER": "author", "ADMIN_PASSWORD": "a-long-password",
                  "ARTICLE_EDITOR": "on"}
        for key in wanted:
            self.assertEqual([line for line in text.splitlines() if line.split("=")[0] == key],
                             [key + "="])
        filled = "".join(f"{key}={wanted[key]}\n" if key in wanted else line + "\n"
                         for line in text.splitlines() for key in [line.split("=")[0]])
        on_top = "".join(f"{key}={value}\n" for key, value in wanted.items()) + text
        auth = {"Authorization": "Basic " + base64.b64encode(b"author:a-long-password").decode()}
        app_port = int(self.settings_value(text, "APP_PORT"))
        for name, settings, status in [("added at the top", on_top, 404),
                                       ("filled in", filled, 200)]:
            with self.subTest(name):
                with open(self.settings, "w") as f:
                    f.write(settings)
                _, proc = self.serve(app_port)
                r = harness.request(app_port, "GET", "/admin", auth)
                self.assertEqual(r.status, status)
                if status == 200:
                    self.assertIn("Новая статья", r.text)
                os.killpg(proc.pid, signal.SIGINT)
                self.assertEqual(proc.wait(30), 130)

    def test_taken_ports_and_settings_that_cannot_serve(self):
        def own_file(text):
            def write():
                with open(self.settings, "w") as f:
                    f.write(text)
            return write

        def directory():
            os.makedirs(self.settings)

        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = str(taken.getsockname()[1])
            free = str(harness.free_port())
            closed = str(harness.free_port())
            # (environment, what is there before, a text the answer holds,
            # whether the answer comes before the install and the build)
            marked = f"{MARKER}\nAPP_PORT={free}\nDB_PORT={port}\nDB_PASSWORD=pw\n"
            unreachable = f"APP_PORT={free}\nDB_HOST=127.0.0.1\nDB_PORT={closed}\n"
            cases = [
                # A first run writes nothing for a taken port.
                ({"QM_APP_PORT": port, "QM_DB_PORT": free}, None, "QM_APP_PORT=NNNN", True),
                ({"QM_APP_PORT": free, "QM_DB_PORT": port}, None, "QM_DB_PORT=NNNN", True),
                ({}, own_file(marked), "set DB_PORT in", True),
                ({"ENV_PATH": "../../config/none.env"}, None, "ENV_PATH names", True),
                ({"QM_APP_PORT": "80; rm -rf /"}, None, "QM_APP_PORT must be a port number",
                 True),
                ({}, directory, "is not a readable file", True),
                ({}, own_file(f"APP_PORT={port}\n"), "set APP_PORT in", True),
                # The server itself refuses a port that is no number.
                ({}, own_file("APP_PORT=http\nDB_HOST=127.0.0.1\n"), "as it stands", False),
                # A database that does not answer: the file and the port named.
                ({}, own_file(unreachable),
                 f"it read {self.settings}, whose database is 127.0.0.1:{closed}", False),
            ]
            for env, prepare, message, before_setup in cases:
                with self.subTest(env=env, prepare=prepare):
                    if os.path.isdir(self.settings):
                        os.rmdir(self.settings)
                    elif os.path.exists(self.settings):
                        os.remove(self.settings)
                    if os.path.exists(self.setup_ran):
                        os.remove(self.setup_ran)
                    if prepare:
                        prepare()
                    err = self.fails(**env)
                    self.assertIn(message, err)
                    self.assertNotIn("serving", err)
                    self.assertEqual(os.path.exists(self.setup_ran), not before_setup)
                    if not prepare:
                        self.assertFalse(os.path.exists(self.settings))
                    self.assertNotIn("Traceback", err)
                    self.assertFalse(server_running(self.datadir))


@unittest.skipUnless(os.environ.get("QM_BINARY") and db.available(),
                     "needs the binary and the test command's database")
class ExampleSettingsTest(unittest.TestCase):
    def test_the_example_as_shipped_serves_on_every_address_without_admin_area(self):
        with open(os.path.join(SOURCE_DIR, "config", ".env.example"), encoding="utf-8") as f:
            example = f.read()
        port = harness.free_port()
        ours = dict(db.app_settings(os.environ["QM_TEST_DB_NAME"]), APP_PORT=str(port))
        lines = []
        for line in example.splitlines():
            key = line.split("=")[0]
            lines.append(f"{key}={ours[key]}" if key in ours and "=" in line else line)
        box = harness.Sandbox()
        self.addCleanup(box.cleanup)
        with open(box.env_file, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        env = {k: v for k, v in os.environ.items() if k != "ENV_PATH"}
        proc = subprocess.Popen([harness.binary()], cwd=box.app_dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while True:
            self.assertIsNone(proc.poll(), "the binary ended")
            try:
                self.assertEqual(harness.request(port, "GET", "/").status, 200)
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
        # Both admin settings are empty as shipped: no administration area.
        self.assertEqual(harness.request(port, "GET", "/admin").status, 404)
        with open("/proc/net/tcp") as f:
            listening = {line.split()[1] for line in f if line.split()[3] == "0A"}
        with open("/proc/net/tcp6") as f:
            listening |= {line.split()[1] for line in f if line.split()[3] == "0A"}
        self.assertTrue({f"00000000:{port:04X}", f"{'0' * 32}:{port:04X}"} & listening)


if __name__ == "__main__":
    unittest.main()
