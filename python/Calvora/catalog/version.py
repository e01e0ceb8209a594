"""What identifies one version of a description: a content hash of its canonical form and of every
file it reads, and when it was loaded. Answers, written tables, diff reports and the decision log
carry the hash, so a price can be traced back to the description that gave it.

The hash is of the canonical text (`dumps`), not of the file as written: a file only touched, or
edited in its comments, spacing or key order, keeps its hash; anything that can change a price
changes it. Each file the description reads is hashed by its name as the description gives it
and its bytes, framed by their lengths so that no two lists hash alike.
"""

from __future__ import annotations

import hashlib
import os
import time
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

from ..description import Description, dumps
from ..errors import DescriptionError, Problem

# Changes only if what is hashed changes, so that hashes stay comparable across releases.
_DOMAIN = b"calvora-description-v1\0"


def _framed(hasher: "hashlib._Hash", data: bytes) -> None:
    hasher.update(len(data).to_bytes(8, "big"))
    hasher.update(data)


def content_hash(description: Description, files: Iterable[str | os.PathLike[str]] = ()) -> str:
    """The SHA-256 (64 hexadecimal digits) of the description's canonical form and of the files
    it reads, in the order of their names. Raises `DescriptionError` for a file it cannot read."""
    hasher = hashlib.sha256(_DOMAIN)
    _framed(hasher, dumps(description).encode("utf-8"))
    for name in sorted({os.fspath(f) for f in files}):
        try:
            data = Path(name).read_bytes()
        except OSError as error:
            raise DescriptionError([Problem("", f"cannot read {name}: {error.strerror or error}")]) from None
        _framed(hasher, name.encode("utf-8", "surrogateescape"))
        _framed(hasher, data)
    return hasher.hexdigest()


@dataclass(frozen=True)
class DescriptionVersion:
    """One loaded version: its content hash and when it was loaded (seconds since the epoch)."""

    hash: str
    loaded_at: float

    @classmethod
    def of(cls, description: Description, files: Iterable[str | os.PathLike[str]] = ()) -> "DescriptionVersion":
        return cls(content_hash(description, files), time.time())

    @property
    def loaded_text(self) -> str:
        """The load time in ISO 8601, UTC, to the second."""
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.loaded_at))
