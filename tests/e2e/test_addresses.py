"""Tags and articles stored with addresses that a link must percent-escape
(Cyrillic letters, a space, a "%"): each is reachable through the link the
pages print, one cache entry serves every spelling of it, and addresses that
were never stored still give the not-found page."""

import re
import unittest

import db
import harness

ROWS = """
INSERT INTO tag (id, tag, url) VALUES
  (1, 'Сети', 'сети'), (2, 'С пробелом', 'go lang'), (3, 'Процент', '%41'), (4, 'Эй', 'a');
INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) VALUES
  (1, 'привет-мир', '2024-05-01 10:00:00', 'Привет, мир', '<p>раз</p>', 'п', 1),
  (2, 'черновик',   '2024-04-01 10:00:00', 'Черновик',    '<p>два</p>', 'п', 0);
INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1), (1, 2), (1, 3), (1, 4);
"""

SETI = "/tag/%D1%81%D0%B5%D1%82%D0%B8"  # /tag/сети


def links(body, kind):
    """The addresses of `kind` ("tag" or "article") the page links to, once each."""
    seen = []
    for href in re.findall(r'href="(/%s/[^"?#]+)"' % kind, body):
        if href not in seen:
            seen.append(href)
    return seen


class EscapedAddressesTest(unittest.TestCase):
    def setUp(self):
        self.db = db.ScratchDatabase(rows=ROWS)
        self.addCleanup(self.db.close)
        self.app = harness.start_app(self.db.settings())
        self.addCleanup(self.app.stop)

    def get(self, path):
        r = harness.request(self.app.port, "GET", path)
        return r.status, r.body.decode("utf-8")

    def test_every_stored_address_is_reachable_from_its_own_link(self):
        status, main = self.get("/")
        self.assertEqual(status, 200)
        articles = links(main, "article")
        self.assertEqual(articles, ["/article/%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82-%D0%BC%D0%B8%D1%80"])
        status, article = self.get(articles[0])
        self.assertEqual(status, 200, articles[0])
        self.assertIn("Статья<br>Привет, мир", article)
        tags = links(article, "tag")
        self.assertEqual(len(tags), 4, tags)
        self.assertIn(SETI, tags)
        expected = {"сети": "Сети", "go lang": "С пробелом", "%41": "Процент", "a": "Эй"}
        seen = set()
        for href in tags:
            with self.subTest(href):
                status, body = self.get(href)
                self.assertEqual(status, 200)
                title = re.search(r"Тег<br>([^<]*)<", body).group(1)
                seen.add(title)
        self.assertEqual(seen, set(expected.values()))

    def test_a_literal_match_keeps_its_answer(self):
        # The stored address "%41" is found as written, before "A" is tried.
        self.assertIn("Тег<br>Процент", self.get("/tag/%41")[1])
        self.assertIn("Тег<br>Процент", self.get("/tag/%2541")[1])
        self.assertIn("Тег<br>Эй", self.get("/tag/a")[1])

    def test_one_cache_entry_serves_every_spelling(self):
        self.assertIn("Тег<br>Сети", self.get(SETI)[1])
        # Behind the server's back: the cached page stays as it was built.
        self.db.sql("UPDATE tag SET tag = 'Изменено' WHERE id = 1;")
        for spelling in (SETI, SETI.lower(), "/TAG/%D1%81%d0%b5%D1%82%D0%B8/"):
            status, body = self.get(spelling)
            self.assertEqual(status, 200, spelling)
            self.assertIn("Тег<br>Сети", body, spelling)

    def test_addresses_never_stored_are_not_found(self):
        # Escapes that are not UTF-8 ("/tag/%D1%81%D0%B5%D1%82%D0", cut
        # inside a letter) never reach a page: the request is refused with
        # 400 (test_http_conformance).
        for path in ("/tag/%D0%BD%D0%B5%D1%82",  # нет
                     "/tag/%D1%81%D0%B5%D1%82",  # сет
                     "/tag/%zz", "/tag/%",
                     "/article/%D1%87%D0%B5%D1%80%D0%BD%D0%BE%D0%B2%D0%B8%D0%BA",  # inactive
                     "/article/%D0%BD%D0%B5%D1%82"):
            with self.subTest(path):
                status, body = self.get(path)
                self.assertEqual(status, 404)
                self.assertIn("Страница не найдена", body)


if __name__ == "__main__":
    unittest.main()
