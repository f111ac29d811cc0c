"""A capture SMTP server for end-to-end tests.

SmtpCapture runs aiosmtpd (Debian's python3-aiosmtpd) on an asyncio loop in a
background thread, listening on 127.0.0.1 at a free port. It accepts AUTH LOGIN
from any client, without TLS unless a TLS context is given (then STARTTLS is
offered and required before AUTH), and keeps every accepted message:

    cap = SmtpCapture()
    cap.start()
    ... point SMTP_HOST=127.0.0.1, SMTP_PORT=cap.port at it ...
    assert cap.wait_for(1, timeout=10)
    msg = cap.messages[0]   # .mail_from, .rcpt_tos, .data (bytes), .user, .password
    cap.stop()

Run as a program it serves until stdin closes, printing "PORT <n>" once it
listens and then one JSON line per accepted message (see main()).
"""

import argparse
import asyncio
import base64
import json
import logging
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# aiosmtpd warns on every login about a deprecated attribute it sets itself.
logging.getLogger("mail.log").setLevel(logging.ERROR)


def mail_settings(port):
    """The mail settings that send the alert mail to a peer on `port` of
    127.0.0.1 (the capture server, or a peer of a test's own)."""
    return {
        "SMTP_HOST": "127.0.0.1",
        "SMTP_PORT": str(port),
        "SMTP_USER": "robot@kvernolist.test",
        "SMTP_PASSWORD": "mail-secret",
        "ADMIN_EMAIL": "admin@kvernolist.test",
    }


class CapturedMessage:
    """One accepted mail: the envelope, the data as received (dots un-stuffed,
    CR LF kept) and the decoded AUTH LOGIN user and password (None when the
    client sent the mail without logging in)."""

    def __init__(self, mail_from, rcpt_tos, data, user, password, mail_options, tls):
        self.mail_from = mail_from
        self.rcpt_tos = list(rcpt_tos)
        self.data = data
        self.user = user
        self.password = password
        self.mail_options = list(mail_options)
        self.tls = tls

    def as_json(self):
        return json.dumps({
            "mail_from": self.mail_from,
            "rcpt_tos": self.rcpt_tos,
            "data": base64.b64encode(self.data).decode("ascii"),
            "user": self.user,
            "password": self.password,
            "mail_options": self.mail_options,
            "tls": self.tls,
        })

    def __repr__(self):
        return (f"CapturedMessage(mail_from={self.mail_from!r}, rcpt_tos={self.rcpt_tos!r}, "
                f"user={self.user!r}, data={self.data!r})")


class _SMTP(SMTP):
    # The LOGIN challenges most servers send. aiosmtpd's own ("User Name\0",
    # "Password\0") are not ones the mailer answers.
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


class _Handler:
    def __init__(self, capture):
        self._capture = capture

    async def handle_DATA(self, server, session, envelope):
        auth = session.auth_data if isinstance(session.auth_data, LoginPassword) else None
        user = auth.login.decode("utf-8", "surrogateescape") if auth else None
        password = auth.password.decode("utf-8", "surrogateescape") if auth else None
        data = envelope.original_content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        self._capture._add(CapturedMessage(envelope.mail_from, envelope.rcpt_tos, bytes(data),
                                           user, password, envelope.mail_options,
                                           session.ssl is not None))
        return "250 OK"


class SmtpCapture:
    """The capture server. `credentials`, when given as (user, password),
    makes every other login fail with 535; by default every login passes.
    `tls_context` (an ssl.SSLContext for the server side) turns on STARTTLS.
    The LOGIN challenges are "Username:" and "Password:", or aiosmtpd's own
    with `stock_challenges`."""

    def __init__(self, host="127.0.0.1", port=0, credentials=None, tls_context=None,
                 stock_challenges=False):
        self.host = host
        self._smtp_class = SMTP if stock_challenges else _SMTP
        self.port = port
        self._credentials = credentials
        self._tls_context = tls_context
        self._messages = []
        self._cond = threading.Condition()
        self._on_message = None
        self._loop = None
        self._server = None
        self._thread = None

    # The list of accepted messages so far (a copy).
    @property
    def messages(self):
        with self._cond:
            return list(self._messages)

    def clear(self):
        with self._cond:
            self._messages.clear()

    def wait_for(self, n, timeout=10.0):
        """Waits until at least n messages were accepted; True if they were
        within `timeout` seconds."""
        with self._cond:
            return self._cond.wait_for(lambda: len(self._messages) >= n, timeout)

    def _add(self, message):
        with self._cond:
            self._messages.append(message)
            self._cond.notify_all()
        if self._on_message:
            self._on_message(message)

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        if mechanism != "LOGIN" or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        if self._credentials is not None:
            user, password = self._credentials
            if (auth_data.login.decode("utf-8", "surrogateescape") != user or
                    auth_data.password.decode("utf-8", "surrogateescape") != password):
                return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=auth_data)

    def _factory(self):
        return self._smtp_class(
            _Handler(self),
            hostname="capture.test",
            enable_SMTPUTF8=True,
            tls_context=self._tls_context,
            require_starttls=self._tls_context is not None,
            auth_require_tls=self._tls_context is not None,
            authenticator=self._authenticate,
            loop=self._loop,
        )

    def start(self):
        ready = threading.Event()
        failure = []

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            try:
                self._server = self._loop.run_until_complete(
                    self._loop.create_server(self._factory, self.host, self.port))
                self.port = self._server.sockets[0].getsockname()[1]
            except Exception as e:  # reported to start()'s caller
                failure.append(e)
                ready.set()
                return
            ready.set()
            self._loop.run_forever()
            self._server.close()
            self._loop.run_until_complete(self._server.wait_closed())
            for task in asyncio.all_tasks(self._loop):
                task.cancel()
            self._loop.run_until_complete(asyncio.sleep(0))
            self._loop.close()

        self._thread = threading.Thread(target=run, name="smtp-capture", daemon=True)
        self._thread.start()
        ready.wait(10)
        if failure:
            self._thread.join()
            raise failure[0]
        return self

    def stop(self):
        if self._thread is None:
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    """Serves until stdin reaches its end. Prints "PORT <n>", then one JSON
    line per accepted message ("data" in base64)."""
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--cert", help="server certificate chain (PEM); turns on STARTTLS")
    p.add_argument("--key", help="server private key (PEM)")
    p.add_argument("--user", help="the only login name accepted")
    p.add_argument("--password", help="the only password accepted")
    p.add_argument("--stock-challenges", action="store_true",
                   help="send aiosmtpd's own LOGIN challenges")
    args = p.parse_args()

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    credentials = (args.user, args.password) if args.user is not None else None
    lock = threading.Lock()

    def report(message):
        with lock:
            print(message.as_json(), flush=True)

    cap = SmtpCapture(host=args.host, credentials=credentials, tls_context=tls,
                      stock_challenges=args.stock_challenges)
    cap._on_message = report
    cap.start()
    print(f"PORT {cap.port}", flush=True)
    try:
        sys.stdin.read()
    finally:
        cap.stop()


if __name__ == "__main__":
    main()
