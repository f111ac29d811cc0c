"""The search index (SEARCH=on) over read replicas (DB_REPLICAS): it reads
the store as the pages do, so every instance's search shows a change, also
while the replica does not apply changes."""

import os
import shutil
import tempfile
import unittest
import urllib.parse

import db
import harness
from harness import eventually
from test_replicas import PASSWORD, ROWS, USER, edit_tag, get, replicas_seen


class SearchOverReplicasTest(unittest.TestCase):
    def test_every_instances_search_finds_a_change(self):
        servers = db.ReplicatedServers(replicas=1)
        self.addCleanup(servers.close)
        servers.primary.sql(ROWS)
        servers.wait_replicated()
        index_root = tempfile.mkdtemp(prefix="qm-replicas-search-")
        self.addCleanup(shutil.rmtree, index_root, True)
        apps = []
        for name in ("a", "b"):
            app = harness.start_app({**servers.settings(), "ADMIN_USER": USER,
                                     "ADMIN_PASSWORD": PASSWORD, "CACHE_SYNC": "db",
                                     "SEARCH": "on",
                                     "SEARCH_DIR": os.path.join(index_root, name)})
            self.addCleanup(app.stop)
            apps.append(app)
        ports = [a.port for a in apps]
        self.assertTrue(eventually(lambda: all(replicas_seen(p)[0]["in_use"] for p in ports), 10))

        def found(port, word):
            body = get(port, "/search?q=" + urllib.parse.quote_plus(word))[1]
            return f'<a href="/article/repl-1">{word}</a>' in body

        behind = servers.replicas[0]
        for stopped in (False, True):
            if stopped:
                behind.sql("STOP SLAVE SQL_THREAD", database=None)
            word = "Ключевоеслово" + ("стоп" if stopped else "ход")
            servers.primary.sql(f"UPDATE article SET title = '{word}' WHERE id = 100")
            r = edit_tag(ports[0], "Тег поиска " + word)
            self.assertEqual(r.status, 302)
            for port in ports:
                self.assertTrue(eventually(lambda: found(port, word), 5), (port, word))
        behind.sql("START SLAVE SQL_THREAD", database=None)
        servers.wait_replicated()


if __name__ == "__main__":
    unittest.main()
