"""A database that stops answering (SIGSTOP on a server of the test's
own): no page build waits for it longer than its one budget for the store,
whatever its statements wait on, and service comes back by itself."""

import threading
import time
import unittest

import db
import harness
from harness import eventually


def get(port, path, timeout=harness.DEFAULT_TIMEOUT):
    r = harness.request(port, "GET", path, timeout=timeout)
    return r.status, r.body.decode("utf-8", "replace")


class FrozenStoreTest(unittest.TestCase):
    """A database that stops answering (SIGSTOP) holds no page build longer
    than its budget for the store, however the build's statements wait: for
    a thread, for a kept connection's answer or for a new connection."""

    def test_every_build_ends_within_its_budget(self):
        server = db.PrivateServer()
        self.addCleanup(server.close)
        app = harness.start_app(server.settings())
        self.addCleanup(app.stop)
        # Kept connections first, so that the builds below wait on them too.
        done = []

        def fetch(path, out):
            started = time.monotonic()
            try:
                status, _ = get(path[0], path[1], timeout=40)
            except Exception as e:  # noqa: BLE001
                status = repr(e)
            out.append((status, time.monotonic() - started))

        warm = [threading.Thread(target=fetch, args=((app.port, f"/article/none-{i}"), done))
                for i in range(24)]
        for t in warm:
            t.start()
        for t in warm:
            t.join(30)
        self.assertTrue(all(s == 404 for s, _ in done), done)

        server.freeze()
        answers = []
        threads = [threading.Thread(target=fetch, args=((app.port, f"/article/frozen-{i}"),
                                                        answers))
                   for i in range(48)]
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join(40)
        finally:
            server.thaw()
        times = sorted(t for _, t in answers)
        self.assertEqual(len(answers), 48)
        self.assertTrue(all(s == 500 for s, _ in answers), answers)
        # The budget is 10 s; a little more for the answer itself.
        self.assertLess(times[-1], 11.5, times)
        print(f"\nfrozen store: first {times[0]:.2f} s, median {times[len(times) // 2]:.2f} s, "
              f"last {times[-1]:.2f} s")
        # Back by itself once the server answers again.
        self.assertTrue(eventually(lambda: get(app.port, "/")[0] == 200, 10))


if __name__ == "__main__":
    unittest.main()
