"""Output files a user can trust (Calvora.files and the writers built on it): names from a
description never leave the output folder, two products never share a file, temporaries are
exclusive and unpredictable, a rerun that fails or dies leaves the old result or the new one, and
what a stopped run left is removed by the next run into that folder."""

import json
import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import Calvora
from Calvora import CalvoraError, files

TABLE = {"attributes": [{"name": "weight", "domains": [1.0, 2.0, 3.0]}]}


def described(*names, scale=1.0):
    """Products of the given names, each pricing weight * scale over a table of three weights."""
    return {"products": {name: {
        "entry": "price",
        "sources": {"weight": {"kind": "attribute", "attribute": "weight"},
                    "price": {"kind": "formula", "formula": f"w * {scale}", "inputs": {"w": "weight"}}},
        "table": TABLE,
    } for name in names}}


def tree(root):
    """Every path under `root`, relative, as text."""
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*"))


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(Calvora.__file__).parents[1]), os.environ.get("PYTHONPATH", "")]))


def run_child(code, *args):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          env=child_env(), timeout=600)


# ---- Names -------------------------------------------------------------------------------------


@pytest.mark.parametrize("name, expected", [
    ("parcel", "parcel"),
    ("Papier à lettres A4", "Papier à lettres A4"),
    ("../../escaped", "%2E.%2F..%2Fescaped"),
    ("/etc/passwd", "%2Fetc%2Fpasswd"),
    (".", "%2E"),
    ("..", "%2E."),
    (".hidden", "%2Ehidden"),
    ("a\\b:c", "a%5Cb%3Ac"),
    ("50%", "50%25"),
    ("%2Fx", "%252Fx"),  # distinct from "/x"
    ("a\x00b\x1b[2J", "a%00b%1B%5B2J"),
    ("x\u202egpj", "x%E2%80%AEgpj"),
])
def test_a_name_becomes_one_file_name_inside_its_folder(tmp_path, name, expected):
    assert files.file_name(name) == expected
    assert os.path.dirname(os.path.normpath(tmp_path / files.file_name(name))) == str(tmp_path)


def test_a_name_too_long_for_a_file_name_is_refused():
    with pytest.raises(CalvoraError, match="too long for a file name"):
        files.file_name("é" * 101)


def test_a_product_name_writes_inside_the_output_folder(tmp_path):
    out = tmp_path / "out" / "a"
    stats = Calvora.write_tables(Calvora.load(described("../../escaped", "/tmp/abs", "x", "./x")),
                                 out / "{product}.csv")
    assert [s.rows for s in stats] == [3, 3, 3, 3]
    assert tree(tmp_path) == ["out", "out/a", "out/a/%2E%2Fx.csv", "out/a/%2E.%2F..%2Fescaped.csv",
                              "out/a/%2Ftmp%2Fabs.csv", "out/a/x.csv"]


def test_products_that_would_share_a_file_are_refused_before_anything_is_written(tmp_path):
    catalog = Calvora.load(described("Parcel", "parcel"))  # one file where letter case is not told apart
    with pytest.raises(CalvoraError, match="products 'Parcel' and 'parcel' would both be written to"):
        Calvora.write_tables(catalog, tmp_path / "{product}.parquet")
    assert tree(tmp_path) == []


# ---- One file: exclusive temporaries, atomic replacement ----------------------------------------


def test_temporaries_are_new_unpredictable_and_exclusive(tmp_path):
    target = tmp_path / "t.csv"
    with files.atomic_output(target) as first, files.atomic_output(target) as second:
        assert first != second and first.parent == second.parent == tmp_path
        assert first.name.startswith(".t.csv.") and first.name.endswith(".partial")
        assert str(os.getpid()) not in first.name  # nothing a neighbour could guess
        assert first.stat().st_size == 0 and not first.is_symlink()
        first.write_text("first")
        second.write_text("second")
    assert target.read_text() == "first"  # the last rename wins, and it is a whole file
    assert tree(tmp_path) == ["t.csv"]


def test_a_planted_link_redirects_nothing(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious")
    # The names a writer of earlier versions used: each a link to the victim.
    for pid in range(os.getpid() - 2, os.getpid() + 3):
        (tmp_path / f".out.csv.{pid}.partial").symlink_to(victim)
    Calvora.write_tables(Calvora.load(described("p")), tmp_path / "out.csv")
    assert victim.read_text() == "precious"
    assert (tmp_path / "out.csv").read_text().splitlines()[1:] == ["1,1", "2,2", "3,3"]


def test_a_temporary_swapped_for_a_link_is_not_renamed_into_place(tmp_path):
    (tmp_path / "other").write_text("other")
    with pytest.raises(CalvoraError, match="was replaced while it was written"):
        with files.atomic_output(tmp_path / "t") as temporary:
            temporary.unlink()
            temporary.symlink_to(tmp_path / "other")
    assert not (tmp_path / "t").exists()


def test_a_failed_writer_leaves_the_last_complete_file(tmp_path):
    target = tmp_path / "t"
    with pytest.raises(ZeroDivisionError):
        with files.atomic_output(target) as failing:
            failing.write_text("half")
            with files.atomic_output(target) as succeeding:
                succeeding.write_text("whole")
            raise ZeroDivisionError
    assert tree(tmp_path) == ["t"] and target.read_text() == "whole"


def test_writers_in_two_threads_each_leave_a_complete_file(tmp_path):
    catalogs = [Calvora.load(described("p", scale=scale)) for scale in (1.0, 10.0)]
    expected = {scale: pa.table({"weight": [1.0, 2.0, 3.0], "price": [w * scale for w in (1.0, 2.0, 3.0)]})
                for scale in (1.0, 10.0)}
    errors = []

    def write(catalog):
        try:
            for _ in range(20):
                Calvora.write_tables(catalog, tmp_path / "p.parquet", chunk_size=1)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=write, args=(c,)) for c in catalogs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert tree(tmp_path) == ["p.parquet"]
    assert pq.read_table(tmp_path / "p.parquet").to_pylist() in [t.to_pylist() for t in expected.values()]


# ---- Stopped runs ------------------------------------------------------------------------------

# `calvora tables` in a child that sends itself SIGNAL once the first batch is written.
STOPPED_RUN = """
    import os, signal, sys
    import Calvora.tables.generate as tables
    from Calvora import cli

    batches = tables.product_batches

    def stopping(*args, **kwargs):
        for i, batch in enumerate(batches(*args, **kwargs)):
            if i == 1:
                os.kill(os.getpid(), getattr(signal, sys.argv[1]))
            yield batch

    tables.product_batches = stopping
    sys.exit(cli.main(sys.argv[2:]))
"""


def big_description(tmp_path):
    path = tmp_path / "big.json"
    path.write_text(json.dumps({"products": {"p": {
        "entry": "w", "sources": {"w": {"kind": "attribute", "attribute": "weight"}},
        "table": {"attributes": [{"name": "weight", "domains": [float(w) for w in range(1000)]}]}}}}))
    return path


@pytest.mark.parametrize("name, code, message", [
    ("SIGINT", 130, "error: interrupted"),
    ("SIGTERM", 143, "error: terminated"),
])
def test_a_stopped_command_says_so_in_one_line_and_leaves_no_temporary(tmp_path, name, code, message):
    out = tmp_path / "out"
    out.mkdir()
    (out / "p.csv").write_text("the previous result\n")
    run = run_child(STOPPED_RUN, name, "tables", str(big_description(tmp_path)), "--out", str(out / "p.csv"),
                    "--chunk-size", "10", "--quiet")
    assert (run.returncode, run.stderr, run.stdout) == (code, message + "\n", "")
    assert tree(out) == ["p.csv"] and (out / "p.csv").read_text() == "the previous result\n"


def test_the_next_run_removes_what_a_killed_run_left(tmp_path):
    out = tmp_path / "out"
    killed = run_child(STOPPED_RUN, "SIGKILL", "tables", str(big_description(tmp_path)), "--out",
                       str(out / "p.csv"), "--chunk-size", "10", "--quiet")
    assert killed.returncode == -signal.SIGKILL
    [left] = tree(out)
    assert left.startswith(".p.csv.") and left.endswith(".partial")
    run = run_child(STOPPED_RUN, "SIGCONT", "tables", str(big_description(tmp_path)), "--out", str(out / "p.csv"),
                    "--quiet")
    assert run.returncode == 0, run.stderr
    assert run.stderr == (f"warning: {out}: removed 1 unfinished temporary left by runs that stopped ({left})\n")
    assert tree(out) == ["p.csv"] and len((out / "p.csv").read_text().splitlines()) == 1001


def test_a_killed_xlsx_run_leaves_no_scratch_file_in_tmpdir_and_the_next_run_cleans_up(tmp_path):
    out, scratch = tmp_path / "out", tmp_path / "tmp"
    scratch.mkdir()
    env = dict(child_env(), TMPDIR=str(scratch))
    args = ["tables", str(big_description(tmp_path)), "--out", str(out / "p.xlsx"), "--chunk-size", "10", "--quiet"]
    killed = subprocess.run([sys.executable, "-c", textwrap.dedent(STOPPED_RUN), "SIGKILL", *args],
                            capture_output=True, text=True, env=env, timeout=600)
    assert killed.returncode == -signal.SIGKILL
    assert list(scratch.iterdir()) == []
    assert len(tree(out)) >= 2 and all(p.startswith(".p.xlsx.") for p in tree(out))  # the file and its scratch
    run = subprocess.run([sys.executable, "-m", "Calvora", *args], capture_output=True, text=True, env=env,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    assert "removed 2 unfinished temporaries" in run.stderr
    assert tree(out) == ["p.xlsx"] and list(scratch.iterdir()) == []


# `calvora tables` in a child that kills itself (SIGKILL: nothing of its own runs after) at one
# point of the write: when batch N is asked for, once the last batch is out, or at the rename.
KILLED_AT = """
    import os, signal, sys
    import Calvora.tables.generate as tables
    from Calvora import cli

    point = sys.argv[1]
    batches = tables.product_batches
    replace = os.replace

    def die():
        os.kill(os.getpid(), signal.SIGKILL)

    def killing(*args, **kwargs):
        for i, batch in enumerate(batches(*args, **kwargs)):
            if point == f"batch {i}":
                die()
            yield batch
        if point == "after the last batch":
            die()

    def renaming(source, target):
        if point == "before the rename":
            die()
        replace(source, target)
        if point == "after the rename":
            die()

    tables.product_batches = killing
    os.replace = renaming
    sys.exit(cli.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("point, survivor", [
    ("batch 0", "old"), ("batch 1", "old"), ("batch 37", "old"), ("batch 99", "old"),
    ("after the last batch", "old"), ("before the rename", "old"), ("after the rename", "new"),
])
def test_a_parquet_output_killed_at_any_point_is_the_old_file_or_the_complete_new_one(tmp_path, point, survivor):
    out = tmp_path / "out"
    out.mkdir()
    old = pa.table({"weight": [1.5], "price": [1.5]})
    pq.write_table(old, out / "p.parquet")
    before = (out / "p.parquet").read_bytes()
    killed = run_child(KILLED_AT, point, "tables", str(big_description(tmp_path)), "--out", str(out / "p.parquet"),
                       "--chunk-size", "10", "--quiet")
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    if survivor == "old":
        assert (out / "p.parquet").read_bytes() == before
    else:
        new = pq.read_table(out / "p.parquet")
        assert new.column("weight").to_pylist() == [float(w) for w in range(1000)] == new.column("price").to_pylist()
    assert [name for name in tree(out) if not name.startswith(".")] == ["p.parquet"]


def test_a_temporary_that_a_live_writer_holds_is_left_alone(tmp_path):
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys
        from Calvora import files
        with files.atomic_output(sys.argv[1]) as temporary:
            print(temporary.name, flush=True)
            sys.stdin.readline()
    """), str(tmp_path / "t")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        name = holder.stdout.readline().strip()
        (tmp_path / ".u.dead0001.partial").write_text("")  # no writer holds this one
        assert files.clean_leftovers(tmp_path) == [tmp_path / ".u.dead0001.partial"]
        assert tree(tmp_path) == [name]
    finally:
        holder.communicate("\n", timeout=120)
    assert holder.returncode == 0 and tree(tmp_path) == ["t"]


# ---- Folders of parts (Dask) -------------------------------------------------------------------


@pytest.fixture
def cdask():
    pytest.importorskip("dask")
    from Calvora import dask

    return dask


def dataset(directory):
    return pa.concat_tables([pq.read_table(f) for f in sorted(Path(directory).glob("part-*.parquet"))])


def test_a_dask_dataset_is_marked_complete_and_stays_in_its_folder(cdask, tmp_path):
    out = tmp_path / "out"
    stats = cdask.write_tables(described("/abs", "../up"), out, partition_rows=2, progress=False)
    assert tree(tmp_path) == sorted([
        "out", "out/%2Fabs", "out/%2E.%2Fup", *(f"out/{p}/table-0000" for p in ("%2Fabs", "%2E.%2Fup")),
        *(f"out/{p}/table-0000/{f}" for p in ("%2Fabs", "%2E.%2Fup")
          for f in ("_SUCCESS", "part-00000000000000000000.parquet", "part-00000000000000000002.parquet"))])
    directory = out / "%2Fabs" / "table-0000"
    assert files.is_complete(directory)
    assert json.loads((directory / "_SUCCESS").read_text()) == {"parts": 2, "priced": 3, "rows": 3}
    assert dataset(directory).column("price").to_pylist() == [1.0, 2.0, 3.0] and stats[0].rows == 3


@pytest.mark.parametrize("stop", [RuntimeError, KeyboardInterrupt])
def test_a_dask_rerun_that_fails_midway_leaves_the_old_datasets(cdask, tmp_path, monkeypatch, stop):
    out = tmp_path / "out"
    cdask.write_tables(described("p", "q"), out, partition_rows=1, progress=False)
    before = {path: (out / path).read_bytes() for path in tree(out) if (out / path).is_file()}
    written = []
    real = cdask.write_part

    def failing(*args):
        if len(written) >= 3:  # parts are written on several threads: one or two more may get through
            raise stop("stopped midway")
        written.append(real(*args))
        return written[-1]

    monkeypatch.setattr(cdask, "write_part", failing)
    with pytest.raises(stop):
        cdask.write_tables(described("p", "q", scale=10.0), out, partition_rows=1, progress=False)
    assert len(written) >= 3
    assert {path: (out / path).read_bytes() for path in tree(out) if (out / path).is_file()} == before
    assert [p for p in tree(out) if p.startswith(".")] == []


# A Dask run in a child that kills itself, SIGKILL, once its third part is written.
KILLED_DASK_RUN = """
    import os, signal, sys
    from Calvora.tables import dask as cdask

    real = cdask.write_part
    written = []

    def dying(*args):
        written.append(real(*args))
        if len(written) == 3:
            os.kill(os.getpid(), signal.SIGKILL)
        return written[-1]

    cdask.write_part = dying
    cdask.write_tables(sys.argv[1], sys.argv[2], partition_rows=100, progress=False)
"""


def test_a_killed_dask_rerun_leaves_the_old_datasets_and_the_next_run_cleans_up(cdask, tmp_path):
    description, out = big_description(tmp_path), tmp_path / "out"
    cdask.write_tables(description, out, partition_rows=300, progress=False)
    old = dataset(out / "p" / "table-0000")
    killed = run_child(KILLED_DASK_RUN, str(description), str(out))
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    # The old dataset whole at its place; the dead run's folder beside it, hidden and unmarked.
    assert dataset(out / "p" / "table-0000") == old and files.is_complete(out / "p" / "table-0000")
    [left] = [name for name in os.listdir(out) if name != "p"]
    assert left.startswith(".p.") and left.endswith(".partial")
    assert not files.is_complete(out / left / "table-0000")
    with pytest.warns(files.LeftoverWarning, match=r"removed 1 unfinished temporary left by runs that stopped"):
        stats = cdask.write_tables(description, out, partition_rows=100, progress=False)
    assert os.listdir(out) == ["p"] and stats[0].rows == 1000
    assert dataset(out / "p" / "table-0000") == old
    assert len(list((out / "p" / "table-0000").glob("part-*"))) == 10


def test_a_dask_run_never_replaces_a_folder_it_did_not_write(cdask, tmp_path):
    mine = tmp_path / "out" / "p"
    mine.mkdir(parents=True)
    (mine / "notes.txt").write_text("mine")
    with pytest.raises(CalvoraError, match="holds notes.txt, which is not a table this program wrote"):
        cdask.write_tables(described("p"), tmp_path / "out", progress=False)
    assert tree(tmp_path / "out") == ["p", "p/notes.txt"]


def test_swapping_without_an_exchange_leaves_the_old_folder_to_restore(tmp_path, monkeypatch):
    """Where the two folders cannot be exchanged in one step, a run that dies between its two
    renames leaves the old folder aside, and the next clean-up puts it back."""
    target, new = tmp_path / "t", tmp_path / ".t.new.partial"
    target.mkdir()
    (target / "old").write_text("old")
    new.mkdir()
    (new / "new").write_text("new")
    monkeypatch.setattr(files, "_exchange", lambda a, b: False)
    renames = []
    real_rename = os.rename

    def dying_rename(src, dst):
        renames.append((Path(src).name, Path(dst).name))
        if len(renames) == 3:  # the target moved aside, then the new folder fails to follow
            raise KeyboardInterrupt
        real_rename(src, dst)

    monkeypatch.setattr(os, "rename", dying_rename)
    with pytest.raises(KeyboardInterrupt):
        files.swap_folder(new, target)
    monkeypatch.setattr(os, "rename", real_rename)
    aside = renames[1][1]
    assert aside.startswith(".t.") and aside.endswith(".replaced") and not target.exists()
    assert set(files.clean_leftovers(tmp_path)) == {tmp_path / ".t.new.partial", tmp_path / aside}
    assert tree(tmp_path) == ["t", "t/old"]


@pytest.fixture
def umask():
    """Sets the process's umask for one test and puts the old one back."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


@pytest.mark.parametrize("mask", [0o022, 0o027, 0o077, 0o002])
def test_published_files_and_folders_get_the_mode_the_umask_gives_new_ones(tmp_path, umask, mask):
    umask(mask)
    with files.atomic_output(tmp_path / "out.csv") as temporary:
        temporary.write_text("a\n")
    with files.atomic_folder(tmp_path / "dataset") as folder:
        (folder / "part-0").write_text("a\n")
    assert (tmp_path / "out.csv").stat().st_mode & 0o777 == 0o666 & ~mask
    assert (tmp_path / "dataset").stat().st_mode & 0o777 == 0o777 & ~mask


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".xlsx"])
def test_a_table_written_by_the_command_line_is_readable_as_the_umask_allows(tmp_path, suffix):
    out = tmp_path / f"table{suffix}"
    run = subprocess.run([sys.executable, "-m", "Calvora", "tables", str(big_description(tmp_path)), "--out", str(out),
                          "--quiet"], capture_output=True, text=True, umask=0o022)
    assert run.returncode == 0, run.stderr
    assert out.stat().st_mode & 0o777 == 0o644


# ---- Targets that are not files ----------------------------------------------------------------


def special_target(tmp_path, kind):
    """A FIFO with a reader already waiting (its fd, to read what arrives), or a null device."""
    path = tmp_path / kind
    if kind == "fifo":
        os.mkfifo(path)
        return path, os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs privileges")
    return path, None


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_device_or_fifo_target_is_written_to_and_never_replaced(tmp_path, kind):
    path, reader = special_target(tmp_path, kind)
    before = os.lstat(path)
    try:
        with files.atomic_output(path) as temporary:
            temporary.write_text("the report\n")
        if reader is not None:
            assert os.read(reader, 100) == b"the report\n"
    finally:
        if reader is not None:
            os.close(reader)
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode) and tree(tmp_path) == [kind]
