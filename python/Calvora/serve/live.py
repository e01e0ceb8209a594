"""The catalogue a server prices with, and its reloading.

A `Snapshot` is everything a request needs, built once per load: the compiled catalogue and,
per product, the attributes a caller may send. A request takes the current snapshot once and
uses only it, so swapping in a new one (a single reference assignment) never changes a request
that is already running, and no request ever sees a half-built catalogue.

Reloading compiles on the caller's thread (the watcher's, never a request's). A description that
no longer compiles leaves the last good snapshot serving and is kept as `failure`, which the
health check, the log and the page report until a later edit compiles again.

A reload takes only a file that is whole: a regular file of at most `MAX_DESCRIPTION_BYTES`
(never a FIFO or a device, which could block the watcher or feed it without end), read in one
go with nothing about it changed from before the read to after, and found the same (inode, size,
modification time and content hash) by a later look at least `settle` seconds after the first.
An editor writing in place, or a copy still in progress, keeps changing the file, so the watcher
keeps waiting; a prefix that happens to parse is never served.

A description and the files it reads (rate grids, lookup tables, periods) are one version: the
watcher looks at all of them, waits until all of them have held still, and swaps them in
together. Their digest is taken over every file's bytes; a file that changes between the digest
and the compilation that reads it makes the watcher wait again, so a catalogue never mixes two
versions of a grid.
"""

from __future__ import annotations

import dataclasses
import hashlib
import logging
import os
import stat
import threading
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..catalog.compile import Catalog, load_bytes
from ..catalog.grids import FileProblem, files_read
from ..description.document import description_from_bytes
from ..catalog.version import catalog_hash
from ..errors import CalvoraError, DescriptionError, Problem
from .schema import Attribute, DemandReader, product_attributes

log = logging.getLogger("calvora.serve")

# Far more than any description needs; a larger file is refused rather than read into memory.
MAX_DESCRIPTION_BYTES = 64 * 1024 * 1024
# How long a changed file must stay the same before a reload takes it, in seconds.
SETTLE_SECONDS = 1.0

# What identifies one version of a file without reading it: device, inode, size, modification
# and change times (an in-place write changes the size or a time; a rename the inode).
FileKey = tuple[int, int, int, int, int]


def _key(st: os.stat_result) -> FileKey:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


class FileChanging(Exception):
    """The file changed while it was read: it is being written."""


# The keys of one version of a description and its files, in the order of `VersionFiles`.
VersionKeys = tuple[FileKey | None, ...]


def read_description_file(path: Path, max_bytes: int = MAX_DESCRIPTION_BYTES) -> tuple[bytes, FileKey]:
    """The whole contents of the regular file `path`, with the key of the version read. Raises
    `DescriptionError` for a file that is missing, not regular or larger than `max_bytes`, and
    `FileChanging` when the file changed between the start and the end of the read."""
    def refuse(message: str) -> DescriptionError:
        return DescriptionError([Problem("", message)], path)

    try:
        # Non-blocking, so that opening a FIFO does not wait for a writer; regular files ignore it.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise refuse(f"cannot read the description: {error.strerror or error}") from None
    try:
        before = os.fstat(fd)
        if not stat.S_ISREG(before.st_mode):
            raise refuse("cannot read the description: not a regular file")
        if before.st_size > max_bytes:
            raise refuse(f"cannot read the description: larger than {max_bytes:,} bytes")
        chunks, size = [], 0
        while size <= max_bytes:
            chunk = os.read(fd, min(1 << 20, max_bytes + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        after = os.fstat(fd)
    except OSError as error:
        raise refuse(f"cannot read the description: {error.strerror or error}") from None
    finally:
        os.close(fd)
    data = b"".join(chunks)
    if _key(before) != _key(after) or len(data) != after.st_size:
        raise FileChanging(str(path))
    return data, _key(after)


@dataclass
class Snapshot:
    catalog: Catalog
    version: int  # counts the loads of this server, from 1
    loaded_at: float
    digest: str  # of the file's bytes, to tell an edit from a touch
    hash: str  # of what prices: the canonical description and the files it reads (`content_hash`)
    attributes: dict[str, dict[str, Attribute]]
    readers: dict[str, DemandReader]
    warnings: list[str] = field(default_factory=list)

    @classmethod
    def of(cls, catalog: Catalog, version: int, digest: str, files: Iterable[str | os.PathLike[str]] | None = None
           ) -> "Snapshot":
        """The snapshot of a compiled catalogue; `files` are the files its description reads,
        hashed with it (by default those its compilation read)."""
        attributes = {name: product_attributes(p) for name, p in catalog.products.items()}
        readers = {name: DemandReader(p.inputs) for name, p in catalog.products.items()}
        return cls(catalog, version, time.time(), digest, catalog_hash(catalog, files), attributes,
                   readers, catalog_warnings(catalog))


def catalog_warnings(catalog: Catalog) -> list[str]:
    """The description's warnings: place, what looks wrong and the fix."""
    return [str(w) for w in catalog.warnings]


@dataclass(frozen=True)
class Failure:
    """A reload that did not compile: when, and every problem found."""

    at: float
    problems: list[dict[str, Any]]


def _problems(error: Exception, file: str) -> list[dict[str, Any]]:
    if isinstance(error, DescriptionError):
        return [{"place": p.path, "line": p.line, "message": p.message, "text": p.render(error.file)}
                for p in error.problems]
    return [{"place": "", "line": None, "message": str(error), "text": f"{file}: {error}"}]


class LiveCatalog:
    """The served catalogue of one description file, reloaded by `check` when the file changes
    and has then stayed the same for `settle` seconds (by `clock`, in seconds)."""

    def __init__(self, path: str | os.PathLike[str], *, settle: float = SETTLE_SECONDS,
                 max_bytes: int = MAX_DESCRIPTION_BYTES, clock: Callable[[], float] = time.monotonic,
                 initial: bytes | None = None) -> None:
        self.path = Path(path)
        self.settle = settle
        self.max_bytes = max_bytes
        self._clock = clock
        self.reloads = 0
        self.reload_failures = 0
        self.failure: Failure | None = None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        # A changed version seen but not yet taken: its keys, digest and when it was first seen.
        self._pending: tuple[VersionKeys, str, float] | None = None
        # The files besides the description that the last version looked at names.
        self._files: list[Path] = []
        # Called with the bytes of a version published here (`adopt`): a worker process tells
        # its supervisor, which serves them in every worker.
        self.published: Callable[[bytes], None] | None = None
        self._data = b""
        if initial is None:
            catalog, keys, digest = self._first_load()
        else:  # a worker starts from the version its supervisor serves, whatever the file holds now
            catalog = load_bytes(initial, self.path)
            digest = self._digest(initial, catalog)
            keys = self._keys()
        self._seen: VersionKeys | None = keys
        # The served version's description, as read.
        self.data = initial if initial is not None else self._data
        self.current = Snapshot.of(catalog, 1, digest)

    def _first_load(self) -> tuple[Catalog, VersionKeys, str]:
        # At start there is nothing older to serve, so whole reads are enough; a version that
        # never holds still is refused.
        for _ in range(3):
            try:
                data, keys, digest = self._read_version()
                catalog = load_bytes(data, self.path)
                if self._keys() != keys:
                    continue
                self._data = data
                return catalog, keys, digest
            except FileChanging:
                continue
        raise DescriptionError([Problem("", "cannot read the description: it kept changing while it was read")],
                               self.path)

    def _read_version(self) -> tuple[bytes, VersionKeys, str]:
        """The description's bytes, and the keys and digest of it and every file it reads, each
        read whole. Sets `_files` to the files it names, so that the watcher looks at them even
        when the version does not compile. Raises `FileChanging` and `DescriptionError`."""
        data, key = read_description_file(self.path, self.max_bytes)
        digest = hashlib.sha256(data)
        keys: list[FileKey | None] = [key]
        try:
            description = description_from_bytes(data, self.path)[0]
            files = files_read(description, self.path.parent)
        except (DescriptionError, FileProblem):
            files = []  # the compilation reports it, with its place
        self._files = files
        keys += self._hash_files(digest)
        return data, tuple(keys), digest.hexdigest()

    def _hash_files(self, digest: "hashlib._Hash") -> list[FileKey | None]:
        """Adds each of `_files` to `digest`, read whole; the key of each version read (None for
        a file missing or unreadable, which the compilation reports)."""
        keys: list[FileKey | None] = []
        for file in self._files:
            try:
                contents, file_key = read_description_file(file, self.max_bytes)
            except DescriptionError:
                keys.append(None)
                continue
            digest.update(b"\0" + os.fsencode(file) + b"\0" + hashlib.sha256(contents).digest())
            keys.append(file_key)
        return keys

    def _keys(self) -> VersionKeys:
        """The keys of the description and of the files the last version looked at named."""
        def key(path: Path) -> FileKey | None:
            try:
                return _key(path.stat())
            except OSError:
                return None
        return tuple(key(path) for path in (self.path, *self._files))

    def check(self) -> bool:
        """Reload if the file changed since the last look and has settled; True when a new
        catalogue was swapped in. Safe to call from any thread; calls do not overlap."""
        with self._lock:
            if self._keys() == self._seen and self._pending is None:
                return False
            try:
                data, keys, digest = self._read_version()
            except FileChanging:
                self._pending = None  # still being written: wait for it to settle
                return False
            except DescriptionError as error:
                self._pending = None
                self._seen = self._keys()
                self._fail(error)
                return False
            now = self._clock()
            if self._pending is None or self._pending[:2] != (keys, digest):
                self._pending = (keys, digest, now)
            if now - self._pending[2] < self.settle:
                return False
            self._pending = None
            if digest == self.current.digest and self.failure is None:
                self._seen = keys
                return False  # touched, or written back unchanged
            started = time.monotonic()
            try:
                catalog = load_bytes(data, self.path)
            except CalvoraError as error:
                self._seen = keys
                self._fail(error)
                return False
            if self._keys() != keys:
                return False  # a file changed while the compilation read it: wait for it to settle
            self._seen = keys
            if digest == self.current.digest:
                # The file is back to what is served: nothing to swap, the failure is over.
                self.failure = None
                log.info("%s: back to the served version %d", self.path, self.current.version)
                return False
            self.current = Snapshot.of(catalog, self.current.version + 1, digest)
            self.data = data
            self.failure = None
            self.reloads += 1
            log.info("%s: reloaded as version %d (%s) in %.1f ms", self.path, self.current.version,
                     self.current.hash[:12], (time.monotonic() - started) * 1000)
            return True

    def adopt(self, data: bytes, catalog: Catalog) -> int:
        """Serve `catalog`, compiled from `data` that was just written over the file (a published
        draft), at once rather than after the settling wait; the served version's number."""
        with self._lock:
            digest = self._digest(data, catalog)
            self._seen = self._keys()
            self._pending = None
            self.failure = None
            if digest != self.current.digest:
                self.current = Snapshot.of(catalog, self.current.version + 1, digest)
                self.data = data
                self.reloads += 1
                log.info("%s: published from a draft as version %d", self.path, self.current.version)
                if self.published is not None:
                    self.published(data)
            return self.current.version

    def take(self, data: bytes, version: int, digest: str) -> bool:
        """Serve `data` as version `version`, when it and the files it reads are still the
        version of `digest` (a worker following its supervisor); False, serving what it served,
        when a file it reads has changed since."""
        with self._lock:
            if digest == self.current.digest:
                self.current = dataclasses.replace(self.current, version=version)
                return True
            catalog = load_bytes(data, self.path)
            if self._digest(data, catalog) != digest:
                return False
            self._seen = self._keys()
            self._pending = None
            self.current = Snapshot.of(catalog, version, digest)
            self.data = data
            return True

    def _digest(self, data: bytes, catalog: Catalog) -> str:
        """The digest of `data` and of the files `catalog` was compiled from, as they are now."""
        hasher = hashlib.sha256(data)
        self._files = list(catalog.files)
        self._hash_files(hasher)
        return hasher.hexdigest()

    def _fail(self, error: Exception) -> None:
        self.reload_failures += 1
        self.failure = Failure(time.time(), _problems(error, str(self.path)))
        for problem in self.failure.problems:
            log.error("reload failed, still serving version %d: %s", self.current.version, problem["text"])

    def watch(self, interval: float) -> None:
        """Look at the file every `interval` seconds on a thread of its own until `stop`."""
        if self._thread is not None:
            return
        self._stop.clear()

        def run() -> None:
            while not self._stop.wait(interval):
                try:
                    self.check()
                except Exception:  # a watcher that died would silently stop reloading
                    log.exception("the description watcher failed; it keeps watching")

        self._thread = threading.Thread(target=run, name="calvora-reload", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
