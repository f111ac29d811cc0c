"""Read replicas (DB_REPLICAS) on real servers: a primary with GTID
replication, two replicas of it and three instances of the blog with
CACHE_SYNC=db. Page builds read from the replicas; a change through one
instance shows on every instance, never a page read before it, also with a
replica that stopped applying changes; a replica killed under load costs no
reader an error; with the primary stopped, pages keep answering and writes
get the error page, and everything comes back by itself; the pages built
after a change made as the primary comes back read the change.

The servers and instances are shared by the tests of one class (starting
them is most of the time): every test leaves them running and caught up."""

import base64
import json
import threading
import time
import unittest

import db
import harness
from harness import eventually

USER, PASSWORD = "admin", "s3cret"
AUTH = {"Authorization": "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()}

ROWS = """
INSERT INTO tag (id, tag, url) VALUES (100, 'Тег реплик', 'repl');
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) VALUES
  (100, 'repl-1', '2030-01-01 10:00:00', 'Заголовок один', '<p>один</p>', 'п', 1),
  (101, 'repl-2', '2030-01-02 10:00:00', 'Заголовок два', '<p>два</p>', 'п', 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (100, 100), (101, 100);
"""


def get(port, path, timeout=harness.DEFAULT_TIMEOUT):
    r = harness.request(port, "GET", path, timeout=timeout)
    return r.status, r.body.decode("utf-8", "replace")


def edit_tag(port, text):
    host = f"127.0.0.1:{port}"
    return harness.request(port, "POST", "/admin/tag/edit/100",
                           headers={**AUTH, "Host": host, "Origin": f"http://{host}",
                                    "Content-Type": "application/x-www-form-urlencoded"},
                           body=f"tag={text}&url=repl".encode())


def replicas_seen(port):
    r = harness.request(port, "GET", "/admin/metrics",
                        headers={**AUTH, "Accept": "application/json"})
    return json.loads(r.body)["replicas"]


def rows_read(server, table="article"):
    rows = server.sql("SELECT ROWS_READ FROM information_schema.TABLE_STATISTICS "
                      f"WHERE TABLE_SCHEMA = 'quillmere' AND TABLE_NAME = '{table}'",
                      database=None)
    return int(rows[0][0]) if rows else 0


class ReplicasTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers = db.ReplicatedServers(replicas=2)
        try:
            cls.servers.primary.sql(ROWS)
            cls.servers.wait_replicated()
            cls.apps = []
            for _ in range(3):
                cls.apps.append(harness.start_app({
                    **cls.servers.settings(), "ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
                    "CACHE_SYNC": "db"}))
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for app in getattr(cls, "apps", []):
            app.stop()
        cls.servers.close()

    def setUp(self):
        self.primary = self.servers.primary
        self.replicas = self.servers.replicas
        self.ports = [a.port for a in self.apps]
        self.label = 0
        self.assertTrue(eventually(self.all_in_use, 10), "the replicas never came into use")

    def all_in_use(self):
        return all(all(r["in_use"] for r in replicas_seen(p)) for p in self.ports)

    def change(self, port):
        """A tag change through the instance on `port`: the new name."""
        self.label += 1
        text = f"Тег {self.id().rsplit('.', 1)[-1][5:12]} {self.label}"
        r = edit_tag(port, text)
        self.assertEqual(r.status, 302, r.body[:300])
        return text

    def shows_everywhere(self, text, seconds):
        started = time.monotonic()
        for port in self.ports:
            left = seconds - (time.monotonic() - started)
            if not eventually(lambda: text in get(port, "/tag/repl")[1], max(left, 0.05)):
                return False
        return True

    def test_a_page_builds_read_from_the_replicas_not_the_primary(self):
        for server in [self.primary, *self.replicas]:
            server.sql("SET GLOBAL userstat = 1", database=None)
        self.addCleanup(lambda: [s.sql("SET GLOBAL userstat = 0", database=None)
                                 for s in [self.primary, *self.replicas]])
        # Every cache emptied, then nothing but page builds until the end.
        # Each instance takes in the change at its next look at the cache
        # generation (within a second), and then reads from the primary
        # alone until a replica is seen to have applied it. Before counting,
        # every instance must have looked: a title changed behind their backs
        # after the change shows on a page each had cached before it (and the
        # one that made the change rebuilt at once) only once its cache is
        # emptied again, by that look.
        for port in self.ports:
            self.assertEqual(get(port, "/article/repl-2")[0], 200)
        self.change(self.ports[0])
        marker = f"Заголовок после смены {time.monotonic():.3f}"
        self.primary.sql(f"UPDATE article SET title = '{marker}' WHERE id = 101")
        self.servers.wait_replicated()
        for port in self.ports:
            self.assertTrue(eventually(lambda: marker in get(port, "/article/repl-2")[1], 15),
                            f"the instance on {port} never took in the change")
        self.assertTrue(eventually(self.all_in_use, 10))
        before = [rows_read(s) for s in [self.primary, *self.replicas]]
        for port in self.ports:
            for path in ("/", "/tag/repl", "/article/repl-1", "/article/repl-2", "/feed.xml",
                         "/sitemap.xml"):
                status, _ = get(port, path)
                self.assertEqual(status, 200, path)
        after = [rows_read(s) for s in [self.primary, *self.replicas]]
        self.assertEqual(after[0], before[0], "the primary read article rows for page builds")
        for i in (1, 2):
            self.assertGreater(after[i], before[i], f"replica {i} read nothing")
        for port in self.ports:
            self.assertTrue(all(r["reads"] > 0 for r in replicas_seen(port)))

    def test_b_a_change_shows_on_every_instance_within_a_second(self):
        for port in self.ports:
            for path in ("/", "/tag/repl", "/article/repl-1"):
                self.assertEqual(get(port, path)[0], 200)
        # Behind every instance's back, then a change through one of them.
        self.primary.sql("UPDATE article SET title = 'Новый заголовок' WHERE id = 100")
        started = time.monotonic()
        text = self.change(self.ports[1])
        # The goal is a second (each instance looks for changes once a
        # second); the test allows for a busy machine.
        self.assertTrue(self.shows_everywhere(text, 10.0), "an instance kept the old tag")
        took = time.monotonic() - started
        for port in self.ports:
            self.assertIn("Новый заголовок", get(port, "/article/repl-1")[1])
            self.assertIn("Новый заголовок", get(port, "/")[1])
        print(f"\nchange on every instance after {took * 1000:.0f} ms")

    def test_c_a_replica_that_stopped_applying_is_never_read_for_a_change(self):
        behind = self.replicas[0]
        behind.sql("STOP SLAVE SQL_THREAD", database=None)
        restarted = False
        try:
            for port in self.ports:
                self.assertEqual(get(port, "/article/repl-2")[0], 200)
            for round in range(3):
                title = f"Заголовок при отставании {round}"
                self.primary.sql(f"UPDATE article SET title = '{title}' WHERE id = 101")
                text = self.change(self.ports[round % 3])
                self.assertTrue(self.shows_everywhere(text, 10.0))
                # Every page built now reads the change: from the primary or
                # the replica that applies changes, never the one behind.
                for port in self.ports:
                    for path in ("/article/repl-2", "/", "/tag/repl"):
                        self.assertIn(title, get(port, path)[1], (port, path))
            old = behind.sql("SELECT title FROM article WHERE id = 101")[0][0]
            self.assertNotIn("отставании 2", old, "the stopped replica applied the change")
            self.assertTrue(eventually(
                lambda: all(not replicas_seen(p)[0]["in_use"] for p in self.ports), 5))
            self.assertIn(f"replica {behind.address()}: left out", self.apps[0].stderr)

            behind.sql("START SLAVE SQL_THREAD", database=None)
            restarted = True
            self.servers.wait_replicated()
            self.assertTrue(eventually(self.all_in_use, 5))
            # Nothing stale was kept meanwhile, and nothing stale is built now.
            text = self.change(self.ports[0])
            self.assertTrue(self.shows_everywhere(text, 10.0))
            for port in self.ports:
                for _ in range(4):
                    for path in ("/article/repl-2", "/", "/tag/repl"):
                        self.assertIn("Заголовок при отставании 2", get(port, path)[1])
        finally:
            if not restarted:
                behind.sql("START SLAVE SQL_THREAD", database=None)
            self.servers.wait_replicated()

    def test_d_a_replica_killed_under_load_costs_no_reader_an_error(self):
        victim = self.replicas[1]
        failures = []
        answers = [0]
        stop = threading.Event()

        def read(port):
            paths = ("/", "/tag/repl", "/article/repl-1", "/article/repl-2", "/sitemap.xml")
            i = 0
            while not stop.is_set():
                path = paths[i % len(paths)]
                i += 1
                try:
                    status, body = get(port, path, timeout=15)
                except Exception as e:  # noqa: BLE001 - every failure counts
                    failures.append((port, path, repr(e)))
                    continue
                answers[0] += 1
                if status != 200:
                    failures.append((port, path, status, body[:200]))

        def write():
            # Each change empties every cache, so the readers build pages.
            while not stop.is_set():
                edit_tag(self.ports[0], f"Тег под нагрузкой {time.monotonic():.3f}")
                time.sleep(0.1)

        threads = [threading.Thread(target=read, args=(p,)) for p in self.ports for _ in range(2)]
        threads.append(threading.Thread(target=write))
        for t in threads:
            t.start()
        try:
            time.sleep(1.0)
            victim.kill()
            time.sleep(2.0)
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertEqual(failures, [])
        self.assertGreater(answers[0], 50)
        self.assertTrue(eventually(
            lambda: all(not replicas_seen(p)[1]["in_use"] for p in self.ports), 5))
        for port in self.ports:
            self.assertNotEqual(replicas_seen(port)[1]["error"], "")

        victim.start()  # replicates on from where it stopped
        self.servers.wait_replicated()
        self.assertTrue(eventually(self.all_in_use, 10), "the restarted replica stayed out")

    def test_e_with_the_primary_stopped_pages_answer_and_writes_fail(self):
        for port in self.ports:
            self.assertEqual(get(port, "/")[0], 200)
        cached = {port: get(port, "/")[1] for port in self.ports}
        self.primary.stop()
        started = False
        try:
            for port in self.ports:
                self.assertEqual(get(port, "/"), (200, cached[port]))
                # Not cached yet: built from a replica.
                status, body = get(port, "/article/repl-1")
                self.assertEqual(status, 200, body[:300])
            r = edit_tag(self.ports[0], "Тег без основного")
            self.assertEqual(r.status, 500)
            self.assertIn("Внутренняя ошибка сервера", r.body.decode("utf-8", "replace"))
            self.assertTrue(eventually(lambda: "primary: " in self.apps[0].stderr, 5))

            self.primary.start()
            started = True
            # The service comes back by itself: writes work and show.
            self.assertTrue(eventually(lambda: edit_tag(self.ports[0], "Тег вернулся").status
                                       == 302, 15))
            self.assertTrue(self.shows_everywhere("Тег вернулся", 10.0))
        finally:
            if not started:
                self.primary.start()
            self.servers.wait_replicated(30)
        self.assertTrue(eventually(self.all_in_use, 10))

    def test_f_pages_built_as_the_primary_comes_back_read_the_change(self):
        # While the primary is stopped, pages are read from any replica that
        # answers. A change made once it is back empties every cache, and the
        # pages built then must read it, also on an instance whose checks of
        # the replicas have not seen the primary back yet: one replica frozen
        # makes each check last its whole time limit, and the other answers
        # but applies nothing.
        behind, frozen = self.replicas
        for port in self.ports:
            self.assertEqual(get(port, "/tag/repl")[0], 200)
        behind.sql("STOP SLAVE SQL_THREAD", database=None)
        frozen.freeze()
        thawed = started = False
        try:
            self.assertTrue(eventually(
                lambda: all(not replicas_seen(p)[1]["in_use"] for p in self.ports), 15))
            downs = [a.stderr.count("primary: ") for a in self.apps]
            self.primary.stop()
            try:
                # Every instance has seen the primary stopped.
                self.assertTrue(eventually(lambda: all(
                    a.stderr.count("primary: ") > n for a, n in zip(self.apps, downs)), 15))
            finally:
                self.primary.start()
                started = True
            text = f"Тег после возврата {time.monotonic():.3f}"
            self.assertTrue(eventually(lambda: edit_tag(self.ports[0], text).status == 302, 15))
            self.assertTrue(self.shows_everywhere(text, 10.0), "a page kept the replica's old tag")
            frozen.thaw()
            thawed = True
        finally:
            if not started:
                self.primary.start()
            if not thawed:
                frozen.thaw()
            behind.sql("START SLAVE SQL_THREAD", database=None)
            self.servers.wait_replicated(30)
        self.assertTrue(eventually(self.all_in_use, 10))


if __name__ == "__main__":
    unittest.main()
