"""A private copy of the demo database for the browser check, so that tests
which change rows of the shared test database at the same time cannot change
what the screenshots show.

The copy is made over the MariaDB root socket that scripts/test exports as
QM_TEST_DB_SOCKET, loaded from db/schema.sql and db/demo.sql, and opened to
the application's user (QM_TEST_DB_USER). Without a socket there is no copy
and the shared database is used as it is.
"""

import os
import subprocess

import harness


def _client(socket_path, sql=None, database=None, stdin_path=None):
    args = ["mariadb", "--no-defaults", f"--socket={socket_path}", "-uroot",
            "--default-character-set=utf8mb4"]
    if database:
        args.append(database)
    if sql is not None:
        args += ["-e", sql]
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        done = subprocess.run(args, stdin=stdin, capture_output=True, timeout=60)
    finally:
        if stdin_path:
            stdin.close()
    if done.returncode != 0:
        raise RuntimeError(f"mariadb failed: {done.stderr.decode(errors='replace')}")


class DemoDatabase:
    """Creates database `name` holding the demo content; drop() removes it.
    `name` is None when no root socket is known (the shared database is used)."""

    def __init__(self, name):
        self.socket = os.environ.get("QM_TEST_DB_SOCKET")
        self.name = None
        if not self.socket:
            return
        user = os.environ.get("QM_TEST_DB_USER", "quillmere")
        # Names and the user come from this test and its environment, never
        # from outside input; they are quoted as identifiers and texts anyway.
        ident = "`" + name.replace("`", "``") + "`"
        text_user = "'" + user.replace("\\", "\\\\").replace("'", "''") + "'"
        _client(self.socket, f"DROP DATABASE IF EXISTS {ident}; "
                f"CREATE DATABASE {ident} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;")
        for host in ("127.0.0.1", "localhost"):
            try:
                _client(self.socket, f"GRANT ALL PRIVILEGES ON {ident}.* TO {text_user}@'{host}'")
            except RuntimeError:
                pass  # the user may exist for one of the two hosts only
        for part in ("schema.sql", "demo.sql"):
            _client(self.socket, database=name,
                    stdin_path=os.path.join(harness.SOURCE_DIR, "db", part))
        self.name = name

    def drop(self):
        if self.name:
            ident = "`" + self.name.replace("`", "``") + "`"
            _client(self.socket, f"DROP DATABASE IF EXISTS {ident}")
            self.name = None
