"""Output files a user can trust: names from a description made safe as file names, results
written under an unpredictable temporary name and renamed over the target when complete, folders
of parts written beside the old one and swapped in, and what stopped runs left behind removed.

Every temporary file or folder is `.<target's name>.<random>.partial`, beside its target, created
exclusively, and held with an exclusive `flock` by its writer for as long as it is written. The
lock goes when the writer's process ends however it ends, so a later run takes a temporary whose
lock it can get for the leftover of a run that died (SIGKILL, a lost machine) and removes it
(`clean_leftovers`); a temporary that a live writer holds is left alone. Writers create and lock
their temporaries under a shared lock of the folder, which a clean-up takes exclusively, so a
clean-up never meets a temporary that is created but not yet locked.

Writers elsewhere in the package (tables, Dask datasets, charts, and any other sink) use:

    with atomic_output(path) as temporary:   # a file: write `temporary` by name
        write(temporary)
    with atomic_folder(path) as folder:      # a folder: fill `folder`, swapped in at the end
        fill(folder)

and `file_name(name)` for any name of a description that becomes part of a path.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import errno
import json
import os
import secrets
import shutil
import stat
import tempfile
import unicodedata
import warnings
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any

from ..errors import CalvoraError
from ..values import printable

try:
    import fcntl
except ImportError:  # pragma: no cover - not on POSIX: no locks, so leftovers are never taken
    fcntl = None  # type: ignore[assignment]

TEMPORARY_SUFFIX = ".partial"
# A folder moved aside by a swap that could not exchange the two in one step.
REPLACED_SUFFIX = ".replaced"
# Written into a folder of parts when all of them are there; readers check for it.
COMPLETE_MARKER = "_SUCCESS"

# Kept as they are in a file name; every other character is written %XX per UTF-8 byte.
_KEPT = frozenset("-_. +=,@")
# File systems limit a name to 255 bytes; room is left for a suffix such as ".parquet".
_MAX_NAME_BYTES = 200


# ---- Names -------------------------------------------------------------------------------------


def file_name(name: str) -> str:
    """The form of a description's name inside a file name: letters, digits and `- _ . + = , @`
    and space stay as they are; any other character, a leading `.` and every `%` become `%XX` per
    UTF-8 byte (`../x` becomes `%2E.%2Fx`, `a/b` becomes `a%2Fb`). Distinct names stay distinct,
    the result never holds a path separator or a control character, and never is `.` or `..`;
    it is at most 200 bytes long, or the name is refused."""
    if not name:
        raise CalvoraError("an empty name cannot name a file")
    parts = []
    for position, ch in enumerate(name):
        kept = (ch.isalnum() and ch.isprintable()) or ch in _KEPT
        if kept and not (position == 0 and ch == "."):
            parts.append(ch)
        else:
            parts.append("".join(f"%{byte:02X}" for byte in ch.encode("utf-8", "surrogatepass")))
    result = "".join(parts)
    if len(result.encode("utf-8")) > _MAX_NAME_BYTES:
        raise CalvoraError(f"the name {printable(name[:40])}... is too long for a file name "
                           f"(at most {_MAX_NAME_BYTES} bytes once made safe)")
    return result


def refuse_collisions(paths: Iterable[tuple[str, Path]]) -> None:
    """Refuse, before anything is written, two names whose outputs would be one file: the same
    path, or paths that differ only in letter case or Unicode normal form (one file on some file
    systems)."""
    seen: dict[str, str] = {}
    for name, path in paths:
        key = unicodedata.normalize("NFC", os.path.normpath(os.path.abspath(path))).casefold()
        if key in seen:
            raise CalvoraError(f"products {printable(seen[key])!r} and {printable(name)!r} would both be "
                               f"written to {printable(str(path))}")
        seen[key] = name


# ---- Locks -------------------------------------------------------------------------------------


def _lock(fd: int) -> bool:
    """Take the exclusive lock of an open file or folder without waiting; False if held."""
    if fcntl is None:  # pragma: no cover
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


@contextlib.contextmanager
def _folder_locked(folder: Path, exclusive: bool) -> Iterator[None]:
    """The folder's own lock: shared by writers while they create and lock a temporary, exclusive
    for a clean-up's scan, so that a clean-up never meets a temporary created but not yet locked."""
    if fcntl is None:  # pragma: no cover
        yield
        return
    fd = _open_folder(folder)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
        yield
    finally:
        os.close(fd)


def _create(folder: Path, make: Callable[[], tuple[int, str]]) -> tuple[int, Path]:
    """A temporary in `folder` made and opened by `make()`, locked by this writer."""
    with _folder_locked(folder, exclusive=False):
        fd, name = make()
        _lock(fd)
    return fd, Path(name)


def _open_folder(path: Path) -> int:
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)


# ---- One file ----------------------------------------------------------------------------------


def _make_parents(folder: Path) -> None:
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        # A file stands where a folder of the path should be.
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(folder)) from None


def _prefix(name: str) -> str:
    # Room for the random part and the suffix within a name of 255 bytes.
    return "." + name.encode("utf-8", "surrogatepass")[:200].decode("utf-8", "ignore") + "."


def _umask() -> int:
    """The process's umask, read without changing it: `os.umask` can only be read by setting it,
    which would let a file made meanwhile on another thread get the wrong mode."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):  # pragma: no cover - no /proc: fall back to the round trip
        pass
    mask = os.umask(0o022)  # pragma: no cover
    os.umask(mask)  # pragma: no cover
    return mask  # pragma: no cover


def _publish_mode(fd: int, folder: bool = False) -> None:
    """Give a temporary the mode any new file or folder would get. `mkstemp` and `mkdtemp` make
    them private (0600, 0700) so that nobody reads a half-written result; the published result
    must be readable by whoever the umask lets read new files, as a plain `open` would make it."""
    os.fchmod(fd, (0o777 if folder else 0o666) & ~_umask())


def _sync_folder(folder: Path) -> None:
    try:
        fd = _open_folder(folder)
    except OSError:  # pragma: no cover - a folder that cannot be opened cannot be synced either
        return
    try:
        os.fsync(fd)
    except OSError:  # pragma: no cover - some file systems do not sync folders
        pass
    finally:
        os.close(fd)


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str], *, make_parents: bool = True) -> Iterator[Path]:
    """A new, empty temporary file beside `path` for the body to write by name; when the body
    succeeds it is flushed to disk and renamed over `path` in one step, so a reader sees the
    old file or the new one, never a part. When the body fails or is interrupted, it is removed
    and `path` is untouched.

    The temporary is created exclusively under an unpredictable name (a link planted there
    cannot redirect the write), and is checked to still be the file created before it is renamed.
    Writers to one path in several threads or processes each write their own temporary; the last
    rename wins and leaves that writer's complete file. The folders up to `path` are made unless
    `make_parents` is false.

    A target that exists and is neither a regular file nor a folder (a device such as
    `/dev/null`, a FIFO, a socket, or a link to one) is not a file to replace: the body writes to
    it directly, as a shell redirection would, and it stays what it was."""
    path = Path(path)
    if _is_special(path):
        yield path
        return
    if make_parents:
        _make_parents(path.parent)
    fd, temporary = _create(path.parent, lambda: tempfile.mkstemp(prefix=_prefix(path.name),
                                                                   suffix=TEMPORARY_SUFFIX, dir=path.parent))
    try:
        created = os.fstat(fd)
        yield temporary
        now = os.lstat(temporary)
        if (now.st_dev, now.st_ino) != (created.st_dev, created.st_ino) or not stat.S_ISREG(now.st_mode):
            raise CalvoraError(f"{printable(str(temporary))} was replaced while it was written; {path} is unchanged")
        _publish_mode(fd)
        os.fsync(fd)  # the data the body wrote by name reaches the disk before the name does
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            if os.path.samestat(os.lstat(temporary), os.fstat(fd)):
                os.unlink(temporary)
        raise
    finally:
        os.close(fd)
    _sync_folder(path.parent)


def _is_special(path: Path) -> bool:
    try:
        mode = os.stat(path).st_mode
    except OSError:  # missing, or not reachable: the writer's own error says why
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


def _temporary_folder(path: Path) -> tuple[int, Path]:
    """A new, empty folder beside `path`, named and locked as a temporary (so that what a killed
    run left is found by `clean_leftovers`); its open descriptor, which holds the lock."""
    def make() -> tuple[int, str]:
        name = tempfile.mkdtemp(prefix=_prefix(path.name), suffix=TEMPORARY_SUFFIX, dir=path.parent)
        return _open_folder(Path(name)), name

    return _create(path.parent, make)


@contextlib.contextmanager
def scratch_folder(path: str | os.PathLike[str]) -> Iterator[Path]:
    """A new, empty folder beside `path` for a writer's scratch files, removed with them when the
    block ends however it ends. It is named and locked as a temporary, so that what a killed run
    left is found and removed by the next run into the folder (`clean_leftovers`) instead of
    staying in a shared $TMPDIR."""
    path = Path(path)
    fd, folder = _temporary_folder(path)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        os.close(fd)


# ---- A folder ----------------------------------------------------------------------------------


def _renameat2() -> Any:
    libc_name = ctypes.util.find_library("c")
    if not libc_name:  # pragma: no cover
        return None
    function = getattr(ctypes.CDLL(libc_name, use_errno=True), "renameat2", None)
    if function is not None:
        function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    return function


_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _exchange(a: Path, b: Path) -> bool:
    """Swap two existing paths in one step (Linux `renameat2`); False where that is not
    available, on this system or on this file system."""
    function = _renameat2()
    if function is None:  # pragma: no cover
        return False
    if function(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), str(b))


def swap_folder(new: Path, target: Path) -> None:
    """Put folder `new` at `target` and remove what stood there, in one step where the system
    allows it. Otherwise the old folder is first renamed aside to `.<name>.<random>.replaced`
    (held locked until removed), so that a run dying in between leaves the old folder whole,
    which the next run puts back (`clean_leftovers`)."""
    for _ in range(3):  # another writer may create or swap `target` meanwhile
        try:
            os.rename(new, target)
            return
        except OSError as error:
            if error.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                raise
        if _exchange(new, target):
            shutil.rmtree(new)  # now the old folder
            return
        aside = target.with_name(f"{_prefix(target.name)}{secrets.token_hex(4)}{REPLACED_SUFFIX}")
        try:
            fd = _open_folder(target)
        except FileNotFoundError:
            continue
        try:
            _lock(fd)
            os.rename(target, aside)
            os.rename(new, target)
            shutil.rmtree(aside)
            return
        finally:
            os.close(fd)
    raise CalvoraError(f"{printable(str(target))} kept changing while it was replaced; it is left as it was")


@contextlib.contextmanager
def atomic_folder(path: str | os.PathLike[str]) -> Iterator[Path]:
    """A new, empty temporary folder beside `path` for the body to fill; when the body succeeds
    it replaces `path` (`swap_folder`), so a reader sees the old folder or the new one, never a
    mix. When the body fails or is interrupted, the temporary folder is removed and `path` is
    untouched. The folder is held locked while the body runs."""
    path = Path(path)
    _make_parents(path.parent)
    fd, folder = _temporary_folder(path)
    try:
        yield folder
        _publish_mode(fd, folder=True)
        swap_folder(folder, path)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    finally:
        os.close(fd)
    _sync_folder(path.parent)


def mark_complete(folder: Path, summary: dict[str, Any]) -> None:
    """Write the folder's completeness marker, `_SUCCESS`, holding `summary` as JSON; written
    last, so a folder with it holds every part."""
    with atomic_output(folder / COMPLETE_MARKER, make_parents=False) as temporary:
        temporary.write_text(json.dumps(summary, sort_keys=True) + "\n", encoding="utf-8")


def is_complete(folder: str | os.PathLike[str]) -> bool:
    """Whether `folder` carries the completeness marker of a finished write."""
    return (Path(folder) / COMPLETE_MARKER).is_file()


# ---- Leftovers ---------------------------------------------------------------------------------


def _is_leftover_name(name: str) -> bool:
    return name.startswith(".") and (name.endswith(TEMPORARY_SUFFIX) or name.endswith(REPLACED_SUFFIX))


def _target_of(name: str) -> str:
    """`.<target>.<random>.replaced` -> `<target>`."""
    return name[1:].rsplit(".", 2)[0]


class LeftoverWarning(UserWarning):
    """Temporaries of stopped runs were removed from an output folder (the command line prints
    it as a warning line)."""


def report_leftovers(folder: str | os.PathLike[str]) -> list[Path]:
    """`clean_leftovers`, with a `LeftoverWarning` naming what it removed, if anything."""
    cleaned = clean_leftovers(folder)
    if cleaned:
        names = ", ".join(printable(p.name) for p in cleaned[:3]) + (", ..." if len(cleaned) > 3 else "")
        warnings.warn(f"{printable(str(folder))}: removed {len(cleaned)} unfinished temporar"
                      f"{'y' if len(cleaned) == 1 else 'ies'} left by runs that stopped ({names})",
                      LeftoverWarning, stacklevel=3)
    return cleaned


def clean_leftovers(folder: str | os.PathLike[str]) -> list[Path]:
    """Remove the temporaries that stopped runs left in `folder` (not below it): every
    `.*.partial` file or folder whose lock can be taken, that is, whose writer is gone, and
    that this user owns. A folder moved aside by an interrupted swap is put back where its
    target is missing, else removed. Returns what was removed or put back."""
    folder = Path(folder)
    try:
        with _folder_locked(folder, exclusive=True):
            return _clean(folder)
    except (FileNotFoundError, NotADirectoryError):
        return []


def _clean(folder: Path) -> list[Path]:
    cleaned = []
    for name in sorted(os.listdir(folder)):
        if not _is_leftover_name(name):
            continue
        path = folder / name
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:  # a link planted under such a name, or gone meanwhile: not ours to touch
            continue
        try:
            info = os.fstat(fd)
            if info.st_uid != os.geteuid() or not _lock(fd):
                continue
            if stat.S_ISDIR(info.st_mode):
                target = folder / _target_of(name)
                if name.endswith(REPLACED_SUFFIX) and not os.path.lexists(target):
                    if len(target.name.encode("utf-8", "surrogatepass")) >= 200:
                        continue  # the name was cut short: where it belongs is not known
                    os.rename(path, target)
                else:
                    shutil.rmtree(path)
            elif stat.S_ISREG(info.st_mode):
                os.unlink(path)
            else:
                continue
            cleaned.append(path)
        except FileNotFoundError:  # removed by another run meanwhile
            continue
        finally:
            os.close(fd)
    return cleaned


__all__ = ["COMPLETE_MARKER", "LeftoverWarning", "atomic_folder", "atomic_output", "clean_leftovers", "file_name",
           "is_complete", "mark_complete", "refuse_collisions", "report_leftovers", "scratch_folder", "swap_folder"]
