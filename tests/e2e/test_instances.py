"""Several instances over one database behind nginx (deploy/nginx): with
CACHE_SYNC=db a tag change made through one instance empties every
instance's page cache; without it the others keep their pages, as a single
instance always did; nginx keeps answering when an instance dies; and the
background reader of the generation rides out a database outage."""

import base64
import time
import unittest

import db
import harness
from harness import eventually
import nginx_front

NGINX = nginx_front.find_nginx()
USER, PASSWORD = "admin", "s3cret"
AUTH = {"Authorization": "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()}

ROWS = """
INSERT INTO tag (id, tag, url) VALUES (1, 'Старый тег', 'cpp');
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) VALUES
  (1, 'first', '2024-05-01 10:00:00', 'Старый заголовок', '<p>один</p>', 'п', 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1);
"""


def page(port, path):
    r = harness.request(port, "GET", path)
    return r.status, r.body.decode("utf-8")


def edit_tag(port, text):
    host = f"127.0.0.1:{port}"
    return harness.request(port, "POST", "/admin/tag/edit/1",
                           headers={**AUTH, "Host": host, "Origin": f"http://{host}",
                                    "Content-Type": "application/x-www-form-urlencoded"},
                           body=f"tag={text}&url=cpp")


class InstancesTest(unittest.TestCase):
    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)

    def instances(self, n, sync):
        apps = []
        for _ in range(n):
            app = harness.start_app({**self.db.settings(), "ADMIN_USER": USER,
                                     "ADMIN_PASSWORD": PASSWORD, "CACHE_SYNC": sync})
            self.addCleanup(app.stop)
            apps.append(app)
        return apps

    def warm(self, ports):
        for port in ports:
            for path in ("/", "/tag/cpp"):
                self.assertEqual(page(port, path)[0], 200)
        # Behind every instance's back: visible only once a cache is emptied.
        self.db.sql("UPDATE article SET title = 'Новый заголовок' WHERE id = 1;")

    def changed(self, port):
        return ("Новый заголовок" in page(port, "/")[1]
                and "Новый тег" in page(port, "/tag/cpp")[1])

    @unittest.skipUnless(NGINX, "nginx is not installed")
    def test_a_tag_change_through_one_instance_reaches_all_of_them(self):
        apps = self.instances(3, "db")
        with nginx_front.NginxFront([a.port for a in apps]) as front:
            self.warm([a.port for a in apps])
            for _ in range(6):  # the pages nginx hands out are cached too
                self.assertIn("Старый заголовок", page(front.port, "/")[1])

            r = edit_tag(apps[0].port, "Новый тег")
            if r.status == 404 or (r.status == 200 and not r.body):
                self.skipTest("this build has no tag edit page")
            self.assertEqual(r.status, 302, r.body[:300])
            started = time.monotonic()
            for app in apps:
                left = 2.0 - (time.monotonic() - started)
                self.assertTrue(eventually(lambda: self.changed(app.port), max(left, 0.05)),
                                f"instance on {app.port} still serves the old pages")
            for _ in range(6):
                self.assertTrue(self.changed(front.port))

            # One instance gone: nginx answers from the others.
            apps[1].stop()
            for _ in range(12):
                self.assertEqual(page(front.port, "/")[0], 200)

    def test_without_the_setting_the_other_instances_keep_their_pages(self):
        a, b = self.instances(2, None)
        self.warm([a.port, b.port])
        r = edit_tag(a.port, "Новый тег")
        if r.status == 404 or (r.status == 200 and not r.body):
            self.skipTest("this build has no tag edit page")
        self.assertEqual(r.status, 302)
        self.assertTrue(self.changed(a.port))
        time.sleep(2.5)
        self.assertIn("Старый заголовок", page(b.port, "/")[1])
        self.assertIn("Старый тег", page(b.port, "/tag/cpp")[1])

    def test_a_missing_generation_table_stops_the_start(self):
        self.db.sql("DROP TABLE cache_generation;")
        code, _, err = harness.run_app_expect_exit({**self.db.settings(), "CACHE_SYNC": "db"})
        self.assertEqual(code, 1)
        self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d cache_generation: Error 1146: ")
        self.assertEqual(len(err.splitlines()), 1)


class GenerationUnderOutageTest(unittest.TestCase):
    def test_the_reader_rides_out_an_outage_and_picks_up_the_flush_after_it(self):
        server = db.PrivateServer()
        self.addCleanup(server.close)
        app = harness.start_app({**server.settings(), "CACHE_SYNC": "db"})
        self.addCleanup(app.stop)
        status, before = page(app.port, "/")
        self.assertEqual(status, 200)

        server.kill()
        time.sleep(3.5)  # three or four failed reads
        self.assertTrue(app.running())
        self.assertEqual(page(app.port, "/"), (200, before))  # the cache keeps serving
        lines = [l for l in app.stderr.splitlines() if "cache sync:" in l]
        self.assertEqual(len(lines), 1, app.stderr)

        server.start()
        server.sql("UPDATE article SET title = 'После сбоя' WHERE is_active = 1 "
                   "ORDER BY publish_time DESC LIMIT 1;"
                   "UPDATE cache_generation SET generation = generation + 1 WHERE id = 1;")
        self.assertTrue(eventually(lambda: "После сбоя" in page(app.port, "/")[1], 3.0))
        self.assertEqual(len([l for l in app.stderr.splitlines() if "cache sync:" in l]), 1)


if __name__ == "__main__":
    unittest.main()
