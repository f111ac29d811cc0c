"""Peers and probes that the end-to-end tests and the benchmarks share:
a TCP peer that accepts and never speaks, a relay that can lose one answer,
a count of a process's sockets, and requests made while a process (the
database) is stopped."""

import os
import signal
import socket
import threading
import time


def open_sockets(pid):
    """The process's socket descriptors (its event loops' own descriptors,
    made as connections first reach each loop, are left out)."""
    count = 0
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return -1
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count



class HoldingPeer:
    """A TCP peer on 127.0.0.1 that accepts every connection and says
    nothing; it closes each one after `hold` seconds (None: only when the
    client does). It counts connections: open now, most open at once, all."""

    def __init__(self, hold=None):
        self.hold = hold
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.open = 0
        self.most = 0
        self.total = 0
        self.closed_by_client = 0
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.open += 1
                self.total += 1
                self.most = max(self.most, self.open)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(self.hold if self.hold is not None else 60)
        by_client = False
        try:
            while conn.recv(4096):
                pass
            by_client = True
        except OSError:  # our hold ran out
            pass
        finally:
            with self.lock:
                self.open -= 1
                if by_client:
                    self.closed_by_client += 1
            conn.close()

    def close(self):
        self._stop = True
        self.sock.close()
        self._thread.join(2)


class CuttingProxy:
    """A TCP relay on 127.0.0.1 to `target_port` that can lose one answer:
    once armed with `marker`, the first connection whose client sends bytes
    holding the marker has them passed on, and when the server's answer
    comes it is dropped and both sides of that connection are closed, as if
    the connection had died between the server's work and the client's
    reading of it. Every other byte is passed on as it comes. Connections
    and their threads end when either side closes (or after `idle` seconds
    without a byte)."""

    def __init__(self, target_port, idle=120):
        self.target_port = target_port
        self.idle = idle
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.marker = None
        self.cuts = 0
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def arm(self, marker):
        with self.lock:
            self.marker = marker

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                client.close()
                continue
            state = {"cut_next_answer": False}
            for src, dst, upstream in ((client, server, True), (server, client, False)):
                threading.Thread(target=self._pump, args=(src, dst, upstream, state, client,
                                                          server), daemon=True).start()

    def _pump(self, src, dst, upstream, state, client, server):
        src.settimeout(self.idle)
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if upstream:
                    with self.lock:
                        if self.marker is not None and self.marker in data:
                            self.marker = None
                            state["cut_next_answer"] = True
                elif state["cut_next_answer"]:
                    with self.lock:
                        self.cuts += 1
                    break  # the answer is lost
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (client, server):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self._stop = True
        self.sock.close()
        self._thread.join(2)


def wait_stopped(pid, seconds=10):
    """Waits until the kernel shows `pid` stopped: a signal is delivered
    asynchronously, so a request sent at once may still be answered."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                return
        time.sleep(0.02)
    raise AssertionError(f"process {pid} did not stop")


def while_stopped(pid, count, ask, watch, limit):
    """Stops process `pid` (SIGSTOP) and, while it stays stopped, runs
    `ask(i)` for each i below `count`, each on a thread of its own, all at
    once, and `watch(done)` on one more thread until they have ended (`done`
    is an Event set then). Each thread is waited for `limit` seconds at most;
    the process is let go on (SIGCONT) whatever happens."""
    os.kill(pid, signal.SIGSTOP)
    try:
        wait_stopped(pid)
        done = threading.Event()
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(count)]
        watcher = threading.Thread(target=watch, args=(done,))
        watcher.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join(limit)
        done.set()
        watcher.join(limit)
    finally:
        os.kill(pid, signal.SIGCONT)
