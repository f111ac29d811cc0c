"""Uploaded images as the pages use them (ARTICLE_EDITOR=on), through the real
binary: a camera's JPEG comes out upright and without any metadata (read back
with exiftool and Pillow), the WebP copies are made and never wider than the
original, the pages write <picture> with sizes, link previews are 1200x630
JPEGs, bad files are refused with a Russian message and nothing stored, an
article stored before the copies existed still shows its images, and uploads
at once leave the public pages answering."""

import concurrent.futures
import hashlib
import io
import json
import os
import re
import shutil
import struct
import subprocess
import unittest
import zlib

from PIL import Image

import browser_cdp
import harness
from test_admin_pages import parse_form
from test_article_editor import EditorCase, article_fields

OLD_NAME = "ab" * 32 + ".png"
ROWS = f"""
INSERT INTO tag (id, tag, url) VALUES (1, 'Go', 'go'), (2, 'SQL', 'sql');
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords,
                     meta_desc, is_active) VALUES
  (7, 'old', '2021-03-05 14:30:00', 'Старая',
   '<p>до</p><p><img src="/media/{OLD_NAME}" alt="старая схема" /></p>', 'анонс',
   '/media/{OLD_NAME}', NULL, NULL, 1);
INSERT INTO article_tag (article_id, tag_id) VALUES (7, 2);
"""

TOO_MANY_PIXELS = "Изображение слишком большое: больше 50 мегапикселей"
TOO_MANY_FRAMES = "В анимации больше 1000 кадров"
METADATA = "Метаданные изображения (EXIF) слишком велики"
BROKEN = "Изображение повреждено или обрезано"
BUSY = ("Сервер сейчас обрабатывает другие изображения; попробуйте загрузить файл ещё раз через "
        "минуту")
IMMUTABLE = "public, max-age=31536000, immutable"

# The metadata groups (exiftool's family 0) no stored image may carry.
METADATA_GROUPS = {"EXIF", "XMP", "IPTC", "ICC_Profile", "MakerNotes", "Photoshop", "GPS"}

XMP = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/'
       b'22-rdf-syntax-ns#"><rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/" '
       b'dc:creator="Secret Photographer"/></rdf:RDF></x:xmpmeta>')


def tiff_ifd(entries, offset, next_ifd=0):
    """One IFD of a big-endian TIFF block at `offset`: entries (tag, type,
    count, value bytes); values of more than 4 bytes follow the IFD."""
    head = struct.pack(">H", len(entries))
    data_at = offset + 2 + 12 * len(entries) + 4
    body, extra = b"", b""
    for tag, kind, count, value in entries:
        if len(value) <= 4:
            body += struct.pack(">HHI", tag, kind, count) + value.ljust(4, b"\x00")
        else:
            body += struct.pack(">HHII", tag, kind, count, data_at + len(extra))
            extra += value + (b"\x00" if len(value) % 2 else b"")
    return head + body + struct.pack(">I", next_ifd) + extra


def ascii_entry(tag, text):
    value = text.encode() + b"\x00"
    return (tag, 2, len(value), value)


def rationals(*numbers):
    return b"".join(struct.pack(">II", int(n * 100), 100) for n in numbers)


def camera_exif(orientation=6):
    """An EXIF block as a camera writes it: make, model, time, the
    orientation, the body's serial number and a GPS position."""
    exif_ifd = [ascii_entry(0xA431, "SN-0042-7781")]
    gps_ifd = [ascii_entry(1, "N"), (2, 5, 3, rationals(55, 45, 21)),
               ascii_entry(3, "E"), (4, 5, 3, rationals(37, 37, 4))]

    def ifd0(exif_at, gps_at):
        return [ascii_entry(0x010F, "TestCam"), ascii_entry(0x0110, "Model Z"),
                (0x0112, 3, 1, struct.pack(">H", orientation)),
                ascii_entry(0x0132, "2026:03:05 14:30:00"),
                (0x8769, 4, 1, struct.pack(">I", exif_at)), (0x8825, 4, 1, struct.pack(">I", gps_at))]

    first = len(tiff_ifd(ifd0(0, 0), 8))
    exif_at = 8 + first
    gps_at = exif_at + len(tiff_ifd(exif_ifd, exif_at))
    tiff = (b"MM\x00\x2a" + struct.pack(">I", 8) + tiff_ifd(ifd0(exif_at, gps_at), 8)
            + tiff_ifd(exif_ifd, exif_at) + tiff_ifd(gps_ifd, gps_at))
    return b"Exif\x00\x00" + tiff


def app1(payload):
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def camera_jpeg(width=1600, height=1200):
    """A JPEG as a camera writes it: stored sideways (orientation 6: turn 90
    degrees clockwise to show), left half red, right half blue, with the
    camera's EXIF block (GPS position and serial number among it) and XMP."""
    im = Image.new("RGB", (width, height), (0, 0, 255))
    im.paste((255, 0, 0), (0, 0, width // 2, height))
    out = io.BytesIO()
    im.save(out, "JPEG", quality=90)
    data = out.getvalue()
    return (data[:2] + app1(camera_exif()) + app1(b"http://ns.adobe.com/xap/1.0/\x00" + XMP)
            + data[2:])


def encoded(fmt, width, height, **kw):
    im = Image.new("RGB", (width, height), (30, 120, 200))
    out = io.BytesIO()
    im.save(out, fmt, **kw)
    return out.getvalue()


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_claiming(width, height):
    """A PNG of a hundred bytes whose header claims width x height."""
    return (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + png_chunk(b"IDAT", zlib.compress(b"\x00\x10\x20\x30")) + png_chunk(b"IEND", b""))


def gif_of_frames(n):
    """1x1 frames, white and black by turns."""
    head = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
    delay = b"\x21\xf9\x04\x04\x0a\x00\x00\x00"
    image = b"\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
    frames = [delay + image + b"\x44\x01\x00", delay + image + b"\x4c\x01\x00"]
    return head + b"".join(frames[i % 2] for i in range(n)) + b"\x3b"


def exif_groups(data):
    """exiftool's metadata groups of `data` (family 0), with the tags."""
    out = subprocess.run(["exiftool", "-j", "-a", "-G0", "-"], input=data, capture_output=True,
                         check=True, timeout=60).stdout
    tags = json.loads(out)[0]
    return {k.split(":", 1)[0] for k in tags if ":" in k}, tags


@unittest.skipUnless(shutil.which("exiftool"), "exiftool is not installed")
class ImagesTest(EditorCase):
    ROWS = ROWS

    def setUp(self):
        super().setUp()
        self.media = self.sandbox.path("var", "media")

    def upload(self, data, filename="photo.jpg", **over):
        fields = article_fields(url="old", action="upload", **over)
        r = self.submit("/admin/article/edit/7", fields, [("upload", filename, data)])
        self.assertEqual(r.status, 200, r.text[:2000])
        return parse_form(r.text)

    def uploaded(self, data, **over):
        page = self.upload(data, **over)
        self.assertEqual(page.errors, {})
        snippet = re.fullmatch(r"!\[\]\((.*)\)", page.values.get("snippet", ""))
        address = snippet.group(1) if snippet else page.values["image"]
        self.assertRegex(address, r"^/media/[0-9a-f]{64}\.(png|jpg|webp|gif)$")
        return address

    def sizes(self, address):
        name = address.rsplit("/", 1)[1]
        with open(os.path.join(self.media, f".{name}.sizes"), encoding="ascii") as f:
            lines = [line.split() for line in f.read().splitlines()]
        return [(kind, int(w), int(h), addr) for kind, w, h, addr in lines]

    def fetch(self, address, content_type):
        r = self.public(address)
        self.assertEqual(r.status, 200, address)
        self.assertEqual(r.headers.get("Content-Type"), content_type)
        self.assertEqual(r.headers.get("Cache-Control"), IMMUTABLE)
        # The name is the hash of the bytes served.
        self.assertEqual(hashlib.sha256(r.body).hexdigest(), address[7:71])
        return r.body

    def test_a_camera_jpeg_comes_out_upright_and_bare(self):
        photo = camera_jpeg()
        groups, tags = exif_groups(photo)
        self.assertTrue({"EXIF", "XMP"} <= groups, groups)  # what goes in carries it all
        self.assertIn("EXIF:GPSLatitude", tags)
        self.assertEqual(tags["EXIF:SerialNumber"], "SN-0042-7781")
        address = self.uploaded(photo)
        self.assertTrue(address.endswith(".jpg"))
        stored = self.sizes(address)
        self.assertEqual(stored[0], ("original", 1200, 1600, address))
        for kind, width, height, addr in stored:
            with self.subTest(kind=kind, width=width):
                data = self.fetch(addr, "image/webp" if kind == "webp" else "image/jpeg")
                groups, tags = exif_groups(data)
                self.assertFalse(groups & METADATA_GROUPS, tags)
                for secret in (b"TestCam", b"SN-0042", b"Secret Photographer", b"Model Z"):
                    self.assertNotIn(secret, data)
                im = Image.open(io.BytesIO(data))
                self.assertEqual(im.size, (width, height))
                self.assertFalse(im.getexif())
                if kind != "preview":
                    # Upright: the red half on top, the blue one below.
                    rgb = im.convert("RGB")
                    top, bottom = rgb.getpixel((width // 2, height // 8)), \
                        rgb.getpixel((width // 2, height * 7 // 8))
                    self.assertGreater(top[0], 200, top)
                    self.assertLess(top[2], 60, top)
                    self.assertGreater(bottom[2], 200, bottom)
                    self.assertLess(bottom[0], 60, bottom)
        files = sorted(os.listdir(self.media))
        self.assertEqual(len(files), 6, files)  # original, 3 copies, preview, sizes file

    def test_the_copies_are_never_wider_than_the_original(self):
        cases = [
            # (name, bytes, type, original's size, widths of the copies)
            ("a wide PNG", encoded("PNG", 2400, 1200), "png", (2400, 1200), [480, 960, 1600]),
            ("a 1000px JPEG", encoded("JPEG", 1000, 750), "jpg", (1000, 750), [480, 960, 1000]),
            ("a small WebP", encoded("WEBP", 300, 200), "webp", (300, 200), [300]),
            ("a GIF", encoded("GIF", 640, 480), "gif", (640, 480), [480, 640]),
        ]
        for name, data, ext, size, widths in cases:
            with self.subTest(name):
                address = self.uploaded(data)
                self.assertTrue(address.endswith("." + ext))
                stored = self.sizes(address)
                self.assertEqual(stored[0][1:3], size)
                copies = [s for s in stored if s[0] == "webp"]
                self.assertEqual([w for _, w, _, _ in copies], widths)
                for _, width, height, addr in copies:
                    im = Image.open(io.BytesIO(self.fetch(addr, "image/webp")))
                    self.assertEqual(im.size, (width, height))
                    self.assertAlmostEqual(height / width, size[1] / size[0], delta=0.01)
                preview = [s for s in stored if s[0] == "preview"][0]
                im = Image.open(io.BytesIO(self.fetch(preview[3], "image/jpeg")))
                self.assertEqual((im.format, im.size), ("JPEG", (1200, 630)))

    def test_an_animated_gif_keeps_its_frames(self):
        address = self.uploaded(gif_of_frames(4))
        im = Image.open(io.BytesIO(self.fetch(address, "image/gif")))
        self.assertEqual(im.n_frames, 4)
        copy = [s for s in self.sizes(address) if s[0] == "webp"][0]
        im = Image.open(io.BytesIO(self.fetch(copy[3], "image/webp")))
        self.assertEqual(im.n_frames, 4)

    def test_bad_files_are_refused_and_nothing_is_stored(self):
        jpeg = encoded("JPEG", 64, 48)
        png = encoded("PNG", 64, 48)
        webp = encoded("WEBP", 64, 48)
        exif = b"\xff\xe1" + struct.pack(">H", 60002) + b"Exif\x00\x00" + b"x" * 59994
        idat = png.index(b"IDAT")
        broken_webp = bytearray(webp)
        broken_webp[20:30] = b"\x55" * 10
        cases = [
            ("a PNG claiming 100,000 x 100,000", png_claiming(100000, 100000), TOO_MANY_PIXELS),
            ("a truncated JPEG", jpeg[:len(jpeg) // 2], BROKEN),
            ("a PNG whose chunk claims 2 GB",
             png[:idat - 4] + struct.pack(">I", 0x7FFFFFF0) + png[idat:], BROKEN),
            ("a PNG whose chunk length is 3 bytes off",
             png[:idat - 4] + struct.pack(">I", struct.unpack(">I", png[idat - 4:idat])[0] + 3)
             + png[idat:], BROKEN),
            ("a JPEG with 1.2 MB of EXIF", jpeg[:2] + exif * 20 + jpeg[2:], METADATA),
            ("a WebP with a broken header", bytes(broken_webp), BROKEN),
            ("a GIF of 10,000 frames", gif_of_frames(10000), TOO_MANY_FRAMES),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                page = self.upload(data)
                self.assertEqual(page.errors, {"upload": message})
                self.assertEqual(page.values["image"], "")
                self.assertEqual(os.listdir(self.media), [])
        # The process lived through it all.
        self.assertEqual(self.public("/").status, 200)

    def test_the_pages_write_pictures(self):
        cover = self.uploaded(encoded("JPEG", 2000, 1000))
        inline = self.uploaded(encoded("PNG", 800, 600), image="/x")
        text = (f"Начало.\n\n![Схема \"A\" & B]({inline})\n\n![чужая](https://example.org/a.png)"
                f"\n\n![ещё раз]({cover})\n")
        self.create(url="s-kartinkami", image=cover, text=text, title="С картинками")
        page = self.public("/article/s-kartinkami").text
        pictures = re.findall(r"<picture>.*?</picture>", page)
        self.assertEqual(len(pictures), 3, page)
        c = self.sizes(cover)
        i = self.sizes(inline)
        srcset = ", ".join(f"{a} {w}w" for k, w, _, a in c if k == "webp")
        self.assertEqual(
            pictures[0],
            f'<picture><source type="image/webp" srcset="{srcset}" sizes="(max-width: 640px) '
            'calc(100vw - 2rem), (max-width: 42.5rem) calc(100vw - 2.5rem), 40rem">'
            f'<img src="{cover}" width="2000" height="1000" alt="" decoding="async"></picture>')
        self.assertIn(f'<img src="{inline}" width="800" height="600" alt="Схема &#34;A&#34; '
                      '&amp; B" loading="lazy" decoding="async">', pictures[1])
        self.assertIn(", ".join(f"{a} {w}w" for k, w, _, a in i if k == "webp"), pictures[1])
        self.assertIn('alt="ещё раз" loading="lazy" decoding="async">', pictures[2])
        # An image from elsewhere has no copies: the plain image, lazy.
        self.assertIn('<img src="https://example.org/a.png" alt="чужая" loading="lazy">', page)
        # The cards: the cover's copies for a card's width, lazy.
        main = self.public("/").text
        card = re.search(r'<a class="card__cover" href="/article/s-kartinkami".*?</a>', main, re.S)
        self.assertIn('sizes="(max-width: 640px) calc(100vw - 2rem), (max-width: 960px) '
                      'calc(50vw - 2.5rem), 23rem"', card.group(0))
        self.assertIn('loading="lazy" decoding="async"></picture>', card.group(0))

    def test_link_previews_are_raster_pictures(self):
        cover = self.uploaded(encoded("PNG", 900, 900))
        self.create(url="s-oblozhkoy", image=cover)
        self.create(url="bez-oblozhki", image="")
        preview = [s for s in self.sizes(cover) if s[0] == "preview"][0][3]
        site = f"http://127.0.0.1:{self.app.port}"
        with_cover = self.public("/article/s-oblozhkoy").text
        meta = dict(re.findall(r'<meta (?:property|name)="([^"]+)" content="([^"]*)">',
                               with_cover))
        self.assertEqual(meta["og:image"], self.site_url() + preview)
        self.assertEqual((meta["og:image:width"], meta["og:image:height"]), ("1200", "630"))
        self.assertEqual(meta["twitter:card"], "summary_large_image")
        self.assertEqual(meta["twitter:image"], meta["og:image"])
        im = Image.open(io.BytesIO(self.fetch(preview, "image/jpeg")))
        self.assertEqual((im.format, im.size), ("JPEG", (1200, 630)))
        # Without an uploaded cover, and on the other pages: the site's picture.
        for path in ("/article/bez-oblozhki", "/article/old", "/", "/tag/go"):
            with self.subTest(path=path):
                meta = dict(re.findall(r'<meta (?:property|name)="([^"]+)" content="([^"]*)">',
                                       self.public(path).text))
                self.assertRegex(meta["og:image"], r"/img/preview\.jpg\?v=")
                self.assertEqual((meta["og:image:width"], meta["og:image:height"]),
                                 ("1200", "630"))
                self.assertEqual(meta["twitter:card"], "summary_large_image")
        picture = self.public("/img/preview.jpg")
        self.assertEqual(picture.status, 200, site)
        im = Image.open(io.BytesIO(picture.body))
        self.assertEqual((im.format, im.size), ("JPEG", (1200, 630)))
        self.assertFalse(exif_groups(picture.body)[0] & METADATA_GROUPS)

    def site_url(self):
        return self.settings().get("SITE_URL", "https://kvernolist.ru")

    def test_an_article_stored_before_the_copies_still_shows_its_images(self):
        os.makedirs(self.media, exist_ok=True)
        old = encoded("PNG", 20, 10)
        with open(os.path.join(self.media, OLD_NAME), "wb") as f:
            f.write(old)
        page = self.public("/article/old").text
        self.assertIn(f'<figure class="article__cover"><img src="/media/{OLD_NAME}" alt="">'
                      '</figure>', page)
        self.assertIn(f'<p><img src="/media/{OLD_NAME}" alt="старая схема" /></p>', page)
        self.assertNotIn("<picture>", page)
        served = self.public(f"/media/{OLD_NAME}")
        self.assertEqual((served.status, served.body), (200, old))

    def test_uploads_at_once_leave_the_pages_answering(self):
        photo = encoded("JPEG", 2400, 1600, quality=90)
        failures = []

        def reader():
            for _ in range(10):
                r = self.public("/article/old")
                if r.status != 200:
                    failures.append(r.status)

        with concurrent.futures.ThreadPoolExecutor(max_workers=60) as pool:
            uploads = [pool.submit(self.upload, photo) for _ in range(50)]
            readers = [pool.submit(reader) for _ in range(5)]
            for f in readers:
                f.result(timeout=120)
            pages = [f.result(timeout=120) for f in uploads]
        self.assertEqual(failures, [])
        stored = [p for p in pages if not p.errors]
        self.assertTrue(stored)
        for p in pages:
            self.assertIn(p.errors, ({}, {"upload": BUSY}))
        # Every upload of the same bytes has one address.
        self.assertEqual(len({p.values["image"] for p in stored}), 1)

    @unittest.skipUnless(browser_cdp.find_chromium(), "chromium is not installed")
    def test_a_browser_shows_the_copy_that_fits(self):
        cover = self.uploaded(encoded("JPEG", 2400, 1200))
        self.create(url="v-brauzere", image=cover)
        copies = {a: w for k, w, _, a in self.sizes(cover) if k == "webp"}
        cases = [
            # (width, device pixel ratio, mobile, the copy's width the browser takes)
            (1280, 1, False, 960),  # a 640px column
            (390, 3, True, 1600),  # 358 css px x 3
            (390, 1, True, 480),
        ]
        with browser_cdp.Browser(browser_cdp.find_chromium()) as browser:
            for width, dpr, mobile, want in cases:
                with self.subTest(width=width, dpr=dpr):
                    page = browser.new_page()
                    page.send("Emulation.setDeviceMetricsOverride", {
                        "width": width, "height": 900, "deviceScaleFactor": dpr,
                        "mobile": mobile})
                    status = page.navigate(f"http://127.0.0.1:{self.app.port}/article/v-brauzere")
                    self.assertEqual(status, 200)
                    self.assertEqual(page.problems, [])
                    shown = page.evaluate(
                        "(() => { const i = document.querySelector('.article__cover img');"
                        " return [i.complete, i.currentSrc, i.getBoundingClientRect().width,"
                        " i.getBoundingClientRect().height]; })()")
                    self.assertTrue(shown[0])
                    address = shown[1][shown[1].index("/media/"):]
                    self.assertEqual(copies.get(address), want, shown)
                    # Laid out at the original's shape before and after it loads.
                    self.assertAlmostEqual(shown[3] / shown[2], 0.5, delta=0.01)
                    page.close()


if __name__ == "__main__":
    unittest.main()
