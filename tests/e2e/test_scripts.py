"""The project's scripts as a newcomer meets them on a bare Debian root.

scripts/mariadb initialises its private server without /etc/hosts and after
a failed try; scripts/run, in a copy of the repository's scripts, starts the
private database only for the settings file it wrote and uses anyone else's
as it stands; scripts/setup keeps the system services of what it installs
from starting and from staying enabled (apt-get and systemctl are stand-ins
there: no test may install packages or touch the machine's services).
Every test works in folders of its own and removes them."""

import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import db
import harness

SOURCE_DIR = harness.SOURCE_DIR
MARIADB = os.path.join(SOURCE_DIR, "scripts", "mariadb")
SCRIPT_TIMEOUT = 120
MARKER = "# scripts/run: private database"


def sql_over_tcp(port, password, statement, database="quillmere"):
    """Runs one statement as the application's user over TCP; the rows."""
    r = subprocess.run(
        ["mariadb", "--no-defaults", "-h127.0.0.1", f"-P{port}", "-uquillmere",
         f"-p{password}", "-N", "-B", "--connect-timeout=5", database, "-e", statement],
        capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return [line.split("\t") for line in r.stdout.splitlines()]


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def server_running(datadir):
    try:
        with open(os.path.join(datadir, "mariadbd.pid")) as f:
            os.kill(int(f.read().strip()), 0)
        return True
    except (OSError, ValueError):
        return False


def mariadb_script(*args, script=MARIADB, wrap=None):
    """Runs scripts/mariadb (inside `wrap`, a shell command prefix taking the
    script and its arguments as "$@"); the CompletedProcess."""
    cmd = [script, *map(str, args)]
    if wrap:
        cmd = ["bash", "-c", wrap + ' "$@"', "bash", *cmd]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=SCRIPT_TIMEOUT)


class Folder:
    """A temporary folder of the test's own; its servers are stopped and the
    folder removed at clean-up."""

    def __init__(self, test, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.datadirs = []
        test.addCleanup(self.remove)

    def datadir(self, name="db"):
        path = os.path.join(self.path, name)
        self.datadirs.append(path)
        return path

    def remove(self):
        for d in self.datadirs:
            if server_running(d):
                subprocess.run([MARIADB, "stop", d], capture_output=True, timeout=SCRIPT_TIMEOUT)
        shutil.rmtree(self.path, ignore_errors=True)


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
        servers = [(folder.datadir(f"db{i}"), harness.free_port()) for i in range(6)]
        procs = [subprocess.Popen([MARIADB, "start", d, str(p), "pw-many"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) for d, p in servers]
        for proc in procs:
            _, err = proc.communicate(timeout=SCRIPT_TIMEOUT)
            self.assertEqual(proc.returncode, 0, err)
        for _, port in servers:
            self.assert_serves_demo(port, "pw-many")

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
        # tests of its own): the copy's setup does nothing.
        with open(os.path.join(self.root, "scripts", "setup"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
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
        proc = subprocess.Popen([os.path.join(self.root, "scripts", "run")], env=full,
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        err.close()

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(30)

        self.addCleanup(stop)
        return proc, err.name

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
        self.addCleanup(proc.kill)
        return read_text(err), proc

    def fails(self, **env):
        proc, err = self.run_script(**env)
        proc.wait(SCRIPT_TIMEOUT)
        self.assertEqual(proc.returncode, 1)
        return read_text(err)

    def demo(self):
        """The first run: writes the settings and serves the demo; the blog
        is stopped afterwards, the private database left running, as it is
        after Ctrl-C."""
        app_port, db_port = harness.free_port(), harness.free_port()
        err, proc = self.serve(app_port, QM_APP_PORT=str(app_port), QM_DB_PORT=str(db_port))
        proc.kill()
        proc.wait(30)
        self.assertIn("wrote config/.env", err)
        with open(self.settings) as f:
            text = f.read()
        self.assertIn(MARKER + "\n", text)
        self.assertIn(f"APP_PORT={app_port}\n", text)
        self.assertIn(f"DB_PORT={db_port}\n", text)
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
            # (environment, what is there before, a text the answer holds)
            cases = [
                ({"QM_APP_PORT": port, "QM_DB_PORT": free}, None, "set APP_PORT in"),
                ({"QM_APP_PORT": free, "QM_DB_PORT": port}, None, "set DB_PORT in"),
                ({"ENV_PATH": "../../config/none.env"}, None, "ENV_PATH names"),
                ({"QM_APP_PORT": "80; rm -rf /"}, None, "QM_APP_PORT must be a port number"),
                ({}, directory, "is not a readable file"),
                ({}, own_file(f"APP_PORT={port}\n"), "set APP_PORT in"),
                # The server itself refuses a port that is no number.
                ({}, own_file("APP_PORT=http\nDB_HOST=127.0.0.1\n"), "as it stands"),
            ]
            for env, prepare, message in cases:
                with self.subTest(env=env, prepare=prepare):
                    if os.path.isdir(self.settings):
                        os.rmdir(self.settings)
                    elif os.path.exists(self.settings):
                        os.remove(self.settings)
                    if prepare:
                        prepare()
                    err = self.fails(**env)
                    self.assertIn(message, err)
                    self.assertNotIn("Traceback", err)
                    self.assertFalse(server_running(self.datadir))


class SetupScriptTest(unittest.TestCase):
    """scripts/setup with stand-ins for dpkg-query, apt-get, systemctl and
    sudo that keep their state in files. The stand-in apt-get does what a
    package's maintainer scripts do: enables the package's service and asks
    the policy before it starts it."""

    FAKES = {
        "dpkg-query": """#!/bin/sh
for p; do :; done
grep -qx "$p" "$STATE/installed" && echo "install ok installed" || exit 1
""",
        "apt-get": """#!/bin/sh
echo "$*" >>"$STATE/apt.log"
[ "$1" = install ] || exit 0
for p; do
  case "$p" in -*|install) continue ;; esac
  echo "$p" >>"$STATE/installed"
  case "$p" in
    mariadb-server) unit=mariadb.service ;;
    nginx) unit=nginx.service ;;
    *) continue ;;
  esac
  systemctl enable "$unit"
  rc=0
  if [ -x "$QM_POLICY_RC_D" ]; then "$QM_POLICY_RC_D" "$unit" start; rc=$?; fi
  echo "$unit $rc" >>"$STATE/policy.log"
  [ "$rc" = 101 ] || touch "$STATE/active/$unit"
done
# A service of another package asked while the install runs.
rc=0
if [ -x "$QM_POLICY_RC_D" ]; then "$QM_POLICY_RC_D" --quiet cron restart; rc=$?; fi
echo "cron $rc" >>"$STATE/policy.log"
""",
        "systemctl": """#!/bin/sh
echo "$*" >>"$STATE/systemctl.log"
[ "$2" = --quiet ] && unit=$3 || unit=$2
case "$1" in
  is-enabled) test -e "$STATE/enabled/$unit" ;;
  is-active) test -e "$STATE/active/$unit" ;;
  enable) touch "$STATE/enabled/$unit" ;;
  disable) rm -f "$STATE/enabled/$unit" ;;
  stop) rm -f "$STATE/active/$unit" ;;
  *) exit 1 ;;
esac
""",
        "sudo": '#!/bin/sh\nexec "$@"\n',
        "update-rc.d": '#!/bin/sh\necho "$*" >>"$STATE/update-rc.log"\n',
    }
    ALL_BUT_MARIADB = ["g++", "cmake", "ninja-build", "ccache", "pkg-config", "clang-format",
                       "libboost1.81-dev", "libboost-url1.81-dev", "libboost-json1.81-dev",
                       "libpugixml-dev", "libmariadb-dev", "libssl-dev", "libicu-dev",
                       "libfmt-dev", "libgtest-dev", "libgmock-dev", "mariadb-client", "python3",
                       "python3-aiosmtpd", "openssl", "ca-certificates", "chromium",
                       "fonts-dejavu-core"]
    BENCH = ["libbenchmark-dev", "wrk", "clang", "libclang-rt-14-dev"]
    PERMISSIVE = "#!/bin/sh\n# the machine's own policy\nexit 0\n"
    STALE = ("#!/bin/sh\n# Written by the blog's scripts/setup for the time of its install.\n"
             "exit 0\n")

    def setup_run(self, installed, enabled=(), active=(), policy=None, booted=True, args=()):
        """Runs scripts/setup against the stand-ins; returns (result, state
        folder, policy path)."""
        folder = Folder(self, "qm-setup-")
        state = os.path.join(folder.path, "state")
        bin_dir = os.path.join(folder.path, "bin")
        for d in (state, bin_dir, os.path.join(state, "enabled"), os.path.join(state, "active")):
            os.makedirs(d, exist_ok=True)
        for name, text in self.FAKES.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        with open(os.path.join(state, "installed"), "w") as f:
            f.write("".join(p + "\n" for p in installed))
        for unit in enabled:
            open(os.path.join(state, "enabled", unit), "w").close()
        for unit in active:
            open(os.path.join(state, "active", unit), "w").close()
        policy_path = os.path.join(folder.path, "policy-rc.d")
        if policy is not None:
            with open(policy_path, "w") as f:
                f.write(policy)
            os.chmod(policy_path, 0o755)
        run_dir = os.path.join(folder.path, "run-systemd" if booted else "no-systemd")
        if booted:
            os.makedirs(run_dir)
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], STATE=state,
                   QM_POLICY_RC_D=policy_path, QM_SYSTEMD_RUN_DIR=run_dir)
        r = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "setup"), *args], env=env,
                           capture_output=True, text=True, timeout=60)
        return r, state, policy_path

    @staticmethod
    def read(path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_services_of_the_install(self):
        # (name, setup_run arguments, units enabled after, units active
        # after, policy file after, lines of the policy log)
        cases = [
            ("fresh systemd machine", {}, set(), set(), None,
             ["mariadb.service 101", "cron 0"]),
            ("container without systemd running", {"booted": False}, set(), set(), None,
             ["mariadb.service 101", "cron 0"]),
            ("enabled before (removed, not purged)", {"enabled": ["mariadb.service"]},
             {"mariadb.service"}, set(), None, ["mariadb.service 101", "cron 0"]),
            ("a permissive policy of the machine's own", {"policy": self.PERMISSIVE}, set(),
             set(), self.PERMISSIVE, ["mariadb.service 0", "cron 0"]),
            ("a policy left by a killed install", {"policy": self.STALE}, set(), set(), None,
             ["mariadb.service 101", "cron 0"]),
            ("benchmarks too", {"args": ["--bench"]}, set(), set(), None,
             ["mariadb.service 101", "nginx.service 101", "cron 0"]),
            ("running and enabled before, another policy", {
                "enabled": ["nginx.service"], "active": ["nginx.service"],
                "policy": self.PERMISSIVE, "args": ["--bench"]},
             {"nginx.service"}, {"nginx.service"}, self.PERMISSIVE,
             ["mariadb.service 0", "nginx.service 0", "cron 0"]),
        ]
        for name, kwargs, enabled, active, policy_after, policy_log in cases:
            with self.subTest(name):
                r, state, policy = self.setup_run(self.ALL_BUT_MARIADB, **kwargs)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(set(os.listdir(os.path.join(state, "enabled"))), enabled)
                self.assertEqual(set(os.listdir(os.path.join(state, "active"))), active)
                self.assertEqual(self.read(policy), policy_after)
                self.assertEqual(self.read(os.path.join(state, "policy.log")).split("\n")[:-1],
                                 policy_log)
                installed = self.read(os.path.join(state, "installed")).split()
                self.assertIn("mariadb-server", installed)
                if "--bench" in kwargs.get("args", ()):
                    self.assertIn("nginx", installed)

    def test_nothing_missing_installs_nothing(self):
        r, state, policy = self.setup_run(self.ALL_BUT_MARIADB + ["mariadb-server"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(self.read(os.path.join(state, "apt.log")))
        self.assertFalse(os.path.exists(policy))

    def test_failed_install_removes_the_policy(self):
        r, state, policy = self.setup_run(self.ALL_BUT_MARIADB)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The same with an apt-get that fails after the policy is in place.
        failing = os.path.join(os.path.dirname(state), "bin", "apt-get")
        with open(failing, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = install ] || exit 0\n'
                    'test -x "$QM_POLICY_RC_D" && echo present >"$STATE/seen"\nexit 100\n')
        env = dict(os.environ, PATH=os.path.dirname(failing) + ":" + os.environ["PATH"],
                   STATE=state, QM_POLICY_RC_D=policy)
        with open(os.path.join(state, "installed"), "w") as f:
            f.write("".join(p + "\n" for p in self.ALL_BUT_MARIADB))
        r = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "setup")], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(self.read(os.path.join(state, "seen")), "present\n")
        self.assertFalse(os.path.exists(policy))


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


class TemporaryFilesTest(unittest.TestCase):
    def test_the_suite_writes_inside_the_folder_the_test_command_removes(self):
        datadir = os.environ.get("QM_TEST_DB_DATADIR")
        if not datadir:
            self.skipTest("not run by the test command")
        work = os.path.dirname(os.path.abspath(datadir))
        self.assertTrue(tempfile.gettempdir().startswith(work + os.sep), tempfile.gettempdir())

    def test_a_sandbox_a_test_leaves_is_removed_when_its_process_ends(self):
        code = ("import harness\n"
                "kept = harness.Sandbox()\n"
                "with harness.Sandbox() as done: pass\n"
                "print(kept.root, done.root)\n")
        r = subprocess.run(["python3", "-c", code], cwd=os.path.dirname(os.path.abspath(__file__)),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        roots = r.stdout.split()
        self.assertEqual(len(roots), 2)
        for root in roots:
            self.assertFalse(os.path.exists(root), root)


if __name__ == "__main__":
    unittest.main()
