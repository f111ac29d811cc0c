"""Long articles and the administration's lists with the editor on
(ARTICLE_EDITOR=on), through the real binary and MariaDB: footnotes, heading
anchors and the table of contents of a saved Markdown text, the reading time
on the article page and in the list; the article list found by a word of the
title, filtered and paged; the media list with the files no article uses,
one of them deleted from there."""

import hashlib
import os
import re
import unittest

import harness
from test_article_editor import EditorCase

LONG = """Вступление со сноской[^src] и ещё одной[^two].

## Зачем это нужно

Текст раздела, снова со сноской[^src].

### Подробности: «ёж» и щи

| Колонка | Другая |
|--------:|:------:|
| 1 | 2 |

## Зачем это нужно

Второй раздел с тем же заголовком.

[^src]: Источник первый.
[^two]: Источник второй.
"""


def words(n):
    return " ".join(["слово"] * n)


class LongArticleTest(EditorCase):
    def test_footnotes_anchors_and_contents_on_the_article_page(self):
        self.create(url="dlinnaya", text=LONG)
        page = self.public("/article/dlinnaya")
        self.assertEqual(page.status, 200)
        body = page.text
        # Stable anchors from the headings' text, unique within the article.
        ids = re.findall(r'<h([23]) id="([^"]+)">', body)
        self.assertEqual(ids, [("2", "zachem-eto-nuzhno"), ("3", "podrobnosti-yozh-i-shhi"),
                               ("2", "zachem-eto-nuzhno-2")])
        # The contents come first in the text and link to every heading.
        prose = body[body.index('<div class="prose">'):]
        self.assertRegex(prose, r'^<div class="prose">\s*<nav class="toc"')
        toc = prose[:prose.index("</nav>")]
        self.assertEqual(re.findall(r'href="#([^"]+)"', toc),
                         ["zachem-eto-nuzhno", "podrobnosti-yozh-i-shhi", "zachem-eto-nuzhno-2"])
        self.assertIn("Содержание", toc)
        self.assertIn("Подробности: «ёж» и щи</a>", toc)
        # One numbering: [^src] is 1 wherever it is cited, [^two] is 2.
        refs = re.findall(r'<a href="#fn-(\w+)" id="fnref-[\w-]+" data-footnote-ref>(\d+)</a>',
                          body)
        self.assertEqual(refs, [("src", "1"), ("two", "2"), ("src", "1")])
        notes = body[body.index('<section class="footnotes"'):]
        self.assertLess(notes.index('id="fn-src"'), notes.index('id="fn-two"'))
        self.assertEqual(re.findall(r'href="#(fnref-[\w-]+)" class="footnote-backref"', notes),
                         ["fnref-src", "fnref-src-2", "fnref-two"])
        self.assertIn('aria-label="Вернуться к тексту"', notes)
        # The stored text is what the page shows.
        stored = self.db.sql("SELECT text FROM article WHERE url = 'dlinnaya'")[0][0]
        self.assertIn('id="zachem-eto-nuzhno-2"', stored)
        # An edit keeps every anchor where it was.
        new_id = int(self.db.sql("SELECT id FROM article WHERE url = 'dlinnaya'")[0][0])
        r = self.submit(f"/admin/article/edit/{new_id}", self.fields(
            url="dlinnaya", text=LONG.replace("Второй раздел", "Второй, правленый, раздел")))
        self.assertEqual(r.status, 302, r.text[:2000])
        again = re.findall(r'<h([23]) id="([^"]+)">', self.public("/article/dlinnaya").text)
        self.assertEqual(again, ids)

    def fields(self, **over):
        from test_article_editor import article_fields
        return article_fields(**over)

    def test_few_headings_no_contents(self):
        self.create(url="korotkaya", text="## Один\n\nтекст\n\n## Два\n\nтекст\n")
        body = self.public("/article/korotkaya").text
        self.assertIn('<h2 id="odin">', body)
        self.assertNotIn('class="toc"', body)

    def test_reading_time_on_the_page_and_in_the_list(self):
        cases = [  # words of the text, the time the page and the list show
            (5, "1 минута чтения"),
            (300, "2 минуты чтения"),
            (1000, "5 минут чтения"),
            (4100, "21 минута чтения"),
        ]
        for n, (count, want) in enumerate(cases):
            with self.subTest(words=count):
                url = f"chtenie-{n}"
                self.create(url=url, title=f"Чтение {n}", text=words(count))
                page = self.public(f"/article/{url}").text
                self.assertIn(f'<span class="article__reading"> · {want}</span>', page)
                listing = self.call("GET", "/admin").text
                row = listing[listing.index(f"Чтение {n}</a>"):]
                row = row[:row.index("</tr>")]
                self.assertIn(want, row)
        # An article stored as HTML outside the editor has its time too.
        self.assertIn('<span class="article__reading"> · 1 минута чтения</span>',
                      self.public("/article/old").text)


class MediaListTest(EditorCase):
    """The uploads with the articles that use them; an unused one deleted."""

    def media(self):
        folder = self.sandbox.path("var", "media")
        os.makedirs(folder, exist_ok=True)
        return folder

    def put(self, data, ext="png", when=None):
        name = hashlib.sha256(data).hexdigest() + "." + ext
        path = os.path.join(self.media(), name)
        with open(path, "wb") as f:
            f.write(data)
        if when:
            os.utime(path, (when, when))
        return name

    def rows(self):
        r = self.call("GET", "/admin/media")
        self.assertEqual(r.status, 200, r.text[:2000])
        out = {}
        for row in re.findall(r"<tr[^>]*>(.*?)</tr>", r.text, re.S)[1:]:
            name = re.search(r'href="/media/([^"]+)"', row).group(1)
            users = re.findall(r'href="/admin/article/edit/(\d+)"', row)
            out[name] = (users, "Не используется" in row,
                         f'action="/admin/media/delete/{name}"' in row)
        return r, out

    def test_the_list_marks_unused_files_and_deletes_one(self):
        from test_article_editor import png
        cover = self.put(png(2, 2), when=1_700_000_000)
        in_text = self.put(png(3, 2), when=1_700_000_100)
        in_markdown = self.put(png(4, 2), "png", when=1_700_000_200)
        loose = self.put(png(5, 2), when=1_700_000_300)
        copy = self.put(b"RIFF0000WEBPVP8 copy", "webp", when=1_700_000_400)
        with_copy = self.put(png(6, 2), when=1_700_000_500)
        with open(os.path.join(self.media(), f".{with_copy}.sizes"), "w") as f:
            f.write(f"original 6 2 /media/{with_copy}\nwebp 6 2 /media/{copy}\n"
                    f"preview 6 2 /media/{with_copy}\n")
        # Not uploads: a hidden temporary file and a name no upload can have.
        for other in (".tmp-123", "notes.txt"):
            with open(os.path.join(self.media(), other), "w") as f:
                f.write("x")
        self.db.sql(f"UPDATE article SET image = '/media/{cover}' WHERE id = 7")
        a = self.create(url="s-kartinkoj", title="С картинкой", is_active="false",
                        text=f"Текст ![схема](/media/{in_markdown}) и ещё.")
        b = self.create(url="html", title="В HTML", format="html",
                        text=f'<p><img src="/media/{in_text}" alt=""> и '
                             f'<img src="/media/{in_markdown}" alt=""></p>')
        r, rows = self.rows()
        self.assertEqual(list(rows), [with_copy, loose, in_markdown, in_text, cover])  # newest first
        self.assertEqual(rows[cover], (["7"], False, False))
        self.assertEqual(rows[in_text], ([str(b)], False, False))
        self.assertEqual(rows[in_markdown], ([str(a), str(b)], False, False))
        self.assertEqual(rows[loose], ([], True, True))
        self.assertEqual(rows[with_copy], ([], True, True))
        self.assertIn("Не используется: 2.", r.text)
        # A copy is the upload's: an article that uses only the copy uses it.
        self.db.sql(f"UPDATE article SET preview_text = 'см. /media/{copy}' WHERE id = 7")
        _, rows = self.rows()
        self.assertEqual(rows[with_copy], (["7"], False, False))
        self.db.sql("UPDATE article SET preview_text = NULL WHERE id = 7")

        # Deleting a used file leaves it, and says so.
        r = self.call("POST", f"/admin/media/delete/{cover}")
        self.assertEqual(r.status, 200)
        self.assertIn("Файл нужен статье и не удалён.", r.text)
        self.assertTrue(os.path.exists(os.path.join(self.media(), cover)))
        self.assertEqual(self.public(f"/media/{cover}").status, 200)
        # An unused one goes, with its copies and its sizes file.
        r = self.call("POST", f"/admin/media/delete/{with_copy}")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.headers["Location"], "/admin/media?deleted=1")
        self.assertIn("Файл удалён", self.call("GET", "/admin/media?deleted=1").text)
        left = sorted(os.listdir(self.media()))
        for gone in (with_copy, copy, f".{with_copy}.sizes"):
            self.assertNotIn(gone, left)
        self.assertIn(loose, left)
        self.assertIn("notes.txt", left)
        _, rows = self.rows()
        self.assertEqual(list(rows), [loose, in_markdown, in_text, cover])
        # Names that are no upload, and the delete without POST.
        for path, status in ((f"/admin/media/delete/{with_copy}", 404),
                             ("/admin/media/delete/notes.txt", 404),
                             ("/admin/media/delete/..%2F..%2Fconfig%2F.env", 404),
                             (f"/admin/media/delete/{'0' * 64}.png", 404)):
            with self.subTest(path=path):
                self.assertEqual(self.call("POST", path).status, status)
        self.assertEqual(self.call("GET", f"/admin/media/delete/{loose}").status, 405)
        self.assertTrue(os.path.exists(os.path.join(self.media(), loose)))

    def test_an_empty_folder_and_the_way_there(self):
        r = self.call("GET", "/admin/media")
        self.assertEqual(r.status, 200)
        self.assertIn("Загруженных файлов пока нет.", r.text)
        self.assertIn('href="/admin/media"', self.call("GET", "/admin").text)
        # Without the administration's password there is nothing to see.
        self.assertEqual(harness.request(self.app.port, "GET", "/admin/media").status, 401)
        self.assertEqual(harness.request(self.app.port, "POST", "/admin/media/delete/x").status,
                         401)


class EditorOffTest(unittest.TestCase):
    """Without the editor the article page has no reading time."""

    def test_no_reading_time_without_the_editor(self):
        import db
        with db.ScratchDatabase(rows="""
            INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES
              (1, 'a', '2021-03-05 14:30:00', 'А', '<h2>Раз</h2><p>два три</p>', 1);""") as d:
            with harness.start_app(d.settings()) as app:
                body = harness.request(app.port, "GET", "/article/a").text
                self.assertNotIn("чтения", body)
                self.assertNotIn("article__reading", body)
                self.assertIn("<h2>Раз</h2>", body)
                admin = harness.request(app.port, "GET", "/admin/media")
                self.assertEqual(admin.status, 404)


class ArticleListTest(EditorCase):
    """The list finds by words of the title, filters by state and pages by 50."""

    def rows(self, path):
        r = self.call("GET", path)
        self.assertEqual(r.status, 200, r.text[:2000])
        return r, re.findall(r'class="admin-table__title" href="/admin/article/edit/(\d+)">', r.text)

    def fill(self):
        # 120 articles beside the one of the fixture (id 7, published, 2021):
        # ids 100..219, one a day from 2022-01-01, every third a draft; the
        # titles hold "Чётный" or "Нечётный" and a number.
        values = []
        for i in range(120):
            n = 100 + i
            kind = "Чётный" if i % 2 == 0 else "Нечётный"
            day = f"DATE_ADD('2022-01-01 10:00:00', INTERVAL {i} DAY)"
            values.append(f"({n}, 'a-{n}', {day}, '{kind} выпуск {n}', '<p>т</p>', "
                          f"{0 if i % 3 == 0 else 1})")
        self.db.sql("INSERT INTO article (id, url, publish_time, title, text, is_active) VALUES "
                    + ", ".join(values))

    def test_pages_of_fifty_newest_first(self):
        self.fill()
        _, first = self.rows("/admin")
        self.assertEqual(first, [str(n) for n in range(219, 169, -1)])
        r, second = self.rows("/admin?page=2")
        self.assertEqual(second, [str(n) for n in range(169, 119, -1)])
        self.assertIn("Страница 2 из 3", r.text)
        self.assertIn('href="/admin?filter=all" rel="prev"', r.text)
        self.assertIn('href="/admin?filter=all&amp;page=3" rel="next"', r.text)
        r, third = self.rows("/admin?page=3")
        self.assertEqual(third, [str(n) for n in range(119, 99, -1)] + ["7"])
        self.assertNotIn('rel="next"', r.text)
        # A page that is no number is the first; one beyond the last says so.
        for path in ("/admin?page=0", "/admin?page=-1", "/admin?page=x", "/admin?page=1x",
                     "/admin?filter=nope", "/admin?page=99999999999999999999"):
            with self.subTest(path=path):
                self.assertEqual(self.rows(path)[1], first)
        for path in ("/admin?page=4", "/admin?page=1000000"):
            with self.subTest(path=path):
                r, ids = self.rows(path)
                self.assertEqual(ids, [])
                self.assertIn("На этой странице статей нет.", r.text)
                self.assertNotIn("Статей пока нет", r.text)

    def test_search_and_filters_keep_each_other(self):
        self.fill()
        cases = [  # query, the ids shown on the first page, total
            ("q=%D0%BD%D0%B5%D1%87%D1%91%D1%82%D0%BD%D1%8B%D0%B9",  # нечётный
             [str(n) for n in range(219, 119, -2)], 60),
            ("q=%D0%9D%D0%95%D0%A7%D0%81%D0%A2%D0%9D%D0%AB%D0%99+%D0%B2%D1%8B%D0%BF%D1%83%D1%81%D0%BA+"
             "215", ["215"], 1),  # НЕЧЁТНЫЙ выпуск 215: any case
            ("q=%D0%B2%D1%8B%D0%BF%D1%83%D1%81%D0%BA+103&filter=drafts", ["103"], 1),
            ("q=%D0%B2%D1%8B%D0%BF%D1%83%D1%81%D0%BA+103&filter=published", [], 0),
            ("filter=drafts", [str(n) for n in range(217, 99, -3)], 40),
            ("filter=published&page=2",
             [str(n) for n in range(219, 99, -1) if (n - 100) % 3][50:] + ["7"], 81),
            ("q=%25", [], 0),  # a LIKE wildcard is a plain character
            ("q=_", [], 0),
            ("q=%D1%81%D1%82%D0%B0%D1%80%D0%B0%D1%8F", ["7"], 1),  # старая
        ]
        for query, want, total in cases:
            with self.subTest(query=query):
                r, ids = self.rows("/admin?" + query)
                self.assertEqual(ids, want)
                self.assertIn(f"Найдено статей: {total}", r.text)
                if not want:
                    self.assertIn("Таких статей нет.", r.text)
        # The form keeps the word and the filter, the pages keep both.
        r, _ = self.rows("/admin?q=%D0%B2%D1%8B%D0%BF%D1%83%D1%81%D0%BA&filter=published")
        self.assertIn('value="выпуск"', r.text)
        self.assertIn('<option value="published" selected>', r.text)
        self.assertIn('href="/admin?filter=published&amp;q=%D0%B2%D1%8B%D0%BF%D1%83%D1%81%D0%BA'
                      '&amp;page=2" rel="next"', r.text)
        # A query the page prints is escaped.
        r, _ = self.rows("/admin?q=%3Cscript%3E")
        self.assertIn('value="&lt;script&gt;"', r.text)
        self.assertNotIn("<script>", r.text)

    def test_an_empty_store_says_so(self):
        self.db.sql("DELETE FROM article_tag")
        self.db.sql("DELETE FROM article")
        r, ids = self.rows("/admin")
        self.assertEqual(ids, [])
        self.assertIn("Статей пока нет.", r.text)
        self.assertNotIn("Найдено статей", r.text)


if __name__ == "__main__":
    unittest.main()
