"""What identifies one version of a description: a content hash of its canonical form and of every
file it reads (the service keeps the time each version was loaded beside it). Answers, written
tables, diff reports and the decision log carry the hash, so that a price can be traced back to
the description that gave it.

The hash is of the canonical text (`dumps`), not of the file as written: a file only touched, or
edited in its comments, spacing or key order, keeps its hash; anything that can change a price
changes it. Each file the description reads is hashed by its name as the description gives it
and its bytes, framed by their lengths so that no two lists hash alike.
"""

from __future__ import annotations

import hashlib
import os
from collections.abc import Iterable
from pathlib import Path
from typing import TYPE_CHECKING

from ..description import Description, dumps
from ..errors import DescriptionError, Problem

if TYPE_CHECKING:
    from .compile import Catalog

# Changes only if what is hashed changes, so that hashes stay comparable across releases.
_DOMAIN = b"calvora-description-v1\0"


def _framed(hasher: "hashlib._Hash", data: bytes) -> None:
    hasher.update(len(data).to_bytes(8, "big"))
    hasher.update(data)


def content_hash(description: Description, files: Iterable[str | os.PathLike[str]] = (),
                 base: str | os.PathLike[str] | None = None) -> str:
    """The SHA-256 (64 hexadecimal digits) of the description's canonical form and of the files
    it reads, each by its name relative to `base` (the description's folder, so that a copy of the
    folder elsewhere keeps its hash) and its bytes, in the order of their names. Raises
    `DescriptionError` for a file it cannot read."""
    hasher = hashlib.sha256(_DOMAIN)
    _framed(hasher, dumps(description).encode("utf-8"))
    named = {os.path.relpath(f, base) if base is not None else os.fspath(f): os.fspath(f) for f in files}
    for name in sorted(named):
        try:
            data = Path(named[name]).read_bytes()
        except OSError as error:
            raise DescriptionError([Problem("", f"cannot read {name}: {error.strerror or error}")]) from None
        _framed(hasher, name.encode("utf-8", "surrogateescape"))
        _framed(hasher, data)
    return hasher.hexdigest()


def catalog_hash(catalog: "Catalog", files: Iterable[str | os.PathLike[str]] | None = None) -> str:
    """The content hash of a compiled catalogue: its description and the files it reads (by
    default those the compilation read, `catalog.files`). Writers, `diff` and the service all
    hash a catalogue through here, so that what a version covers is decided in one place."""
    base = Path(catalog.file).parent if catalog.file is not None else None
    return content_hash(catalog.description, catalog.files if files is None else files, base)


