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


# ---- A description and the files it reads, as one version -------------------------------------

GRID = """
[products.box]
entry = "price"

[products.box.sources.price]
kind = "lookup"
attribute = "zone"
file = "zones.csv"
key = "zone"
value = "price"
"""


@pytest.fixture
def gridded(tmp_path):
    (tmp_path / "zones.csv").write_text("zone,price\nDE,5\nFR,7\n")
    path = tmp_path / "box.toml"
    path.write_text(GRID)
    return path


def grid_price(live, zone="DE"):
    catalog = live.current.catalog
    demand = catalog.product("box").demand_from_mapping({"date": "2027-01-01", "zone": zone})
    return catalog.price("box", demand)


def test_a_change_to_a_file_the_description_reads_is_reloaded_once_it_held_still(gridded):
    clock = Clock()
    live = LiveCatalog(gridded, settle=1.0, clock=clock)
    assert grid_price(live) == 5.0
    write(gridded.parent / "zones.csv", "zone,price\nDE,6\nFR,7\n", clock, at=0.0)
    assert live.check() is False and grid_price(live) == 5.0  # only just written
    clock.now = 1.5
    assert live.check() is True and grid_price(live) == 6.0
    digest = live.current.digest
    write(gridded.parent / "zones.csv", "zone,price\nDE,6\nFR,7\n", clock, at=2.0)  # touched, same bytes
    clock.now = 3.5
    assert live.check() is False and live.current.digest == digest


def test_a_file_changed_while_the_compilation_reads_it_is_not_taken(gridded, monkeypatch):
    import Calvora.serve.live as live_module

    live = LiveCatalog(gridded, settle=0)
    (gridded.parent / "zones.csv").write_text("zone,price\nDE,6\nFR,7\n")
    real_load = live_module.load_bytes

    def load_while_written(data, path):
        catalog = real_load(data, path)  # read the grid with DE = 6 ...
        grid = gridded.parent / "zones.csv"
        grid.write_text("zone,price\nDE,8\nFR,7\n")  # ... and another writer changed it meanwhile
        st = grid.stat()
        os.utime(grid, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
        return catalog

    monkeypatch.setattr(live_module, "load_bytes", load_while_written)
    assert live.check() is False and grid_price(live) == 5.0  # a mix of two versions is never served
    monkeypatch.setattr(live_module, "load_bytes", real_load)
    assert live.check() is True and grid_price(live) == 8.0


def test_a_broken_file_keeps_the_old_prices_until_it_is_mended(gridded):
    live = LiveCatalog(gridded, settle=0)
    (gridded.parent / "zones.csv").write_text("zone,price\nDE,5\nFR,7,9\n")
    assert live.check() is False and grid_price(live) == 5.0
    assert live.failure is not None and "zones.csv" in live.failure.problems[0]["text"]
    (gridded.parent / "zones.csv").write_text("zone,price\nDE,5.5\nFR,7\n")
    assert live.check() is True and grid_price(live) == 5.5 and live.failure is None
