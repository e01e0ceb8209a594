"""The catalogue a server prices with, and its reloading.

A `Snapshot` is everything a request needs, built once per load: the compiled catalogue and,
per product, the attributes a caller may send. A request takes the current snapshot once and
uses only it, so swapping in a new one (a single reference assignment) never changes a request
that is already running, and no request ever sees a half-built catalogue.

Reloading compiles on the caller's thread (the watcher's, never a request's). A description that
no longer compiles leaves the last good snapshot serving and is kept as `failure`, which the
health check, the log and the page report until a later edit compiles again.
"""

from __future__ import annotations

import hashlib
import logging
import os
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..catalog.compile import Catalog, load
from ..errors import CalvoraError, DescriptionError
from .schema import Attribute, DemandReader, product_attributes

log = logging.getLogger("calvora.serve")


@dataclass
class Snapshot:
    catalog: Catalog
    version: int
    loaded_at: float
    digest: str
    attributes: dict[str, dict[str, Attribute]]
    readers: dict[str, DemandReader]
    warnings: list[str] = field(default_factory=list)

    @classmethod
    def of(cls, catalog: Catalog, version: int, digest: str) -> "Snapshot":
        attributes = {name: product_attributes(p) for name, p in catalog.products.items()}
        readers = {name: DemandReader(p.inputs) for name, p in catalog.products.items()}
        return cls(catalog, version, time.time(), digest, attributes, readers, catalog_warnings(catalog))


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
    """The served catalogue of one description file, reloaded by `check` when the file changes."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        self.reloads = 0
        self.reload_failures = 0
        self.failure: Failure | None = None
        self._lock = threading.Lock()
        self._stat: tuple[int, int, int] | None = None
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        digest = self._digest()
        self.current = Snapshot.of(load(self.path), 1, digest)

    def _file_stat(self) -> tuple[int, int, int] | None:
        try:
            st = self.path.stat()
        except OSError:
            return None
        return (st.st_mtime_ns, st.st_size, st.st_ino)

    def _digest(self) -> str:
        self._stat = self._file_stat()
        try:
            return hashlib.sha256(self.path.read_bytes()).hexdigest()
        except OSError:
            return ""

    def check(self) -> bool:
        """Reload if the file changed since the last look; True when a new catalogue was swapped
        in. Safe to call from any thread; calls do not overlap."""
        with self._lock:
            if self._file_stat() == self._stat:
                return False
            digest = self._digest()
            if digest == self.current.digest and self.failure is None:
                return False  # touched, or written back unchanged
            started = time.monotonic()
            try:
                catalog = load(self.path)
            except (CalvoraError, OSError) as error:
                self.reload_failures += 1
                self.failure = Failure(time.time(), _problems(error, str(self.path)))
                for problem in self.failure.problems:
                    log.error("reload failed, still serving version %d: %s", self.current.version, problem["text"])
                return False
            if digest == self.current.digest:
                # The file is back to what is served: nothing to swap, the failure is over.
                self.failure = None
                log.info("%s: back to the served version %d", self.path, self.current.version)
                return False
            self.current = Snapshot.of(catalog, self.current.version + 1, digest)
            self.failure = None
            self.reloads += 1
            log.info("%s: reloaded as version %d in %.1f ms", self.path, self.current.version,
                     (time.monotonic() - started) * 1000)
            return True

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
