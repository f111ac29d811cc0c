"""Helpers for end-to-end tests that run the real quillmere binary.

The binary is named by the environment variable QM_BINARY; the project root
(for the real templates and web directories) by QM_SOURCE_DIR, or else the
directory two levels above this file.

    with Sandbox() as box:
        app = start_app({"ADMIN_USER": "a"}, sandbox=box)
        try:
            r = request(app.port, "GET", "/")
        finally:
            app.stop()

Everything speaks raw HTTP/1.1 over sockets, so the tests see exactly the
bytes the server sends.
"""

import atexit
import gzip
import os
import shutil
import socket
import subprocess
import tempfile
import time

import db

SOURCE_DIR = os.environ.get(
    "QM_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

# Settings taken from the environment when a test does not give them.
_DB_FROM_ENV = {
    "DB_HOST": "QM_TEST_DB_HOST",
    "DB_PORT": "QM_TEST_DB_PORT",
    "DB_USER": "QM_TEST_DB_USER",
    "DB_PASSWORD": "QM_TEST_DB_PASSWORD",
    "DB_NAME": "QM_TEST_DB_NAME",
}

DEFAULT_TIMEOUT = 10.0


def eventually(check, seconds):
    """True as soon as check() is, False once seconds have passed without."""
    deadline = time.monotonic() + seconds
    while True:
        if check():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def free_port():
    """A TCP port that nothing uses right now on any address (see
    db.free_port). A test that only needs some port for the binary leaves
    APP_PORT to start_app, which lets the server pick one itself."""
    return db.free_port()


# Roots of sandboxes not cleaned up yet; whatever a test leaves is removed
# when the test process ends.
_live_sandboxes = set()


@atexit.register
def _remove_live_sandboxes():
    for root in list(_live_sandboxes):
        shutil.rmtree(root, ignore_errors=True)
    _live_sandboxes.clear()


def binary():
    path = os.environ.get("QM_BINARY")
    if not path:
        raise RuntimeError("QM_BINARY names no binary")
    return os.path.abspath(path)


class Sandbox:
    """A temporary project root the binary can run in from <root>/cmd/app.

    internal/templates and web are symlinks to the repository's own
    directories unless other directories are given; config/ is an empty
    directory of the sandbox's own (the default settings file path
    "../../config/.env" lands there). cleanup() removes it; one a test leaves
    is removed when the test process ends.
    """

    def __init__(self, templates_dir=None, web_dir=None):
        self.root = tempfile.mkdtemp(prefix="qm-e2e-")
        _live_sandboxes.add(self.root)
        self.app_dir = os.path.join(self.root, "cmd", "app")
        self.config_dir = os.path.join(self.root, "config")
        os.makedirs(self.app_dir)
        os.makedirs(self.config_dir)
        os.makedirs(os.path.join(self.root, "internal"))
        templates = templates_dir or os.path.join(SOURCE_DIR, "internal", "templates")
        web = web_dir or os.path.join(SOURCE_DIR, "web")
        os.symlink(os.path.abspath(templates), os.path.join(self.root, "internal", "templates"))
        os.symlink(os.path.abspath(web), os.path.join(self.root, "web"))
        self.env_file = os.path.join(self.config_dir, ".env")

    @property
    def default_env_file(self):
        return self.env_file

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)
        _live_sandboxes.discard(self.root)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False


def settings_text(settings):
    """KEY=VALUE lines; the database keys come from QM_TEST_DB_* unless given.
    A key whose value is None is left out."""
    merged = {}
    for key, var in _DB_FROM_ENV.items():
        if var in os.environ:
            merged[key] = os.environ[var]
    merged.update(settings)
    return "".join(f"{k}={v}\n" for k, v in merged.items() if v is not None)


class AppProcess:
    """A running binary. stdout and stderr are captured to files; the
    properties of the same names give what has been written so far."""

    def __init__(self, proc, port, out_path, err_path, owned_sandbox):
        self.proc = proc
        self.port = port
        self._out_path = out_path
        self._err_path = err_path
        self._owned_sandbox = owned_sandbox
        self._kept = None  # (stdout, stderr) once the sandbox is gone

    @property
    def pid(self):
        return self.proc.pid

    def _read(self, path, index):
        if self._kept is not None:
            return self._kept[index]
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    @property
    def stdout(self):
        return self._read(self._out_path, 0)

    @property
    def stderr(self):
        return self._read(self._err_path, 1)

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """The exit code; raises subprocess.TimeoutExpired while it runs."""
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(DEFAULT_TIMEOUT)
        if self._owned_sandbox is not None:
            self._kept = (self.stdout, self.stderr)
            self._owned_sandbox.cleanup()
            self._owned_sandbox = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def _spawn(settings, sandbox, env_path, extra_env, preexec=None):
    owned = None
    if sandbox is None:
        sandbox = owned = Sandbox()
    env = dict(os.environ)
    env.pop("ENV_PATH", None)
    if extra_env:
        env.update(extra_env)
    if settings is not None:
        # Without a database of the test's and without the test command's,
        # the binary would try a server of its defaults and fail with a
        # connection error that names none of this.
        if "DB_HOST" not in settings and "QM_TEST_DB_HOST" not in os.environ:
            raise db.missing("QM_TEST_DB_HOST")
        if env_path:
            fd, path = tempfile.mkstemp(prefix="settings-", suffix=".env", dir=sandbox.root)
            os.close(fd)
            env["ENV_PATH"] = path
        else:
            path = sandbox.env_file
        with open(path, "w", encoding="utf-8") as f:
            f.write(settings_text(settings))
    elif isinstance(env_path, str):
        env["ENV_PATH"] = env_path
    out_fd, out_path = tempfile.mkstemp(prefix="stdout-", dir=sandbox.root)
    err_fd, err_path = tempfile.mkstemp(prefix="stderr-", dir=sandbox.root)
    try:
        proc = subprocess.Popen([binary()], cwd=sandbox.app_dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=out_fd, stderr=err_fd, preexec_fn=preexec)
    finally:
        os.close(out_fd)
        os.close(err_fd)
    return proc, out_path, err_path, owned


def _listening_ports(pid):
    """IPv4 ports the process listens on, from /proc (for APP_PORT=)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return []
    ports = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:
                ports.append(int(fields[1].split(":")[1], 16))
    return ports


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def start_app(settings=None, sandbox=None, env_path=True, timeout=DEFAULT_TIMEOUT, extra_env=None,
              preexec=None):
    """Writes the settings (defaults: APP_PORT empty, DB_* from
    QM_TEST_DB_*), starts QM_BINARY in <sandbox>/cmd/app and waits until its
    port accepts. env_path=True points ENV_PATH at a file of its own;
    env_path=False writes the default file config/.env and sets no ENV_PATH.
    With APP_PORT empty (or None) the server binds a port the system picks,
    read here from /proc: no other program can take it between the choice
    and the bind, as one can a port chosen free beforehand.
    `preexec` runs in the child before the binary (resource limits, say)."""
    settings = dict(settings or {})
    settings.setdefault("APP_PORT", "")
    proc, out_path, err_path, owned = _spawn(settings, sandbox, env_path, extra_env, preexec)
    app = AppProcess(proc, None, out_path, err_path, owned)
    wanted = settings["APP_PORT"]
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            text = app.stderr
            app.stop()
            raise RuntimeError(f"the binary exited with {proc.returncode}: {text}")
        if wanted == "" or wanted is None:
            ports = _listening_ports(proc.pid)
            if ports and _accepts(ports[0]):
                app.port = ports[0]
                return app
        elif _accepts(int(wanted)):
            app.port = int(wanted)
            return app
        if time.monotonic() > deadline:
            text = app.stderr
            app.stop()
            raise RuntimeError(f"the binary did not listen within {timeout} s: {text}")
        time.sleep(0.05)


def past_the_first_second():
    """Returns once the clock has left the second it reads now; called right
    after start_app, once the server's first second is over. A page dated
    in that second proves no copy current by its date (the process before
    may have dated other bytes then), and its date moves on to the next
    second once it is over. The server reads the seconds from the system's
    coarse clock, a few milliseconds behind this one: this waits 50 ms into
    the next second."""
    later = int(time.time()) + 1.05
    while time.time() < later:
        time.sleep(0.01)


def start_for_class(cls, rows, settings):
    """For a test class's setUpClass: a scratch database holding `rows`
    (cls.db), a sandbox (cls.sandbox) and the application on both with
    `settings` over the database's (cls.app), all gone when the class ends."""
    cls.db = db.ScratchDatabase(rows=rows)
    cls.addClassCleanup(cls.db.close)
    cls.sandbox = Sandbox()
    cls.addClassCleanup(cls.sandbox.cleanup)
    cls.app = start_app({**cls.db.settings(), **settings}, sandbox=cls.sandbox)
    cls.addClassCleanup(cls.app.stop)


def run_app_expect_exit(settings=None, sandbox=None, env_path=True, timeout=DEFAULT_TIMEOUT,
                        extra_env=None):
    """Runs the binary that is expected to stop by itself (a start-up failure);
    returns (exit code, stdout, stderr). settings=None writes no settings file
    (env_path may then be a path text for ENV_PATH). Raises
    subprocess.TimeoutExpired (after killing it) if it is still running."""
    if settings is not None:
        settings = dict(settings)
        settings.setdefault("APP_PORT", "")
    proc, out_path, err_path, owned = _spawn(settings, sandbox, env_path, extra_env)
    app = AppProcess(proc, None, out_path, err_path, owned)
    try:
        code = proc.wait(timeout)
        return code, app.stdout, app.stderr
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise
    finally:
        app.stop()


# ---------------------------------------------------------------- HTTP


class Headers:
    """Response headers: case-insensitive names, several values per name,
    in the order received."""

    def __init__(self, pairs=()):
        self.pairs = list(pairs)

    def get(self, name, default=None):
        name = name.lower()
        for k, v in self.pairs:
            if k.lower() == name:
                return v
        return default

    def get_all(self, name):
        name = name.lower()
        return [v for k, v in self.pairs if k.lower() == name]

    def __getitem__(self, name):
        v = self.get(name)
        if v is None:
            raise KeyError(name)
        return v

    def __contains__(self, name):
        return self.get(name) is not None

    def names(self):
        return [k for k, _ in self.pairs]

    def __repr__(self):
        return f"Headers({self.pairs!r})"


class Response:
    def __init__(self, status, reason, headers, body, raw=b""):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body
        self.raw = raw

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def __repr__(self):
        return f"Response({self.status} {self.reason!r}, {self.headers!r}, {self.body[:200]!r})"


class ConnectionClosed(Exception):
    """The peer closed the connection before a whole response arrived."""


def build_request(method, path, headers=None, body=b"", host=None):
    """The bytes of one request. Host is added unless given; Content-Length
    when there is a body (or the method usually carries one)."""
    headers = list((headers or {}).items()) if isinstance(headers, dict) else list(headers or [])
    names = {k.lower() for k, _ in headers}
    if isinstance(body, str):
        body = body.encode("utf-8")
    if "host" not in names:
        headers.insert(0, ("Host", host or "localhost"))
    if "content-length" not in names and "transfer-encoding" not in names and (
            body or method in ("POST", "PUT", "PATCH")):
        headers.append(("Content-Length", str(len(body))))
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    return head.encode("latin-1") + body


class _Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.eof = False

    def _fill(self):
        if self.eof:
            return False
        chunk = self.sock.recv(65536)
        if not chunk:
            self.eof = True
            return False
        self.buf += chunk
        return True

    def read_until(self, marker):
        while True:
            i = self.buf.find(marker)
            if i >= 0:
                out, self.buf = self.buf[:i + len(marker)], self.buf[i + len(marker):]
                return out
            if not self._fill():
                raise ConnectionClosed(self.buf)

    def read_exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise ConnectionClosed(self.buf)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_to_eof(self):
        while self._fill():
            pass
        out, self.buf = self.buf, b""
        return out


def _read_response(reader, method):
    while True:
        head = reader.read_until(b"\r\n\r\n")
        lines = head[:-4].decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        status = int(parts[1])
        reason = parts[2] if len(parts) > 2 else ""
        pairs = []
        for line in lines[1:]:
            k, _, v = line.partition(":")
            pairs.append((k.strip(), v.strip()))
        headers = Headers(pairs)
        if 100 <= status < 200 and status != 101:
            continue
        break
    body = b""
    if method == "HEAD" or status in (204, 304):
        pass
    elif "chunked" in (headers.get("Transfer-Encoding") or "").lower():
        while True:
            size_line = reader.read_until(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while reader.read_until(b"\r\n") != b"\r\n":
                    pass
                break
            body += reader.read_exact(size)
            reader.read_exact(2)
    elif headers.get("Content-Length") is not None:
        body = reader.read_exact(int(headers.get("Content-Length")))
    else:
        body = reader.read_to_eof()
    return Response(status, reason, headers, body, head + body)


class Connection:
    """One keep-alive connection. send_request() only writes, so several
    requests can be pipelined before read_response() reads the answers in
    order; request() does both."""

    def __init__(self, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT, source=None):
        """`source`: the local (address, port) to connect from; any address
        of 127.0.0.0/8 reaches the server as a client of its own. Give a port
        below the system's ephemeral range (32768 and up): hundreds of such
        connections then take none of the ports other tests' servers pick,
        and SO_REUSEADDR keeps their TIME_WAIT from blocking a bind."""
        self.port = port
        if source:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                self.sock.settimeout(timeout)
                self.sock.bind(source)
                self.sock.connect((host, port))
            except OSError:
                self.sock.close()
                raise
        else:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        self._reader = _Reader(self.sock)
        self._pending = []  # methods of requests sent and not yet answered

    def send(self, data, methods=()):
        """Writes raw bytes; `methods` lists the methods of the requests in
        them, so HEAD answers are read without a body."""
        self.sock.sendall(data)
        self._pending.extend(methods)

    def send_request(self, method, path, headers=None, body=b""):
        self.send(build_request(method, path, headers, body, host=f"127.0.0.1:{self.port}"),
                  [method])

    def read_response(self, method=None):
        if method is None:
            method = self._pending.pop(0) if self._pending else "GET"
        elif self._pending:
            self._pending.pop(0)
        return _read_response(self._reader, method)

    def request(self, method, path, headers=None, body=b""):
        self.send_request(method, path, headers, body)
        return self.read_response()

    def read_rest(self):
        """Everything until the peer closes (unread bytes included)."""
        return self._reader.read_to_eof()

    def closed_by_peer(self, timeout=2.0):
        """True when the peer closes the connection within `timeout` seconds
        with nothing more to read."""
        self.sock.settimeout(timeout)
        try:
            rest = self._reader.read_to_eof()
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        return rest == b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def raw(port, data, read_until_close=False, timeout=DEFAULT_TIMEOUT):
    """Sends raw bytes and returns the raw bytes of the answer: one response
    (read by its framing, so the request's method counts), or everything up
    to the close when read_until_close is true."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        reader = _Reader(s)
        if read_until_close:
            try:
                return reader.read_to_eof()
            except ConnectionResetError:
                return reader.buf
        method = data.split(b" ", 1)[0].decode("latin-1")
        return _read_response(reader, method).raw


def parse_response(data, method="GET"):
    """Parses the first response in raw bytes."""

    class _Bytes:
        def recv(self, _n, _data=[data]):
            out, _data[0] = _data[0], b""
            return out

    return _read_response(_Reader(_Bytes()), method)


def multipart(fields, files=(), boundary="qmTestBoundary7d1f"):
    """A multipart/form-data body: `fields` a list of (name, value), `files`
    of (name, filename, bytes). Returns (content type, body)."""
    out = b""
    for name, value in fields:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                .encode() + value.encode() + b"\r\n")
    for name, filename, data in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                .encode() + data + b"\r\n")
    out += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", out


def unbrotli(data):
    """`data` decompressed from Brotli (by Debian's brotli command)."""
    return subprocess.run(["brotli", "-dc"], input=data, capture_output=True,
                          check=True).stdout


def decoded(r):
    """The body of answer `r` with its Content-Encoding (gzip, br or none)
    taken off."""
    coding = r.headers.get("Content-Encoding")
    if coding == "gzip":
        return gzip.decompress(r.body)
    if coding == "br":
        return unbrotli(r.body)
    assert coding is None, coding
    return r.body


def request(port, method, path, headers=None, body=b"", timeout=DEFAULT_TIMEOUT):
    """One request on a new connection; the Response."""
    with Connection(port, timeout=timeout) as c:
        return c.request(method, path, headers, body)
