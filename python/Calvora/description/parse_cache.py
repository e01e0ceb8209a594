"""Large TOML descriptions as parsed, kept between runs for the user who parsed them.

Python's TOML reader goes through a file a character at a time: a price list of 6,000 matrix rows
takes a sixth of a second to parse, as long as pricing a million orders of it. The parsed tables
are kept in the user's cache folder (`$XDG_CACHE_HOME/calvora/parsed`, else `~/.cache/...`),
each under the SHA-256 of the file's bytes and of the Python that parsed it, so that an edited
file or another Python is parsed anew; they are validated as a freshly parsed file is.

A kept file is trusted only as far as it is checked: it must start with its own key, be owned by
the user in a folder only the user can write, and unpickle to nothing but tables, arrays, texts,
numbers and date-times (`_Tables`); anything else, or any error, and the file is parsed as if
nothing were kept. Each is written to a new file of an unpredictable name and then renamed into
place, so that two runs keeping the same file at once leave one whole copy of it.
"""

from __future__ import annotations

import hashlib
import os
import pickle
import stat
import sys
from pathlib import Path
from typing import Any

# Changes whenever what is kept changes, so that no file kept before is read as of the new kind.
_DOMAIN = b"calvora-parsed-toml-v1\0"
# Smaller files parse faster than a kept one is found and checked.
MIN_BYTES = 64 * 1024
# How many parsed files are kept: the oldest go first.
KEEP = 16
# A part left this long ago is a killed run's, not a write still under way: it is removed.
STALE_PART_SECONDS = 3600
# What a parsed TOML file holds besides the types pickle writes itself.
_ALLOWED = frozenset({("datetime", "datetime"), ("datetime", "date"), ("datetime", "time"),
                      ("datetime", "timezone"), ("datetime", "timedelta")})


class _Tables(pickle.Unpickler):
    def find_class(self, module: str, name: str) -> Any:
        if (module, name) not in _ALLOWED:
            raise pickle.UnpicklingError(f"{module}.{name} is not part of a parsed TOML file")
        return super().find_class(module, name)


def _key(data: bytes) -> str:
    hasher = hashlib.sha256(_DOMAIN)
    hasher.update(f"{sys.implementation.name} {sys.version}\0".encode())
    hasher.update(data)
    return hasher.hexdigest()


def _folder() -> Path | None:
    """The cache folder, made if missing; None where it is not the user's alone."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    if not os.path.isabs(base):
        return None
    folder = Path(base) / "calvora" / "parsed"
    try:
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        found = os.lstat(folder)
    except OSError:
        return None
    if not stat.S_ISDIR(found.st_mode) or found.st_uid != os.getuid() or found.st_mode & 0o077:
        return None
    return folder


def load(data: bytes) -> Any | None:
    """The parsed tables kept for a file of these bytes, or None."""
    if len(data) < MIN_BYTES:
        return None
    folder = _folder()
    if folder is None:
        return None
    key = _key(data)
    try:
        fd = os.open(folder / f"{key}.pickle", os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
    except OSError:
        return None
    try:
        with os.fdopen(fd, "rb") as kept:
            found = os.fstat(kept.fileno())
            if not stat.S_ISREG(found.st_mode) or found.st_uid != os.getuid():
                return None
            if kept.read(len(key) + 1) != key.encode() + b"\n":
                return None
            tables = _Tables(kept).load()
    except Exception:  # a damaged or foreign file is parsed anew, never an error of its own
        return None
    if not isinstance(tables, dict):
        return None
    try:
        os.utime(folder / f"{key}.pickle")  # recently used: kept longest
    except OSError:
        pass
    return tables


def store(data: bytes, tables: Any) -> None:
    """Keep the parsed `tables` of a file of these bytes; where it cannot be kept, nothing is."""
    if len(data) < MIN_BYTES:
        return
    folder = _folder()
    if folder is None:
        return
    import tempfile

    key = _key(data)
    temporary = None
    try:
        fd, temporary = tempfile.mkstemp(prefix=".", suffix=".part", dir=folder)
        with os.fdopen(fd, "wb") as kept:
            kept.write(key.encode() + b"\n")
            pickle.dump(tables, kept, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(temporary, folder / f"{key}.pickle")
        temporary = None
        _forget_oldest(folder)
    except Exception:
        pass
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass


def _forget_oldest(folder: Path) -> None:
    import time

    kept, stale = [], time.time() - STALE_PART_SECONDS
    for path in folder.glob(".*.part"):
        try:
            if path.stat().st_mtime < stale:
                path.unlink()
        except OSError:
            continue
    for path in folder.glob("*.pickle"):
        try:
            kept.append((path.stat().st_mtime, path))
        except OSError:
            continue
    for _, path in sorted(kept)[:-KEEP]:
        try:
            path.unlink()
        except OSError:
            pass
