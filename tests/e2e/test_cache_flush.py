"""The page cache against changes: a page built from rows read before a tag
change is never kept after the change's flush, stored texts inside the page
titles are escaped, and letter-case spellings of one address share one
entry. Through the real binary, its MariaDB and the administration area."""

import base64
import re
import threading
import time
import unittest
import urllib.parse

import db
import harness
from peers import CuttingProxy
from test_pages import article_links

USER = "admin"
PASSWORD = "flush-secret"
AUTH = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode("ascii")

ROWS = """
INSERT INTO tag (id, tag, url) VALUES (1, 'Алгоритмы', 'algorithms'), (2, 'Базы', 'databases');
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords,
                     meta_desc, is_active) VALUES
  (1, 'first',  '2024-05-01 10:00:00', 'Первая', '<p>один</p>', 'п1', NULL, NULL, NULL, 1),
  (2, 'second', '2024-04-01 10:00:00', 'Вторая', '<p>два</p>',  'п2', NULL, NULL, NULL, 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (2, 1), (2, 2);
"""


def page_title(body):
    m = re.search(r'<h1 class="page-title">(.*?)</h1>', body, re.S)
    return m.group(1) if m else None


class AppTest(unittest.TestCase):
    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)
        self.app = harness.start_app({**self.db.settings(), "ADMIN_USER": USER,
                                      "ADMIN_PASSWORD": PASSWORD})
        self.addCleanup(self.app.stop)

    def get(self, path):
        r = harness.request(self.app.port, "GET", path)
        return r.status, r.body.decode("utf-8")

    def edit_tag(self, tag_id, text, url):
        body = urllib.parse.urlencode({"tag": text, "url": url})
        return harness.request(self.app.port, "POST", f"/admin/tag/edit/{tag_id}", {
            "Authorization": AUTH,
            "Content-Type": "application/x-www-form-urlencoded",
        }, body)

    def require_tag_edit(self):
        r = harness.request(self.app.port, "GET", "/admin/tag/edit/1", {"Authorization": AUTH})
        if r.status == 200 and r.body == b"":
            self.skipTest("the administration's tag edit page is not built yet")
        self.assertEqual(r.status, 200, r)


class FlushUnderLoadTest(AppTest):
    READERS = 8
    ROUNDS = 40

    def test_no_page_read_before_a_change_outlives_it(self):
        self.require_tag_edit()
        lock = threading.Lock()
        state = {"epoch": 0, "stop": False, "error": None}
        inflight = [None] * self.READERS  # epoch of each reader's open request
        served = []  # (epoch at the request's start, status, body)

        def reader(i):
            try:
                with harness.Connection(self.app.port) as conn:
                    deadline = time.monotonic() + 120
                    while time.monotonic() < deadline:
                        with lock:
                            if state["stop"]:
                                return
                            epoch = state["epoch"]
                            inflight[i] = epoch
                        r = conn.request("GET", "/tag/algorithms")
                        with lock:
                            inflight[i] = None
                            served.append((epoch, r.status, r.body.decode("utf-8")))
            except Exception as e:  # reported by the main thread
                with lock:
                    state["error"] = repr(e)
                    inflight[i] = None

        def flusher():
            # Edits of another tag that change nothing on this page keep the
            # cache being emptied, so builds of the page are under way when
            # the rows change and the real edit flushes.
            body = urllib.parse.urlencode({"tag": "Базы", "url": "databases"})
            headers = {"Authorization": AUTH,
                       "Content-Type": "application/x-www-form-urlencoded"}
            try:
                with harness.Connection(self.app.port) as conn:
                    deadline = time.monotonic() + 120
                    while time.monotonic() < deadline:
                        with lock:
                            if state["stop"]:
                                return
                        r = conn.request("POST", "/admin/tag/edit/2", headers, body)
                        if r.status != 302:
                            raise AssertionError(f"the flushing edit answered {r!r}")
                        time.sleep(0.001)
            except Exception as e:
                with lock:
                    state["error"] = repr(e)

        threads = [threading.Thread(target=reader, args=(i,), daemon=True)
                   for i in range(self.READERS)]
        threads.append(threading.Thread(target=flusher, daemon=True))
        for t in threads:
            t.start()

        def drained(epoch):
            with lock:
                return all(e is None or e >= epoch for e in inflight)

        try:
            for k in range(1, self.ROUNDS + 1):
                self.db.sql(
                    "INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES "
                    f"({100 + k}, 'round-{k}', '2025-01-01 00:{k:02d}:00', 'Раунд {k}', 'x', 1);"
                    f"INSERT INTO article_tag (article_id, tag_id) VALUES ({100 + k}, 1);")
                r = self.edit_tag(1, f"Алгоритмы {k}", "algorithms")
                self.assertEqual(r.status, 302, r)
                self.assertEqual(r.headers.get("Location"), "/admin/tag")
                # The redirect has arrived: let every request already under way
                # end, then look only at requests begun after that.
                with lock:
                    state["epoch"] += 1
                    after_edit = state["epoch"]
                deadline = time.monotonic() + 30
                while not drained(after_edit):
                    self.assertLess(time.monotonic(), deadline, "readers never drained")
                    time.sleep(0.001)
                with lock:
                    state["epoch"] += 1
                    checked = state["epoch"]
                # Each reader gets a few requests of the new epoch in.
                deadline = time.monotonic() + 30
                while True:
                    with lock:
                        n = sum(1 for e, _, _ in served if e >= checked)
                        self.assertIsNone(state["error"])
                    if n >= 3 * self.READERS:
                        break
                    self.assertLess(time.monotonic(), deadline, "readers stalled")
                    time.sleep(0.002)
                with lock:
                    fresh = [(s, b) for e, s, b in served if e >= checked]
                    served.clear()
                for status, body in fresh:
                    self.assertEqual(status, 200)
                    self.assertEqual(page_title(body), f"Тег<br>Алгоритмы {k}", f"round {k}")
                    self.assertEqual(article_links(body)[0], f"round-{k}", f"round {k}")
        finally:
            with lock:
                state["stop"] = True
            for t in threads:
                t.join(30)
        self.assertIsNone(state["error"])
        self.assertTrue(self.app.running())


class LostAnswerTest(unittest.TestCase):
    """A tag change the store commits but whose answer never reaches the
    blog: the application's database connection runs through a relay that
    drops the server's answer to the change and closes the connection. The
    request fails, and the cache is emptied all the same, so the public page
    shows the stored change at once."""

    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)
        self.proxy = CuttingProxy(int(self.db.settings()["DB_PORT"]))
        self.addCleanup(self.proxy.close)
        settings = {**self.db.settings(), "DB_HOST": "127.0.0.1", "DB_PORT": str(self.proxy.port),
                    "ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD}
        self.app = harness.start_app(settings, extra_env={"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"})
        self.addCleanup(self.app.stop)

    def tag_page_title(self):
        r = harness.request(self.app.port, "GET", "/tag/algorithms")
        self.assertEqual(r.status, 200)
        return page_title(r.body.decode("utf-8"))

    def test_a_committed_change_whose_answer_was_lost_still_empties_the_cache(self):
        self.assertEqual(self.tag_page_title(), "Тег<br>Алгоритмы")  # cached now
        new_name = "Сортировки"
        self.proxy.arm(new_name.encode("utf-8"))  # the change's statement carries it
        body = urllib.parse.urlencode({"tag": new_name, "url": "algorithms"})
        r = harness.request(self.app.port, "POST", "/admin/tag/edit/1", {
            "Authorization": AUTH, "Content-Type": "application/x-www-form-urlencoded"}, body)
        self.assertEqual(self.proxy.cuts, 1)
        self.assertEqual(r.status, 500, r)
        self.assertEqual(self.db.sql("SELECT tag FROM tag WHERE id = 1"), [[new_name]])
        self.assertEqual(self.tag_page_title(), "Тег<br>" + new_name)


class StoredTextInTitlesTest(AppTest):
    def test_markup_in_a_tag_or_title_is_shown_as_text(self):
        self.db.sql("UPDATE tag SET tag = '<b>x</b>' WHERE id = 1;"
                    "UPDATE tag SET tag = 'vector<int> & \"co\"' WHERE id = 2;"
                    "UPDATE article SET title = '<script>alert(1)</script>' WHERE id = 1;")
        cases = [
            ("/tag/algorithms", "Тег<br>&lt;b&gt;x&lt;/b&gt;", "<b>x</b>"),
            ("/tag/databases", "Тег<br>vector&lt;int&gt; &amp; &#34;co&#34;", "vector<int>"),
            ("/article/first", "Статья<br>&lt;script&gt;alert(1)&lt;/script&gt;",
             "<script>alert(1)</script>"),
        ]
        for path, title, raw in cases:
            with self.subTest(path=path):
                status, body = self.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(page_title(body), title)
                self.assertNotIn(raw, body)

    def test_ordinary_texts_are_unchanged(self):
        status, body = self.get("/tag/algorithms")
        self.assertEqual(status, 200)
        self.assertEqual(page_title(body), "Тег<br>Алгоритмы")
        self.assertEqual(page_title(self.get("/article/second")[1]), "Статья<br>Вторая")


def spellings(slug, n):
    """The first n letter-case spellings of slug, the slug itself left out."""
    out = []
    for mask in range(1, 2 ** len(slug)):
        if len(out) == n:
            break
        out.append("".join(c.upper() if mask >> i & 1 else c for i, c in enumerate(slug)))
    return out


class CaseSpellingsTest(AppTest):
    def test_spellings_are_answered_alike_but_only_the_stored_one_is_kept(self):
        status, exact = self.get("/tag/algorithms")
        self.assertEqual(status, 200)
        others = spellings("algorithms", 1000)
        self.assertEqual(len(set(others)), 1000)
        with harness.Connection(self.app.port) as conn:
            for s in others:
                r = conn.request("GET", "/tag/" + s)
                self.assertEqual(r.status, 200, s)
                self.assertEqual(r.body.decode("utf-8"), exact, s)

        # Behind the server: the stored spelling stays cached, every other one
        # is built again and shows the new rows.
        self.db.sql("INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES "
                    "(9, 'ninth', '2025-02-01 00:00:00', 'Девятая', 'x', 1);"
                    "INSERT INTO article_tag (article_id, tag_id) VALUES (9, 1);")
        self.assertEqual(self.get("/tag/algorithms")[1], exact)
        for s in (others[0], others[499], others[-1]):
            status, body = self.get("/tag/" + s)
            self.assertEqual(status, 200)
            self.assertEqual(article_links(body)[0], "ninth", s)

    def test_article_spellings_likewise(self):
        status, exact = self.get("/article/second")
        self.assertEqual(status, 200)
        self.db.sql("UPDATE article SET text = '<p>новый текст</p>' WHERE id = 2;")
        self.assertEqual(self.get("/article/second")[1], exact)
        for s in spellings("second", 20):
            status, body = self.get("/article/" + s)
            self.assertEqual(status, 200, s)
            self.assertIn("<p>новый текст</p>", body, s)


if __name__ == "__main__":
    unittest.main()
