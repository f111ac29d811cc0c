"""Descriptors held by idle connections, through the real binary started
under a low RLIMIT_NOFILE: the oldest idle connections make room for new
ones, a connection with no room is answered 503 at once instead of waiting,
and one client address holds at most MAX_CONNECTIONS_PER_ADDRESS
connections (the trusted proxy spared)."""

import os
import resource
import socket
import time
import unittest

import harness
from harness import Connection

NOFILE = 400  # a tenth (40) kept back: room for 360 connections


def low_limit():
    # Two event loops, so the server's own descriptors stay few.
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))
    resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))


_next_port = [21100]


def connect(port, source="127.21.0.1"):
    # Ports below the ephemeral range, with SO_REUSEADDR: the hundreds of
    # connections held here take none of the ports other tests' servers
    # pick, and their TIME_WAIT blocks no bind.
    _next_port[0] = 21100 + (_next_port[0] - 21100 + 1) % 4000
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.settimeout(10)
    s.bind((source, _next_port[0]))
    s.connect(("127.0.0.1", port))
    return s


def closed_within(s, seconds):
    """True when the server closes `s` within `seconds` with nothing said."""
    s.settimeout(seconds)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def answer_within(s, seconds):
    s.settimeout(seconds)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class DescriptorsTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 2 * NOFILE:
            self.skipTest("the test needs twice NOFILE descriptors of its own")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * NOFILE)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.socks = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for s in self.socks:
            s.close()

    def test_the_oldest_idle_connections_make_room_for_new_ones(self):
        with harness.start_app({}, preexec=low_limit) as app:
            own = descriptors(app.pid)
            self.assertLess(own, NOFILE // 10, "the server's own descriptors")
            # Idle connections (nothing sent), more than the descriptors hold.
            for _ in range(NOFILE + 20):
                self.socks.append(connect(app.port))
            # A new client is served...
            with Connection(app.port, source=("127.21.0.2", 21000)) as c:
                r = c.request("GET", "/favicon.ico")
                self.assertEqual(r.status, 200)
            # ...and the room came from the oldest: closed, nothing said.
            self.assertTrue(closed_within(self.socks[0], 5))
            self.assertTrue(closed_within(self.socks[10], 5))
            newest = self.socks[-1]
            newest.sendall(harness.build_request("GET", "/favicon.ico"))
            self.assertTrue(answer_within(newest, 5).startswith(b"HTTP/1.1 200 "))
            self.assertLessEqual(descriptors(app.pid), NOFILE)
            self.assertTrue(app.running())

    def test_with_no_connection_idle_a_new_one_is_answered_503_at_once(self):
        with harness.start_app({}, preexec=low_limit) as app:
            # Every connection in the middle of its request's header.
            for _ in range(NOFILE - NOFILE // 10):
                s = connect(app.port)
                s.sendall(b"GET /favicon.ico HTTP/1.1\r\n")
                self.socks.append(s)
            # A new client never waits: answered 503 at once (or served, while
            # a held connection whose first bytes the server has not read yet
            # still counts as idle and makes room).
            answers = []
            deadline = time.monotonic() + 10
            while b"HTTP/1.1 503 " not in [a[:13] for a in answers]:
                self.assertLess(time.monotonic(), deadline, answers)
                s = connect(app.port)
                self.socks.append(s)
                started = time.monotonic()
                s.sendall(harness.build_request("GET", "/favicon.ico"))
                data = answer_within(s, 5)
                self.assertLess(time.monotonic() - started, 2)
                self.assertTrue(data.startswith((b"HTTP/1.1 503 ", b"HTTP/1.1 200 ")), data[:100])
                if data.startswith(b"HTTP/1.1 503 "):
                    self.assertIn(b"Connection: close", data)
                    self.assertIn(b"Retry-After: 1", data)
                answers.append(data)
            # The held connections are served when they finish their header.
            held = self.socks[5]
            held.sendall(b"Host: x\r\n\r\n")
            self.assertTrue(answer_within(held, 5).startswith(b"HTTP/1.1 200 "))
            self.assertTrue(app.running())

    def test_one_address_holds_at_most_its_share(self):
        for trusted, spared in (("", False), ("127.21.0.1", True)):
            settings = {"MAX_CONNECTIONS_PER_ADDRESS": "5"}
            if trusted:
                settings["TRUSTED_PROXIES"] = trusted
            with self.subTest(trusted=trusted), harness.start_app(settings) as app:
                held = [connect(app.port) for _ in range(5)]
                self.socks.extend(held)
                sixth = connect(app.port)
                self.socks.append(sixth)
                sixth.sendall(harness.build_request("GET", "/favicon.ico"))
                data = answer_within(sixth, 5)
                self.assertEqual(data.startswith(b"HTTP/1.1 200 "), spared, data[:100])
                if not spared:
                    self.assertTrue(data.startswith(b"HTTP/1.1 503 "), data[:100])
                    # Another address has its own share.
                    other = connect(app.port, "127.21.0.3")
                    self.socks.append(other)
                    other.sendall(harness.build_request("GET", "/favicon.ico"))
                    self.assertTrue(answer_within(other, 5).startswith(b"HTTP/1.1 200 "))
                    # A connection that ends gives its place back.
                    held[0].close()
                    deadline = time.monotonic() + 5
                    while True:
                        s = connect(app.port)
                        self.socks.append(s)
                        s.sendall(harness.build_request("GET", "/favicon.ico"))
                        if answer_within(s, 5).startswith(b"HTTP/1.1 200 "):
                            break
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)

    def test_a_bound_that_is_not_a_number_stops_the_start(self):
        code, _, err = harness.run_app_expect_exit({"MAX_CONNECTIONS_PER_ADDRESS": "many"})
        self.assertEqual(code, 1)
        self.assertIn('MAX_CONNECTIONS_PER_ADDRESS "many": use a whole number (0: no bound)', err)


if __name__ == "__main__":
    unittest.main()
