"""Long articles and the article list with the editor on
(ARTICLE_EDITOR=on), through the real binary and MariaDB: footnotes, heading
anchors and the table of contents of a saved Markdown text, the reading time
on the article page and in the list; the article list found by a word of the
title, filtered and paged."""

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
