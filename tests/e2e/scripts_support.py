"""What the tests of the project's scripts share: folders of a test's own
whose servers are stopped at clean-up, and ways to run scripts/mariadb and
reach the servers it starts."""

import os
import shutil
import subprocess
import tempfile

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
        stops = [subprocess.Popen([MARIADB, "stop", d], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
                 for d in self.datadirs if server_running(d)]
        for stop in stops:
            stop.wait(SCRIPT_TIMEOUT)
        shutil.rmtree(self.path, ignore_errors=True)
