"""Reloading a served description: an edit is taken only once the file is whole and has held
still, never a version caught while it was written, and never anything but a regular file of a
bounded size. Every look is made by calling `check` directly, with the clock given by the test."""

from __future__ import annotations

import os

import pytest

pytest.importorskip("pyarrow")

from Calvora.serve.live import LiveCatalog  # noqa: E402

from serve_fixtures import box  # noqa: E402

# A price as its own last line: the file cut after "value = 83" still parses, with another price.
PRICED = """
[products.box]
entry = "price"

[products.box.sources.price]
kind = "constant"
value = {value}
"""


class Clock:
    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


def served_price(live):
    catalog = live.current.catalog
    return catalog.price("box", catalog.product("box").demand_from_mapping({"date": "2027-01-01"}))


def write(path, text, clock, at):
    """Write `text` in place (as an editor that truncates and writes does), at time `at`."""
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(text.encode())
    clock.now = at
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + int(at * 1e9) + 1))  # a coarse clock cannot hide it


@pytest.fixture
def priced(tmp_path):
    path = tmp_path / "box.toml"
    path.write_text(PRICED.format(value="5.0"))
    return path


def test_a_file_is_taken_only_after_it_held_still_for_the_settle_time(priced):
    clock = Clock()
    live = LiveCatalog(priced, settle=1.0, clock=clock)
    final = PRICED.format(value="830.0")
    cut = final[:final.index("830") + 2]  # a writer between two writes: "value = 83"
    write(priced, cut, clock, at=0.0)
    assert live.check() is False  # parses, but was only just written
    write(priced, final, clock, at=0.5)
    assert live.check() is False  # changed again: the wait starts over
    clock.now = 1.2
    assert live.check() is False and served_price(live) == 5.0
    clock.now = 1.6
    assert live.check() is True and served_price(live) == 830.0
    assert live.reloads == 1 and live.failure is None


def test_a_file_changed_while_it_is_read_is_not_taken(priced, monkeypatch):
    live = LiveCatalog(priced, settle=0)
    priced.write_text(PRICED.format(value="83").rstrip())
    real_read = os.read
    appended = []

    def read_while_written(fd, size):
        chunk = real_read(fd, size)
        if not appended:  # the writer adds the rest of its number after the first read
            appended.append(True)
            with open(priced, "a") as f:
                f.write("0.0\n")
        return chunk

    monkeypatch.setattr(os, "read", read_while_written)
    assert live.check() is False and served_price(live) == 5.0
    monkeypatch.setattr(os, "read", real_read)
    assert live.check() is True and served_price(live) == 830.0


@pytest.mark.parametrize("kind", ["fifo", "device", "too large"])
def test_only_a_regular_file_of_bounded_size_is_read(priced, kind):
    live = LiveCatalog(priced, settle=0, max_bytes=4096)
    priced.unlink()
    if kind == "fifo":
        os.mkfifo(priced)  # no writer: a blocking read would wait for ever
    elif kind == "device":
        os.symlink("/dev/zero", priced)  # endless
    else:
        priced.write_text(PRICED.format(value="5.0") + "#" * 5000)
    assert live.check() is False
    [problem] = live.failure.problems
    expected = "larger than 4,096 bytes" if kind == "too large" else "not a regular file"
    assert expected in problem["message"] and served_price(live) == 5.0
    priced.unlink()
    priced.write_text(PRICED.format(value="7.0"))
    assert live.check() is True and served_price(live) == 7.0 and live.failure is None


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_serving_refuses_a_description_that_is_not_a_regular_file(tmp_path, kind):
    from Calvora.errors import DescriptionError

    path = tmp_path / "box.toml"
    os.mkfifo(path) if kind == "fifo" else os.symlink("/dev/zero", path)
    with pytest.raises(DescriptionError, match="not a regular file"):
        LiveCatalog(path)


def test_an_unchanged_file_touched_again_is_not_a_new_version(tmp_path):
    path = tmp_path / "box.toml"
    path.write_text(box())
    clock = Clock()
    live = LiveCatalog(path, settle=1.0, clock=clock)
    os.utime(path, ns=(0, 10**9))
    assert live.check() is False
    clock.now = 2.0
    assert live.check() is False and live.current.version == 1 and live.failure is None
