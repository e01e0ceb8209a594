"""The decision log: one JSON line per demand the service answered, with the request's id, the
time, the route, the product, the demand as sent, the price or the reason there is none, and the
content hash of the description version that priced it.

A request's lines are made in one serialisation and written with one `write` of whole lines,
before its answer is sent: a crash of the server loses no answered demand, and a crash of the
machine at most what the system had not yet put on disk, unless `fsync` is asked for, which
waits for the disk before each answer. A write cut short (a full disk) leaves a part of a line;
the next write begins with a line break, so every other line stays whole.

The file is rotated by size: before a write that would take it over `max_bytes`, `NAME.jsonl`
is renamed `NAME.1.jsonl` (the older ones moving up, the one beyond `keep` dropped) and a new
file is created exclusively. A request's lines always go into one file, whole.

Worker processes (`calvora serve --workers N`) share one file (`shared`): each write takes an
exclusive `flock` on the file it is about to append to, and first makes sure that file is still
the one under the log's name (another worker may have rotated it meanwhile, and then it opens the
new one); its size and whether it ends inside a line are read from the file itself. A rotation
creates the new file and locks it before it lets go of the old one, so a worker waiting for the
old one's lock finds the new one there.
"""

from __future__ import annotations

import os
import re
import stat
import threading
from collections.abc import Sequence
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

import orjson

from ..errors import CalvoraError

DEFAULT_MAX_BYTES = 64 * 1024 * 1024
DEFAULT_KEEP = 5
# A caller's request id is taken as it is when it is this: letters, digits and a few marks, so
# that it never carries anything a log reader or a terminal would act on.
_REQUEST_ID = re.compile(rb"[A-Za-z0-9][A-Za-z0-9._:@+=-]{0,127}")
# The C1 controls (U+0080 to U+009F) in UTF-8: JSON lets them stand raw, and some terminals act
# on them as they do on ESC. orjson writes C0 controls as escapes already.
_C1 = re.compile(rb"\xc2([\x80-\x9f])")


def request_id(given: bytes | None) -> str:
    """The caller's `X-Request-Id` when it is well formed, else a new one (a random UUID, as
    `uuid.uuid4` makes it)."""
    if given is not None and _REQUEST_ID.fullmatch(given):
        return given.decode("ascii")
    return _new_id()


class _Ids:
    """Random UUIDs cut from one read of the system's random bytes for many ids: `uuid.uuid4`
    reads 16 bytes a call, a system call for every request that comes without an id."""

    __slots__ = ("_pool", "_at")
    _BATCH = 256

    def __init__(self) -> None:
        self._pool = b""
        self._at = 0

    def __call__(self) -> str:
        at = self._at
        if at >= len(self._pool):
            self._pool, at = os.urandom(16 * self._BATCH), 0
        self._at = at + 16
        # The version (4) and the variant (10xx) bits, as RFC 9562 sets them for a random UUID.
        raw = bytearray(self._pool[at:at + 16])
        raw[6] = raw[6] & 0x0F | 0x40
        raw[8] = raw[8] & 0x3F | 0x80
        h = raw.hex()
        return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"

    def forget(self) -> None:
        self._pool, self._at = b"", 0


_new_id = _Ids()
# A worker process forked with the supervisor's bytes would repeat its ids.
os.register_at_fork(after_in_child=_new_id.forget)


def _text(value: Any) -> Any:
    """What orjson cannot write itself (a duration, a decimal, bytes from an Arrow column), as text."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    return str(value)


def _escape_c1(match: "re.Match[bytes]") -> bytes:
    return b"\\u00%02x" % match.group(1)[0]


def decision_lines(request: str, route: str, product: str, version: str, demands: Sequence[Any],
                   prices: Sequence[Any], reasons: Sequence[str | None], refused: Sequence[bool] | None = None
                   ) -> bytes | memoryview:
    """The lines of one answer, one per demand: `demands[i]` as sent (JSON values, or an Arrow
    row as a mapping), its price (None for none) and the reason (the description's, or why the
    demand was refused where `refused[i]`)."""
    if not demands:
        return b""
    time = datetime.now(timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")
    head = orjson.dumps({"request_id": request, "time": time, "route": route, "product": product,
                         "version": version})[:-1] + b","
    if refused is None:
        records = [{"demand": d, "price": p, "reason": r, "outcome": "no price" if p is None else "priced"}
                   for d, p, r in zip(demands, prices, reasons)]
    else:
        records = [{"demand": d, "price": p, "reason": r,
                    "outcome": "refused" if x else "no price" if p is None else "priced"}
                   for d, p, r, x in zip(demands, prices, reasons, refused)]
    # One serialisation for the whole answer: the records as one array between two empty ones,
    # each separator before a record then made into a line break and the shared fields, and the
    # ends cut off. A demand that holds the separator itself (an array of objects) is given away
    # by the length, and then each record is written on its own.
    try:
        array = orjson.dumps([_EDGE, *records, _EDGE], default=_text)
    except orjson.JSONEncodeError:  # nested beyond orjson's depth, or a key that is not text
        array = None
    between = b"}\n" + head + b'"demand":'
    if array is not None:
        lines = array.replace(_BETWEEN, between)
        if len(lines) == len(array) + (len(records) + 1) * (len(between) - len(_BETWEEN)):
            # Cut without a copy: from the first record's shared fields to the last one's line break.
            cut = memoryview(lines)[len(_START) + 2:-(len(between) - 2 + len(_END))]
            return _C1.sub(_escape_c1, bytes(cut)) if b"\xc2" in lines else cut
    data = b"".join([head + _record(r)[1:] for r in records])
    return _C1.sub(_escape_c1, data) if b"\xc2" in data else data


_EDGE = {"demand": 0}
_START = b'[{"demand":0'
_END = b"0}]"
_BETWEEN = b'},{"demand":'


def _record(record: dict[str, Any]) -> bytes:
    try:
        return orjson.dumps(record, default=_text, option=orjson.OPT_APPEND_NEWLINE)
    except orjson.JSONEncodeError:
        return orjson.dumps({**record, "demand": _text(record["demand"])}, default=_text,
                            option=orjson.OPT_APPEND_NEWLINE)


class DecisionLog:
    """The log file `path`, appended to (a file left by an earlier run is continued). `write`
    may be called from any thread; writes do not interleave."""

    def __init__(self, path: str | os.PathLike[str], *, max_bytes: int = DEFAULT_MAX_BYTES, keep: int = DEFAULT_KEEP,
                 fsync: bool = False, shared: bool = False) -> None:
        if max_bytes < 1 or keep < 0:
            raise CalvoraError("the decision log needs a size limit of 1 byte or more and 0 or more files kept")
        self.path = Path(path)
        self.max_bytes, self.keep, self.fsync, self.shared = max_bytes, keep, fsync, shared
        self._lock = threading.Lock()
        self._cut = False  # the last write was cut short: the file ends inside a line
        self._fd = -1
        self._open(exclusive=False)

    def _open(self, *, exclusive: bool) -> None:
        flags = os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | getattr(os, "O_NOFOLLOW", 0)
        try:
            # A new file after a rotation is created, never taken over: whatever took its name
            # meanwhile (a link planted there) is refused.
            fd = os.open(self.path, flags | (os.O_EXCL if exclusive else 0) | os.O_NONBLOCK, 0o666)
        except OSError as error:
            raise CalvoraError(f"cannot open the decision log {self.path}: {error.strerror or error}") from None
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            os.close(fd)
            raise CalvoraError(f"cannot open the decision log {self.path}: not a regular file")
        self._fd, self._size = fd, info.st_size
        # A run that died in the middle of a line left it without its line break.
        self._cut = info.st_size > 0 and os.pread(fd, 1, info.st_size - 1) != b"\n"

    def _rotated(self, n: int) -> Path:
        return self.path.with_name(f"{self.path.stem}.{n}{self.path.suffix}")

    def _rotate(self) -> None:
        old, self._fd = self._fd, -1
        try:
            if self.keep == 0:
                os.unlink(self.path)
            else:
                for n in range(self.keep - 1, 0, -1):
                    try:
                        os.replace(self._rotated(n), self._rotated(n + 1))
                    except FileNotFoundError:
                        pass
                os.replace(self.path, self._rotated(1))
            self._cut = False
            self._open(exclusive=True)
            if self.shared:
                import fcntl  # only workers share the file, and only where there are workers

                fcntl.flock(self._fd, fcntl.LOCK_EX)
        finally:
            os.close(old)  # only now: a worker waiting for its lock then finds the new file

    def _lock_current(self) -> None:
        """Lock the file under the log's name, opening it anew when another worker rotated the
        one open here, and take its size and last byte from it."""
        import fcntl

        while True:
            if self._fd < 0:
                self._open(exclusive=False)
            fcntl.flock(self._fd, fcntl.LOCK_EX)
            mine = os.fstat(self._fd)
            try:
                named = os.stat(self.path, follow_symlinks=False)
                same = (named.st_dev, named.st_ino) == (mine.st_dev, mine.st_ino)
            except FileNotFoundError:
                same = False
            if same:
                self._size = mine.st_size
                self._cut = mine.st_size > 0 and os.pread(self._fd, 1, mine.st_size - 1) != b"\n"
                return
            os.close(self._fd)  # lets go of its lock too
            self._fd = -1

    def write(self, lines: bytes | memoryview) -> None:
        """Append `lines` (whole lines) in one write, rotating first when they would take the
        file over its limit. Raises `OSError` when they cannot be written."""
        if not lines:
            return
        with self._lock:
            if self.shared:
                import fcntl

                self._lock_current()
                try:
                    self._write(lines)
                finally:
                    if self._fd >= 0:
                        fcntl.flock(self._fd, fcntl.LOCK_UN)
            else:
                self._write(lines)

    def _write(self, lines: bytes | memoryview) -> None:
        if self._fd < 0:  # a rotation failed half-way: try to open the file again
            self._open(exclusive=False)
        if self._size > 0 and self._size + len(lines) > self.max_bytes:
            self._rotate()
        if self._cut:
            lines = b"\n" + lines
        view, done = memoryview(lines), 0
        try:
            while done < len(lines):
                done += os.write(self._fd, view[done:])
        except OSError:
            self._size += done
            if done:
                self._cut = lines[done - 1:done] != b"\n"
            raise
        self._size += done
        self._cut = False
        if self.fsync:
            os.fsync(self._fd)

    def close(self) -> None:
        with self._lock:
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1

