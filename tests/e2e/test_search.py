"""The search (SEARCH=on) through the real binary and MariaDB: the header's
form, the results page with its marks, pages and refusals, a change through
the administration area found at once on the same instance and within a
poll on another one (CACHE_SYNC=db), drafts never found, an index build
killed half-way leaving the index before it serving; and with the setting
off, no trace of any of it."""

import os
import re
import shutil
import signal
import tempfile
import time
import unittest
import urllib.parse

import db
import harness
from harness import eventually, multipart
from test_admin_pages import AUTH, FORM, PASSWORD, USER
from smtp_capture import SmtpCapture
from test_article_editor import article_fields

NOTHING = "ничего не найдено"

ROWS = """
INSERT INTO tag (id, tag, url) VALUES (1, 'Базы данных', 'db'), (2, 'Go', 'go');
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) VALUES
  (1, 'cache', '2024-05-01 10:00:00', 'Кэширование запросов',
   '<p>Статья о том, как кэшировать <b>ответы</b> &lt;script&gt; базы.</p>', 'О кэше', 1),
  (2, 'gophers', '2024-05-02 10:00:00', 'Горутины на Go',
   '<p>Статьи о горутинах и каналах.</p>', 'О горутинах', 1),
  (3, 'draft', '2024-05-03 10:00:00', 'Черновик о кэшировании',
   '<p>Секретная статья: тайноеслово.</p>', 'Черновик', 0);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (2, 2), (3, 1);
"""


def many_rows(n, word, first_id=100):
    """`n` active articles that all hold `word`, one SQL text."""
    values = ", ".join(
        f"({first_id + i}, 'many-{i}', '2023-01-01 10:{i % 60:02d}:00', 'Заметка номер {i}', "
        f"'<p>Текст {word} номер {i}.</p>', 'анонс', 1)" for i in range(n))
    return ("INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) "
            f"VALUES {values};")


def q(text, page=None):
    path = "/search?q=" + urllib.parse.quote_plus(text)
    return path + (f"&page={page}" if page else "")


def titles(body):
    return re.findall(r'<h2 class="search-result__title"><a href="/article/[^"]*">([^<]*)</a>', body)


class SearchCase(unittest.TestCase):
    ROWS = ROWS

    def setUp(self):
        self.db = db.ScratchDatabase(rows=self.ROWS)
        self.addCleanup(self.db.close)
        self.index_root = tempfile.mkdtemp(prefix="qm-search-e2e-")
        self.addCleanup(shutil.rmtree, self.index_root, True)

    def settings(self, name="a", **extra):
        return {**self.db.settings(), "ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
                "ARTICLE_EDITOR": "on", "SEARCH": "on",
                "SEARCH_DIR": os.path.join(self.index_root, name), **extra}

    def start(self, name="a", **extra):
        app = harness.start_app(self.settings(name, **extra))
        self.addCleanup(app.stop)
        return app

    def get(self, app, path):
        return harness.request(app.port, "GET", path)

    def admin(self, app, method, path, body=b"", content_type=FORM):
        host = f"127.0.0.1:{app.port}"
        headers = {**AUTH, "Host": host, "Origin": f"http://{host}", "Content-Type": content_type}
        return harness.request(app.port, method, path, headers,
                               body.encode() if isinstance(body, str) else body)


class SearchPageTest(SearchCase):
    def setUp(self):
        super().setUp()
        self.app = self.start()

    def test_header_form_on_every_public_page(self):
        for path in ("/", "/tag/db", "/article/cache", q("кэш"), "/nope"):
            with self.subTest(path=path):
                body = self.get(self.app, path).text
                self.assertIn('<form class="site-search" action="/search" method="get" role="search">',
                              body)
                self.assertIn('name="q"', body)
        # The results page shows its query back in the field, escaped.
        body = self.get(self.app, q('кэш <b>"x"</b>')).text
        self.assertIn('value="кэш &lt;b&gt;&#34;x&#34;&lt;/b&gt;"', body)

    def test_results_page(self):
        r = self.get(self.app, q("статьи"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("Cache-Control"), "no-store")
        self.assertEqual(r.headers.get("X-Robots-Tag"), "noindex")
        self.assertIn('<meta name="robots" content="noindex">', r.text)
        self.assertIn("<title>Поиск: статьи — Квернолист</title>", r.text)
        self.assertEqual(sorted(titles(r.text)), ["Горутины на Go", "Кэширование запросов"])
        self.assertIn("<mark>Статья</mark>", r.text)
        self.assertIn("<mark>Статьи</mark>", r.text)
        self.assertIn("&lt;script&gt;", r.text)
        self.assertNotIn("<script>", r.text)
        self.assertIn("1 мая 2024", r.text)
        self.assertIn('<a class="tag" href="/tag/db">Базы данных</a>', r.text)
        # Title above text; a phrase; an exclusion; a tag's name.
        self.assertEqual(titles(self.get(self.app, q("кэширование")).text), ["Кэширование запросов"])
        self.assertEqual(titles(self.get(self.app, q('"о горутинах"')).text), ["Горутины на Go"])
        self.assertEqual(titles(self.get(self.app, q("статьи -go")).text), ["Кэширование запросов"])
        self.assertEqual(titles(self.get(self.app, q("базы данных")).text), ["Кэширование запросов"])

    def test_drafts_never_found(self):
        for word in ("тайноеслово", "черновик", "секретная"):
            with self.subTest(word=word):
                r = self.get(self.app, q(word))
                self.assertEqual(r.status, 200)
                self.assertEqual(titles(r.text), [])
                self.assertIn(NOTHING, r.text)

    def test_nothing_found_shows_the_query_back(self):
        r = self.get(self.app, q("<i>абракадабра</i>"))
        self.assertEqual(r.status, 200)
        self.assertIn(f"По запросу «&lt;i&gt;абракадабра&lt;/i&gt;» {NOTHING}.", r.text)

    def test_refused_queries_get_a_clear_answer(self):
        cases = [
            ("/search?q=", 400, "Введите слова"),
            ("/search?q=+++", 400, "Введите слова"),
            ("/search", 200, "Введите слова"),
            (q("я" * 201), 422, "не больше 200 символов"),
            (q('"кэш запросов'), 422, "не закрыта кавычка"),
            (q("-кэш"), 422, "без минуса"),
            (q("!!! ***"), 422, "нет ни одного слова"),
            # Escapes that decode to no UTF-8 are the server's own 400.
            ("/search?q=%FF", 400, None),
            ("/search?q=%", 400, "UTF-8"),
            (q("кэш", "0"), 400, "Номер страницы"),
            (q("кэш", "abc"), 400, "Номер страницы"),
            (q("кэш", "101"), 400, "Номер страницы"),
        ]
        for path, status, text in cases:
            with self.subTest(path=path[:60]):
                r = self.get(self.app, path)
                self.assertEqual(r.status, status, r.text[:500])
                if text:
                    self.assertIn(text, r.text)
                    self.assertRegex(r.text, r"<title>Поиск(: [^<]{1,60})? — Квернолист</title>")
                self.assertIn('class="site-search"', r.text)
        # Two hundred characters are answered; Xapian's syntax is only words.
        self.assertEqual(self.get(self.app, q(("кэш " * 50)[:200])).status, 200)
        for box in ("title:кэш", "кэш AND NOT база", "кэш*", "кэш NEAR/2 база", "~кэш ^"):
            with self.subTest(box=box):
                self.assertEqual(self.get(self.app, q(box)).status, 200)

    def test_changes_found_at_once(self):
        # A tag's new name.
        r = self.admin(self.app, "POST", "/admin/tag/edit/2", "tag=Голанг&url=go")
        self.assertEqual(r.status, 302, r.text[:500])
        self.assertEqual(titles(self.get(self.app, q("голанг")).text), ["Горутины на Go"])
        # The editor's save, its change and its delete.
        ctype, body = multipart(article_fields(title="Семафоры в Go", url="semafory",
                                               text="Про семафоры и мьютексы.", tags=[2]))
        r = self.admin(self.app, "POST", "/admin/article/add", body, ctype)
        self.assertEqual(r.status, 302, r.text[:500])
        new_id = re.search(r"/edit/(\d+)", r.headers["Location"]).group(1)
        self.assertEqual(titles(self.get(self.app, q("семафор")).text), ["Семафоры в Go"])
        ctype, body = multipart(article_fields(title="Мьютексы в Go", url="semafory",
                                               text="Только мьютексы.", tags=[2]))
        r = self.admin(self.app, "POST", f"/admin/article/edit/{new_id}", body, ctype)
        self.assertEqual(r.status, 302, r.text[:500])
        self.assertEqual(titles(self.get(self.app, q("семафор")).text), [])
        self.assertEqual(titles(self.get(self.app, q("мьютекс")).text), ["Мьютексы в Go"])
        # A draft again: gone.
        ctype, body = multipart(article_fields(title="Мьютексы в Go", url="semafory",
                                               text="Только мьютексы.", tags=[2], is_active=""))
        self.assertEqual(self.admin(self.app, "POST", f"/admin/article/edit/{new_id}", body,
                                    ctype).status, 302)
        self.assertEqual(titles(self.get(self.app, q("мьютекс")).text), [])
        r = self.admin(self.app, "POST", "/admin/article/delete/1")
        self.assertEqual(r.status, 302, r.text[:500])
        self.assertEqual(titles(self.get(self.app, q("кэширование")).text), [])


class SearchPagingTest(SearchCase):
    ROWS = ROWS + many_rows(25, "мультивселенная")

    def test_ten_a_page(self):
        app = self.start()
        first = self.get(app, q("мультивселенная"))
        self.assertEqual(first.status, 200)
        self.assertEqual(len(titles(first.text)), 10)
        self.assertIn("Найдено статей: 25", first.text)
        self.assertIn("Страница 1 из 3", first.text)
        self.assertIn('href="/search?q=%D0%BC%D1%83%D0%BB%D1%8C%D1%82%D0%B8%D0%B2%D1%81%D0%B5%D0'
                      '%BB%D0%B5%D0%BD%D0%BD%D0%B0%D1%8F&amp;page=2" rel="next"', first.text)
        self.assertNotIn('rel="prev"', first.text)
        seen = set(titles(first.text))
        second = self.get(app, q("мультивселенная", 2))
        self.assertIn('rel="prev"', second.text)
        self.assertIn('rel="next"', second.text)
        third = self.get(app, q("мультивселенная", 3))
        self.assertEqual(len(titles(third.text)), 5)
        self.assertNotIn('rel="next"', third.text)
        seen |= set(titles(second.text)) | set(titles(third.text))
        self.assertEqual(len(seen), 25)
        self.assertEqual(self.get(app, q("мультивселенная", 4)).status, 404)


class SearchInstancesTest(SearchCase):
    def test_change_through_one_instance_found_on_the_other(self):
        a = self.start("a", CACHE_SYNC="db")
        b = self.start("b", CACHE_SYNC="db")
        self.assertEqual(titles(self.get(b, q("голанг")).text), [])
        r = self.admin(a, "POST", "/admin/tag/edit/2", "tag=Голанг&url=go")
        self.assertEqual(r.status, 302, r.text[:500])
        self.assertEqual(titles(self.get(a, q("голанг")).text), ["Горутины на Go"])
        self.assertTrue(eventually(
            lambda: titles(self.get(b, q("голанг")).text) == ["Горутины на Go"], 10))
        r = self.admin(b, "POST", "/admin/article/delete/2")
        self.assertEqual(r.status, 302, r.text[:500])
        self.assertTrue(eventually(lambda: titles(self.get(a, q("горутины")).text) == [], 10))


def local_time(offset=0):
    """The local time `offset` seconds from now as the store writes it."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() + offset))


class SearchScheduledTest(SearchCase):
    """With the editor on, an article whose publication time is still to come
    is no more found than it is shown, and is found once its time has come
    with nothing written; with the editor off its date holds nothing back."""
    LEAD = 6  # seconds from the seeding to the publication time

    def setUp(self):
        self.due = local_time(self.LEAD)
        self.ROWS = ROWS + f"""
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) VALUES
  (20, 'skoro', '{self.due}', 'Скоро жираф', '<p>Жирафы скоро.</p>', 'анонс', 1),
  (21, 'later', '2999-01-01 10:00:00', 'Потом бегемот', '<p>Бегемоты потом.</p>', 'анонс', 1);
"""
        super().setUp()

    def test_found_from_its_publication_time_on(self):
        app = self.start()
        for word in ("жираф", "бегемот"):
            with self.subTest(word=word):
                body = self.get(app, q(word)).text
                self.assertEqual(titles(body), [])
                # Not counted either: nothing was found.
                self.assertIn(NOTHING, body)
                self.assertNotIn("Найдено статей", body)
        self.assertEqual(self.get(app, "/article/skoro").status, 404)
        self.assertLess(local_time(), self.due, "the instance took too long to start")
        self.assertTrue(eventually(
            lambda: titles(self.get(app, q("жираф")).text) == ["Скоро жираф"], self.LEAD + 30))
        self.assertGreaterEqual(local_time(), self.due)
        self.assertEqual(self.get(app, "/article/skoro").status, 200)
        self.assertEqual(titles(self.get(app, q("бегемот")).text), [])

    def test_without_the_editor_a_date_holds_nothing_back(self):
        app = self.start(ARTICLE_EDITOR="")
        for word, title in (("жираф", "Скоро жираф"), ("бегемот", "Потом бегемот")):
            with self.subTest(word=word):
                self.assertEqual(titles(self.get(app, q(word)).text), [title])
                self.assertEqual(self.get(app, "/article/" + ("skoro" if word == "жираф" else
                                                              "later")).status, 200)


class SearchBuildFailureTest(SearchCase):
    def test_failed_update_keeps_the_index_and_alerts(self):
        smtp = SmtpCapture()
        smtp.start()
        self.addCleanup(smtp.stop)
        app = self.start(SMTP_HOST="127.0.0.1", SMTP_PORT=str(smtp.port), SMTP_USER="robot@test",
                         SMTP_PASSWORD="mail", ADMIN_EMAIL="admin@test")
        self.assertEqual(titles(self.get(app, q("кэширование")).text), ["Кэширование запросов"])
        # The index can no longer read the store's tags.
        self.db.sql("RENAME TABLE article_tag TO article_tag_away")
        r = self.admin(app, "POST", "/admin/tag/edit/2", "tag=Голанг&url=go")
        self.assertEqual(r.status, 302, r.text[:500])
        self.assertTrue(smtp.wait_for(1), "no alert mail")
        mail = smtp.messages[0].data.decode("utf-8")
        self.assertIn("Поиск: индекс не обновлён", mail)
        self.assertIn("article_tag", mail)
        # The index before it goes on answering.
        self.assertEqual(titles(self.get(app, q("кэширование")).text), ["Кэширование запросов"])
        # Once the store is whole again the next change builds the index anew.
        self.db.sql("RENAME TABLE article_tag_away TO article_tag")
        r = self.admin(app, "POST", "/admin/tag/edit/2", "tag=Голанг&url=go")
        self.assertEqual(r.status, 302, r.text[:500])
        self.assertEqual(titles(self.get(app, q("голанг")).text), ["Горутины на Go"])
        self.assertEqual(len(smtp.messages), 1)


class SearchBrokenIndexTest(SearchCase):
    def test_index_that_cannot_be_opened_is_built_anew(self):
        root = os.path.join(self.index_root, "a")
        app = self.start()
        app.stop()
        current = os.path.join(root, os.readlink(os.path.join(root, "current")))
        for name in os.listdir(current):
            with open(os.path.join(current, name), "wb") as f:
                f.write(b"not an index")
        app = self.start()
        self.assertEqual(titles(self.get(app, q("кэширование")).text), ["Кэширование запросов"])
        self.assertNotEqual(os.path.join(root, os.readlink(os.path.join(root, "current"))), current)


class SearchOffTest(unittest.TestCase):
    def test_no_route_no_form(self):
        with db.ScratchDatabase(rows=ROWS) as scratch:
            app = harness.start_app(scratch.settings())
            self.addCleanup(app.stop)
            self.assertEqual(harness.request(app.port, "GET", q("кэш")).status, 404)
            for path in ("/", "/article/cache", "/nope"):
                body = harness.request(app.port, "GET", path).text
                self.assertNotIn("site-search", body)
                self.assertNotIn("search.css", body)
                self.assertNotIn('content="noindex"', body)


class SearchBuildCrashTest(SearchCase):
    # Long enough texts that a build takes a while to write.
    ROWS = ROWS + "".join(
        many_rows(400, "объёмный " + " ".join(f"слово{k}" for k in range(300)), 1000 + 400 * j)
        .replace("'many-", f"'many-{j}-") for j in range(5))

    def test_killed_build_leaves_the_index_before_it(self):
        root = os.path.join(self.index_root, "a")
        app = self.start()
        self.assertEqual(titles(self.get(app, q("кэширование")).text), ["Кэширование запросов"])
        app.stop()
        self.db.sql("UPDATE article SET title = 'Новый заголовок' WHERE id = 1")

        # The next start serves the index it finds and builds a new one
        # beside it; killed during that build (tried again should a build
        # end before the kill).
        killed_mid_build = False
        for _ in range(5):
            first = os.readlink(os.path.join(root, "current"))
            app = harness.start_app(self.settings())
            self.addCleanup(app.stop)
            if eventually(lambda: any(n.startswith("build.") for n in os.listdir(root)), 10):
                os.kill(app.pid, signal.SIGKILL)
                app.wait()
                if os.readlink(os.path.join(root, "current")) == first:
                    killed_mid_build = True
                    break
            app.stop()
        self.assertTrue(killed_mid_build)
        self.assertTrue(any(n.startswith("build.") for n in os.listdir(root)))

        # The index before it still answers, and the next build replaces it.
        app = self.start()
        self.assertIn(self.get(app, q("кэширование")).status, (200,))
        self.assertTrue(eventually(
            lambda: titles(self.get(app, q("новый заголовок")).text) == ["Новый заголовок"], 60))
        self.assertNotEqual(os.readlink(os.path.join(root, "current")), first)
        self.assertFalse(any(n.startswith("build.") for n in os.listdir(root)))


if __name__ == "__main__":
    unittest.main()
