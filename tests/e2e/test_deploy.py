"""The blog behind nginx, configured with deploy/nginx/quillmere.conf: pages
through the proxy, static assets from disk with their cache headers and
gzip, and an administration form post that keeps its Host."""

import base64
import gzip
import hashlib
import os
import shutil
import tempfile
import unittest

import db
import harness
import nginx_front

NGINX = nginx_front.find_nginx()
AUTH = {"Authorization": "Basic " + base64.b64encode(b"admin:s3cret").decode()}


@unittest.skipUnless(NGINX, "nginx is not installed")
class BehindNginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = db.ScratchDatabase(rows="""
            INSERT INTO tag (id, tag, url) VALUES (1, 'C++', 'cpp');
            INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active)
              VALUES (1, 'first', '2024-05-01 10:00:00', 'Первая', '<p>один</p>', 'п', 1);
            INSERT INTO article_tag (article_id, tag_id) VALUES (1, 1);""")
        cls.addClassCleanup(cls.db.close)
        cls.app = harness.start_app({**cls.db.settings(), "ADMIN_USER": "admin",
                                     "ADMIN_PASSWORD": "s3cret", "STATIC_VERSION": "7",
                                     "TRUSTED_PROXIES": "127.0.0.1"})
        cls.addClassCleanup(cls.app.stop)
        # The media folder of a blog with the editor on; nginx workers may run
        # as nobody, so it is open to them.
        cls.media = os.path.join(tempfile.mkdtemp(prefix="qm-deploy-"), "media")
        os.makedirs(cls.media)
        os.chmod(os.path.dirname(cls.media), 0o755)
        os.chmod(cls.media, 0o755)
        cls.addClassCleanup(shutil.rmtree, os.path.dirname(cls.media))
        cls.front = nginx_front.NginxFront(cls.app.port, media_dir=cls.media).start()
        cls.addClassCleanup(cls.front.stop)

    def get(self, path, headers=None):
        return harness.request(self.front.port, "GET", path, headers=headers)

    def test_pages_come_through_the_proxy(self):
        direct = harness.request(self.app.port, "GET", "/article/first")
        proxied = self.get("/article/first")
        self.assertEqual(proxied.status, 200)
        self.assertEqual(proxied.body, direct.body)
        self.assertEqual(self.get("/tag/nothing").status, 404)
        self.assertEqual(self.get("/img/none.svg").status, 404)  # a missing asset reaches the blog

    def test_html_and_feed_are_compressed(self):
        for path, kind in [("/", "text/html"), ("/feed.xml", "application/atom+xml")]:
            r = self.get(path, {"Accept-Encoding": "gzip"})
            self.assertEqual(r.status, 200, path)
            self.assertEqual(r.headers.get("Content-Encoding"), "gzip", path)
            self.assertTrue(r.headers.get("Content-Type").startswith(kind), path)
            plain = harness.request(self.app.port, "GET", path).body
            self.assertEqual(gzip.decompress(r.body), plain, path)

    def test_static_assets_are_served_from_disk_with_a_long_cache_life(self):
        with open(os.path.join(harness.SOURCE_DIR, "web", "css", "site.css"), "rb") as f:
            css = f.read()
        r = self.get("/css/site.css?v=7", {"Accept-Encoding": "gzip"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("Content-Encoding"), "gzip")
        self.assertEqual(gzip.decompress(r.body), css)
        self.assertEqual(r.headers.get("Cache-Control"), "public, max-age=31536000, immutable")
        svg = self.get("/img/logo.svg?v=7", {"Accept-Encoding": "gzip"})
        self.assertEqual(svg.headers.get("Content-Type"), "image/svg+xml")
        self.assertEqual(svg.headers.get("Content-Encoding"), "gzip")

    def test_assets_under_a_folder_only_its_owner_may_enter(self):
        # A checkout in /root/project, say: the file is served from disk with
        # its cache life whatever the folder's mode.
        closed = tempfile.mkdtemp(prefix="qm-closed-")
        self.addCleanup(shutil.rmtree, closed)
        os.chmod(closed, 0o700)
        web = os.path.join(closed, "project", "web")
        os.makedirs(os.path.join(web, "css"))
        shutil.copy(os.path.join(harness.SOURCE_DIR, "web", "css", "site.css"),
                    os.path.join(web, "css"))
        with nginx_front.NginxFront(self.app.port, web_root=web) as front:
            r = harness.request(front.port, "GET", "/css/site.css?v=7")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("Cache-Control"), "public, max-age=31536000, immutable")

    def test_security_headers_on_the_blogs_answers_and_nginxs_files(self):
        blog = harness.request(self.app.port, "GET", "/")
        names = ["X-Content-Type-Options", "Referrer-Policy", "Content-Security-Policy",
                 "X-Frame-Options"]
        for path in ("/", "/tag/nothing", "/css/site.css?v=7", "/img/logo.svg?v=7"):
            with self.subTest(path=path):
                r = self.get(path)
                for name in names:
                    self.assertEqual(r.headers.get(name), blog.headers.get(name), name)
        # Validators pass through, and nginx answers a current copy with 304.
        page = self.get("/feed.xml")
        self.assertEqual(self.get("/feed.xml", {"If-None-Match": page.headers["ETag"]}).status,
                         304)

    def test_media_images_are_served_from_disk_for_a_year_and_nothing_else(self):
        png = b"\x89PNG\r\n\x1a\n" + b"\0" * 16
        name = hashlib.sha256(png).hexdigest()
        webp = b"RIFF\x0c\0\0\0WEBPVP8L" + b"\0" * 8  # an upload's copy
        copy = hashlib.sha256(webp).hexdigest()
        sizes = f".{name}.png.sizes"  # the upload's sizes file, never served
        for file, data in [(name + ".png", png), (name + ".svg", b"<svg/>"), ("notes.txt", b"n"),
                           (copy + ".webp", webp), (sizes, b"original 1 1 /media/x.png\n")]:
            with open(os.path.join(self.media, file), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(self.media, file), 0o644)
        r = self.get(f"/media/{name}.png")
        self.assertEqual((r.status, r.body), (200, png))
        self.assertEqual(r.headers.get("Content-Type"), "image/png")
        self.assertEqual(r.headers.get("Cache-Control"), "public, max-age=31536000, immutable")
        self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")
        # nginx's own answer keeps the security headers the blog sends.
        blog = harness.request(self.app.port, "GET", "/")
        for header in ["Referrer-Policy", "Content-Security-Policy", "X-Frame-Options"]:
            self.assertEqual(r.headers.get(header), blog.headers.get(header), header)
        r = self.get(f"/media/{copy}.webp")
        self.assertEqual((r.status, r.body), (200, webp))
        self.assertEqual(r.headers.get("Content-Type"), "image/webp")
        self.assertEqual(r.headers.get("Cache-Control"), "public, max-age=31536000, immutable")
        # Other names reach the blog (here without the editor): its not-found page.
        for path in [f"/media/{name}.svg", "/media/notes.txt", f"/media/{'0' * 64}.png",
                     f"/media/{name.upper()}.png", f"/media/{sizes}"]:
            r = self.get(path)
            self.assertEqual(r.status, 404, path)
            self.assertNotIn("immutable", r.headers.get("Cache-Control") or "", path)

    def test_an_admin_form_post_through_the_proxy_keeps_its_origin(self):
        host = f"127.0.0.1:{self.front.port}"
        headers = {**AUTH, "Host": host, "Origin": f"http://{host}",
                   "Content-Type": "application/x-www-form-urlencoded"}
        r = harness.request(self.front.port, "POST", "/admin/tag/add", headers=headers,
                            body="tag=Сети&url=net")
        if r.status == 404:
            self.skipTest("this build has no administration area")
        self.assertEqual(r.status, 302, r.body[:300])
        self.assertEqual(r.headers.get("Location"), "/admin/tag")
        self.assertEqual(self.db.sql("SELECT tag FROM tag WHERE url = 'net';"), [["Сети"]])
        # Another site's page posting through the same proxy is refused.
        foreign = {**headers, "Origin": "https://evil.example"}
        r = harness.request(self.front.port, "POST", "/admin/tag/add", headers=foreign,
                            body="tag=Злой&url=evil")
        self.assertEqual(r.status, 403)
        self.assertEqual(self.db.sql("SELECT COUNT(*) FROM tag WHERE url = 'evil';"), [["0"]])


if __name__ == "__main__":
    unittest.main()
