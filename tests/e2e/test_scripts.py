"""scripts/setup keeps the system services of what it installs from
starting and from staying enabled (apt-get and systemctl are stand-ins: no
test may install packages or touch the machine's services); a test run
writes its temporary files where the test command removes them."""

import os
import shutil
import subprocess
import tempfile
import unittest

from scripts_support import SOURCE_DIR, Folder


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
# chromium pulls in dbus, whose system bus is a static unit with init script
# links: started, never enabled for systemd.
if grep -qx chromium "$STATE/installed" && ! grep -qx dbus "$STATE/installed"; then
  echo dbus >>"$STATE/installed"
  touch "$QM_RC_DIR/rc2.d/S01dbus"
  rc=0
  if [ -x "$QM_POLICY_RC_D" ]; then "$QM_POLICY_RC_D" dbus start; rc=$?; fi
  echo "dbus $rc" >>"$STATE/policy.log"
  [ "$rc" = 101 ] || touch "$STATE/active/dbus.service"
fi
# A service of another package asked while the install runs.
rc=0
if [ -x "$QM_POLICY_RC_D" ]; then "$QM_POLICY_RC_D" --quiet cron restart; rc=$?; fi
echo "cron $rc" >>"$STATE/policy.log"
""",
        "systemctl": """#!/bin/sh
echo "$*" >>"$STATE/systemctl.log"
[ "$2" = --quiet ] && unit=$3 || unit=$2
case "$1" in
  is-enabled)
    case "$unit" in dbus.service) echo static; exit 0 ;; esac
    test -e "$STATE/enabled/$unit" && echo enabled || { echo disabled; exit 1; } ;;
  is-active) test -e "$STATE/active/$unit" ;;
  enable) touch "$STATE/enabled/$unit" ;;
  disable) rm -f "$STATE/enabled/$unit" ;;
  stop) rm -f "$STATE/active/$unit" ;;
  *) exit 1 ;;
esac
""",
        "sudo": '#!/bin/sh\nexec "$@"\n',
        "update-rc.d": """#!/bin/sh
echo "$*" >>"$STATE/update-rc.log"
[ "$2" = disable ] || exit 0
for link in "$QM_RC_DIR"/rc[2345].d/S??"$1"; do
  [ -e "$link" ] && mv "$link" "$(dirname "$link")/K01$1"
done
exit 0
""",
    }
    # What building and running the blog needs (scripts/run), and what only
    # the test suite adds (scripts/setup --test).
    RUN = ["g++", "cmake", "ninja-build", "ccache", "pkg-config", "libboost1.81-dev",
           "libboost-url1.81-dev", "libboost-json1.81-dev", "libpugixml-dev", "libmariadb-dev",
           "libssl-dev", "libicu-dev", "libfmt-dev", "libdeflate-dev", "libbrotli-dev",
           "libcmark-gfm-dev", "libcmark-gfm-extensions-dev", "libjs-highlight.js",
           "libxapian-dev", "libvips-dev", "zlib1g-dev", "mariadb-server",
           "mariadb-client", "python3", "ca-certificates"]
    TEST_ONLY = ["libgtest-dev", "libgmock-dev", "python3-aiosmtpd", "python3-feedparser",
                 "libxml2-utils", "openssl", "libimage-exiftool-perl", "python3-pil", "chromium",
                 "fonts-dejavu-core", "nginx", "libnginx-mod-http-js", "clang-format",
                 "brotli"]
    ALL_BUT_MARIADB = [p for p in RUN + TEST_ONLY
                       if p not in ("mariadb-server", "chromium", "nginx")]
    BENCH = ["libbenchmark-dev", "wrk", "clang", "libclang-rt-14-dev",
             "libnginx-mod-http-brotli-static"]
    PERMISSIVE = "#!/bin/sh\n# the machine's own policy\nexit 0\n"
    STALE = ("#!/bin/sh\n# Written by the blog's scripts/setup for the time of its install.\n"
             "exit 0\n")

    def setup_run(self, installed, enabled=(), active=(), policy=None, booted=True, args=(),
                  root=SOURCE_DIR):
        """Runs root's scripts/setup against the stand-ins; returns (result,
        state folder, policy path)."""
        folder = Folder(self, "qm-setup-")
        state = os.path.join(folder.path, "state")
        bin_dir = os.path.join(folder.path, "bin")
        rc_dir = os.path.join(folder.path, "etc")
        for d in (state, bin_dir, os.path.join(state, "enabled"), os.path.join(state, "active"),
                  os.path.join(rc_dir, "rc2.d")):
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
                   QM_POLICY_RC_D=policy_path, QM_SYSTEMD_RUN_DIR=run_dir, QM_RC_DIR=rc_dir)
        r = subprocess.run([os.path.join(root, "scripts", "setup"), *args], env=env,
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
        # nginx (for the deployment tests) and chromium (with dbus) come with
        # mariadb-server on every machine, so all three services are kept
        # from starting.
        both = ["mariadb.service 101", "nginx.service 101", "dbus 101", "cron 0"]
        cases = [
            ("fresh systemd machine", {}, set(), set(), None, both),
            ("container without systemd running", {"booted": False}, set(), set(), None, both),
            ("enabled before (removed, not purged)", {"enabled": ["mariadb.service"]},
             {"mariadb.service"}, set(), None, both),
            ("a permissive policy of the machine's own", {"policy": self.PERMISSIVE}, set(),
             set(), self.PERMISSIVE, ["mariadb.service 0", "nginx.service 0", "dbus 0", "cron 0"]),
            ("a policy left by a killed install", {"policy": self.STALE}, set(), set(), None,
             both),
            ("benchmarks too", {"args": ["--bench"]}, set(), set(), None, both),
            ("running and enabled before, another policy", {
                "enabled": ["nginx.service"], "active": ["nginx.service"],
                "policy": self.PERMISSIVE, "args": ["--bench"]},
             {"nginx.service"}, {"nginx.service"}, self.PERMISSIVE,
             ["mariadb.service 0", "nginx.service 0", "dbus 0", "cron 0"]),
        ]
        for name, kwargs, enabled, active, policy_after, policy_log in cases:
            with self.subTest(name):
                kwargs = {"args": ["--test"], **kwargs}
                r, state, policy = self.setup_run(self.ALL_BUT_MARIADB, **kwargs)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(set(os.listdir(os.path.join(state, "enabled"))), enabled)
                self.assertEqual(set(os.listdir(os.path.join(state, "active"))), active)
                self.assertEqual(self.read(policy), policy_after)
                self.assertEqual(self.read(os.path.join(state, "policy.log")).split("\n")[:-1],
                                 policy_log)
                # Without systemd running, the init script's start links count.
                links = os.listdir(os.path.join(os.path.dirname(state), "etc", "rc2.d"))
                self.assertEqual(links, ["S01dbus"] if kwargs.get("booted", True) else ["K01dbus"])
                installed = self.read(os.path.join(state, "installed")).split()
                self.assertIn("mariadb-server", installed)
                self.assertIn("nginx", installed)

    def test_each_command_installs_its_own_set(self):
        # From a machine with none of them: scripts/run's set asks for no
        # package of the test suite, and none of its services but the
        # database's is even asked about.
        bench = self.RUN + self.TEST_ONLY + self.BENCH
        for args, wanted in [((), self.RUN), (("--test",), self.RUN + self.TEST_ONLY),
                             (("--bench",), bench)]:
            with self.subTest(args=args):
                r, state, _ = self.setup_run([], args=args)
                self.assertEqual(r.returncode, 0, r.stderr)
                installs = [line.split() for line in self.read(os.path.join(state, "apt.log"))
                            .splitlines() if line.startswith("install")]
                self.assertEqual(len(installs), 1, installs)
                # npm comes from Debian only where the machine has none.
                if args and not shutil.which("npm"):
                    wanted = wanted + ["npm"]
                self.assertEqual([p for p in installs[0] if not p.startswith("-")][1:], wanted)
                logged = self.read(os.path.join(state, "policy.log")).split("\n")[:-1]
                if not args:
                    self.assertEqual(logged, ["mariadb.service 101", "cron 0"])
                    self.assertIsNone(self.read(os.path.join(state, "npm.log")))

    def test_nothing_missing_installs_nothing(self):
        r, state, policy = self.setup_run(
            self.ALL_BUT_MARIADB + ["chromium", "mariadb-server", "nginx"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(self.read(os.path.join(state, "apt.log")))
        self.assertFalse(os.path.exists(policy))

    def test_only_the_test_and_bench_set_up_ask_npm(self):
        # A checkout without build/npm, on a machine whose npm registry is out
        # of reach (the stand-in npm fails as npm does then).
        folder = Folder(self, "qm-npm-")
        os.makedirs(os.path.join(folder.path, "scripts"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "setup"),
                    os.path.join(folder.path, "scripts"))
        self.FAKES = dict(self.FAKES, npm='#!/bin/sh\necho "$*" >>"$STATE/npm.log"\n'
                          'echo "npm error network request failed" >&2\nexit 1\n')
        everything = self.ALL_BUT_MARIADB + ["chromium", "mariadb-server", "nginx"]
        for args, code, needs in [((), 0, None), (("--test",), 1, "scripts/test needs it"),
                                  (("--bench",), 1, "the benchmarks need it")]:
            with self.subTest(args=args):
                r, state, _ = self.setup_run(everything + list(self.BENCH), args=args,
                                             root=folder.path)
                self.assertEqual(r.returncode, code, r.stderr)
                npm_log = self.read(os.path.join(state, "npm.log"))
                if needs is None:
                    self.assertIsNone(npm_log)
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertIn("chart.js@2.9.4", npm_log)
                    self.assertIn(needs, r.stderr)
                    self.assertIn("scripts/run does not", r.stderr)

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


class TestScriptTest(unittest.TestCase):
    """scripts/test in a copy of the scripts, with stand-ins for the set-up,
    the database script, cmake and ctest: the stand-in ctest writes what the
    suite writes, a temporary file and a screenshot."""

    CTEST = """#!/bin/sh
echo "$TMPDIR" >"$STATE/tmpdir"
echo tmp >"$TMPDIR/left.txt"
mkdir -p "$QM_SCREENSHOTS" && echo png >"$QM_SCREENSHOTS/page.png"
"""

    def run_test_script(self, **env):
        folder = Folder(self, "qm-test-")
        root, bin_dir = os.path.join(folder.path, "root"), os.path.join(folder.path, "bin")
        os.makedirs(os.path.join(root, "scripts"))
        os.makedirs(bin_dir)
        for name in ("test", "lib.sh"):
            shutil.copy(os.path.join(SOURCE_DIR, "scripts", name), os.path.join(root, "scripts"))
        stand_ins = {os.path.join(root, "scripts", "setup"): "#!/bin/sh\nexit 0\n",
                     os.path.join(root, "scripts", "mariadb"):
                         '#!/bin/sh\n[ "$1" = start ] && mkdir -p "$2"\nexit 0\n',
                     os.path.join(bin_dir, "cmake"): "#!/bin/sh\nexit 0\n",
                     os.path.join(bin_dir, "ctest"): self.CTEST}
        for path, text in stand_ins.items():
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        full = {k: v for k, v in os.environ.items() if k != "QM_SCREENSHOTS"}
        full.update(PATH=bin_dir + ":" + os.environ["PATH"], STATE=folder.path, **env)
        r = subprocess.run([os.path.join(root, "scripts", "test")], env=full, cwd=folder.path,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(folder.path, "tmpdir")) as f:
            tmpdir = f.read().strip()
        return r, folder.path, root, tmpdir

    def test_leaves_nothing_behind_but_the_screenshots_asked_for(self):
        _, _, root, tmpdir = self.run_test_script()
        self.assertFalse(os.path.exists(os.path.dirname(tmpdir)), tmpdir)
        self.assertEqual(sorted(os.listdir(root)), ["scripts"])
        r, cwd, root, tmpdir = self.run_test_script(QM_SCREENSHOTS="shots")
        self.assertFalse(os.path.exists(os.path.dirname(tmpdir)), tmpdir)
        self.assertEqual(os.listdir(os.path.join(cwd, "shots")), ["page.png"])
        self.assertIn(os.path.join(cwd, "shots"), r.stderr)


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
