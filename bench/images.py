#!/usr/bin/env python3
"""Uploaded images as a reader's phone wants them, before and after: two
builds of the server side by side in one run, both with the article editor on
(ARTICLE_EDITOR=on) over one private demo database.
    BASELINE=PATH [SHOTS=DIR] bench/images.py [SECONDS]
1. Bytes: a demo article gets a photo as its cover (a 1600 x 1067 JPEG of
   about 425 KB with a camera's EXIF block, uploaded through the editor's
   form); headless Chromium opens its page with the cache off as a 390 px
   phone (device pixel ratio 3) and a 1280 px laptop, and the bytes of every
   response are added up (as loaded, and after scrolling to the end), with
   the image the browser chose.
2. A 24-megapixel JPEG (6000 x 4000) uploaded three times: the answer's time
   and the server's peak resident memory (VmHWM) before and after.
3. The cached article page: requests per second and p99 with wrk, the two
   builds taking turns (server on CPUs 0-3, wrk on 4-5), and its bytes.
4. Fifty clients uploading the photo at once for SECONDS (default 5), each
   again when its upload answered (a second later when refused as busy),
   while wrk reads the article page: its p99 against the quiet figure, and
   how many uploads were stored or refused. The clients run on CPUs 6 and up.
With SHOTS=DIR: screenshots of the article at 1280 and 390 px and the link
preview picture, from the new build.
Needs the new binary (QM_BINARY, default build/bench/cmd/app/quillmere, made
by `cmake -DQM_BENCH=ON`), the earlier one (BASELINE), wrk, chromium and
Pillow (scripts/setup --bench). Run under `flock /tmp/qm-bench.lock`.
Traffic goes to 127.0.0.1 only; every loop is bounded in count and time.
"""
import concurrent.futures
import io
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image, ImageDraw, ImageFilter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("QM_SOURCE_DIR", ROOT)
os.environ.setdefault("QM_BINARY", os.path.join(ROOT, "build", "bench", "cmd", "app", "quillmere"))
import harness  # noqa: E402
from browser_cdp import Browser  # noqa: E402
from test_images import app1, camera_exif  # noqa: E402

USER, PASSWORD = "author", "bench-admin"
AUTH = {"Authorization": "Basic " + __import__("base64").b64encode(
    f"{USER}:{PASSWORD}".encode()).decode()}
ARTICLE = "go-context-cancel"  # a demo article


def photo(width, height, quality, seed=1):
    """A photograph-like JPEG: soft gradients, shapes and sensor noise, with
    a camera's EXIF block in front."""
    im = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(im)
    for y in range(0, height, 4):
        t = y / height
        draw.rectangle((0, y, width, y + 4), fill=(int(90 + 120 * t), int(140 - 60 * t),
                                                   int(200 - 120 * t)))
    for i in range(40):
        x, y = (seed * 7919 * (i + 1)) % width, (seed * 104729 * (i + 3)) % height
        r = (width // 30) * (1 + i % 5)
        draw.ellipse((x - r, y - r, x + r, y + r),
                     fill=((i * 53) % 255, (i * 97) % 255, (i * 31) % 255))
    im = im.filter(ImageFilter.GaussianBlur(radius=max(2, width // 400)))
    noise = Image.effect_noise((width, height), 24).convert("RGB")
    im = Image.blend(im, noise, 0.12)
    out = io.BytesIO()
    im.save(out, "JPEG", quality=quality)
    data = out.getvalue()
    return data[:2] + app1(camera_exif(orientation=1)) + data[2:]


def upload(port, data):
    """The address an upload got, or its message."""
    fields = [("title", "x"), ("url", "bench-upload"), ("publish_time", "2026-03-05"),
              ("text", "x"), ("format", "markdown"), ("image", ""), ("action", "upload")]
    ctype, body = harness.multipart(fields, [("upload", "photo.jpg", data)])
    r = harness.request(port, "POST", "/admin/article/add", dict(AUTH, **{"Content-Type": ctype}),
                        body, timeout=120)
    m = re.search(r"<code>(/media/[0-9a-f]{64}\.\w+)</code>", r.text)
    if m:
        return m.group(1)
    m = re.search(r'id="upload-error">([^<]*)<', r.text)
    return "refused: " + (m.group(1) if m else f"status {r.status}")


def peak_kb(pid, field="VmHWM"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start(binary, settings, media, templates):
    """The binary on CPUs 0-3 with the editor on, its own templates (an
    earlier build knows none of the later template functions) and this
    tree's static files."""
    env = dict(os.environ, QM_BINARY=binary)
    sandbox = harness.Sandbox(templates_dir=templates)
    old = os.environ["QM_BINARY"]
    os.environ["QM_BINARY"] = binary
    try:
        real = harness.subprocess.Popen

        def pinned(*a, **kw):
            kw["preexec_fn"] = lambda: os.sched_setaffinity(0, {0, 1, 2, 3})
            return real(*a, **kw)
        harness.subprocess.Popen = pinned
        try:
            for _ in range(4):  # a picked port may be taken before the binary binds it
                try:
                    return harness.start_app(dict(settings, ADMIN_USER=USER,
                                                  ADMIN_PASSWORD=PASSWORD, ARTICLE_EDITOR="on",
                                                  MEDIA_DIR=media, STATIC_VERSION="1"),
                                             sandbox=sandbox, extra_env=env, timeout=30)
                except RuntimeError as e:
                    if "Address already in use" not in str(e):
                        raise
            return harness.start_app(dict(settings, ADMIN_USER=USER, ADMIN_PASSWORD=PASSWORD,
                                          ARTICLE_EDITOR="on", MEDIA_DIR=media,
                                          STATIC_VERSION="1"), sandbox=sandbox, extra_env=env,
                                     timeout=30)
        finally:
            harness.subprocess.Popen = real
    finally:
        os.environ["QM_BINARY"] = old


def page_bytes(port, width, height, dpr, mobile):
    """Bytes Chromium downloads for the article page: as loaded, and after
    scrolling to its end; and the images it fetched."""
    with Browser() as browser:
        page = browser.new_page()
        page.send("Network.setCacheDisabled", {"cacheDisabled": True})
        page.send("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": dpr, "mobile": mobile})
        page.navigate(f"http://127.0.0.1:{port}/article/{ARTICLE}")
        count = ("performance.getEntriesByType('navigation').concat("
                 "performance.getEntriesByType('resource'))"
                 ".map(e => [e.name, e.transferSize])")
        loaded = page.evaluate(count)
        page.evaluate("window.scrollTo(0, document.documentElement.scrollHeight), true")
        time.sleep(1.0)
        page.wait_for("Array.from(document.images).every(i => i.complete)")
        scrolled = page.evaluate(count)
        chosen = page.evaluate("Array.from(document.querySelectorAll('.article__cover img'))"
                               ".map(i => [i.currentSrc, i.naturalWidth])")
    return sum(s for _, s in loaded), sum(s for _, s in scrolled), \
        [(n.rsplit("/", 1)[-1][:12] + "…" + n.rsplit(".", 1)[-1], s) for n, s in scrolled
         if "/media/" in n], chosen


def wrk(port, path, seconds, connections=32):
    out = subprocess.run(["taskset", "-c", "4,5", "wrk", "-t2", f"-c{connections}",
                          f"-d{seconds}s", "--latency", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    return rps, float(p99.group(1)) * scale


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    baseline = os.environ.get("BASELINE")
    shots = os.environ.get("SHOTS")
    # An earlier build runs with the templates of its own tree (BASELINE is
    # ROOT/build/bench/cmd/app/quillmere, or BASELINE_TEMPLATES names them).
    base_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(baseline)))))) if baseline else None
    builds = [("before", baseline, os.environ.get(
        "BASELINE_TEMPLATES", os.path.join(base_root or "", "internal", "templates")))] \
        if baseline else []
    builds.append(("after", os.environ["QM_BINARY"], os.path.join(ROOT, "internal", "templates")))
    import db
    server = db.PrivateServer()
    work = tempfile.mkdtemp(prefix="qm-bench-images-")
    cover = photo(1600, 1067, 93)
    big = photo(6000, 4000, 88, seed=3)
    print(f"photo: 1600x1067, {len(cover) // 1024} KB; 24 MP: 6000x4000, {len(big) // 1024} KB")
    results = {}
    try:
        apps = {}
        for name, binary, templates in builds:
            media = os.path.join(work, name)
            os.makedirs(media)
            app = start(binary, server.settings(), media, templates)
            apps[name] = app
            # 1. The demo article with the photo as its cover.
            address = upload(app.port, cover)
            assert address.startswith("/media/"), address
            server.sql(f"UPDATE article SET image = '{address}' WHERE url = '{ARTICLE}'")
            app.stop()  # a fresh cache for the page
            app = start(binary, server.settings(), media, templates)
            apps[name] = app
            r = {"address": address}
            for label, args in (("phone", (390, 844, 3, True)), ("laptop", (1280, 800, 1, False))):
                r[label] = page_bytes(app.port, *args)
            page = harness.request(app.port, "GET", f"/article/{ARTICLE}")
            assert page.status == 200, page.status
            r["html"] = len(page.body)
            # 2. A 24-megapixel upload.
            before = peak_kb(app.pid)
            times = []
            for _ in range(3):
                t = time.monotonic()
                got = upload(app.port, big)
                times.append(time.monotonic() - t)
            r["big"] = (got, statistics.median(times), before, peak_kb(app.pid))
            results[name] = r
            if shots and name == "after":
                take_shots(app.port, shots, address, media)
        # 3. The cached article page, the builds taking turns.
        path = f"/article/{ARTICLE}"
        speed = {name: [] for name in apps}
        for _ in range(3):
            for name, app in apps.items():
                speed[name].append(wrk(app.port, path, seconds))
        # 4. Fifty clients uploading while wrk reads.
        load = {}
        for name, app in apps.items():
            quiet = wrk(app.port, path, seconds)
            counts = {"stored": 0, "busy": 0, "other": 0}
            lock = threading.Lock()
            end = time.monotonic() + seconds + 1

            def uploader():
                # The uploading clients keep off the server's CPUs (0-3) and wrk's (4-5).
                os.sched_setaffinity(0, set(range(6, os.cpu_count())) or {0})
                while time.monotonic() < end:
                    got = upload(app.port, cover)
                    kind = ("stored" if got.startswith("/media/") else
                            "busy" if "занят" in got or "обрабатывает" in got else "other")
                    with lock:
                        counts[kind] += 1
                    if kind != "stored":
                        time.sleep(1.0)  # the author tries again a moment later
            with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
                futures = [pool.submit(uploader) for _ in range(50)]
                busy = wrk(app.port, path, seconds)
                for f in futures:
                    f.result(timeout=300)
            load[name] = (quiet, busy, counts)
        for app in apps.values():
            app.stop()
    finally:
        server.close()
        subprocess.run(["rm", "-rf", work], check=False)
    report(results, speed, load)


def take_shots(port, folder, address, media):
    os.makedirs(folder, exist_ok=True)
    with Browser() as browser:
        page = browser.new_page()
        for width, height, mobile in ((1280, 900, False), (390, 844, True)):
            page.set_viewport(width, height, mobile=mobile)
            page.navigate(f"http://127.0.0.1:{port}/article/{ARTICLE}")
            with open(os.path.join(folder, f"article-{width}.png"), "wb") as f:
                f.write(page.screenshot())
    name = address.rsplit("/", 1)[1]
    with open(os.path.join(media, f".{name}.sizes")) as f:
        preview = [line.split()[3] for line in f if line.startswith("preview")][0]
    r = harness.request(port, "GET", preview)
    Image.open(io.BytesIO(r.body)).save(os.path.join(folder, "link-preview.png"))


def report(results, speed, load):
    for name, r in results.items():
        print(f"\n== {name}: {r['address']}, article page HTML {r['html']} bytes")
        for label in ("phone", "laptop"):
            loaded, scrolled, images, chosen = r[label]
            print(f"  {label:6}: {loaded / 1024:7.1f} KB loaded, {scrolled / 1024:7.1f} KB "
                  f"after scrolling; cover shown from {chosen}; media {images}")
        got, took, before, after = r["big"]
        print(f"  24 MP upload: {took:.2f} s (median of 3), peak resident {before / 1024:.0f} MB "
              f"before, {after / 1024:.0f} MB after; answer {got[:60]}")
    if "before" in results:
        for label in ("phone", "laptop"):
            b, a = results["before"][label][0], results["after"][label][0]
            print(f"{label} bytes as loaded: after/before {a / b:.2f}")
    print("\ncached article page (req/s, p99 ms), the builds taking turns:")
    for name, runs in speed.items():
        print(f"  {name:6}: " + "  ".join(f"{rps:8.0f} {p99:5.2f}" for rps, p99 in runs))
    if "before" in speed:
        ratio = statistics.median(a[0] for a in speed["after"]) / \
            statistics.median(b[0] for b in speed["before"])
        print(f"  after/before requests per second (medians): {ratio:.2f}")
    print("\narticle page while 50 clients upload (req/s, p99 ms):")
    for name, (quiet, busy, counts) in load.items():
        print(f"  {name:6}: quiet {quiet[0]:8.0f} {quiet[1]:6.2f}   uploading {busy[0]:8.0f} "
              f"{busy[1]:6.2f}   p99 ratio {busy[1] / quiet[1]:.2f}   uploads {json.dumps(counts)}")


if __name__ == "__main__":
    main()
