"""Calvora.dask on a two-process local cluster: frames and written datasets equal the
single-machine tables for any partition size, priced frames and folders of order files equal the
single-process prices, a worker killed mid-run loses and duplicates nothing, bad arguments are
refused before any task runs, and the command line's --dask."""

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

# The orders hold values no row tests on purpose; that warning has its own tests (test_frames).
pytestmark = pytest.mark.filterwarnings("ignore:data.*tests this value:UserWarning")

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


# ---- Pricing demands -------------------------------------------------------------------------


def order_table(n, seed):
    """Orders of copy paper: dates around the price rise, quantities around the breaks, empty cells."""
    import random
    from datetime import timedelta

    rng = random.Random(seed)
    days = [datetime(2027, 1, 1) + timedelta(days=d) for d in (-1, 0, 100, 180, 181, 364)]
    return pa.table({
        "order": pa.array(range(n), pa.int64()),
        "date": pa.array([rng.choice(days) for _ in range(n)], pa.timestamp("us")),
        "quantity": pa.array([rng.choice([None, 1, 9, 10, 50, 250]) for _ in range(n)], pa.float64()),
        "format": pa.array([rng.choice(["A4", "A3", "A5", None]) for _ in range(n)]),
        "customer_group": pa.array([rng.choice(["retail", "wholesale", "trade", None]) for _ in range(n)]),
    })


@pytest.mark.parametrize("partitions, reasons", [(1, False), (5, True), (13, False)])
def test_a_priced_dask_frame_equals_the_single_process_prices(client, partitions, reasons):
    dd = pytest.importorskip("dask.dataframe")
    orders = order_table(2000, partitions).drop_columns(["order"])
    catalog = load(PRICE_LIST)
    frame = dd.from_pandas(orders.to_pandas(), npartitions=partitions)
    priced = cdask.price_frame(catalog, "copy_paper", frame, reasons=reasons)
    assert list(priced.columns) == [*orders.column_names, "price"] + ["reason"] * reasons
    computed = priced.compute()
    assert list(computed.index) == list(range(orders.num_rows))
    assert list(computed.dtypes) == list(priced._meta.dtypes), "meta disagrees with the partitions"
    expected = catalog.price_frame("copy_paper", orders, reasons=reasons)
    got = pa.Table.from_pandas(computed, preserve_index=False)
    assert got.select(expected.column_names[-1 - reasons:]).to_pylist() == \
        expected.select(expected.column_names[-1 - reasons:]).to_pylist()
    assert computed["price"].isna().sum() < orders.num_rows


def test_the_description_is_one_node_of_the_graph_not_part_of_every_task():
    """Each worker then receives it once, whatever the number of partitions."""
    import pickle

    dd = pytest.importorskip("dask.dataframe")
    description = Calvora.read_description(PRICE_LIST)[0].model_dump(by_alias=True)
    description["products"]["copy_paper"]["sources"]["only_in_the_description"] = {"kind": "constant", "value": 1}
    frame = dd.from_pandas(order_table(100, 1).to_pandas(), npartitions=8)
    with pytest.warns(UserWarning, match='column "order" is ignored'):
        priced = cdask.price_frame(description, "copy_paper", frame)
    graph = dict(priced.__dask_graph__())
    holding = [key for key, task in graph.items() if b"only_in_the_description" in pickle.dumps(task)]
    assert len(holding) == 1 and len(graph) > 8


@pytest.mark.parametrize("make, message", [
    (lambda dd: dd.from_pandas(order_table(10, 1).select(["quantity", "format"]).to_pandas(), npartitions=2),
     'data: no column "date"'),
    (lambda dd: order_table(10, 1).to_pandas(), "expected a Dask DataFrame, got DataFrame"),
])
def test_what_is_no_dask_frame_of_demands_is_refused_before_any_task(make, message):
    dd = pytest.importorskip("dask.dataframe")
    with pytest.raises(CalvoraError, match=message):
        cdask.price_frame(PRICE_LIST, "copy_paper", make(dd))


@pytest.fixture
def order_files(tmp_path):
    folder = tmp_path / "orders"
    folder.mkdir()
    for i in range(6):
        pq.write_table(order_table(300 + i, i), folder / f"2027-{i + 1:02d}.parquet")
    return folder


def assert_priced_like_one_process(out, order_files):
    from Calvora.jobs.price_file import price_file

    product = out / "copy_paper"
    assert sorted(p.name for p in product.iterdir()) == sorted(["_SUCCESS", *(p.name for p in order_files.iterdir())])
    catalog = load(PRICE_LIST)
    rows = 0
    for source in sorted(order_files.iterdir()):
        single = out.parent / f"single-{source.name}"
        price_file(catalog, "copy_paper", source, single, strict=True)  # a part refuses a bad row, as --strict
        assert pq.read_table(product / source.name).to_pylist() == pq.read_table(single).to_pylist()
        rows += pq.read_metadata(source).num_rows
    assert not list(out.parent.glob(".*")), "a temporary was left behind"
    import json

    assert json.loads((product / "_SUCCESS").read_text())["rows"] == rows


def test_a_folder_of_order_files_is_priced_as_one_process_prices_each(client, tmp_path, order_files):
    out = tmp_path / "priced"
    result = cdask.price_files(PRICE_LIST, "copy_paper", str(order_files / "*.parquet"), out, client=client,
                               progress=False)
    assert (result.files, result.stats.rows) == (6, sum(300 + i for i in range(6)))
    assert result.ignored == {"order": 'product "copy_paper" reads no attribute "order" '
                                       "(attributes: customer_group, format)"}
    assert_priced_like_one_process(out, order_files)


# Run on one worker: it kills itself, SIGKILL, right after it has priced its first file.
DYING_PRICER = """
import os, signal
from Calvora.tables import dask as cdask

real = cdask.price_part

def dying(*args):
    result = real(*args)
    os.kill(os.getpid(), signal.SIGKILL)
    return result

cdask.price_part = dying
"""


def test_a_worker_killed_while_pricing_files_loses_and_duplicates_no_row(client, tmp_path, order_files):
    out = tmp_path / "priced"
    victim_address, victim = next(iter(client.run(os.getpid).items()))
    client.run(exec, DYING_PRICER, {}, workers=[victim_address])
    cdask.price_files(PRICE_LIST, "copy_paper", str(order_files / "*.parquet"), out, client=client, progress=False)
    assert victim not in client.run(os.getpid).values()
    assert_priced_like_one_process(out, order_files)


@pytest.mark.parametrize("arrange, pattern, message", [
    (lambda out, orders: None, "nothing/*.parquet", "no demand file matches"),
    (lambda out, orders: (out / "copy_paper").mkdir(parents=True) or (out / "notes.txt").write_text("mine"),
     None, "holds notes.txt, which is not a folder of priced files"),
    (lambda out, orders: (out / "x").mkdir(parents=True) or (out / "x" / "notes.txt").write_text("mine"),
     None, "holds x, which is not a folder of priced files"),
    (lambda out, orders: (orders / "2027-01.csv").write_text("date\n2027-01-01\n"), None,
     "both would be priced into the file 2027-01.parquet"),
])
def test_unsafe_runs_are_refused_before_anything_is_written(tmp_path, order_files, arrange, pattern, message):
    out = tmp_path / "priced"
    arrange(out, order_files)
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    with pytest.raises(CalvoraError, match=message):
        cdask.price_files(PRICE_LIST, "copy_paper", pattern or str(order_files / "*"), out, progress=False)
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


def test_demands_inside_the_output_folder_are_refused(tmp_path, order_files):
    with pytest.raises(CalvoraError, match="the demands are inside the output folder"):
        cdask.price_files(PRICE_LIST, "copy_paper", str(order_files / "*.parquet"), order_files.parent,
                          progress=False)


def test_command_line_prices_a_folder_through_a_scheduler(client, tmp_path, order_files):
    env = dict(os.environ, PYTHONPATH=str(Path(Calvora.__file__).parents[1]))
    out = tmp_path / "priced"
    run = subprocess.run([sys.executable, "-m", "Calvora", "price", str(PRICE_LIST), "copy_paper", "--demands",
                          str(order_files / "*.parquet"), "--out", str(out), "--dask", client.scheduler.address,
                          "--quiet"], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"{out}: 6 files, 1,815 rows: ")
    assert 'column "order" is ignored' in run.stderr
    assert_priced_like_one_process(out, order_files)
    run = subprocess.run([sys.executable, "-m", "Calvora", "price", str(PRICE_LIST), "copy_paper", "--dask",
                          client.scheduler.address], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 2 and "--dask needs --demands" in run.stderr


# Run on one worker: it kills itself, SIGKILL, right after it has priced its first partition.
DYING_PARTITION = """
import os, signal
from Calvora.tables import dask as cdask

real = cdask._PricedPartition.__call__

def dying(self, *args):
    result = real(self, *args)
    os.kill(os.getpid(), signal.SIGKILL)
    return result

cdask._PricedPartition.__call__ = dying
"""


def test_a_worker_killed_while_pricing_a_frame_is_recovered(client):
    dd = pytest.importorskip("dask.dataframe")
    orders = order_table(3000, 9).drop_columns(["order"])
    catalog = load(PRICE_LIST)
    victim_address, victim = next(iter(client.run(os.getpid).items()))
    client.run(exec, DYING_PARTITION, {}, workers=[victim_address])
    computed = cdask.price_frame(catalog, "copy_paper", dd.from_pandas(orders.to_pandas(), npartitions=12)).compute()
    assert victim not in client.run(os.getpid).values()
    assert list(computed.index) == list(range(orders.num_rows))
    assert computed["price"].tolist() == catalog.price_frame("copy_paper", orders).column("price").to_pylist()
