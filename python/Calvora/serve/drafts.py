"""Drafts of the served description: a copy of the file held by the server, edited and compiled
apart from what is served, priced beside it, and published over the file.

A draft remembers the hash of the file it was taken from. Publishing writes the draft to a
temporary file beside the description and renames it over the description, and only while the
file still has that hash: an edit made meanwhile (by hand or by another draft) is a conflict,
never overwritten. Nothing a draft does reaches the served catalogue until it is published.

Worker processes (`calvora serve --workers N`) share their drafts through the private folder of
their counters (`folder`): each change of a draft is written there whole, and a worker asked for a
draft reads it from there, so the page's requests may reach any worker.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import re
import secrets
import tempfile
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import orjson

from ..catalog.compile import load_bytes
from ..errors import CalvoraError
from .live import FileChanging, LiveCatalog, Snapshot, _problems, catalog_warnings, read_description_file

# Drafts held at once; the oldest is dropped for a new one beyond this.
MAX_DRAFTS = 32
# What `secrets.token_urlsafe` makes: an id of another form names no file.
_DRAFT_ID = re.compile(r"[A-Za-z0-9_-]{1,64}")


class DraftError(Exception):
    """A draft request that cannot be done: `status` is the HTTP status that says why."""

    def __init__(self, status: int, message: str, **extra: Any) -> None:
        super().__init__(message)
        self.status, self.message, self.extra = status, message, extra


@dataclass
class Draft:
    id: str
    text: str
    taken: str  # the SHA-256 of the file's bytes the draft was taken from
    snapshot: Snapshot | None = None  # the draft compiled; None while it does not compile
    problems: list[dict[str, Any]] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    touched: float = field(default_factory=time.monotonic)

    def to_json(self, public: Any = str) -> dict[str, Any]:
        return {"id": self.id, "taken": self.taken, "compiles": self.snapshot is not None,
                "products": list(self.snapshot.catalog.products) if self.snapshot else [],
                "problems": [{**p, "text": public(p["text"]), "message": public(p["message"])} for p in self.problems],
                "warnings": [public(w) for w in self.warnings]}


class Drafts:
    """The drafts of one served description."""

    def __init__(self, live: LiveCatalog, folder: str | None = None) -> None:
        self.live = live
        self._drafts: dict[str, Draft] = {}
        self._lock = threading.Lock()
        self._folder = None if folder is None else Path(folder)

    def _file(self) -> bytes:
        for _ in range(3):
            try:
                return read_description_file(self.live.path, self.live.max_bytes)[0]
            except FileChanging:
                continue
            except CalvoraError as error:
                raise DraftError(409, str(error)) from None
        raise DraftError(409, "the description kept changing while it was read; try again")

    def take(self) -> Draft:
        """A new draft holding the file as it is now."""
        data = self._file()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            raise DraftError(409, "the description is not UTF-8 text, so the page cannot edit it") from None
        draft = Draft(secrets.token_urlsafe(12), text, hashlib.sha256(data).hexdigest())
        self._compile(draft)
        self._keep(draft)
        self._save(draft)
        return draft

    def _keep(self, draft: Draft) -> None:
        # Only this worker's copy goes: where the workers share a folder, another may be editing
        # the draft, and the folder is held to its own bound by when any worker last used each.
        with self._lock:
            while len(self._drafts) >= MAX_DRAFTS:
                oldest = min(self._drafts.values(), key=lambda d: d.touched)
                del self._drafts[oldest.id]
            self._drafts[draft.id] = draft

    def _shared(self, draft_id: str) -> Path | None:
        if self._folder is None or not _DRAFT_ID.fullmatch(draft_id):
            return None
        return self._folder / f"draft-{draft_id}.json"

    def _save(self, draft: Draft) -> None:
        """The draft written for the other workers, whole (written beside, then renamed)."""
        path = self._shared(draft.id)
        if path is not None:
            # A name of its own: two workers may save the same draft at once.
            fd, part = tempfile.mkstemp(dir=path.parent, prefix=f".{path.stem}.", suffix=".part")
            try:
                with os.fdopen(fd, "wb") as out:
                    out.write(orjson.dumps({"text": draft.text, "taken": draft.taken}))
                os.replace(part, path)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(part)
                raise
            _used(path)
            self._prune()

    def _prune(self) -> None:
        """The shared folder's drafts beyond the bound, least recently used by any worker first."""
        assert self._folder is not None
        held = []
        for path in self._folder.glob("draft-*.json"):
            with contextlib.suppress(OSError):
                held.append((path.stat().st_mtime_ns, path.name, path))
        for *_, path in sorted(held)[:-MAX_DRAFTS]:
            with contextlib.suppress(OSError):
                path.unlink()

    def _forget(self, draft_id: str) -> None:
        path = self._shared(draft_id)
        if path is not None:
            try:
                path.unlink()
            except FileNotFoundError:
                pass

    def _synced(self, draft_id: str, draft: Draft | None) -> Draft | None:
        """The draft as the workers' folder holds it, where another worker changed it (or took
        it) since this one last saw it."""
        path = self._shared(draft_id)
        if path is None:
            return draft
        try:
            held = orjson.loads(path.read_bytes())
        except (OSError, orjson.JSONDecodeError):
            return None  # dropped, or never taken
        _used(path)
        if draft is not None and (draft.text, draft.taken) == (held["text"], held["taken"]):
            return draft
        if draft is None:
            draft = Draft(draft_id, held["text"], held["taken"])
            self._compile(draft)
            self._keep(draft)
        else:
            draft.text, draft.taken = held["text"], held["taken"]
            self._compile(draft)
        return draft

    def get(self, draft_id: str) -> Draft:
        with self._lock:
            draft = self._drafts.get(draft_id)
        draft = self._synced(draft_id, draft)
        if draft is None:
            raise DraftError(404, "no such draft (drafts live as long as the server, at most "
                                  f"{MAX_DRAFTS} at once); take a new one")
        draft.touched = time.monotonic()
        return draft

    def edit(self, draft_id: str, text: str) -> Draft:
        draft = self.get(draft_id)
        draft.text = text
        self._compile(draft)
        self._save(draft)
        return draft

    def _compile(self, draft: Draft) -> None:
        data = draft.text.encode("utf-8")
        try:
            catalog = load_bytes(data, self.live.path)
        except CalvoraError as error:
            draft.snapshot, draft.problems, draft.warnings = None, _problems(error, str(self.live.path)), []
            return
        draft.snapshot = Snapshot.of(catalog, 0, hashlib.sha256(data).hexdigest())
        draft.problems, draft.warnings = [], catalog_warnings(catalog)

    def drop(self, draft_id: str) -> None:
        with self._lock:
            self._drafts.pop(draft_id, None)
        self._forget(draft_id)

    def publish(self, draft_id: str) -> int:
        """Write the draft over the description, if the file is still the one the draft was
        taken from, and serve it; the served version's number."""
        draft = self.get(draft_id)
        if draft.snapshot is None:
            raise DraftError(400, "the draft does not compile; mend its problems before publishing",
                             problems=draft.problems)
        data = draft.text.encode("utf-8")
        with self._lock, self._publishing():
            now = self._file()
            if hashlib.sha256(now).hexdigest() != draft.taken:
                raise DraftError(409, f"{self.live.path.name} was changed after this draft was taken; nothing was "
                                      "written. Take a new draft from the file as it is now and make the edit again",
                                 conflict=True)
            self._write(data)
            draft.taken = hashlib.sha256(data).hexdigest()
        self._save(draft)
        return self.live.adopt(data, draft.snapshot.catalog)

    @contextlib.contextmanager
    def _publishing(self) -> Iterator[None]:
        """Held while a draft is checked against the file and written over it: by this process,
        and with workers by every worker (a lock of a file in their folder)."""
        if self._folder is None:
            yield
            return
        import fcntl  # only workers share a folder, and only where there are workers

        fd = os.open(self._folder / "publish.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield
        finally:
            os.close(fd)

    def _write(self, data: bytes) -> None:
        path = self.live.path
        fd, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".draft")
        try:
            with os.fdopen(fd, "wb") as out:
                out.write(data)
                out.flush()
                os.fsync(out.fileno())
            try:
                os.chmod(temporary, os.stat(path).st_mode & 0o7777)
            except OSError:
                pass  # the file's own mode is kept where it can be
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise


def _used(path: Path) -> None:
    # Set from the clock rather than left to the file system, whose stamps can be a few
    # milliseconds coarse: the folder's bound goes by the order in which drafts were used.
    now = time.time_ns()
    with contextlib.suppress(OSError):
        os.utime(path, ns=(now, now))
