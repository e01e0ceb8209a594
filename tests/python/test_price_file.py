"""Pricing a file of demands: every row priced as `Catalog.price` prices it one by one (also
where equal demands are priced once), columns typed as the description declares them, reasons,
ignored columns, refused files, and the command line around it."""

import random
import subprocess
import sys
from datetime import datetime, timedelta
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pcsv
import pyarrow.parquet as pq
import pytest

import Calvora
from Calvora.jobs.price_file import DemandFileError, price_file

from test_cli import PRICE_LIST, calvora

GENERATOR = Path(PRICE_LIST).parent / "generate_articles.py"


def one_by_one(catalog, product, table):
    prices = []
    for row in table.to_pylist():
        attrs = {k: v for k, v in row.items() if k not in ("date", "quantity", "start_date") and v is not None}
        quantity = row.get("quantity")
        demand = Calvora.DemandData(row["date"], 1.0 if quantity is None else quantity, row.get("start_date"), attrs)
        price = catalog.price(product, demand)
        prices.append(None if price is Calvora.Undefined else price)
    return prices


@pytest.mark.parametrize("chunk_size", [1 << 20, 7])
def test_rows_price_as_they_do_one_by_one(tmp_path, chunk_size):
    # Dates on and around the validity boundaries and quantities on and around the breaks, so
    # that demands priced once per class of equal ones would show a wrong class.
    rng = random.Random(5)
    days = [datetime(2027, 1, 1) + timedelta(days=d, hours=h) for d in (-32, -1, 0, 3, 180, 181, 182, 364, 365)
            for h in (0, 12)]
    n = 3000
    table = pa.table({
        "date": pa.array([rng.choice(days) for _ in range(n)], pa.timestamp("us")),
        "quantity": pa.array([rng.choice([None, 0.5, 1, 9.99, 10, 24, 25, 49, 50, 51, 250]) for _ in range(n)],
                             pa.float64()),
        "format": pa.array([rng.choice(["A4", "A3", "A5", None]) for _ in range(n)]),
        "customer_group": pa.array([rng.choice(["retail", "wholesale", "trade", None]) for _ in range(n)]),
    })
    pq.write_table(table, tmp_path / "orders.parquet")
    catalog = Calvora.load(PRICE_LIST)
    result = price_file(catalog, "copy_paper", tmp_path / "orders.parquet", tmp_path / "priced.parquet",
                        chunk_size=chunk_size)
    priced = pq.read_table(tmp_path / "priced.parquet")
    assert priced.column_names == [*table.column_names, "price", "reason"]
    assert priced.column("price").to_pylist() == one_by_one(catalog, "copy_paper", table)
    assert (result.stats.rows, result.ignored) == (n, {})
    assert result.stats.priced == n - priced.column("price").null_count


def test_arrow_columns_and_demand_objects_give_the_same_file(tmp_path, monkeypatch):
    """Columns of the declared kinds are priced from Arrow; the same file through demand objects
    (the path for columns that need converting) must come out equal, reasons included."""
    from Calvora import batch

    rng = random.Random(8)
    n = 2000
    table = pa.table({
        "date": pa.array([datetime(2026, 12, 1) + timedelta(hours=rng.randrange(0, 24 * 420)) for _ in range(n)],
                         pa.timestamp("us")),
        "quantity": pa.array([rng.choice([None, 0.5, 1, 10, 25, 50, 250]) for _ in range(n)], pa.float64()),
        "format": pa.array([rng.choice(["A4", "A3", "A5", None]) for _ in range(n)]).dictionary_encode(),
        "customer_group": pa.array([rng.choice(["retail", "wholesale", "trade", None]) for _ in range(n)]),
    })
    pq.write_table(table, tmp_path / "orders.parquet")
    catalog = Calvora.load(PRICE_LIST)
    calls = []
    native = batch._native_demands
    monkeypatch.setattr(batch, "_native_demands", lambda *args: calls.append(native(*args)) or calls[-1])
    price_file(catalog, "copy_paper", tmp_path / "orders.parquet", tmp_path / "arrow.parquet")
    monkeypatch.setattr(batch, "_native_demands", lambda *args: None)
    price_file(catalog, "copy_paper", tmp_path / "orders.parquet", tmp_path / "objects.parquet")
    assert calls and all(c is not None for c in calls)
    arrow, objects = pq.read_table(tmp_path / "arrow.parquet"), pq.read_table(tmp_path / "objects.parquet")
    assert arrow.select(["price", "reason"]).to_pylist() == objects.select(["price", "reason"]).to_pylist()
    assert len(set(objects.column("price").to_pylist())) > 5


def test_a_csv_of_orders_is_read_as_the_description_declares_it(tmp_path):
    # Article codes are text in the description; the CSV holds only their digits.
    description = tmp_path / "articles.toml"
    subprocess.run([sys.executable, str(GENERATOR), str(description), "--articles", "20"], check=True)
    orders = tmp_path / "orders.csv"
    orders.write_text("date,quantity,article,customer_group,custmer\n"
                      "2027-03-01,5,10003,retail,x\n"
                      "2027-03-01T10:00:00,,10004,,\n"
                      "2027-03-01,0.5,10003,,\n"
                      "2027-03-01,5,99999,,\n")
    catalog = Calvora.load(description)
    result = price_file(catalog, "article", orders, tmp_path / "priced.csv")
    assert result.ignored == {"custmer": 'product "article" reads no attribute "custmer"; did you mean "customer_group"?'}
    priced = pcsv.read_csv(tmp_path / "priced.csv", convert_options=pcsv.ConvertOptions(
        column_types={"article": pa.string()}, strings_can_be_null=True))
    rows = priced.select(["article", "price", "reason"]).to_pylist()
    expected = one_by_one(catalog, "article", priced.select(["date", "quantity", "article", "customer_group"]))
    assert [r["price"] for r in rows] == expected
    assert expected[0] is not None and expected[1] is not None
    # No row matches a quantity below the first break or an unknown article: the reason says so.
    assert [r["reason"] is not None for r in rows] == [False, False, True, True]


@pytest.mark.parametrize("content, message", [
    ("quantity,format\n1,A4\n", 'no column "date": a demand file needs date'),
    ("date,quantity\nMarch,1\n", "cannot read the demands"),
    ("date,quantity\n2027-03-01,\n,1\n", 'column "date": a demand needs a date, and a row has none'),
    ("date,quantity\n2027-03-01,many\n", "cannot read the demands"),
])
def test_bad_demand_files_are_refused_and_leave_no_output(tmp_path, content, message):
    orders = tmp_path / "orders.csv"
    orders.write_text(content)
    with pytest.raises(DemandFileError, match=message):
        price_file(Calvora.load(PRICE_LIST), "copy_paper", orders, tmp_path / "priced.parquet")
    assert not list(tmp_path.glob("priced*")) and not list(tmp_path.glob(".priced*"))


def test_command_line(tmp_path):
    orders = tmp_path / "orders.csv"
    orders.write_text("date,quantity,format,customer_group,note\n2027-03-01,60,A4,retail,rush\n")
    out = tmp_path / "priced.parquet"
    run = calvora("price", PRICE_LIST, "copy_paper", "--demands", str(orders), "--out", str(out), "--quiet")
    assert run.returncode == 0, run.stderr
    assert run.stderr == (f'warning: {orders}: column "note" is ignored: product "copy_paper" reads no attribute '
                          '"note" (attributes: customer_group, format)\n')
    assert run.stdout.startswith(f"{out}: 1 rows in ") and run.stdout.endswith(": 1 priced, 0 without a price\n")
    assert pq.read_table(out).column("price").to_pylist() == [37.41]
    for args in (["--demands", str(orders)], ["--demands", str(orders), "--out", str(out), "--date", "2027-01-01"],
                 []):
        run = calvora("price", PRICE_LIST, "copy_paper", *args)
        assert run.returncode == 2, args
    run = calvora("price", PRICE_LIST, "copy_paper", "--demands", str(tmp_path / "none.csv"), "--out", str(out))
    assert (run.returncode, run.stderr.strip()) == (
        1, f"error: {tmp_path / 'none.csv'}: cannot read the demands: No such file or directory")


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_references_in_demand_files_are_read_as_references(tmp_path, suffix):
    # A CSV holds them as text, a Parquet file as structs {ref, id}, which Arrow cannot encode
    # as a dictionary: each row is then priced on its own.
    description = {"products": {"p": {"entry": "m", "sources": {"m": {"kind": "matrix", "rows": [
        {"attrs": {"model": {"ref": "product.template", "id": 7}}, "result": 1}]}}}}}
    demands = tmp_path / f"d{suffix}"
    if suffix == ".csv":
        demands.write_text('date,model\n2027-01-01,"(product.template, 7)"\n2027-01-01,"(product.template, 8)"\n')
    else:
        models = pa.array([{"ref": "product.template", "id": 7}, {"ref": "product.template", "id": 8}])
        pq.write_table(pa.table({"date": [datetime(2027, 1, 1)] * 2, "model": models}), demands)
    result = price_file(Calvora.load(description), "p", demands, tmp_path / "out.parquet")
    out = pq.read_table(tmp_path / "out.parquet")
    assert out.column("price").to_pylist() == [1.0, None]
    assert out.column("reason").to_pylist()[1] == "m: no row takes model = (product.template, 8)"
    assert result.untested_warnings() == ['column "model": (product.template, 8) (1 row): no branch or matrix row '
                                          'of "p" tests this value; they test (product.template, 7)']
