"""Database helpers for end-to-end tests.

The test command starts a throwaway MariaDB and exports QM_TEST_DB_HOST,
QM_TEST_DB_PORT, QM_TEST_DB_USER, QM_TEST_DB_PASSWORD, QM_TEST_DB_NAME (the
demo database), QM_TEST_DB_SOCKET (root's way in) and QM_TEST_DB_DATADIR.

    with ScratchDatabase(rows="INSERT INTO tag (tag, url) VALUES ('a', 'a');") as db:
        app = harness.start_app(db.settings())

    with PrivateServer() as server:        # a server of the test's own
        app = harness.start_app(server.settings())
        server.kill()                      # as a crash would
        server.start()

    with ReplicatedServers(replicas=2) as servers:   # a primary and its replicas
        app = harness.start_app({**servers.settings(), "CACHE_SYNC": "db"})
        servers.primary.sql("...")          # replicated to both
        servers.replicas[0].freeze()        # SIGSTOP, as a hung server

Stopping the shared server would break tests that run beside the one that
stops it, so outage tests use a PrivateServer.
"""

import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

SOURCE_DIR = os.environ.get(
    "QM_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

MARIADB_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "mariadb")
SCHEMA = os.path.join(SOURCE_DIR, "db", "schema.sql")


def missing(name):
    """The error of a test that needs the test database when the variable
    `name` of it is not set: a test run by hand without one."""
    return RuntimeError(
        f"no test database: {name} is not set. Run the test through scripts/test "
        "(scripts/test -R e2e_test_NAME), or start a database and export the QM_TEST_DB_* "
        "variables as CONTRIBUTING.md says under \"Running one test\"")


def test_env(name):
    """The value of the test database's variable `name` (QM_TEST_DB_PORT, ...)."""
    value = os.environ.get(name)
    if value is None:
        raise missing(name)
    return value


def available():
    """True when the test command exported a database server."""
    return bool(os.environ.get("QM_TEST_DB_SOCKET"))


def root_sql(sql, database=None, socket_path=None):
    """Runs statements as root through the socket; returns the output rows
    (tab-separated, no header). Raises RuntimeError with the client's text."""
    socket_path = socket_path or test_env("QM_TEST_DB_SOCKET")
    args = ["mariadb", "--no-defaults", f"--socket={socket_path}", "-uroot", "-N", "-B",
            "--default-character-set=utf8mb4"]
    if database:
        args.append(database)
    r = subprocess.run(args, input=sql.encode("utf-8"), capture_output=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode("utf-8", "replace").strip())
    return [line.split("\t") for line in r.stdout.decode("utf-8").splitlines()]


def _below_ephemeral():
    """Ports just below the range the system hands out to outgoing
    connections (and above the 20000s that tests holding many connections
    bind on other loopback addresses)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    low = max(first - 6000, 26000)
    return range(low, first) if first - low >= 1000 else None


def free_port():
    """A TCP port that nothing uses right now on any address, so a server
    may listen on it on every address. It is taken below the range of the
    ports of outgoing connections, so none of the many connections the
    machine makes meanwhile can take it before the server binds it (another
    test picking ports may still, rarely)."""
    ports = _below_ephemeral()
    for _ in range(50 if ports else 0):
        port = random.choice(ports)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def _port_clash(text):
    """True when a failed start says its port was taken: chosen free, then
    taken by another program before the server bound it."""
    return "Address already in use" in text or "is taken by another program" in text


def app_settings(database, host=None, port=None, user=None, password=None):
    """The DB_* settings that log the application in to `database`."""
    return {
        "DB_HOST": host or os.environ.get("QM_TEST_DB_HOST", "127.0.0.1"),
        "DB_PORT": str(port or test_env("QM_TEST_DB_PORT")),
        "DB_USER": user or test_env("QM_TEST_DB_USER"),
        "DB_PASSWORD": password if password is not None else test_env("QM_TEST_DB_PASSWORD"),
        "DB_NAME": database,
    }


class ScratchDatabase:
    """A database of the test's own on the shared server: the schema loaded,
    `rows` (SQL text) run after it, the application's user let in. Dropped on
    close."""

    def __init__(self, rows=None, schema=True):
        self.name = "qme2e_" + uuid.uuid4().hex[:12]
        self.user = test_env("QM_TEST_DB_USER")
        root_sql(f"CREATE DATABASE `{self.name}` CHARACTER SET utf8mb4 "
                 f"COLLATE utf8mb4_general_ci;"
                 f"GRANT ALL PRIVILEGES ON `{self.name}`.* TO '{self.user}'@'127.0.0.1';"
                 f"GRANT ALL PRIVILEGES ON `{self.name}`.* TO '{self.user}'@'localhost';")
        try:
            if schema:
                with open(SCHEMA, encoding="utf-8") as f:
                    root_sql(f.read(), self.name)
            if rows:
                root_sql(rows, self.name)
        except Exception:
            self.close()
            raise

    def sql(self, text):
        """Runs statements as root in this database; returns the rows."""
        return root_sql(text, self.name)

    def settings(self):
        return app_settings(self.name)

    def close(self):
        root_sql(f"DROP DATABASE IF EXISTS `{self.name}`")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def start_server(datadir, port, password):
    """scripts/mariadb start: initialises the directory when empty, loads the
    schema and demo data into `quillmere` when it has no tables."""
    r = subprocess.run([MARIADB_SCRIPT, "start", datadir, str(port), password],
                       capture_output=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode("utf-8", "replace"))


def _script(*args):
    r = subprocess.run([MARIADB_SCRIPT, *args], capture_output=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode("utf-8", "replace"))


def stop_server(datadir):
    subprocess.run([MARIADB_SCRIPT, "stop", datadir], capture_output=True, timeout=120,
                   check=True)


def kill_server(datadir):
    """Ends the server at once (SIGKILL) and waits until it is gone."""
    pid_file = os.path.join(datadir, "mariadbd.pid")
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    raise RuntimeError(f"mariadbd {pid} did not end")


def _all_stopped(pid):
    """Every thread of process `pid` stopped (true too when it is gone)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return True
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue  # the thread ended meanwhile
        # The state follows the command's closing parenthesis.
        if stat[stat.rindex(b")") + 2:][:1] not in (b"T", b"t"):
            return False
    return True


class PrivateServer:
    """A MariaDB server of the test's own, in a temporary directory on a free
    loopback port, with the demo database `quillmere` and its user."""

    def __init__(self, password="private-secret"):
        self.datadir = tempfile.mkdtemp(prefix="qm-e2e-db-")
        self.password = password
        self.socket = os.path.join(self.datadir, "mysqld.sock")
        # The first start picks the port; a restart keeps it.
        for attempt in range(5):
            self.port = free_port()
            try:
                self.start()
                return
            except RuntimeError as e:
                if attempt == 4 or not _port_clash(str(e)):
                    raise

    def start(self):
        start_server(self.datadir, self.port, self.password)

    def stop(self):
        stop_server(self.datadir)

    def kill(self):
        kill_server(self.datadir)

    def pid(self):
        with open(os.path.join(self.datadir, "mariadbd.pid")) as f:
            return int(f.read().strip())

    def freeze(self):
        """Stops the server's process in its tracks (SIGSTOP): it holds its
        connections and answers nothing, as a hung server does. The stop
        takes hold once one of its threads has run to take it, the others
        answering on until then: this returns when every thread is stopped
        (within 10 s)."""
        pid = self.pid()
        os.kill(pid, signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while not _all_stopped(pid) and time.monotonic() < deadline:
            time.sleep(0.01)

    def thaw(self):
        os.kill(self.pid(), signal.SIGCONT)

    def status(self, name):
        """A global status counter (SHOW GLOBAL STATUS) as an integer."""
        rows = self.sql(f"SHOW GLOBAL STATUS LIKE '{name}'", database=None)
        return int(rows[0][1]) if rows else 0

    def sql(self, text, database="quillmere"):
        try:
            return root_sql(text, database, socket_path=self.socket)
        except RuntimeError as e:
            raise RuntimeError(f"{e}\n{self.last_words()}") from e

    def last_words(self):
        """What the server's folder says of its state: the end of its log,
        or that the folder is gone (for the error of a statement that could
        not reach it)."""
        if not os.path.isdir(self.datadir):
            return f"the folder {self.datadir} is gone"
        try:
            with open(os.path.join(self.datadir, "mariadbd.log"), encoding="utf-8",
                      errors="replace") as f:
                tail = f.read()[-3000:]
        except OSError as e:
            tail = f"(no log: {e})"
        socket_state = "present" if os.path.exists(self.socket) else "missing"
        return f"socket {socket_state}; the end of {self.datadir}/mariadbd.log:\n{tail}"

    def settings(self):
        return app_settings("quillmere", host="127.0.0.1", port=self.port, user="quillmere",
                            password=self.password)

    def close(self):
        try:
            try:
                self.thaw()
            except (OSError, ValueError):
                pass
            self.stop()
        finally:
            shutil.rmtree(self.datadir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def given_or_private():
    """The database the test command's QM_TEST_DB_* variables name, or else a
    PrivateServer started here: (the server or None, the settings that reach
    it, empty where the application takes the variables' own)."""
    if "QM_TEST_DB_PORT" in os.environ:
        return None, {}
    server = PrivateServer()
    return server, server.settings()


class _Primary(PrivateServer):
    def start(self):
        _script("start-primary", self.datadir, str(self.port), self.password)


class _Replica(PrivateServer):
    def __init__(self, primary):
        self.primary = primary
        super().__init__(password=primary.password)

    def start(self):
        _script("start-replica", self.datadir, str(self.port), self.password,
                self.primary.datadir)

    def address(self):
        return f"127.0.0.1:{self.port}"


class ReplicatedServers:
    """A primary with GTID replication and `replicas` read-only replicas of
    it (scripts/mariadb start-primary and start-replica), each a server of
    the test's own; the demo database `quillmere` on all of them."""

    def __init__(self, replicas=2, password="replicated-secret"):
        self.primary = _Primary(password=password)
        self.replicas = []
        try:
            for _ in range(replicas):
                self.replicas.append(_Replica(self.primary))
        except Exception:
            self.close()
            raise

    def settings(self):
        """DB_* for the primary and DB_REPLICAS naming every replica."""
        return {**self.primary.settings(),
                "DB_REPLICAS": ",".join(r.address() for r in self.replicas)}

    def position(self):
        return self.primary.sql("SELECT @@gtid_binlog_pos", database=None)[0][0]

    def wait_replicated(self, seconds=10):
        """Waits until every running replica has applied what the primary has
        now; raises on time-out."""
        position = self.position()
        for r in self.replicas:
            got = r.sql(f"SELECT MASTER_GTID_WAIT('{position}', {seconds})", database=None)
            if got[0][0] != "0":
                raise RuntimeError(f"replica {r.address()} did not reach {position}")

    def close(self):
        for r in self.replicas:
            r.close()
        self.primary.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
