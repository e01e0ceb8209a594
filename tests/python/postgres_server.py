"""A throwaway PostgreSQL server for the tests: initdb in a temporary folder, pg_ctl on a free port
of 127.0.0.1 with its socket in that folder, stopped and removed at the end.

The server refuses to run as root, so under root it runs as the `postgres` account that Debian's
package creates (else `nobody`), which owns the folder. Missing binaries raise `Unavailable`,
which the tests turn into a skip with the reason, except on CI (CI set), where scripts/setup.sh
has installed them and a skip would hide a broken set-up. bench/outputs.py starts its server
here too."""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

SUPERUSER = "calvora"


class Unavailable(Exception):
    """No PostgreSQL server binaries on this machine."""


def _binaries() -> tuple[str, str] | None:
    """initdb and pg_ctl: from PATH, else the newest of Debian's versioned folders."""
    initdb, pg_ctl = shutil.which("initdb"), shutil.which("pg_ctl")
    if initdb and pg_ctl:
        return initdb, pg_ctl
    folders = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(Path(p).parent.name.split(".")[0])
                     if Path(p).parent.name.split(".")[0].isdigit() else 0)
    for folder in reversed(folders):
        initdb, pg_ctl = os.path.join(folder, "initdb"), os.path.join(folder, "pg_ctl")
        if os.access(initdb, os.X_OK) and os.access(pg_ctl, os.X_OK):
            return initdb, pg_ctl
    return None


def _account() -> pwd.struct_passwd | None:
    """The account the server runs as: None for the current one, unless that is root."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    raise RuntimeError("running as root and neither a postgres nor a nobody account exists to run PostgreSQL as")


def _reachable_temp() -> str:
    """A temporary folder whose every parent lets other accounts pass (a TMPDIR under /root does
    not), kept short for the server's socket path."""
    folder = Path(tempfile.gettempdir()).resolve()
    if len(str(folder)) < 60 and all(p.stat().st_mode & 0o001 for p in [folder, *folder.parents]):
        return str(folder)
    return "/tmp"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _run(command: list[str], account: pwd.struct_passwd | None, folder: str) -> subprocess.CompletedProcess[str]:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "HOME": folder}
    ids = {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []} if account else {}
    return subprocess.run(command, capture_output=True, text=True, env=env, cwd=folder, timeout=300, **ids)


@contextmanager
def postgres_server() -> Iterator[str]:
    """A running server; yields the URL of its `postgres` database for the superuser."""
    found = _binaries()
    if found is None:
        raise Unavailable("PostgreSQL's initdb and pg_ctl are not installed (scripts/setup.sh installs Debian's postgresql)")
    initdb, pg_ctl = found
    account = _account()
    # Not under pytest's tmp_path: its folders are private to the test's user.
    folder = tempfile.mkdtemp(prefix="calvora-pg-", dir=_reachable_temp() if account else None)
    if account:
        os.chown(folder, account.pw_uid, account.pw_gid)
    data, log = os.path.join(folder, "data"), os.path.join(folder, "server.log")
    try:
        made = _run([initdb, "-D", data, "-U", SUPERUSER, "-A", "trust", "-E", "UTF8", "--no-locale"], account, folder)
        if made.returncode:
            raise RuntimeError(f"initdb failed:\n{made.stdout}{made.stderr}")
        # A port found free may be taken before the server binds it: try a few.
        for _ in range(5):
            port = _free_port()
            options = f"-p {port} -k {folder} -c listen_addresses=127.0.0.1 -c fsync=off"
            started = _run([pg_ctl, "-D", data, "-l", log, "-w", "-t", "120", "-o", options, "start"], account, folder)
            if started.returncode == 0:
                break
        else:
            raise RuntimeError(f"pg_ctl could not start the server:\n{started.stdout}{started.stderr}\n"
                        f"{Path(log).read_text() if os.path.exists(log) else ''}")
        try:
            yield f"postgresql://{SUPERUSER}@127.0.0.1:{port}/postgres"
        finally:
            _run([pg_ctl, "-D", data, "-m", "fast", "-w", "stop"], account, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
