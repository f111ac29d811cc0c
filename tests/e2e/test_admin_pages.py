"""The administration pages of articles and tags through the real binary, on
data of each test's own: the forms with their messages, the writes with the
cache flush and the redirect, the failures with the error page and mail."""

import base64
import html.parser
import os
import re
import select
import subprocess
import threading
import time
import unittest
import urllib.parse

import db
import harness
from smtp_capture import SmtpCapture

USER = "admin"
PASSWORD = "s3cret"
AUTH = {"Authorization": "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()}
FORM = "application/x-www-form-urlencoded"

NOT_FOUND = "Запрашиваемая вами страница не найдена"
INTERNAL = "Внутренняя ошибка сервера, идем исправлять..."
TAKEN = "Тег с данным URL уже существует"
NOT_STORED = "Статьи здесь не сохраняются: форма только проверяет введённые данные."

ROWS = """
SET SESSION sql_mode = '';
INSERT INTO tag (id, tag, url) VALUES
  (1, 'Алгоритмы', 'algorithms'), (2, 'Go', 'go'), (3, 'SQL', 'sql'),
  (4, 'Linux', 'linux'), (5, 'C++', 'cpp'), (6, 'Сети', 'net');
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords,
                     meta_desc, is_active) VALUES
  (7, 'seventh', '2021-03-05 14:30:00', 'Седьмая', '<p>семь</p>', 'анонс', '/img/7.png',
   'семь, статья', 'о седьмой', 1),
  (8, 'draft', '2021-04-01 10:00:00', 'Черновик', '<p>ещё нет</p>', NULL, NULL, NULL, NULL, 0),
  (9, 'ninth', '2020-01-01 09:00:00', 'Девятая', '<p>девять</p>', NULL, NULL, NULL, NULL, 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (7, 2), (7, 5), (7, 4), (9, 4), (9, 1);
"""


def form_body(fields):
    return urllib.parse.urlencode(fields) if isinstance(fields, (dict, list)) else fields


class _FormParser(html.parser.HTMLParser):
    """The inputs, textareas and messages of a form page."""

    def __init__(self):
        super().__init__()
        self.values = {}     # name -> value (text inputs and textareas)
        self.checked = {}    # name -> list of checked values (checkboxes)
        self.boxes = {}      # name -> list of every checkbox value
        self.errors = {}     # field id -> message
        self._textarea = None
        self._error = None
        self.h1 = ""
        self._in_h1 = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and a.get("type") == "checkbox":
            self.boxes.setdefault(a["name"], []).append(a.get("value"))
            if "checked" in a:
                self.checked.setdefault(a["name"], []).append(a.get("value"))
        elif tag == "input" and "name" in a and a.get("type") != "hidden":
            self.values[a["name"]] = a.get("value", "")
        elif tag == "textarea":
            self._textarea = a["name"]
            self.values[self._textarea] = ""
        elif tag == "p" and "field__error" in a.get("class", ""):
            self._error = a["id"][:-len("-error")]
            self.errors[self._error] = ""
        elif tag == "h1":
            self._in_h1 = True

    def handle_endtag(self, tag):
        if tag == "textarea":
            self._textarea = None
        elif tag == "p":
            self._error = None
        elif tag == "h1":
            self._in_h1 = False

    def handle_data(self, data):
        if self._textarea:
            self.values[self._textarea] += data
        if self._error:
            self.errors[self._error] += data
        if self._in_h1:
            self.h1 += data


def parse_form(body):
    p = _FormParser()
    p.feed(body)
    return p


class AdminPagesCase(unittest.TestCase):
    """A scratch database with ROWS, an SMTP capture and the binary."""

    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)
        self.smtp = SmtpCapture()
        self.smtp.start()
        self.addCleanup(self.smtp.stop)
        settings = {**self.db.settings(), "ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
                    "SMTP_HOST": "127.0.0.1", "SMTP_PORT": str(self.smtp.port),
                    "SMTP_USER": "robot@test", "SMTP_PASSWORD": "mail",
                    "ADMIN_EMAIL": "admin@test"}
        # Every failing request mails: no collapsing of repeated alerts.
        self.app = harness.start_app(settings, extra_env={"QM_TEST_ONLY_ALERT_WINDOW_MS": "1"})
        self.addCleanup(self.app.stop)

    def call(self, method, path, body=b"", content_type=None, headers=None):
        h = dict(AUTH)
        if content_type:
            h["Content-Type"] = content_type
        h.update(headers or {})
        return harness.request(self.app.port, method, path, h, form_body(body))

    def get(self, path):
        return self.call("GET", path)

    def post(self, path, fields, content_type=FORM):
        return self.call("POST", path, fields, content_type)

    def public(self, path):
        r = harness.request(self.app.port, "GET", path)
        self.assertEqual(r.status, 200, path)
        return r.text

    def tags(self):
        return {int(i): (t, u) for i, t, u in self.db.sql("SELECT id, tag, url FROM tag")}

    def assertRedirect(self, r):
        self.assertEqual(r.status, 302, r)
        self.assertEqual(r.headers.get("Location"), "/admin/tag")
        self.assertEqual(r.body, b"")

    def assertFormPage(self, r, title):
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.headers.get("Content-Type"), "text/html; charset=utf-8")
        page = parse_form(r.text)
        self.assertEqual(page.h1.strip(), title)
        return page

    def assertErrorPage(self, r, status, text):
        self.assertEqual(r.status, status, r)
        self.assertIn(text, r.text)

    def assertMailed(self, *texts):
        self.assertTrue(self.smtp.wait_for(1), "no alert mail")
        body = self.smtp.messages[-1].data.decode("utf-8")
        for t in texts:
            self.assertIn(t, body)

    def refuse(self, event, table="tag"):
        """Makes every `event` (INSERT, UPDATE, DELETE) on the table fail."""
        self.db.sql(f"CREATE TRIGGER refuse_{event.lower()} BEFORE {event} ON {table} "
                    f"FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused {event}';")


class TagPagesTest(AdminPagesCase):
    def test_list_links_every_tag_to_its_pages(self):
        self.db.sql("INSERT INTO tag (id, tag, url) VALUES (10, '<b>жирный</b>', 'bold');")
        r = self.get("/admin/tag")
        self.assertEqual(r.status, 200)
        for i in (1, 2, 3, 4, 5, 6, 10):
            self.assertIn(f'href="/admin/tag/edit/{i}"', r.text)
            self.assertIn(f'href="/admin/tag/delete/{i}"', r.text)
        self.assertIn('href="/admin/tag/add"', r.text)
        self.assertIn("&lt;b&gt;жирный&lt;/b&gt;", r.text)
        self.assertNotIn("<b>жирный", r.text)
        self.assertIn('href="/admin/tag" aria-current="page"', r.text)
        self.assertNotIn("analytics", r.text)

    def test_add_page_shows_an_empty_form(self):
        for method in ("GET", "HEAD", "PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                r = self.call(method, "/admin/tag/add", "tag=x&url=y", FORM)
                self.assertEqual(r.status, 200)
                if method == "HEAD":
                    continue
                page = self.assertFormPage(r, "Добавление тега")
                self.assertEqual(page.values, {"tag": "", "url": ""})
                self.assertEqual(page.errors, {})
        self.assertEqual(len(self.tags()), 6)

    def test_add_form_messages(self):
        long_ascii = "a" * 256
        cyr255, cyr256 = "я" * 255, "я" * 256
        cases = [
            ({"tag": "", "url": ""}, {"tag": "Tag обязательное поле", "url": "URL обязательное поле"}),
            ({"url": "fresh"}, {"tag": "Tag обязательное поле"}),
            ({"tag": cyr256, "url": "fresh"},
             {"tag": "Tag должен содержать максимум 255 символов"}),
            ({"tag": "", "url": long_ascii},
             {"tag": "Tag обязательное поле", "url": "URL должен содержать максимум 255 символов"}),
            ({"tag": "Новый", "url": cyr256}, {"url": "URL должен содержать максимум 255 символов"}),
            ({"tag": "Новый", "url": "sql"}, {"url": TAKEN}),
            ({"tag": "", "url": "sql"}, {"tag": "Tag обязательное поле", "url": TAKEN}),
            ({"tag": "Новый", "url": "SQL"}, {"url": TAKEN}),  # URLs compare without case
        ]
        self.public("/")  # fills the cache
        self.db.sql("UPDATE article SET title = 'Изменена за спиной' WHERE id = 7;")
        for fields, errors in cases:
            with self.subTest(fields={k: v[:12] for k, v in fields.items()}):
                r = self.post("/admin/tag/add", fields)
                page = self.assertFormPage(r, "Добавление тега")
                self.assertEqual(page.errors, errors)
                self.assertEqual(page.values["tag"], fields.get("tag", ""))
                self.assertEqual(page.values["url"], fields.get("url", ""))
        self.assertEqual(len(self.tags()), 6, "nothing was written")
        self.assertNotIn("Изменена за спиной", self.public("/"), "the cache kept its pages")
        # The edge of the limit: 255 Cyrillic letters (510 bytes) pass.
        self.assertRedirect(self.post("/admin/tag/add", {"tag": cyr255, "url": cyr255}))
        self.assertIn((cyr255, cyr255), self.tags().values())

    def test_empty_stored_url_turns_the_required_message_into_the_taken_one(self):
        self.db.sql("INSERT INTO tag (tag, url) VALUES ('Без адреса', '');")
        page = parse_form(self.post("/admin/tag/add", {"tag": "", "url": ""}).text)
        self.assertEqual(page.errors, {"tag": "Tag обязательное поле", "url": TAKEN})

    def test_add_writes_flushes_and_redirects(self):
        self.assertNotIn("/tag/new-tag", self.public("/article/seventh"))
        self.assertEqual(harness.request(self.app.port, "GET", "/tag/new-tag").status, 404)
        r = self.post("/admin/tag/add", {"tag": "Новый тег", "url": "new-tag", "id": "3"})
        self.assertRedirect(r)
        tags = self.tags()
        self.assertEqual(len(tags), 7)
        new_id = max(tags)
        self.assertEqual(tags[new_id], ("Новый тег", "new-tag"))
        self.assertEqual(tags[3], ("SQL", "sql"), "a posted id does not choose the row")
        # The main page, filled before, is built again from the database.
        self.db.sql("UPDATE article SET title = 'После добавления' WHERE id = 7;")
        self.assertIn("После добавления", self.public("/"))

    def test_cache_is_flushed_only_after_a_write(self):
        self.assertIn("Алгоритмы", self.public("/tag/algorithms"))
        self.db.sql("UPDATE article SET title = 'Девятая, правка' WHERE id = 9;")
        self.assertNotIn("Девятая, правка", self.public("/tag/algorithms"))
        # A refused edit writes nothing and leaves the cached page alone.
        self.assertEqual(parse_form(self.post("/admin/tag/edit/1", {"url": "go"}).text).errors,
                         {"url": TAKEN})
        self.assertNotIn("Девятая, правка", self.public("/tag/algorithms"))
        self.assertRedirect(self.post("/admin/tag/edit/1", {"tag": "Алгоритмика"}))
        page = self.public("/tag/algorithms")
        self.assertIn("Алгоритмика", page)
        self.assertIn("Девятая, правка", page)

    def test_edit_page(self):
        r = self.get("/admin/tag/edit/3")
        page = self.assertFormPage(r, "Редактирование тега")
        self.assertEqual(page.values, {"tag": "SQL", "url": "sql"})
        self.assertEqual(page.errors, {})
        self.assertIn('<form class="admin-form admin-form--narrow" method="post" novalidate>', r.text)
        # Its own URL again is no conflict; the URL of tag 5 is.
        self.assertRedirect(self.post("/admin/tag/edit/3", {"tag": "SQL и базы", "url": "sql"}))
        self.assertEqual(self.tags()[3], ("SQL и базы", "sql"))
        page = self.assertFormPage(self.post("/admin/tag/edit/3", {"url": "cpp"}),
                                   "Редактирование тега")
        self.assertEqual(page.errors, {"url": TAKEN})
        self.assertEqual(page.values, {"tag": "SQL и базы", "url": "cpp"})
        # Only url posted: the stored display text stays.
        self.assertRedirect(self.post("/admin/tag/edit/3", {"url": "databases"}))
        self.assertEqual(self.tags()[3], ("SQL и базы", "databases"))
        # Empty values empty the fields and fail the rules.
        page = parse_form(self.post("/admin/tag/edit/3", "tag=&url=").text)
        self.assertEqual(page.errors, {"tag": "Tag обязательное поле", "url": "URL обязательное поле"})
        # Other methods show the stored tag and write nothing.
        for method in ("PUT", "PATCH", "DELETE"):
            page = parse_form(self.call(method, "/admin/tag/edit/3", "tag=x", FORM).text)
            self.assertEqual(page.values, {"tag": "SQL и базы", "url": "databases"}, method)
        self.assertEqual(self.tags()[3], ("SQL и базы", "databases"))

    def test_posted_id_names_the_row_the_edit_page_writes(self):
        # The body may name an id field, which replaces the path's id in the
        # form and so in the write; the uniqueness check still compares with
        # the path's id.
        self.assertRedirect(self.post("/admin/tag/edit/3", {"id": "6", "tag": "Сеть", "url": "network"}))
        self.assertEqual(self.tags()[6], ("Сеть", "network"))
        self.assertEqual(self.tags()[3], ("SQL", "sql"))
        page = parse_form(self.post("/admin/tag/edit/3", {"id": "6", "url": "sql"}).text)
        self.assertEqual(page.errors, {"url": TAKEN})  # refused by the unique index
        self.assertEqual(self.tags()[6], ("Сеть", "network"))

    def test_unknown_tag_is_an_internal_error(self):
        for path in ("/admin/tag/edit/999", "/admin/tag/delete/999"):
            for method in ("GET", "POST"):
                with self.subTest(path=path, method=method):
                    self.smtp.clear()
                    r = self.call(method, path, "tag=a&url=b", FORM)
                    self.assertErrorPage(r, 500, INTERNAL)
                    self.assertMailed("Код: 500\r\n", "sql: no rows in result set")
        self.assertEqual(len(self.tags()), 6)

    def test_body_without_a_form_content_type_is_unprocessable(self):
        for path in ("/admin/tag/add", "/admin/tag/edit/3", "/admin/article/edit/7"):
            for content_type in (None, "text/plain"):
                with self.subTest(path=path, content_type=content_type):
                    self.smtp.clear()
                    r = self.call("POST", path, "tag=a&url=b", content_type)
                    self.assertErrorPage(r, 422, INTERNAL)
                    self.assertMailed("Код: 422\r\n")
        self.assertEqual(len(self.tags()), 6)

    def test_json_body(self):
        r = self.post("/admin/tag/add", '{"Tag": "Из JSON", "URL": "json"}', "application/json")
        self.assertRedirect(r)
        self.assertIn(("Из JSON", "json"), self.tags().values())

    def test_delete_page(self):
        # Tag 4 is carried by two articles: a warning, and nothing is deleted.
        for method in ("GET", "PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                r = self.call(method, "/admin/tag/delete/4")
                self.assertEqual(r.status, 200)
                self.assertIn("Удалить тег «Linux»?", r.text)
                self.assertIn("Этот тег есть у статей", r.text)
                self.assertIn('method="post"', r.text)
        self.assertIn(4, self.tags())
        r = self.get("/admin/tag/delete/6")
        self.assertIn("Тег не используется ни в одной статье.", r.text)
        self.assertNotIn("Этот тег есть у статей", r.text)
        # A POST deletes, used or not, and empties the cache.
        self.assertIn("/tag/linux", self.public("/article/seventh"))
        self.assertRedirect(self.call("POST", "/admin/tag/delete/4"))
        self.assertNotIn(4, self.tags())
        self.assertNotIn("/tag/linux", self.public("/article/seventh"))
        self.assertRedirect(self.call("POST", "/admin/tag/delete/6"))
        self.assertEqual(sorted(self.tags()), [1, 2, 3, 5])

    def test_failed_writes_leave_the_cache_and_answer_the_error_page(self):
        cases = [
            ("INSERT", "/admin/tag/add", {"tag": "Новый", "url": "new"}),
            ("UPDATE", "/admin/tag/edit/2", {"tag": "Golang"}),
            ("DELETE", "/admin/tag/delete/2", {}),
        ]
        for event, path, fields in cases:
            with self.subTest(event=event):
                self.refuse(event)
                self.public("/article/seventh")
                self.db.sql("UPDATE article SET title = 'За спиной' WHERE id = 7;")
                self.smtp.clear()
                r = self.post(path, fields)
                self.assertErrorPage(r, 500, INTERNAL)
                self.assertNotIn("Location", r.headers)
                self.assertMailed("Код: 500\r\n", f"refused {event}")
                self.assertNotIn("За спиной", self.public("/article/seventh"),
                                 "a failed write leaves the cache alone")
                self.db.sql(f"DROP TRIGGER refuse_{event.lower()};"
                            "UPDATE article SET title = 'Седьмая' WHERE id = 7;")
        self.assertEqual(self.tags()[2], ("Go", "go"))
        self.assertEqual(len(self.tags()), 6)

    def test_failed_lookup_counts_as_no_tag(self):
        # The uniqueness lookup fails (the url column is gone from its
        # statement's view): no conflict is reported, and the write itself
        # then fails with the store's own error.
        self.db.sql("ALTER TABLE tag RENAME COLUMN url TO slug;")
        r = self.post("/admin/tag/add", {"tag": "", "url": ""})
        page = parse_form(r.text)
        self.assertEqual(page.errors, {"tag": "Tag обязательное поле", "url": "URL обязательное поле"})
        self.smtp.clear()
        r = self.post("/admin/tag/add", {"tag": "a", "url": "b"})
        self.assertErrorPage(r, 500, INTERNAL)
        self.assertMailed("Код: 500\r\n", "url")

    def test_a_url_taken_while_the_write_waits_is_shown_as_taken(self):
        # Another session holds an uncommitted tag with the URL: the lookup
        # does not see it, the write waits on the unique index, and once the
        # other session commits the store refuses the write as a duplicate.
        for path, fields in (("/admin/tag/add", {"tag": "Вторая", "url": "held-1"}),
                             ("/admin/tag/edit/3", {"url": "held-2"})):
            with self.subTest(path=path):
                url = fields["url"]
                holder = subprocess.Popen(
                    ["mariadb", "--no-defaults", f"--socket={os.environ['QM_TEST_DB_SOCKET']}",
                     "-uroot", "-N", "-B", "--unbuffered", "--default-character-set=utf8mb4", self.db.name],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(lambda p=holder: p.poll() is None and p.kill())
                holder.stdin.write(f"BEGIN; INSERT INTO tag (tag, url) VALUES ('Первая', '{url}');"
                                   "SELECT 'held';\n".encode())
                holder.stdin.flush()
                self.assertTrue(select.select([holder.stdout], [], [], 20)[0], "no answer")
                self.assertEqual(holder.stdout.readline().strip(), b"held")
                result = []
                t = threading.Thread(target=lambda: result.append(self.post(path, fields)))
                t.start()
                deadline = time.monotonic() + 20
                # The write is under way (its lookup found nothing) and cannot
                # end before the other session does.
                writing = ("SELECT COUNT(*) FROM information_schema.processlist"
                           f" WHERE db = '{self.db.name}' AND user = '{self.db.user}'"
                           " AND (info LIKE 'INSERT INTO tag%' OR info LIKE 'UPDATE tag%')")
                while self.db.sql(writing) != [["1"]]:
                    self.assertLess(time.monotonic(), deadline, "the write never started")
                    time.sleep(0.05)
                time.sleep(0.2)
                self.assertEqual(result, [], "the write did not wait")
                _, err = holder.communicate(b"COMMIT;\n", timeout=20)
                self.assertEqual(holder.returncode, 0, err)
                t.join(20)
                page = parse_form(result[0].text)
                self.assertEqual(result[0].status, 200)
                self.assertEqual(page.errors, {"url": TAKEN})
                self.assertEqual(self.db.sql(f"SELECT tag FROM tag WHERE url = '{url}'"),
                                 [["Первая"]])
        self.assertEqual(self.tags()[3], ("SQL", "sql"))
        self.assertEqual(self.smtp.messages, [], "no request failed")

    def test_concurrent_adds_of_one_url_leave_one_tag(self):
        results = []
        lock = threading.Lock()
        start = threading.Barrier(20)

        def add(n):
            start.wait(timeout=10)
            r = self.post("/admin/tag/add", {"tag": f"Гонка {n}", "url": "race"})
            with lock:
                results.append(r)

        threads = [threading.Thread(target=add, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(len(results), 20)
        redirects = [r for r in results if r.status == 302]
        shown = [r for r in results if r.status == 200]
        self.assertEqual(len(redirects), 1, [r.status for r in results])
        self.assertEqual(len(shown), 19)
        for r in shown:
            self.assertEqual(parse_form(r.text).errors, {"url": TAKEN})
        rows = self.db.sql("SELECT COUNT(*) FROM tag WHERE url = 'race'")
        self.assertEqual(rows, [["1"]])
        self.assertEqual(self.smtp.messages, [], "no request failed")


class ArticlePagesTest(AdminPagesCase):
    VALID = {"title": "Новый заголовок", "url": "seventh", "image": "/img/new.png",
             "text": "<p>новый текст</p>", "preview_text": "", "meta_keywords": "",
             "meta_description": "", "is_active": "on", "publish_time": "2022-01-02"}

    def test_list_shows_the_active_articles(self):
        r = self.get("/admin")
        self.assertEqual(r.status, 200)
        self.assertIn('href="/admin" aria-current="page"', r.text)
        links = re.findall(r'href="/admin/article/edit/(\d+)"', r.text)
        self.assertEqual(list(dict.fromkeys(links)), ["7", "9"])
        self.assertIn("Седьмая", r.text)
        self.assertNotIn(">Черновик<", r.text)
        self.assertIn("5 марта 2021", r.text)
        self.db.sql("UPDATE article SET is_active = 0;")
        r = self.get("/admin/")
        self.assertEqual(r.status, 200)
        self.assertEqual(re.findall(r'/admin/article/edit/\d+', r.text), [])

    def test_edit_page_shows_the_stored_article(self):
        r = self.get("/admin/article/edit/7")
        page = self.assertFormPage(r, "Редактирование статьи")
        self.assertIn(NOT_STORED, r.text)
        self.assertEqual(page.values, {
            "title": "Седьмая", "url": "seventh", "publish_time": "2021-03-05",
            "image": "/img/7.png", "preview_text": "анонс", "text": "<p>семь</p>",
            "meta_keywords": "семь, статья", "meta_description": "о седьмой"})
        self.assertEqual(page.checked, {"is_active": ["true"], "tags": ["2", "4", "5"]})
        self.assertEqual(page.boxes["tags"], ["1", "2", "3", "4", "5", "6"])
        self.assertEqual(page.errors, {})
        self.assertIn('href="/admin" aria-current="page"', r.text)
        # A draft with NULL texts: empty fields, nothing checked.
        page = parse_form(self.get("/admin/article/edit/8").text)
        self.assertEqual(page.values["image"], "")
        self.assertEqual(page.values["preview_text"], "")
        self.assertEqual(page.checked, {})

    def test_unknown_article_is_not_found(self):
        for method in ("GET", "POST", "PUT"):
            self.assertErrorPage(self.call(method, "/admin/article/edit/999", "title=x", FORM),
                                 404, NOT_FOUND)
        self.assertEqual(self.smtp.messages, [])

    def test_unreadable_publish_time_is_an_internal_error(self):
        self.db.sql("SET SESSION sql_mode = '';"
                    "UPDATE article SET publish_time = '0000-00-00 00:00:00' WHERE id = 7;")
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                self.smtp.clear()
                r = self.call(method, "/admin/article/edit/7", form_body(self.VALID), FORM)
                self.assertErrorPage(r, 500, INTERNAL)
                self.assertMailed("Код: 500\r\n", "0000-00-00 00:00:00")

    def test_valid_post_is_shown_checked_and_stores_nothing(self):
        self.public("/article/seventh")
        r = self.post("/admin/article/edit/7", self.VALID)
        page = self.assertFormPage(r, "Редактирование статьи")
        self.assertEqual(page.errors, {})
        self.assertNotIn('role="alert"', r.text)
        self.assertIn(NOT_STORED, r.text)
        self.assertEqual(page.values["title"], "Новый заголовок")
        self.assertEqual(page.values["publish_time"], "2022-01-02")
        self.assertEqual(page.checked["tags"], ["2", "4", "5"], "tags are never bound")
        page = parse_form(self.get("/admin/article/edit/7").text)
        self.assertEqual(page.values["title"], "Седьмая")
        self.assertEqual(page.values["publish_time"], "2021-03-05")
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 7"), [["Седьмая"]])

    def test_is_active_not_posted_keeps_the_stored_flag(self):
        fields = {k: v for k, v in self.VALID.items() if k != "is_active"}
        page = parse_form(self.post("/admin/article/edit/7", fields).text)
        self.assertEqual(page.errors, {})
        self.assertEqual(page.checked.get("is_active"), ["true"])
        page = parse_form(self.post("/admin/article/edit/8", fields).text)
        self.assertEqual(page.errors, {"is_active": "IsActive обязательное поле"})
        self.assertNotIn("is_active", page.checked)

    def test_the_form_sends_an_unticked_flag_as_false(self):
        r = self.get("/admin/article/edit/7")
        hidden = r.text.index('<input type="hidden" name="is_active" value="false">')
        self.assertLess(hidden, r.text.index('name="is_active" type="checkbox"'))
        ticked = parse_form(self.post("/admin/article/edit/7",
                                      list(self.VALID.items()) + [("is_active", "false"),
                                                                  ("is_active", "true")]).text)
        self.assertEqual(ticked.errors, {})
        fields = [(k, v) for k, v in self.VALID.items() if k != "is_active"]
        unticked = parse_form(self.post("/admin/article/edit/7", fields + [("is_active", "false")]).text)
        self.assertEqual(unticked.errors, {"is_active": "IsActive обязательное поле"})
        self.assertNotIn("is_active", unticked.checked)

    def test_form_messages(self):
        cases = [
            ({"title": ""}, {"title": "Title обязательное поле"}),
            ({"title": "я" * 256}, {"title": "Title должен содержать максимум 255 символов"}),
            ({"image": ""}, {"image": "Image должен быть URI"}),
            ({"image": "images/a.png"}, {"image": "Image должен быть URI"}),
            ({"image": "#top"}, {"image": "Image должен быть URI"}),
            ({"image": "https://example.org/a.png"}, {}),
            ({"url": "", "text": ""}, {"url": "URL обязательное поле", "text": "Text обязательное поле"}),
            ({"preview_text": "x" * 256, "meta_keywords": "x" * 256, "meta_description": "x" * 256},
             {"preview_text": "PreviewText должен содержать максимум 255 символов",
              "meta_keywords": "MetaKeywords должен содержать максимум 255 символов",
              "meta_description": "MetaDescription должен содержать максимум 255 символов"}),
            ({"is_active": "false"}, {"is_active": "IsActive обязательное поле"}),
            ({"publish_time": ""}, {"publish_time": "PublishTime обязательное поле"}),
            ({"publish_time": " "}, {}),
        ]
        for change, errors in cases:
            with self.subTest(change={k: v[:12] for k, v in change.items()}):
                r = self.post("/admin/article/edit/7", {**self.VALID, **change})
                page = self.assertFormPage(r, "Редактирование статьи")
                self.assertEqual(page.errors, errors)
                for k, v in change.items():
                    if k != "is_active":
                        self.assertEqual(page.values[k], v)
                self.assertEqual('role="alert"' in r.text, bool(errors))

    def test_put_behaves_like_get(self):
        get = self.get("/admin/article/edit/7")
        put = self.call("PUT", "/admin/article/edit/7", "title=", FORM)
        self.assertEqual(put.status, 200)
        self.assertEqual(put.body, get.body)
        bad = self.call("PUT", "/admin/article/edit/7", "is_active=yes", "text/plain")
        self.assertEqual(bad.body, get.body, "no body is parsed")

    def test_malformed_body_is_an_internal_error(self):
        for body in ("is_active=yes", "id=x"):
            with self.subTest(body=body):
                self.assertErrorPage(self.post("/admin/article/edit/7", body), 500, INTERNAL)

    def test_posted_text_is_escaped(self):
        r = self.post("/admin/article/edit/7", {**self.VALID, "title": '"><script>alert(1)</script>'})
        self.assertNotIn("<script>alert(1)", r.text)
        self.assertEqual(parse_form(r.text).values["title"], '"><script>alert(1)</script>')

    def test_empty_routes(self):
        for method, path in (("POST", "/admin/article/add"), ("DELETE", "/admin/article/delete/7")):
            r = self.call(method, path)
            self.assertEqual((r.status, r.body), (200, b""))


if __name__ == "__main__":
    unittest.main()
