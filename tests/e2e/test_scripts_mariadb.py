"""scripts/mariadb as a newcomer meets it on a bare Debian root: its private
server initialises without /etc/hosts, after a failed try and beside others,
runs for a user who is not root, lets its administrator in only over the
socket, and leaves a folder of someone else alone."""

import os
import shutil
import socket
import subprocess
import unittest

import db
import harness
from scripts_support import (MARIADB, SCRIPT_TIMEOUT, Folder, mariadb_script, server_running,
                             sql_over_tcp)


def can_unshare_mounts():
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    if not shutil.which("unshare"):
        return "unshare is not installed"
    r = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
    if r.returncode != 0:
        return "unshare -m is refused here: " + r.stderr.decode(errors="replace").strip()
    return None


class PrivateDatabaseTest(unittest.TestCase):
    def assert_serves_demo(self, port, password):
        rows = sql_over_tcp(port, password, "SELECT COUNT(*) FROM article WHERE is_active = 1")
        self.assertGreater(int(rows[0][0]), 0)

    def test_first_run_without_a_hosts_file(self):
        reason = can_unshare_mounts()
        if reason:
            self.skipTest(reason)
        folder = Folder(self, "qm-hosts-")
        empty = os.path.join(folder.path, "hosts")
        open(empty, "w").close()
        datadir = folder.datadir()
        port = harness.free_port()
        # /etc/hosts is empty only for the script and the server it starts.
        wrap = f'unshare -m sh -c \'mount --bind {empty} /etc/hosts && ! test -s /etc/hosts && exec "$@"\' sh'
        r = mariadb_script("start", datadir, port, "pw-hosts", wrap=wrap)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_serves_demo(port, "pw-hosts")
        self.assertFalse(os.path.exists(os.path.join(datadir, ".init")))

    def test_retry_after_a_failed_initialisation(self):
        # How a try can fail or leave its folder; each time the same command
        # run again must succeed.
        def real_failure(datadir):
            # The installer runs out of file size (ulimit -f) while it writes
            # the system tables: a real failure halfway through.
            r = mariadb_script("start", datadir, harness.free_port(), "pw", wrap="ulimit -f 2048;")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("mariadb-install-db failed", r.stderr)

        def interrupted(datadir):
            # A try killed while installing and an old log of the server.
            os.makedirs(os.path.join(datadir, ".init", "mysql"))
            for name in ("install.log", "mariadbd.log", ".init/ibdata1"):
                with open(os.path.join(datadir, name), "w") as f:
                    f.write("left over\n")

        cases = {"real failure": real_failure, "interrupted": interrupted}
        for name, fail in cases.items():
            with self.subTest(name):
                folder = Folder(self, "qm-retry-")
                datadir = folder.datadir()
                fail(datadir)
                self.assertLessEqual(set(os.listdir(datadir)),
                                     {"install.log", "mariadbd.log", ".init"})
                self.assertFalse(os.path.exists(os.path.join(datadir, "mysql")))
                port = harness.free_port()
                r = mariadb_script("start", datadir, port, "pw-retry")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_serves_demo(port, "pw-retry")
                self.assertFalse(os.path.exists(os.path.join(datadir, ".init")))

    def test_several_initialised_at_once(self):
        folder = Folder(self, "qm-many-")
        servers = [(folder.datadir(f"db{i}"), harness.free_port()) for i in range(4)]
        procs = [subprocess.Popen([MARIADB, "start", d, str(p), "pw-many"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) for d, p in servers]
        for proc in procs:
            _, err = proc.communicate(timeout=SCRIPT_TIMEOUT)
            self.assertEqual(proc.returncode, 0, err)
        for _, port in servers:
            self.assert_serves_demo(port, "pw-many")

    def test_a_folder_deeper_than_a_socket_path_can_name(self):
        # A checkout deep in a home folder: var/mariadb/mysqld.sock longer
        # than the 107 bytes a socket address holds.
        folder = Folder(self, "qm-deep-")
        deep = os.path.join(folder.path, *(["a-rather-long-folder-name"] * 4))
        datadir = folder.datadir(os.path.relpath(os.path.join(deep, "var", "mariadb"), folder.path))
        self.assertGreater(len(os.path.join(datadir, "mysqld.sock")), 107)
        port = harness.free_port()
        for _ in range(2):  # started, then found running
            r = mariadb_script("start", datadir, port, "pw-deep")
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_serves_demo(port, "pw-deep")
        r = mariadb_script("stop", datadir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(server_running(datadir))

    def test_a_folder_of_someone_else_is_left_alone(self):
        folder = Folder(self, "qm-foreign-")
        datadir = folder.datadir()
        os.makedirs(datadir)
        with open(os.path.join(datadir, "notes.txt"), "w") as f:
            f.write("mine\n")
        r = mariadb_script("start", datadir, harness.free_port(), "pw")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("neither empty nor a MariaDB data directory", r.stderr)
        self.assertIn("notes.txt", r.stderr)
        self.assertEqual(sorted(os.listdir(datadir)), ["notes.txt"])

    def test_taken_port_and_a_change_of_port(self):
        folder = Folder(self, "qm-port-")
        datadir = folder.datadir()
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            r = mariadb_script("start", datadir, port, "pw-port")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(f"port {port} on 127.0.0.1 is taken", r.stderr)
            self.assertFalse(server_running(datadir))
        first, second = harness.free_port(), harness.free_port()
        for port in (first, second):
            r = mariadb_script("start", datadir, port, "pw-port")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assert_serves_demo(port, "pw-port")
        with self.assertRaises(RuntimeError):
            sql_over_tcp(first, "pw-port", "SELECT 1")

    def test_the_administrator_comes_in_only_over_the_socket(self):
        # A folder of the current layout, and one an earlier version made
        # (root without a password, over TCP too).
        def old_layout(datadir):
            r = subprocess.run(
                ["mariadb-install-db", "--no-defaults", "--force", f"--datadir={datadir}",
                 "--user=root", "--auth-root-authentication-method=normal", "--skip-test-db"],
                capture_output=True, text=True, timeout=SCRIPT_TIMEOUT)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        cases = {"new": None}
        if os.geteuid() == 0:
            cases["made by an earlier version"] = old_layout
        for name, prepare in cases.items():
            with self.subTest(name):
                folder = Folder(self, "qm-admin-")
                datadir = folder.datadir()
                if prepare:
                    prepare(datadir)
                port = harness.free_port()
                r = mariadb_script("start", datadir, port, "pw-admin")
                self.assertEqual(r.returncode, 0, r.stderr)
                for user in ("root", "quillmere"):
                    r = subprocess.run(
                        ["mariadb", "--no-defaults", "-h127.0.0.1", f"-P{port}", f"-u{user}",
                         "--connect-timeout=5", "-e", "SELECT 1"],
                        capture_output=True, text=True, timeout=60)
                    self.assertNotEqual(r.returncode, 0, f"{user} came in without a password")
                self.assert_serves_demo(port, "pw-admin")
                rows = db.root_sql("SELECT CURRENT_USER()",
                                   socket_path=os.path.join(datadir, "mysqld.sock"))
                self.assertEqual(rows[0][0].split("@")[1], "localhost")

    def test_a_user_who_is_not_root(self):
        if os.geteuid() != 0 or not shutil.which("runuser"):
            self.skipTest("needs root and runuser to act as another user")
        check = subprocess.run(["runuser", "-u", "nobody", "--", "test", "-x", MARIADB],
                               capture_output=True, timeout=30)
        if check.returncode != 0:
            self.skipTest("the user nobody cannot run the scripts of this checkout")
        folder = Folder(self, "qm-nobody-")
        os.chmod(folder.path, 0o755)
        datadir, tmp = folder.datadir(), os.path.join(folder.path, "tmp")
        for d in (datadir, tmp):
            os.makedirs(d)
            os.chown(d, 65534, 65534)
        as_nobody = f"runuser -u nobody -- env TMPDIR={tmp}"
        reach = subprocess.run(["runuser", "-u", "nobody", "--", "test", "-w", datadir],
                               capture_output=True, timeout=30)
        if reach.returncode != 0:
            self.skipTest(f"the user nobody cannot reach {folder.path}")
        port = harness.free_port()
        r = mariadb_script("start", datadir, port, "pw-nobody", wrap=as_nobody)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_serves_demo(port, "pw-nobody")
        r = mariadb_script("stop", datadir, wrap=as_nobody)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(server_running(datadir))

    def test_bad_arguments(self):
        folder = Folder(self, "qm-args-")
        for args in (["start", folder.datadir()], ["start", folder.datadir(), "80x", "pw"],
                     ["start", folder.datadir(), "70000", "pw"], ["restart", folder.datadir()]):
            with self.subTest(args=args):
                r = mariadb_script(*args)
                self.assertNotEqual(r.returncode, 0)
                self.assertTrue(r.stderr.strip())
                self.assertFalse(os.path.exists(os.path.join(folder.path, "db", "mysql")))


    def test_a_replica_needs_a_running_primary_of_start_primary(self):
        folder = Folder(self, "qm-replica-args-")
        plain = os.path.join(folder.path, "plain")
        os.makedirs(plain)  # no server ever started here
        cases = [
            (["start-replica", folder.datadir(), "3307", "pw"], "usage"),
            (["start-replica", folder.datadir(), "3307", "pw", os.path.join(folder.path, "none")],
             "no primary at"),
            (["start-replica", folder.datadir(), "3307", "pw", plain],
             "was not started by start-primary"),
            (["start-primary", folder.datadir(), "3307"], "usage"),
        ]
        for args, text in cases:
            with self.subTest(args=args[0], text=text):
                r = mariadb_script(*args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(text, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(folder.path, "db", "mysql")))

if __name__ == "__main__":
    unittest.main()
