"""nginx in front of the real binary, configured from deploy/nginx.

    with NginxFront(app.port) as front:
        harness.request(front.port, "GET", "/")

The site configuration is the repository's own file, with only its addresses
put in for the test: the blog's port, nginx's own loopback port, this
checkout's web/ folder as the static root and, when given, a folder named
media as the media folder. The workers run as the user running the tests,
so they read web/ wherever the checkout lies (root's workers would drop to
nobody, for whom a folder like /root is closed).
"""

import grp
import os
import pwd
import shutil
import subprocess
import tempfile
import time

import harness

SITE_CONF = os.path.join(harness.SOURCE_DIR, "deploy", "nginx", "quillmere.conf")
CACHE_CONF = os.path.join(harness.SOURCE_DIR, "deploy", "nginx", "quillmere-cache.conf")
CACHE_LOCATION = os.path.join(harness.SOURCE_DIR, "deploy", "nginx",
                              "quillmere-cache-location.conf")
CACHE_SCRIPT = os.path.join(harness.SOURCE_DIR, "deploy", "nginx", "quillmere-cache.js")
JS_MODULE = "/usr/lib/nginx/modules/ngx_http_js_module.so"


def find_nginx():
    for path in (shutil.which("nginx"), "/usr/sbin/nginx"):
        if path and os.access(path, os.X_OK):
            return path
    return None


def replaced(text, name, pairs):
    for needle, repl in pairs:
        if needle not in text:
            raise AssertionError(f"deploy/nginx/{name} no longer has {needle!r}")
        text = text.replace(needle, repl)
    return text


def cache_conf(cache_dir, generation_file):
    """deploy/nginx/quillmere-cache.conf with the test's paths put in."""
    with open(CACHE_CONF, encoding="utf-8") as f:
        text = f.read()
    return replaced(text, "quillmere-cache.conf", [
        ("/var/cache/nginx/quillmere", cache_dir),
        ("/srv/quillmere/deploy/nginx/quillmere-cache.js", CACHE_SCRIPT),
        ("/run/quillmere/generation", generation_file)])


def site_conf(app_ports, listen_port, web_root, media_dir=None, cached=False):
    """The deploy/ site configuration with the test's addresses put in;
    `cached`: "location /" through nginx's own cache, as
    quillmere-cache.conf says to set it up."""
    with open(SITE_CONF, encoding="utf-8") as f:
        text = f.read()
    if cached:
        text = replaced(text, "quillmere.conf", [(
            "quillmere-cache-location.conf;\n        proxy_pass http://quillmere;\n",
            f"quillmere-cache-location.conf;\n        include {CACHE_LOCATION};\n")])
    line = "    server 127.0.0.1:8080 max_fails=3 fail_timeout=10s;\n"
    servers = "".join(line.replace(":8080", f":{p}") for p in app_ports)
    for needle, repl in [(line, servers),
                         ("    listen 80;\n", f"    listen 127.0.0.1:{listen_port};\n"),
                         ("    listen [::]:80;\n", ""),
                         ("/srv/quillmere/web", web_root),
                         # nginx maps /media/NAME to ROOT/media/NAME.
                         ("root /var/lib/quillmere;",
                          f"root {os.path.dirname(media_dir or '/var/lib/quillmere/media')};")]:
        if needle not in text:
            raise AssertionError(f"deploy/nginx/quillmere.conf no longer has {needle!r}")
        text = text.replace(needle, repl)
    return text


def has_js_module():
    return os.path.exists(JS_MODULE)


class NginxFront:
    """`generation_file`: nginx's own cache (deploy/nginx/quillmere-cache.conf)
    reading the blog's generation from that file, every answer marked with
    X-Test-Cache (how nginx's cache answered: HIT, MISS, BYPASS, or none
    when no cache was asked)."""

    def __init__(self, app_ports, web_root=None, media_dir=None, generation_file=None):
        if isinstance(app_ports, int):
            app_ports = [app_ports]
        self.binary = find_nginx()
        if not self.binary:
            raise RuntimeError("nginx is not installed")
        self.dir = tempfile.mkdtemp(prefix="qm-nginx-")
        self._site = (app_ports, web_root or os.path.join(harness.SOURCE_DIR, "web"), media_dir,
                      generation_file is not None)
        main, http = "", ""
        if generation_file is not None:
            main = f"load_module {JS_MODULE};\n"
            with open(os.path.join(self.dir, "cache.conf"), "w", encoding="utf-8") as f:
                f.write(cache_conf(os.path.join(self.dir, "cache"), generation_file))
            http = (f"    include {self.dir}/cache.conf;\n"
                    "    add_header X-Test-Cache $upstream_cache_status always;\n")
        self._listen_on(harness.free_port())
        temp = os.path.join(self.dir, "temp")
        os.makedirs(temp)
        # Only a master started by root changes its workers' user.
        user = ""
        if os.geteuid() == 0:
            user = (f"user {pwd.getpwuid(os.geteuid()).pw_name} "
                    f"{grp.getgrgid(os.getegid()).gr_name};\n")
        with open(os.path.join(self.dir, "nginx.conf"), "w", encoding="utf-8") as f:
            f.write(f"""{main}{user}worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
{http}    include {self.dir}/site.conf;
}}
""")
        self.proc = None

    def _listen_on(self, port):
        self.port = port
        app_ports, web_root, media_dir, cached = self._site
        with open(os.path.join(self.dir, "site.conf"), "w", encoding="utf-8") as f:
            f.write(site_conf(app_ports, self.port, web_root, media_dir, cached))

    def start(self):
        # The port was free when chosen; should another program take it
        # before nginx binds it, nginx starts again on another.
        for attempt in range(5):
            try:
                return self._start()
            except RuntimeError as e:
                if attempt == 4 or "Address already in use" not in str(e):
                    raise
                self._listen_on(harness.free_port())

    def _start(self):
        check = subprocess.run([self.binary, "-t", "-q", "-c", f"{self.dir}/nginx.conf",
                                "-p", self.dir], capture_output=True, timeout=30)
        if check.returncode != 0:
            raise RuntimeError("nginx -t: " + check.stderr.decode(errors="replace"))
        self.proc = subprocess.Popen([self.binary, "-c", f"{self.dir}/nginx.conf", "-p", self.dir,
                                      "-g", "daemon off;"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while not harness._accepts(self.port):
            if self.proc.poll() is not None:
                raise RuntimeError("nginx exited: " + self.proc.stderr.read().decode(errors="replace"))
            if time.monotonic() > deadline:
                raise RuntimeError("nginx did not listen")
            time.sleep(0.05)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(harness.DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
