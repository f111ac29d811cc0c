"""A headless Chromium driven over the DevTools protocol, with nothing but
the standard library: the browser is started with a debugging port, and a
small websocket client speaks the protocol's JSON messages.

    with Browser() as browser:
        page = browser.new_page()
        page.set_viewport(375, 800, mobile=True)
        page.navigate("http://127.0.0.1:8080/")
        png = page.screenshot()
        errors = page.console_errors

Only what the site's browser check needs is here: pages, viewport and colour
scheme emulation, navigation until the load event, script evaluation, the
tabs a page opens, screenshots, and the console errors, uncaught exceptions
and failed resource loads of each page.
"""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

DEFAULT_TIMEOUT = 30.0

# Where the browser checks put their screenshots: QM_SCREENSHOTS (the test
# command points it into the folder it removes, unless the caller named one),
# else tests/e2e/out/.
SCREENSHOT_DIR = (os.environ.get("QM_SCREENSHOTS")
                  or os.path.join(os.path.dirname(os.path.abspath(__file__)), "out"))


def find_chromium():
    """The path of a Chromium binary (QM_CHROMIUM, or chromium on PATH), or None."""
    explicit = os.environ.get("QM_CHROMIUM")
    if explicit:
        return explicit
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class ProtocolError(Exception):
    """The browser answered a command with an error, or went away."""


class _WebSocket:
    """A client websocket (RFC 6455) over a plain TCP socket: text frames out,
    text frames in; pings are answered, fragmented messages joined."""

    def __init__(self, host, port, path, timeout=DEFAULT_TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode("ascii")
        request = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode("ascii"))
        self.buf = b""
        head = self._read_until(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status + b" ":
            raise ProtocolError(f"websocket upgrade refused: {status!r}")

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ProtocolError("the browser closed the websocket")
        self.buf += chunk

    def _read_until(self, marker):
        while marker not in self.buf:
            self._fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send_frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send_text(self, text):
        self._send_frame(0x1, text.encode("utf-8"))

    def recv_text(self):
        parts = []
        while True:
            b0, b1 = self._read_exact(2)
            opcode, fin = b0 & 0x0F, b0 & 0x80
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read_exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read_exact(8))[0]
            mask = self._read_exact(4) if b1 & 0x80 else None
            payload = self._read_exact(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x8:
                raise ProtocolError("the browser closed the websocket")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            parts.append(payload)
            if fin:
                return b"".join(parts).decode("utf-8")

    def settimeout(self, seconds):
        self.sock.settimeout(seconds)

    def close(self):
        try:
            self._send_frame(0x8, b"")
        except OSError:
            pass
        self.sock.close()


class Browser:
    """One headless Chromium process with a throwaway profile."""

    def __init__(self, binary=None, timeout=DEFAULT_TIMEOUT):
        self.binary = binary or find_chromium()
        if not self.binary:
            raise RuntimeError("no Chromium found (install Debian's chromium or set QM_CHROMIUM)")
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="qm-chromium-")
        args = [
            self.binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-extensions",
            "--hide-scrollbars", "--mute-audio", "--remote-debugging-port=0",
            "--remote-allow-origins=*", f"--user-data-dir={self.profile}", "about:blank",
        ]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log_path = os.path.join(self.profile, "chromium.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, env=self._environment())
        try:
            port, path = self._wait_for_port()
            self.ws = _WebSocket("127.0.0.1", port, path, timeout)
        except Exception:
            self.close()
            raise
        self._next_id = 0
        self._events = []  # (sessionId, method, params) not yet taken

    def _environment(self):
        """The browser's environment, with its home inside the profile: beside
        the profile named on its command line Chromium writes into the home
        folder (the crash reports' database under ~/.config/chromium, the
        certificate store under ~/.pki, dconf's cache under ~/.cache), and all
        of it goes with the profile."""
        home = os.path.join(self.profile, "home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        for d in (env["XDG_CONFIG_HOME"], env["XDG_CACHE_HOME"], env["XDG_DATA_HOME"]):
            os.makedirs(d, exist_ok=True)
        return env

    def _wait_for_port(self):
        marker = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"chromium exited with {self.proc.returncode}: {self.log()}")
            try:
                with open(marker) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[0].strip() and lines[1].strip():
                    return int(lines[0]), lines[1].strip()
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"chromium opened no debugging port: {self.log()}")

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def _read_message(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("the browser did not answer in time")
        self.ws.settimeout(remaining)
        try:
            return json.loads(self.ws.recv_text())
        except socket.timeout as e:
            raise TimeoutError("the browser did not answer in time") from e
        except (ProtocolError, OSError) as e:
            raise self._gone(e) from e

    def _gone(self, error):
        """The error of a websocket that failed, with what the browser's
        process and log say about why (a crash, an exit)."""
        try:
            self.proc.wait(2)
        except subprocess.TimeoutExpired:
            pass
        code = self.proc.poll()
        state = "still runs" if code is None else f"exited with {code}"
        return ProtocolError(f"{error} (the browser {state}; its log: {self.log()})")

    def send(self, method, params=None, session=None, timeout=None, wait=True):
        """Sends one command and returns its result (without `wait`, returns
        at once and its answer is dropped); events that arrive meanwhile are
        kept for wait_event and take_events."""
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        try:
            self.ws.send_text(json.dumps(msg))
        except OSError as e:
            raise self._gone(e) from e
        if not wait:
            return None
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise ProtocolError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            if "method" in reply:
                self._events.append((reply.get("sessionId"), reply["method"], reply.get("params", {})))

    def wait_event(self, method, session=None, timeout=None):
        """Waits for the next event of that name (for that session) and returns its params."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, (sid, name, params) in enumerate(self._events):
                if name == method and sid == session:
                    del self._events[i]
                    return params
            reply = self._read_message(deadline)
            if "method" in reply:
                self._events.append((reply.get("sessionId"), reply["method"], reply.get("params", {})))

    def take_events(self, session):
        """Removes and returns the kept events of a session."""
        mine = [(n, p) for s, n, p in self._events if s == session]
        self._events = [e for e in self._events if e[0] != session]
        return mine

    def pump(self, seconds):
        """Reads events for a while (so late console messages are seen)."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                reply = self._read_message(deadline)
            except TimeoutError:
                return
            if "method" in reply:
                self._events.append((reply.get("sessionId"), reply["method"], reply.get("params", {})))

    def new_page(self):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        return Page(self, target, session)

    def close(self):
        ws = getattr(self, "ws", None)
        if ws is not None:
            try:
                self.send("Browser.close", timeout=5)
            except Exception:
                pass
            ws.close()
            self.ws = None
        if self.proc.poll() is None:
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Page:
    """One tab. Every problem the page reports (console errors, uncaught
    exceptions, resources answered with 4xx/5xx or not loaded at all) is
    collected in `problems` as readable lines; every document it loaded is in
    `documents` as (url, status, headers) with lower-case header names."""

    def __init__(self, browser, target, session, held=False):
        """`held`: the tab waits for a debugger before it starts; the
        commands that set it up are sent without waiting for their answers
        (those come once it runs)."""
        self._wait = not held
        self.browser = browser
        self.target = target
        self.session = session
        self.problems = []
        self.documents = []
        self._main_url = None
        self._viewport = {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False}
        self._view = (1280, 900, False, False)
        self._headers = {}
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.send(f"{domain}.enable")

    def set_headers(self, headers):
        """Headers sent with every request of the page (and of the tabs it
        opens, as a browser sends the credentials it keeps for a site)."""
        self._headers = dict(headers)
        self.send("Network.setExtraHTTPHeaders", {"headers": self._headers})

    def send(self, method, params=None, timeout=None):
        return self.browser.send(method, params, session=self.session, timeout=timeout,
                                 wait=self._wait)

    def set_viewport(self, width, height, mobile=False, dark=False):
        self._view = (width, height, mobile, dark)
        self._viewport = {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile}
        self.send("Emulation.setDeviceMetricsOverride", self._viewport)
        self.send("Emulation.setTouchEmulationEnabled", {"enabled": mobile})
        self.send("Emulation.setEmulatedMedia", {
            "media": "screen",
            "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}],
        })

    def navigate(self, url, timeout=None):
        """Loads the URL and waits for its load event; returns the main response's status."""
        self._collect()
        self.problems.clear()
        self._main_url = url
        result = self.send("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise ProtocolError(f"navigation to {url} failed: {result['errorText']}")
        self.browser.wait_event("Page.loadEventFired", self.session, timeout)
        self.wait_for("document.readyState === 'complete'", timeout)
        self.browser.pump(0.3)
        return self._collect(main_url=url)

    def collect(self):
        """Adds the problems reported since the last look (late resources)."""
        self._collect(self._main_url)

    def _collect(self, main_url=None):
        status = None
        for name, p in self.browser.take_events(self.session):
            if name == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                text = " ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", []))
                self.problems.append(f"console.{p['type']}: {text}")
            elif name == "Runtime.exceptionThrown":
                d = p.get("exceptionDetails", {})
                text = d.get("exception", {}).get("description") or d.get("text", "")
                self.problems.append(f"uncaught exception: {text}")
            elif name == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
                e = p["entry"]
                if e.get("source") == "network" and main_url is not None and e.get("url") == main_url:
                    continue  # the page's own status is returned, not counted here
                self.problems.append(f"console error ({e.get('source')}): {e.get('text')} {e.get('url', '')}".rstrip())
            elif name == "Network.responseReceived":
                r = p.get("response", {})
                if p.get("type") == "Document":
                    self.documents.append((r.get("url"), r.get("status"), {
                        k.lower(): v for k, v in r.get("headers", {}).items()}))
                if main_url is not None and p.get("type") == "Document" and r.get("url") == main_url:
                    status = r.get("status")
                elif r.get("status", 0) >= 400:
                    self.problems.append(f"{r.get('status')} for {r.get('url')}")
            elif name == "Network.loadingFailed" and not p.get("canceled"):
                self.problems.append(f"loading failed: {p.get('errorText')} ({p.get('type')})")
        return status

    def popup(self, expression, url, timeout=None):
        """Runs a script that opens a new tab (a link or a form with
        target=_blank) and returns that tab as a Page, loaded from `url`, with
        this page's viewport and colour scheme. Such a tab has no opener
        (noopener), so the browser itself attaches it while it is held before
        it starts; a session of its own is set up, and only then is the tab
        let go: none of its console is missed."""
        self.browser.send("Target.setAutoAttach", {
            "autoAttach": True, "waitForDebuggerOnStart": True, "flatten": True,
            "filter": [{"type": "page"}]})
        try:
            self.evaluate(expression, user_gesture=True)  # else the popup blocker stops it
            while True:
                held = self.browser.wait_event("Target.attachedToTarget", None, timeout)
                if held["targetInfo"].get("openerId") == self.target:
                    break
            target = held["targetInfo"]["targetId"]
            session = self.browser.send("Target.attachToTarget",
                                        {"targetId": target, "flatten": True})["sessionId"]
            tab = Page(self.browser, target, session, held=True)
            tab.set_viewport(*self._view)
            if self._headers:
                tab.set_headers(self._headers)
            tab._main_url = url
            tab._wait = True
            self.browser.send("Runtime.runIfWaitingForDebugger", session=held["sessionId"])
            tab.send("Runtime.evaluate", {"expression": "0"})  # answered after the set-up
        finally:
            # Ends the holding sessions too; the tab's own stays.
            self.browser.send("Target.setAutoAttach", {"autoAttach": False, "flatten": True,
                                                       "waitForDebuggerOnStart": False})
        tab.wait_for(f"location.href === {json.dumps(url)} && document.readyState === 'complete'",
                     timeout, tolerate_navigation=True)
        self.browser.pump(0.3)
        tab.collect()
        return tab

    def evaluate(self, expression, timeout=None, user_gesture=False):
        """The JSON value of a script expression run in the page (as if the
        user had clicked, with `user_gesture`)."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True,
                                                "userGesture": user_gesture}, timeout)
        if "exceptionDetails" in result:
            raise ProtocolError(f"script failed: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout=None, tolerate_navigation=False):
        """Waits until the expression is true; `tolerate_navigation` when the
        page may be between documents (a script run then fails)."""
        deadline = time.monotonic() + (timeout or self.browser.timeout)
        while True:
            try:
                if self.evaluate(expression):
                    return
            except ProtocolError:
                if not tolerate_navigation or time.monotonic() > deadline:
                    raise
            if time.monotonic() > deadline:
                raise TimeoutError(f"the page never met: {expression}")
            time.sleep(0.05)

    def screenshot(self, full_page=True):
        """PNG bytes of the viewport, or of the whole page: the viewport is
        made as tall as the page for the shot (lazy images load first) and
        put back afterwards."""
        if not full_page:
            return base64.b64decode(self.send("Page.captureScreenshot", {"format": "png"})["data"])
        self.evaluate("document.querySelectorAll('img[loading=lazy]')"
                      ".forEach(i => i.loading = 'eager'), true")
        self.wait_for("Array.from(document.images).every(i => i.complete)")
        width, height = self._viewport["width"], self._viewport["height"]
        for _ in range(3):  # the page may grow once its viewport does (vh units)
            full = self.evaluate("document.documentElement.scrollHeight")
            if full <= height:
                break
            height = full
            self.send("Emulation.setDeviceMetricsOverride", dict(self._viewport, height=height))
            self.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        self.wait_for("Array.from(document.images).every(i => i.complete)")
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        self.send("Emulation.setDeviceMetricsOverride", self._viewport)
        return base64.b64decode(data)

    def keep_screenshot(self, name):
        """Saves a whole-page screenshot as `name` in SCREENSHOT_DIR and
        returns its path."""
        os.makedirs(SCREENSHOT_DIR, exist_ok=True)
        path = os.path.join(SCREENSHOT_DIR, name)
        with open(path, "wb") as f:
            f.write(self.screenshot())
        return path

    def close(self):
        try:
            self.browser.send("Target.closeTarget", {"targetId": self.target})
        except ProtocolError:
            pass
