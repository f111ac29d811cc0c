"""The editor's second round (ARTICLE_EDITOR=on) through the real binary and
MariaDB: a body over the bound under /admin answers an administration page
that says what was too big and leads back (the public site and a server
without the editor answer as before); a save with a chosen file; the address
from the title; revisions with their difference and restore; a save from a
form older than the stored article refused with both texts kept; the time
of the last change in the feed and the sitemap; old addresses answering 301
to the newest; scheduled publishing on two instances over one database."""

import hashlib
import os
import re
import shutil
import tempfile
import time
import unittest

import db
import harness
from harness import multipart
from test_admin_pages import AUTH, PASSWORD, USER
from test_admin_pages import parse_form
from test_article_editor import ROWS, article_fields, png

TOO_BIG_TITLE = "Слишком большой запрос"


def local_time(offset=0):
    """The local time `offset` seconds from now as the store writes it."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() + offset))


def base_of(page):
    """The revision number an edit form was made from."""
    m = re.search(r'name="base" value="(\d+)"', page)
    return m.group(1) if m else None


class EditorAuthoringCase(unittest.TestCase):
    EXTRA = {"ARTICLE_EDITOR": "on"}

    @classmethod
    def setUpClass(cls):
        harness.start_for_class(cls, ROWS, {"ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
                                            **cls.EXTRA})

    def call(self, method, path, body=b"", content_type=None, headers=None):
        h = dict(AUTH)
        if content_type:
            h["Content-Type"] = content_type
        h.update(headers or {})
        return harness.request(self.app.port, method, path, h, body)


class TooLargeTest(EditorAuthoringCase):
    def huge(self, path, headers=None):
        ctype, body = multipart(article_fields(url="old"),
                                [("upload", "huge.png", b"\x89PNG" + b"\x00" * (13 << 20))])
        return self.call("POST", path, body, ctype, headers)

    def test_over_the_bound_under_admin_is_an_admin_page_with_the_way_back(self):
        host = f"127.0.0.1:{self.app.port}"
        cases = [
            # (path, Referer, where the link leads)
            ("/admin/article/edit/7", f"http://{host}/admin/article/edit/7",
             "/admin/article/edit/7"),
            ("/admin/article/add", f"http://{host}/admin/article/add?x=1#top",
             "/admin/article/add?x=1"),
            ("/admin/article/add", "http://elsewhere.example/admin/article/add", "/admin"),
            ("/admin/article/add", f"http://{host}/tag/go", "/admin"),
            ("/admin/article/add", None, "/admin"),
        ]
        for path, referer, back in cases:
            with self.subTest(path=path, referer=referer):
                headers = {"Host": host}
                if referer:
                    headers["Referer"] = referer
                r = self.huge(path, headers)
                self.assertEqual(r.status, 413)
                self.assertIn(f"<h1 class=\"page-title\">{TOO_BIG_TITLE}</h1>", r.text)
                self.assertIn("больше 12 МиБ", r.text)
                self.assertIn("до 10 МиБ", r.text)
                self.assertIn('class="admin-nav"', r.text)
                self.assertRegex(r.text, r'<a class="button" href="%s">Вернуться к форме</a>'
                                 % re.escape(back.replace("&", "&amp;")))
                self.assertEqual(r.headers.get("Cache-Control"), None)
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 7"), [["Старая"]])

    def test_over_the_bound_elsewhere_is_the_public_error_page(self):
        r = self.huge("/tag/go")
        self.assertEqual(r.status, 413)
        self.assertNotIn(TOO_BIG_TITLE, r.text)
        self.assertNotIn('class="admin-nav"', r.text)


class SaveTest(EditorAuthoringCase):
    def save(self, path, files=(), **over):
        ctype, body = multipart(article_fields(**over), files)
        return self.call("POST", path, body, ctype)

    def test_save_with_a_chosen_file_stores_the_image_then_the_article(self):
        image = png(5, 2)
        r = self.save("/admin/article/edit/7", [("upload", "cover.png", image)], url="old",
                      title="Старая, с обложкой", image="")
        self.assertEqual(r.status, 302, r.text[:2000])
        # An upload is stored written again, under the hash of the stored bytes.
        m = re.fullmatch(r"/admin/article/edit/7\?saved=1&uploaded=(/media/[0-9a-f]{64}\.png)",
                         r.headers["Location"])
        self.assertTrue(m, r.headers["Location"])
        address = m.group(1)
        self.assertEqual(self.db.sql("SELECT title, image FROM article WHERE id = 7"),
                         [["Старая, с обложкой", address]])
        page = self.call("GET", r.headers["Location"])
        self.assertIn("Статья сохранена", page.text)
        self.assertIn(f"<code>{address}</code>", page.text)
        served = harness.request(self.app.port, "GET", address).body
        self.assertEqual(hashlib.sha256(served).hexdigest(), address[7:71])

        # Beside a cover the image is offered as Markdown once the save is done.
        other = png(6, 2)
        r = self.save("/admin/article/edit/7", [("upload", "inline.png", other)], url="old",
                      title="Старая, с картинкой", image=address)
        self.assertEqual(r.status, 302, r.text[:2000])
        second = r.headers["Location"].rsplit("uploaded=", 1)[1]
        self.assertRegex(second, r"^/media/[0-9a-f]{64}\.png$")
        self.assertNotEqual(second, address)
        form = parse_form(self.call("GET", r.headers["Location"]).text)
        self.assertEqual(form.values["snippet"], f"![]({second})")
        self.assertEqual(form.values["image"], address)

        # A refused file stops the save with its message.
        r = self.save("/admin/article/edit/7", [("upload", "x.svg", b"<svg></svg>")], url="old",
                      title="Не сохранится")
        self.assertEqual(r.status, 200)
        self.assertIn("upload", parse_form(r.text).errors)
        self.assertEqual(self.db.sql("SELECT title FROM article WHERE id = 7"),
                         [["Старая, с картинкой"]])
        # A forged notice names nothing.
        page = self.call("GET", "/admin/article/edit/7?uploaded=/etc/passwd")
        self.assertNotIn("/etc/passwd", page.text)

    def test_the_cover_description_is_its_alt_text(self):
        r = self.save("/admin/article/edit/7", url="old", image="/img/logo.svg",
                      image_alt="Логотип: «лист» & перо")
        self.assertEqual(r.status, 302, r.text[:2000])
        self.assertEqual(self.db.sql("SELECT image_alt FROM article WHERE id = 7"),
                         [["Логотип: «лист» & перо"]])
        page = harness.request(self.app.port, "GET", "/article/old").text
        self.assertRegex(page, r'<figure class="article__cover"><img src="/img/logo.svg" '
                               r'alt="Логотип: «лист» &amp; перо"')
        self.assertIn('value="Логотип: «лист» &amp; перо"',
                      self.call("GET", "/admin/article/edit/7").text)
        # Emptied, the description goes, and the cover is alt="" again.
        self.save("/admin/article/edit/7", url="old", image="/img/logo.svg", image_alt="")
        self.assertEqual(self.db.sql("SELECT image_alt IS NULL FROM article WHERE id = 7"), [["1"]])
        self.assertIn('<img src="/img/logo.svg" alt="">',
                      harness.request(self.app.port, "GET", "/article/old").text)

    def test_an_empty_address_comes_from_the_title(self):
        cases = [
            ("Ёжик в тумане: 2-я часть", "yozhik-v-tumane-2-ya-chast"),
            ("Щи да каша — пища наша", "shhi-da-kasha-pishha-nasha"),
        ]
        for title, url in cases:
            with self.subTest(title=title):
                r = self.save("/admin/article/add", title=title, url="")
                self.assertEqual(r.status, 302, r.text[:2000])
                self.assertEqual(self.db.sql(
                    f"SELECT title FROM article WHERE url = '{url}'"), [[title]])
        # A title with nothing to spell leaves the address to the author.
        r = self.save("/admin/article/add", title="!!!", url="")
        self.assertEqual(r.status, 200)
        self.assertEqual(parse_form(r.text).errors, {"url": "Заполните поле «Адрес (URL)»"})


class RevisionsTest(EditorAuthoringCase):
    def save(self, article, **over):
        ctype, body = multipart(article_fields(**over))
        r = self.call("POST", f"/admin/article/edit/{article}", body, ctype)
        self.assertEqual(r.status, 302, r.text[:2000])
        return r

    def count(self, article):
        return int(self.db.sql(
            f"SELECT COUNT(*) FROM article_revision WHERE article_id = {article}")[0][0])

    def test_each_save_keeps_the_text_it_replaces_and_one_comes_back(self):
        ctype, body = multipart(article_fields(url="rev", title="Первая", text="один\nдва\nтри"))
        r = self.call("POST", "/admin/article/add", body, ctype)
        article = int(re.search(r"/edit/(\d+)", r.headers["Location"]).group(1))
        self.assertEqual(self.count(article), 0)
        self.save(article, url="rev", title="Вторая", text="один\nдва с половиной\nтри")
        self.save(article, url="rev", title="Третья", text="один\nтри\nчетыре")
        listing = self.call("GET", f"/admin/article/revisions/{article}").text
        self.assertEqual(re.findall(r"<td data-label=\"Заголовок\">([^<]*)</td>", listing),
                         ["Вторая", "Первая"])
        self.assertIn(USER, listing)
        first, second = [int(row[0]) for row in self.db.sql(
            f"SELECT id FROM article_revision WHERE article_id = {article} ORDER BY id")]
        diff = self.call("GET", f"/admin/article/revisions/{article}/{first}").text
        lines = re.findall(r'diff__line--(same|removed|added)"><span class="diff__mark"'
                           r' aria-hidden="true">.</span>(?:<span class="visually-hidden">'
                           r'[^<]*</span>)?([^<]*)</div>', diff)
        self.assertEqual(lines[:2], [("removed", "Первая"), ("added", "Третья")])  # the title
        self.assertEqual(lines[2:], [("same", "один"), ("removed", "два"), ("same", "три"),
                                     ("added", "четыре")])
        self.assertIn("Восстановить", diff)
        # Restoring is a save: the text comes back, the replaced one is kept.
        r = self.call("POST", f"/admin/article/revisions/{article}/{first}", b"",
                      "application/x-www-form-urlencoded")
        self.assertEqual(r.status, 302, r.text[:2000])
        self.assertEqual(self.db.sql(f"SELECT title, text_markdown FROM article "
                                     f"WHERE id = {article}"), [["Первая", "один\\nдва\\nтри"]])
        self.assertEqual(self.count(article), 3)
        # Unknown revisions, and another article's, are not found.
        other = 7
        for path in (f"/admin/article/revisions/{article}/999999",
                     f"/admin/article/revisions/{other}/{second}",
                     "/admin/article/revisions/424242"):
            with self.subTest(path=path):
                self.assertEqual(self.call("GET", path).status, 404)

    def test_only_the_last_50_are_kept_and_they_go_with_the_article(self):
        ctype, body = multipart(article_fields(url="many", title="Много"))
        r = self.call("POST", "/admin/article/add", body, ctype)
        article = int(re.search(r"/edit/(\d+)", r.headers["Location"]).group(1))
        for i in range(53):
            self.save(article, url="many", title=f"Правка {i}")
        self.assertEqual(self.count(article), 50)
        oldest = self.db.sql(f"SELECT title FROM article_revision WHERE article_id = {article} "
                             f"ORDER BY id LIMIT 1")
        self.assertEqual(oldest, [["Правка 2"]])
        r = self.call("POST", f"/admin/article/delete/{article}", b"",
                      "application/x-www-form-urlencoded")
        self.assertEqual(r.status, 302)
        self.assertEqual(self.count(article), 0)

    def test_a_save_from_an_older_form_is_refused_and_loses_nothing(self):
        ctype, body = multipart(article_fields(url="two-tabs", title="Две вкладки",
                                               text="исходный текст"))
        r = self.call("POST", "/admin/article/add", body, ctype)
        article = int(re.search(r"/edit/(\d+)", r.headers["Location"]).group(1))
        base = base_of(self.call("GET", f"/admin/article/edit/{article}").text)
        self.assertEqual(base, "0")
        # The first tab saves.
        self.save(article, url="two-tabs", title="Из первой", text="текст первой", base=base)
        # The second tab, opened before that save, is refused.
        ctype, body = multipart(article_fields(url="two-tabs", title="Из второй",
                                               text="текст второй", base=base))
        r = self.call("POST", f"/admin/article/edit/{article}", body, ctype)
        self.assertEqual(r.status, 200)
        self.assertIn("Статью сохранили после того, как вы открыли эту форму", r.text)
        self.assertIn("текст первой</textarea>", r.text)   # the stored text, beside
        self.assertIn(">текст второй</textarea>", r.text)  # the author's, in the form
        self.assertEqual(self.db.sql(f"SELECT title FROM article WHERE id = {article}"),
                         [["Из первой"]])
        # Saving again from that page is the author's choice, and goes through.
        newer = base_of(r.text)
        self.assertNotEqual(newer, base)
        self.save(article, url="two-tabs", title="Из второй", text="текст второй", base=newer)
        self.assertEqual(self.db.sql(f"SELECT title FROM article WHERE id = {article}"),
                         [["Из второй"]])


class LastChangeTest(EditorAuthoringCase):
    def test_an_edit_is_news_to_feeds_sitemaps_and_validators(self):
        feed = harness.request(self.app.port, "GET", "/feed.xml").text
        entry = re.search(r"<entry>.*?</entry>", feed, re.S).group(0)
        self.assertEqual(re.search(r"<published>(.*?)</published>", entry).group(1),
                         re.search(r"<updated>(.*?)</updated>", entry).group(1))
        page = harness.request(self.app.port, "GET", "/article/old")
        before = local_time(-1)
        ctype, body = multipart(article_fields(url="old", title="Старая, исправленная",
                                               publish_time="2021-03-05"))
        r = self.call("POST", "/admin/article/edit/7", body, ctype)
        self.assertEqual(r.status, 302, r.text[:2000])
        changed = self.db.sql("SELECT publish_time, updated_time FROM article WHERE id = 7")[0]
        self.assertEqual(changed[0], "2021-03-05 14:30:00")  # the publication stays
        self.assertGreaterEqual(changed[1], before)
        stamp = changed[1].replace(" ", "T") + "Z"
        feed = harness.request(self.app.port, "GET", "/feed.xml").text
        entry = re.search(r"<entry>.*?</entry>", feed, re.S).group(0)
        self.assertIn("<published>2021-03-05T14:30:00Z</published>", entry)
        self.assertIn(f"<updated>{stamp}</updated>", entry)
        self.assertRegex(feed, re.compile(r"</subtitle>.*?<updated>%s</updated>" % re.escape(stamp),
                                          re.S))
        sitemap = harness.request(self.app.port, "GET", "/sitemap.xml").text
        self.assertIn(f"<lastmod>{changed[1][:10]}</lastmod>", sitemap)
        again = harness.request(self.app.port, "GET", "/article/old")
        self.assertNotEqual(page.headers.get("ETag"), again.headers.get("ETag"))
        self.assertEqual(harness.request(self.app.port, "GET", "/article/old",
                                         {"If-None-Match": page.headers["ETag"]}).status, 200)


class OldAddressesTest(EditorAuthoringCase):
    def save(self, article, url, **over):
        ctype, body = multipart(article_fields(url=url, **over))
        r = self.call("POST", f"/admin/article/edit/{article}", body, ctype)
        self.assertEqual(r.status, 302, r.text[:2000])

    def moved(self, path):
        r = harness.request(self.app.port, "GET", path)
        return r.status, r.headers.get("Location")

    def test_old_addresses_lead_straight_to_the_newest(self):
        ctype, body = multipart(article_fields(url="pervyj", title="Переезд"))
        r = self.call("POST", "/admin/article/add", body, ctype)
        article = int(re.search(r"/edit/(\d+)", r.headers["Location"]).group(1))
        self.save(article, "vtoroj", title="Переезд")
        self.save(article, "третий", title="Переезд")
        for old in ("/article/pervyj", "/article/vtoroj", "/article/vtoroj/"):
            with self.subTest(old=old):
                self.assertEqual(self.moved(old),
                                 (301, "/article/%D1%82%D1%80%D0%B5%D1%82%D0%B8%D0%B9"))
        self.assertEqual(harness.request(self.app.port, "GET",
                                         "/article/%D1%82%D1%80%D0%B5%D1%82%D0%B8%D0%B9").status,
                         200)
        # Redirects are kept like pages: a row gone behind the server's back
        # still answers until the next change.
        self.db.sql("DELETE FROM article_redirect WHERE url = 'vtoroj'")
        self.assertEqual(self.moved("/article/vtoroj")[0], 301)
        self.db.sql(f"INSERT INTO article_redirect (url, article_id) VALUES ('vtoroj', {article})")
        # Going back to an old address makes it the article's own again.
        self.save(article, "pervyj", title="Переезд")
        self.assertEqual(self.moved("/article/pervyj")[0], 200)
        self.assertEqual(self.moved("/article/%D1%82%D1%80%D0%B5%D1%82%D0%B8%D0%B9"),
                         (301, "/article/pervyj"))
        # Another article that takes an old address wins over the redirect.
        ctype, body = multipart(article_fields(url="vtoroj", title="Новая на старом месте"))
        r = self.call("POST", "/admin/article/add", body, ctype)
        self.assertEqual(r.status, 302, r.text[:2000])
        self.assertEqual(self.moved("/article/vtoroj")[0], 200)
        # A deleted article's addresses are gone with it.
        r = self.call("POST", f"/admin/article/delete/{article}", b"",
                      "application/x-www-form-urlencoded")
        self.assertEqual(r.status, 302)
        for old in ("/article/pervyj", "/article/%D1%82%D1%80%D0%B5%D1%82%D0%B8%D0%B9"):
            self.assertEqual(self.moved(old)[0], 404)

    def test_no_way_to_an_article_readers_do_not_see(self):
        ctype, body = multipart(article_fields(url="na-vidu", title="На виду"))
        r = self.call("POST", "/admin/article/add", body, ctype)
        article = int(re.search(r"/edit/(\d+)", r.headers["Location"]).group(1))
        # Moved as a draft, then as scheduled for later: the old address is
        # the not-found its article is, and names nothing of the new one.
        draft = article_fields(url="sekretnyj-chernovik", title="На виду", is_active="false")
        later = article_fields(url="sekretnyj-plan", title="На виду", publish_time="2999-01-01")
        for fields, new in ((draft, "sekretnyj-chernovik"), (later, "sekretnyj-plan")):
            with self.subTest(new=new):
                ctype, body = multipart(fields)
                r = self.call("POST", f"/admin/article/edit/{article}", body, ctype)
                self.assertEqual(r.status, 302, r.text[:2000])
                for path in ("/article/na-vidu", "/article/" + new):
                    self.assertEqual(self.moved(path), (404, None), path)
        # Shown again, the old addresses lead to it once more.
        self.save(article, "snova-na-vidu", title="На виду")
        for old in ("/article/na-vidu", "/article/sekretnyj-chernovik", "/article/sekretnyj-plan"):
            self.assertEqual(self.moved(old), (301, "/article/snova-na-vidu"), old)

    def test_redirects_survive_a_restart(self):
        ctype, body = multipart(article_fields(url="do-restarta", title="Рестарт"))
        r = self.call("POST", "/admin/article/add", body, ctype)
        article = int(re.search(r"/edit/(\d+)", r.headers["Location"]).group(1))
        self.save(article, "posle-restarta", title="Рестарт")
        app = harness.start_app({**self.db.settings(), "ARTICLE_EDITOR": "on"})
        self.addCleanup(app.stop)
        r = harness.request(app.port, "GET", "/article/do-restarta")
        self.assertEqual((r.status, r.headers.get("Location")), (301, "/article/posle-restarta"))
        # Without the editor the old address is unknown, as every unknown one.
        plain = harness.start_app(self.db.settings())
        self.addCleanup(plain.stop)
        self.assertEqual(harness.request(plain.port, "GET", "/article/do-restarta").status, 404)


class ScheduledTest(unittest.TestCase):
    """A scheduled article a few seconds ahead: seeded, on two instances over
    one database with CACHE_SYNC=db and the watcher's reread shortened; or
    set by a save, on one instance with the reread as it stands."""

    LEAD = 12  # seconds from the seeding to the publication time

    def test_a_scheduled_article_appears_on_both_instances_by_itself(self):
        due = local_time(self.LEAD)
        rows = ROWS + f"""
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active)
  VALUES (20, 'skoro', '{due}', 'Скоро на сайте', '<p>скоро</p>', 'анонс скоро', 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (20, 1);
"""
        database = db.ScratchDatabase(rows=rows)
        self.addCleanup(database.close)
        settings = {**database.settings(), "ADMIN_USER": USER, "ADMIN_PASSWORD": PASSWORD,
                    "ARTICLE_EDITOR": "on", "CACHE_SYNC": "db"}
        index = tempfile.mkdtemp(prefix="qm-search-")
        self.addCleanup(shutil.rmtree, index, True)
        apps = []
        for i in range(2):
            # The first instance searches too: a scheduled article is no result.
            extra = {"SEARCH": "on", "SEARCH_DIR": os.path.join(index, "a")} if i == 0 else {}
            app = harness.start_app({**settings, **extra},
                                    extra_env={"QM_TEST_ONLY_SCHEDULE_RECHECK_MS": "500"})
            self.addCleanup(app.stop)
            apps.append(app)
        search = "/search?q=%D0%B0%D0%BD%D0%BE%D0%BD%D1%81"  # "анонс", in both articles
        found = lambda: harness.request(apps[0].port, "GET", search).text
        deadline = time.monotonic() + 30
        while "/article/old" not in found() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("/article/old", found(), "the index was never built")
        self.assertNotIn("/article/skoro", found())
        paths = ("/", "/tag/go", "/feed.xml", "/sitemap.xml")
        for app in apps:
            for path in paths:
                self.assertNotIn("skoro", harness.request(app.port, "GET", path).text, path)
            self.assertEqual(harness.request(app.port, "GET", "/article/skoro").status, 404)
            listing = harness.request(app.port, "GET", "/admin", AUTH).text
            self.assertIn("Запланирована на", listing)
        self.assertLess(local_time(), due, "the instances took too long to start")
        # Nothing is sent but the cached pages' own reads until each shows it.
        deadline = time.monotonic() + self.LEAD + 60
        shown = {}
        while len(shown) < len(apps) and time.monotonic() < deadline:
            for i, app in enumerate(apps):
                if i not in shown and "skoro" in harness.request(app.port, "GET", "/").text:
                    shown[i] = local_time()
            time.sleep(0.2)
        self.assertEqual(sorted(shown), [0, 1], "not on every instance within 60 s")
        for i, app in enumerate(apps):
            self.assertGreaterEqual(shown[i], due)
            for path in paths:
                self.assertIn("skoro", harness.request(app.port, "GET", path).text, path)
            self.assertEqual(harness.request(app.port, "GET", "/article/skoro").status, 200)
            self.assertNotIn("Запланирована на", harness.request(app.port, "GET", "/admin",
                                                                 AUTH).text)
        self.assertIn("/article/skoro", found())

    def test_a_time_set_by_a_save_is_watched_at_once(self):
        # A draft whose time is a few seconds ahead, ticked published by a save
        # of its form with the same minute (the stored seconds stay). The
        # watcher rereads only every 20 s here: the article appears on its
        # time only because the save asked for a read at once.
        lead = 10
        seeded = time.monotonic()
        due = local_time(lead)
        rows = ROWS + f"""
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active)
  VALUES (21, 'vskore', '{due}', 'Вскоре', '<p>вскоре</p>', 'анонс вскоре', 0);
"""
        database = db.ScratchDatabase(rows=rows)
        self.addCleanup(database.close)
        app = harness.start_app({**database.settings(), "ADMIN_USER": USER,
                                 "ADMIN_PASSWORD": PASSWORD, "ARTICLE_EDITOR": "on"})
        self.addCleanup(app.stop)
        self.assertNotIn("vskore", harness.request(app.port, "GET", "/").text)
        ctype, body = multipart(article_fields(
            url="vskore", title="Вскоре", text="вскоре", publish_time=due[:10],
            publish_clock=due[11:16]))
        r = harness.request(app.port, "POST", "/admin/article/edit/21",
                            {**AUTH, "Content-Type": ctype}, body)
        self.assertEqual(r.status, 302, r.text[:2000])
        self.assertEqual(database.sql("SELECT publish_time, is_active FROM article WHERE id = 21"),
                         [[due, "1"]])
        self.assertLess(local_time(), due, "the instance took too long to start")
        # The cached main page is read again after the save, still without it.
        self.assertNotIn("vskore", harness.request(app.port, "GET", "/").text)
        # Well before the reread, which comes 20 s after the start at the
        # earliest.
        deadline = seeded + lead + 5
        while (time.monotonic() < deadline and
               "vskore" not in harness.request(app.port, "GET", "/").text):
            time.sleep(0.1)
        shown = local_time()
        self.assertLess(time.monotonic(), deadline, "not shown before the watcher's reread")
        self.assertGreaterEqual(shown, due)


class InlineTagTest(EditorAuthoringCase):
    def test_a_new_tag_from_the_article_form(self):
        typed = dict(url="s-tegom", title="Статья с новым тегом", text="Набранный текст")
        cases = [
            # (name, address, messages)
            ("", "", {"new_tag": "Tag обязательное поле", "new_tag_url": "URL обязательное поле"}),
            ("Базы", "sql", {"new_tag_url": "Тег с данным URL уже существует"}),
            ("Базы данных", "databases", {}),
        ]
        for name, url, want in cases:
            with self.subTest(name=name, url=url):
                ctype, body = multipart(article_fields(action="addtag", new_tag=name,
                                                       new_tag_url=url, tags=[1], **typed))
                r = self.call("POST", "/admin/article/add", body, ctype)
                self.assertEqual(r.status, 200, r.text[:2000])
                page = parse_form(r.text)
                self.assertEqual({k: v for k, v in page.errors.items()}, want)
                # Nothing typed is lost, and the article is not saved.
                self.assertEqual(page.values["title"], "Статья с новым тегом")
                self.assertEqual(page.values["text"], "Набранный текст")
                self.assertEqual(self.db.sql("SELECT COUNT(*) FROM article WHERE url = 's-tegom'"),
                                 [["0"]])
        tag = self.db.sql("SELECT id, tag FROM tag WHERE url = 'databases'")
        self.assertEqual(tag[0][1], "Базы данных")
        self.assertIn(f'name="tags" value="{tag[0][0]}" checked', r.text)
        self.assertIn('name="tags" value="1" checked', r.text)


class MediaListTest(EditorAuthoringCase):
    def upload(self, data):
        ctype, body = multipart([], [("upload", "x.png", data)])
        r = self.call("POST", "/admin/media/upload", body, ctype)
        return r.status, r.text

    def test_unused_files_are_shown_and_one_can_be_deleted(self):
        used, spare = png(9, 1), png(9, 2)
        status, answer = self.upload(used)
        self.assertEqual(status, 200)
        used_url = re.search(r'"url": "(/media/[0-9a-f]{64}\.png)"', answer).group(1)
        _, answer = self.upload(spare)
        spare_url = re.search(r'"url": "(/media/[0-9a-f]{64}\.png)"', answer).group(1)
        self.assertEqual(self.upload(b"<svg/>"),
                         (422, '{"error": "Файл должен быть изображением PNG, JPEG, WebP или GIF"}'))
        ctype, body = multipart(article_fields(url="s-kartinkoj", text=f"![схема]({used_url})"))
        self.assertEqual(self.call("POST", "/admin/article/add", body, ctype).status, 302)
        page = self.call("GET", "/admin/media").text
        self.assertIn("Файлов без статей: 1.", page)
        self.assertEqual(page.count("Не используется"), 1)
        self.assertIn(f'name="delete" value="{spare_url[7:]}"', page)
        self.assertNotIn(f'name="delete" value="{used_url[7:]}"', page)
        form = "application/x-www-form-urlencoded"
        cases = [
            (used_url[7:], 200, "Файл используется в статье: его не удалить"),
            ("../etc/passwd", 200, "Такого файла нет"),
            (spare_url[7:], 302, None),
        ]
        for name, status, message in cases:
            with self.subTest(name=name):
                r = self.call("POST", "/admin/media", f"delete={name}".encode(), form)
                self.assertEqual(r.status, status)
                if message:
                    self.assertIn(message, r.text)
        self.assertEqual(harness.request(self.app.port, "GET", spare_url).status, 404)
        self.assertEqual(harness.request(self.app.port, "GET", used_url).status, 200)
        self.assertIn("Файл удалён", self.call("GET", "/admin/media?deleted=1").text)


class ListTest(unittest.TestCase):
    """55 articles: drafts, scheduled and published ones, found by a word of
    the title, filtered, 50 a page."""

    def test_search_filter_and_pages(self):
        rows = ["INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES"]
        values = []
        for i in range(1, 56):
            kind = "draft" if i % 5 == 0 else "future" if i % 7 == 0 else "shown"
            when = "2031-01-01 10:00:00" if kind == "future" else f"2024-01-{1 + i % 28:02d} 10:00:00"
            word = "Горутины" if i % 11 == 0 else "Заметка"
            values.append(f"({i}, 'a{i}', '{when}', '{word} {i} 100%_', '<p>{'слово ' * 450}</p>', "
                          f"{0 if kind == 'draft' else 1})")
        database = db.ScratchDatabase(rows=rows[0] + ",\n".join(values) + ";")
        self.addCleanup(database.close)
        app = harness.start_app({**database.settings(), "ADMIN_USER": USER,
                                 "ADMIN_PASSWORD": PASSWORD, "ARTICLE_EDITOR": "on"})
        self.addCleanup(app.stop)

        def listing(query=""):
            r = harness.request(app.port, "GET", "/admin" + query, AUTH)
            self.assertEqual(r.status, 200, query)
            return (re.findall(r'class="admin-table__title" href="/admin/article/edit/(\d+)"', r.text),
                    r.text)
        drafts = [i for i in range(1, 56) if i % 5 == 0]
        future = [i for i in range(1, 56) if i % 7 == 0 and i % 5 != 0]
        cases = [
            # (query, how many rows, the count said, must contain)
            ("", 50, None, "Страница 1 из 2"),
            ("?page=2", 5, None, "Страница 2 из 2"),
            ("?filter=drafts", len(drafts), len(drafts), None),
            ("?filter=scheduled", len(future), len(future), "Запланирована на"),
            ("?filter=published", 55 - len(drafts) - len(future), 55 - len(drafts) - len(future),
             None),
            ("?q=%D0%B3%D0%BE%D1%80%D1%83%D1%82%D0%B8%D0%BD%D1%8B", 5, 5, None),  # горутины
            ("?q=%25_", 50, 55, None),  # "%_" taken literally: every title has it
            ("?q=%25x", 0, 0, "Таких статей нет."),
            ("?filter=nonsense&page=-3", 50, None, "Страница 1 из 2"),
        ]
        for query, n, said, text in cases:
            with self.subTest(query=query):
                ids, page = listing(query)
                self.assertEqual(len(ids), n)
                if said is not None:
                    self.assertIn(f"Найдено статей: {said}.", page)
                if text:
                    self.assertIn(text, page)
        ids, page = listing("?filter=drafts")
        self.assertEqual(sorted(int(i) for i in ids), drafts)
        self.assertIn("2 минуты чтения", page)  # 450 words at 200 a minute


class TooLargeWithoutEditorTest(EditorAuthoringCase):
    EXTRA = {}

    def test_admin_keeps_the_public_error_page(self):
        ctype, body = multipart([("tag", "x"), ("url", "x")],
                                [("f", "x.bin", b"\x00" * (5 << 20))])
        r = self.call("POST", "/admin/tag/add", body, ctype)
        self.assertEqual(r.status, 413)
        self.assertNotIn(TOO_BIG_TITLE, r.text)
        self.assertNotIn('class="admin-nav"', r.text)


if __name__ == "__main__":
    unittest.main()
