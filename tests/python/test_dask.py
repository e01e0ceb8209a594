"""Calvora.dask on a two-process local cluster: frames and written datasets equal the
single-machine tables for any partition size, a worker killed mid-run loses and duplicates
nothing, bad arguments are refused before any task runs, and the command line's --dask."""

import os
import signal
import subprocess
import sys
from datetime import datetime
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
distributed = pytest.importorskip("distributed")

import Calvora
from Calvora import CalvoraError, Reference, load
from Calvora.tables import dask as cdask

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PARCEL, PRICE_LIST = EXAMPLES / "parcel.toml", EXAMPLES / "price_list.toml"


@pytest.fixture(scope="module")
def client():
    # Port 0 everywhere: the cluster picks free ports, so parallel runs do not collide.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, scheduler_port=0,
                                  dashboard_address=":0", worker_dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            yield client


def mixed_description(weights=6, chain=1):
    """One product whose tables mix sample types: table attributes of dates and references, row
    attributes of text (one domain excluded), numbers (one absent, so unpriced) and a reference
    shown by position; priced by the weight through a chain of `chain` identities."""
    sources = {"weight": {"kind": "attribute", "attribute": "weight"}}
    for i in range(chain):
        sources[f"step{i}"] = {"kind": "identity", "source": f"step{i - 1}" if i else "weight"}
    return {"products": {"mixed": {
        "entry": f"step{chain - 1}",
        "sources": sources,
        "table": {
            "table_attributes": ["valid_from", "shop"],
            "attributes": [
                {"owner": "demand", "name": "valid_from", "domains": [datetime(2027, 1, 1), datetime(2027, 7, 1)]},
                {"name": "shop", "domains": [{"ref": "shop", "id": 1}, {"ref": "shop", "id": 2}]},
                {"name": "size", "domains": ["S", {"sample": "M", "included": False}, "L"]},
                {"name": "weight", "domains": [float(w) for w in range(1, weights + 1)] + [{"included": True}]},
                {"name": "model", "domains": [{"ref": "model", "id": 7}, {"ref": "model", "id": 9}]},
            ],
            "columns": [{"attributes": ["size", "weight"]}, {"attributes": ["model"], "by_value": False}],
        },
    }}}


def single_machine_tables(description, tmp_path):
    """Each table's rows as the single-machine command writes them, product by product."""
    catalog = load(description)
    stats = Calvora.write_tables(catalog, tmp_path / "single" / "{product}.parquet")
    tables, offsets = {}, {}
    for s in stats:
        whole = pq.read_table(tmp_path / "single" / f"{s.product}.parquet")
        start = offsets.get(s.product, 0)
        tables.setdefault(s.product, []).append(whole.slice(start, s.rows))
        offsets[s.product] = start + s.rows
    return stats, tables


def read_dataset(directory):
    files = sorted(directory.glob("*.parquet"))
    assert files, f"no part in {directory}"
    return pa.concat_tables([pq.read_table(f) for f in files])


def assert_written_like_single_machine(out, stats, expected_stats, expected):
    assert [(s.product, s.key, s.rows, s.priced) for s in stats] == \
        [(s.product, s.key, s.rows, s.priced) for s in expected_stats]
    for product, tables in expected.items():
        directories = sorted((out / product).iterdir())
        assert [d.name for d in directories] == [f"table-{i:04d}" for i in range(len(tables))]
        for directory, table in zip(directories, tables):
            assert not list(directory.glob(".*")), "a temporary was left behind"
            got = read_dataset(directory)
            assert got.schema == table.schema
            assert got.to_pylist() == table.to_pylist()


# ---- Frames ----------------------------------------------------------------------------------


@pytest.mark.parametrize("partition_rows", [1, 7, 1000, 10**9])
def test_frame_partitions_are_the_single_machine_table(client, tmp_path, partition_rows):
    description = mixed_description(weights=5)
    _, expected = single_machine_tables(description, tmp_path)
    for position, table in enumerate(expected["mixed"]):
        frame = cdask.table_frame(description, "mixed", position, partition_rows=partition_rows)
        assert frame.npartitions == -(-table.num_rows // partition_rows)
        computed = frame.compute()
        assert list(computed.index) == list(range(table.num_rows))
        assert list(computed.dtypes) == list(frame._meta.dtypes), "meta disagrees with the partitions"
        assert pa.Table.from_pandas(computed, preserve_index=False).to_pylist() == table.to_pylist()


def test_frame_is_built_without_pricing_a_row(monkeypatch):
    """Meta and divisions come from the layout alone: a table of 2.8 * 10**11 rows frames at once."""
    description = mixed_description()
    description["products"]["mixed"]["table"]["attributes"] += [
        {"name": f"extra{i}", "domains": [float(d) for d in range(100)]} for i in range(5)]
    monkeypatch.setattr(cdask, "shaped_batches", lambda *a, **k: pytest.fail("a row was priced"))
    frame = cdask.table_frame(description, "mixed", {"valid_from": datetime(2027, 7, 1), "shop": Reference("shop", 2)},
                              partition_rows=10**8)
    assert frame.npartitions == 2 * 7 * 2 * 100**5 // 10**8
    assert list(frame.columns) == ["valid_from", "shop", "size", "weight", "model", "price"]
    assert str(frame.dtypes["model"]) == "int32[pyarrow]" and str(frame.dtypes["price"]) == "double[pyarrow]"


@pytest.mark.parametrize("table, message", [
    (3, "product 'mixed' has 2 tables, no table 3"),
    ({"valid_from": datetime(2030, 1, 1)}, "product 'mixed' has no table"),
])
def test_frame_refuses_an_unknown_table(table, message):
    description = mixed_description()
    description["products"]["mixed"]["table"]["table_attributes"] = ["valid_from"]
    with pytest.raises(CalvoraError, match=message):
        cdask.table_frame(description, "mixed", table)


# ---- Written datasets ------------------------------------------------------------------------


@pytest.mark.parametrize("partition_rows", [1, 5, 64, 10**9])
def test_datasets_equal_the_single_machine_files(client, tmp_path, partition_rows):
    description = mixed_description(weights=4)
    expected_stats, expected = single_machine_tables(description, tmp_path)
    out = tmp_path / "dask"
    stats = cdask.write_tables(description, out, client=client, partition_rows=partition_rows, progress=False)
    assert_written_like_single_machine(out, stats, expected_stats, expected)
    assert len(list((out / "mixed" / "table-0000").glob("*.parquet"))) == -(-expected_stats[0].rows // partition_rows)


def test_every_example_product_is_written_as_on_one_machine(client, tmp_path):
    for path in (PARCEL, PRICE_LIST):
        expected_stats, expected = single_machine_tables(path, tmp_path / path.stem)
        out = tmp_path / path.stem / "dask"
        stats = cdask.write_tables(path, out, client=client, partition_rows=997, progress=False)
        assert_written_like_single_machine(out, stats, expected_stats, expected)


def test_a_rewrite_with_other_partitions_replaces_the_old_parts(client, tmp_path):
    description = mixed_description(weights=4)
    expected_stats, expected = single_machine_tables(description, tmp_path)
    out = tmp_path / "dask"
    cdask.write_tables(description, out, client=client, partition_rows=3, progress=False)
    stats = cdask.write_tables(description, out, client=client, partition_rows=5, progress=False)
    assert_written_like_single_machine(out, stats, expected_stats, expected)


def test_an_empty_table_has_one_empty_part_with_the_schema(tmp_path):
    description = mixed_description()
    description["products"]["mixed"]["table"]["attributes"][2]["domains"] = [{"sample": "S", "included": False}]
    expected_stats, expected = single_machine_tables(description, tmp_path)
    stats = cdask.write_tables(description, tmp_path / "dask", partition_rows=10, progress=False)
    assert [s.rows for s in stats] == [0, 0, 0, 0]
    assert_written_like_single_machine(tmp_path / "dask", stats, expected_stats, expected)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"partition_rows": 0}, ValueError, "partition_rows must be at least 1, got 0"),
    ({"products": ["parcels"]}, CalvoraError, 'unknown product "parcels"; did you mean "parcel"'),
])
def test_bad_arguments_are_refused_before_anything_is_written(tmp_path, kwargs, error, message):
    with pytest.raises(error, match=message):
        cdask.write_tables(PARCEL, tmp_path / "out", progress=False, **kwargs)
    assert not (tmp_path / "out").exists()


# Run on one worker: it kills itself, SIGKILL, right after it has written its first part.
DYING_WORKER = """
import os, signal
from Calvora.tables import dask as cdask

real = cdask.write_part

def dying(*args):
    result = real(*args)
    os.kill(os.getpid(), signal.SIGKILL)
    return result

cdask.write_part = dying
"""


def test_a_worker_killed_mid_run_loses_and_duplicates_no_row(client, tmp_path):
    description = mixed_description(weights=40, chain=2)
    expected_stats, expected = single_machine_tables(description, tmp_path)
    out = tmp_path / "dask"
    victim_address, victim = next(iter(client.run(os.getpid).items()))
    # Tasks name write_part by reference, so the victim's next task runs the dying one; the worker
    # that replaces it starts afresh.
    client.run(exec, DYING_WORKER, {}, workers=[victim_address])
    stats = cdask.write_tables(description, out, client=client, partition_rows=10, progress=False)
    assert victim not in client.run(os.getpid).values()
    assert_written_like_single_machine(out, stats, expected_stats, expected)


# ---- Import and the command line -------------------------------------------------------------


def test_importing_the_package_and_its_command_line_needs_no_dask():
    code = "import sys, Calvora, Calvora.cli, Calvora.dask; print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=str(Path(Calvora.__file__).parents[1])))
    assert (run.returncode, run.stdout.strip()) == (0, "[]"), run.stderr


def test_command_line_writes_through_a_scheduler(client, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(Path(Calvora.__file__).parents[1]), COLUMNS="200")
    run = subprocess.run([sys.executable, "-m", "Calvora", "tables", str(PARCEL), "--out", str(tmp_path / "out"),
                          "--dask", client.scheduler.address, "--partition-rows", "5000", "--quiet"],
                         capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "Tables written" in run.stdout and "zone=eu" in run.stdout and "32,760" in run.stdout
    expected_stats, expected = single_machine_tables(PARCEL, tmp_path)
    for directory, table in zip(sorted((tmp_path / "out" / "parcel").iterdir()), expected["parcel"]):
        assert read_dataset(directory).to_pylist() == table.to_pylist()


def test_command_line_reports_an_unreachable_scheduler(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(Path(Calvora.__file__).parents[1]),
               DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    run = subprocess.run([sys.executable, "-m", "Calvora", "tables", str(PARCEL), "--out", str(tmp_path / "out"),
                          "--dask", "tcp://127.0.0.1:1", "--quiet"], capture_output=True, text=True, env=env,
                         timeout=300)
    assert run.returncode == 1
    assert run.stderr.startswith("error: cannot reach the Dask scheduler at tcp://127.0.0.1:1")
