"""Pricing a file of demands: every row priced as `Catalog.price` prices it one by one (also
where equal demands are priced once), columns typed as the description declares them, reasons,
ignored columns, refused files, and the command line around it."""

import json
import math
import random
import subprocess
import sys
from datetime import datetime, timedelta
from decimal import Decimal
from pathlib import Path
from unittest import mock

import pyarrow as pa
import pyarrow.csv as pcsv
import pyarrow.parquet as pq
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import Calvora
from Calvora._lowlevel import UnitaryDemand
from Calvora.jobs import price_file as price_file_module
from Calvora.cli import main
from Calvora.jobs.price_file import DemandFileError, price_file

from test_cli import PRICE_LIST, calvora

GENERATOR = Path(PRICE_LIST).parent / "generate_articles.py"


def amounts(prices):
    """Prices as the decimals they stand for, so that a float price and the decimal money column
    written for it compare equal (Decimal("42.90") == Decimal("42.9"))."""
    return [p if p is None or isinstance(p, Decimal) else Decimal(repr(p)) for p in prices]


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
    assert priced.column_names == [*table.column_names, "price", "reason", "error"]
    assert amounts(priced.column("price").to_pylist()) == amounts(one_by_one(catalog, "copy_paper", table))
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
    assert amounts(r["price"] for r in rows) == amounts(expected)
    assert expected[0] is not None and expected[1] is not None
    # No row matches a quantity below the first break or an unknown article: the reason says so.
    assert [r["reason"] is not None for r in rows] == [False, False, True, True]


@pytest.mark.parametrize("content, message", [
    ("quantity,format\n1,A4\n", 'no column "date": a demand file needs date'),
    ("date,quantity\nMarch,1\n", 'row 2: column "date": "March" is not a date-time'),
    ("date,quantity\n2027-03-01,\n,1\n", 'row 3: column "date": a demand needs a date, and this row has none'),
    ("date,quantity\n2027-03-01,many\n", 'row 2: column "quantity": "many" is not a number'),
])
def test_bad_demand_files_are_refused_and_leave_no_output(tmp_path, content, message):
    orders = tmp_path / "orders.csv"
    orders.write_text(content)
    with pytest.raises(DemandFileError, match=message):
        price_file(Calvora.load(PRICE_LIST), "copy_paper", orders, tmp_path / "priced.parquet", strict=True)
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
    assert pq.read_table(out).column("price").to_pylist() == [Decimal("37.41")]
    for args in (["--demands", str(orders)], ["--demands", str(orders), "--out", str(out), "--date", "2027-01-01"],
                 [], ["--date", "2027-01-01", "--null-values", "NA"]):
        run = calvora("price", PRICE_LIST, "copy_paper", *args)
        assert run.returncode == 2, args
    run = calvora("price", PRICE_LIST, "copy_paper", "--demands", str(tmp_path / "none.csv"), "--out", str(out))
    assert (run.returncode, run.stderr.strip()) == (
        1, f"error: {tmp_path / 'none.csv'}: cannot read the demands: No such file or directory")


# ---- Equal-demand classes: a demand in a file is priced as it is alone -----------------------

def price_rows_alone(catalog, product, table):
    """Each row through `execute` on its own: the price a demand has, whatever else the file holds."""
    program = catalog.product(product).program
    prices = []
    for row in table.to_pylist():
        quantity = 1.0 if row.get("quantity") is None else row["quantity"]
        start = row.get("start_date") or row["date"]
        prices.append(program.execute(UnitaryDemand(row["date"], quantity, start, {}), None))
    return prices


def price_rows_in_one_file(tmp_path, catalog, product, table, native=True):
    pq.write_table(table, tmp_path / "orders.parquet")
    with mock.patch.object(price_file_module, "_native_demands", price_file_module._native_demands if native
                           else lambda *args: None):
        price_file(catalog, product, tmp_path / "orders.parquet", tmp_path / "priced.parquet")
    return pq.read_table(tmp_path / "priced.parquet").column("price").to_pylist()


def one_product(entry, sources):
    return {"products": {"p": {"entry": entry, "sources": sources}}}


def ulps(n):
    def nudge(x):
        for _ in range(abs(n)):
            x = math.nextafter(x, math.copysign(math.inf, n))
        return x
    return nudge


EXACT_AND_RANGE = one_product("m", {"m": {"kind": "matrix", "rows": [
    {"quantity": 0.3, "result": 1.0},
    {"quantity": {"from": 0.3}, "result": 2.0},
    {"quantity": {"to": 0.3}, "result": 3.0},
]}})


@pytest.mark.parametrize("quantities", [
    # After a row of 0.5, a quantity within the tolerance of `quantity = 0.3` above it took 0.5's price.
    [0.5, 0.30000000000000004],
    [0.5, 0.3 + 0.9e-9, 0.3 + 1.1e-9],
    [0.1, 0.3 - 0.9e-9, 0.3 - 1.1e-9],
    # A NaN took the class below the first bound; infinity the class of large numbers, though
    # an open upper bound is compiled as infinity and excludes it.
    [0.1, math.nan, 0.5, math.inf, 1e300, -math.inf],
    # Each float from two below to two above 0.3 plus or minus 1e-9: where the tolerance ends.
    [0.5, 0.1, *(ulps(k)(0.3 + d) for d in (1e-9, -1e-9) for k in range(-2, 3))],
])
def test_a_quantity_in_a_file_is_priced_as_it_is_alone(tmp_path, quantities):
    catalog = Calvora.load(EXACT_AND_RANGE)
    table = pa.table({"date": pa.array([datetime(2027, 1, 1)] * len(quantities), pa.timestamp("us")),
                      "quantity": pa.array(quantities, pa.float64())})
    assert price_rows_in_one_file(tmp_path, catalog, "p", table) == price_rows_alone(catalog, "p", table)


POINTS = [0.0, 0.3, 1.0, 10.0, -2.5, 1e10]
DAYS = [datetime(2027, 1, 1), datetime(2027, 7, 1), datetime(2028, 1, 1)]


@st.composite
def near(draw, points, nudges):
    """A value at one of `points`, or nudged off it by one of `nudges`."""
    point = draw(st.sampled_from(points))
    return draw(st.sampled_from(nudges))(point)


# On a point, a few floats off it, half a unit off, and each float from two below to two above
# the point plus or minus 1e-9, where an equality's tolerance ends.
QUANTITY_NUDGES = [lambda x: x, ulps(1), ulps(-1), ulps(3), ulps(-3), lambda x: x + 0.5, lambda x: x - 0.5, *(
    (lambda d, k: lambda x: ulps(k)(x + d))(d, k) for d in (1e-9, -1e-9) for k in range(-2, 3))]
DATE_NUDGES = [lambda d: d, *((lambda s: lambda d: d + s)(s) for s in (
    timedelta(microseconds=1), timedelta(microseconds=-1), timedelta(hours=12), timedelta(days=-40)))]


@st.composite
def ranges_or_points(draw, points):
    if draw(st.booleans()):
        return draw(st.sampled_from(points))
    low, high = draw(st.sampled_from([None, *points])), draw(st.sampled_from([None, *points]))
    return {k: v for k, v in (("from", low), ("to", high)) if v is not None}


@st.composite
def descriptions(draw, quantities, days):
    """A matrix whose rows test the quantity, the date and the start date, exactly and by ranges,
    behind a branching on the quantity."""
    rows = []
    for result in range(1, draw(st.integers(1, 6)) + 1):
        row = {"result": float(result)}
        for name, points in (("quantity", quantities), ("date", days), ("start_date", days)):
            if draw(st.booleans()):
                row[name] = draw(ranges_or_points(points))
        rows.append(row)
    low, high = draw(st.sampled_from(quantities)), draw(st.sampled_from([None, *quantities]))
    branch = {"source": "m", "from": low, **({"to": high} if high is not None and high > low else {})}
    return one_product("b", {
        "m": {"kind": "matrix", "rows": rows},
        "b": {"kind": "branch", "on": "quantity", "branches": [branch], "otherwise": "m"},
    })


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_equal_demand_classes_never_change_a_price(tmp_path, data):
    """A file of demands at, within 1e-9 of, and beyond the bounds the description compares
    with (NaN, infinities and nulls too), priced in one batch with its equal demands priced
    once, must price each row as `execute` prices it alone. Each example compares with a point
    or two, so that values on both sides of one edge meet in one file."""
    points = data.draw(st.lists(st.sampled_from(POINTS), min_size=1, max_size=2, unique=True))
    days = data.draw(st.lists(st.sampled_from(DAYS), min_size=1, max_size=2, unique=True))
    description = data.draw(descriptions(points, days))
    n = data.draw(st.integers(2, 40))
    quantities = data.draw(st.lists(st.one_of(
        near(points, QUANTITY_NUDGES), st.sampled_from([math.nan, math.inf, -math.inf, 1e300, -0.0, None]),
        st.floats(allow_nan=True, allow_infinity=True)), min_size=n, max_size=n))
    dates = data.draw(st.lists(near(days, DATE_NUDGES), min_size=n, max_size=n))
    starts = data.draw(st.lists(st.one_of(st.none(), near(days, DATE_NUDGES)), min_size=n, max_size=n))
    table = pa.table({"date": pa.array(dates, pa.timestamp("us")), "quantity": pa.array(quantities, pa.float64()),
                      "start_date": pa.array(starts, pa.timestamp("us"))})
    catalog = Calvora.load(description)
    alone = price_rows_alone(catalog, "p", table)
    assert price_rows_in_one_file(tmp_path, catalog, "p", table, native=data.draw(st.booleans())) == alone


# ---- Cells and columns: read as written, or refused at their place ---------------------------

REGIONS = one_product("m", {"m": {"kind": "matrix", "rows": [
    {"attrs": {"region": "NA"}, "result": 1.0},
    {"attrs": {"region": "null"}, "result": 2.0},
    {"attrs": {"region": "N/A"}, "result": 3.0},
    {"attrs": {"weight": {"from": 0.0, "to": 10.0}}, "result": 4.0},
    {"quantity": {"from": 0.0}, "result": 9.0},
]}})


@pytest.mark.parametrize("null_values, prices, regions", [
    # A region named NA is a region, and stays in the output; NaN is a quantity, not a missing one.
    ((), [1.0, 2.0, 3.0, 9.0, None], ["NA", "null", "N/A", None, None]),
    (("NA", "null"), [9.0, 9.0, 3.0, 9.0, None], [None, None, "N/A", None, None]),
])
def test_only_empty_cells_are_missing_unless_told(tmp_path, null_values, prices, regions):
    orders = tmp_path / "orders.csv"
    orders.write_text('date,quantity,region,weight\n2027-03-01,,NA,\n2027-03-01,2,null,\n2027-03-01,,N/A,\n'
                      '2027-03-01,,"",\n2027-03-01,nan,,\n')
    price_file(Calvora.load(REGIONS), "p", orders, tmp_path / "priced.parquet", null_values=null_values)
    priced = pq.read_table(tmp_path / "priced.parquet")
    assert priced.column("price").to_pylist() == prices
    assert priced.column("region").to_pylist() == regions
    assert math.isnan(priced.column("quantity")[4].as_py())


# Rows 3, 5, 6 and 8 as a spreadsheet numbers them (the header is row 1) cannot be priced.
BAD_ROWS = ("date,quantity,region,weight\n"
            "2027-03-01,2,NA,\n"
            "01.02.2027,2,NA,\n"
            "2027-03-01,,null,\n"
            "2027-03-01,\"1,5\",NA,\n"
            "2027-03-01,,,heavy\n"
            "2027-03-01,,,2.5\n"
            "0000-01-01,,N/A,\n"
            "2027-03-02,1,N/A,\n")
BAD_ROW_ERRORS = {
    3: 'column "date": "01.02.2027" is not a date-time (expected YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)',
    5: 'column "quantity": "1,5" is not a number (the decimal separator is a point)',
    6: 'column "weight": "heavy" is not a number',
    8: 'column "date": 0000-01-01 00:00:00.000000 is outside the years 1 to 9999',
}


@pytest.mark.parametrize("chunk_size", [1 << 20, 2, 3])
def test_rows_that_cannot_be_read_are_written_with_their_error_and_the_rest_priced(tmp_path, chunk_size):
    # Small batches put the bad rows at every place in a batch, and in batches after the first.
    orders = tmp_path / "orders.csv"
    orders.write_text(BAD_ROWS)
    result = price_file(Calvora.load(REGIONS), "p", orders, tmp_path / "priced.parquet", chunk_size=chunk_size)
    priced = pq.read_table(tmp_path / "priced.parquet").select(["price", "error"]).to_pylist()
    errors = {row: r["error"] for row, r in enumerate(priced, start=2) if r["error"] is not None}
    assert errors == BAD_ROW_ERRORS
    assert [r["price"] for r in priced] == [1.0, None, 2.0, None, None, 4.0, None, 3.0]
    assert (result.stats.rows, result.stats.priced) == (8, 4)
    assert result.errors == {'column "date": not a date-time': 1, 'column "quantity": not a number': 1,
                             'column "weight": not a number': 1, 'column "date": outside the years 1 to 9999': 1}


def test_the_command_line_counts_the_errors_by_kind_and_strict_refuses_the_first(tmp_path):
    orders = tmp_path / "orders.csv"
    orders.write_text(BAD_ROWS.replace("0000-01-01", "02.02.2027"))
    out = tmp_path / "priced.csv"
    run = calvora("price", str(tmp_path / "regions.json"), "p", "--demands", str(orders), "--out", str(out), "--quiet")
    assert run.returncode == 1  # no description yet: nothing to price with
    (tmp_path / "regions.json").write_text(json.dumps(REGIONS))
    run = calvora("price", str(tmp_path / "regions.json"), "p", "--demands", str(orders), "--out", str(out), "--quiet")
    assert (run.returncode, run.stderr) == (0, "")
    lines = run.stdout.splitlines()
    assert lines[0].endswith(": 4 priced, 0 without a price, 4 not read (see the error column)")
    assert lines[1:] == ['  2 × column "date": not a date-time', '  1 × column "quantity": not a number',
                         '  1 × column "weight": not a number']
    out.unlink()
    run = calvora("price", str(tmp_path / "regions.json"), "p", "--demands", str(orders), "--out", str(out), "--quiet",
                  "--strict")
    assert (run.returncode, run.stdout, run.stderr) == (1, "", f"error: {orders}: row 3: {BAD_ROW_ERRORS[3]}\n")
    assert not list(tmp_path.glob("priced*"))


DATE = pa.array([datetime(2027, 3, 1), datetime(2027, 3, 2)], pa.timestamp("us"))


def parquet(**columns):
    def write(path):
        pq.write_table(pa.Table.from_arrays(list(columns.values()), names=[n.rstrip("_") for n in columns]), path)
    return ".parquet", write


def csv(text):
    return ".csv", lambda path: path.write_text(text)


@pytest.mark.parametrize("file, message", [
    # Booleans priced as 1.0, integers as microseconds after 1970: refused, naming the column.
    (parquet(date=DATE, weight=pa.array([True, False])), 'column "weight": expected numbers, got a column of bool'),
    (parquet(date=DATE, quantity=pa.array([True, False])), 'column "quantity": expected numbers, got a column of bool'),
    (csv("date,weight\n2027-03-01,1\n2027-03-01,true\n"),
     'row 3: column "weight": "true" is not a number'),
    (csv("date\n2027-03-01\n2027-03-01T10:00:00+02:00\n"), 'row 3: column "date": "2027-03-01T10:00:00+02:00" '
     "is not a date-time (a local date-time has no zone offset)"),
    (parquet(date=pa.array([1_800_000_000_000_000, 0])), 'column "date": expected date-times, got a column of int64'),
    (parquet(date=DATE, region=pa.array(["NA", "EU"]), region_=pa.array(["EU", "NA"])), 'column "region" is given twice'),
    (csv("date,region,region\n2027-03-01,NA,EU\n"), 'column "region" is given twice'),
    (csv("date\n2027-03-01\n0000-01-01\n"), 'row 3: column "date": 0000-01-01 00:00:00.000000 is outside the years 1 to 9999'),
    (parquet(date=pa.array([0, 253402300800_000_000], pa.timestamp("us"))),
     'row 3: column "date": 10000-01-01 00:00:00.000000 is outside the years 1 to 9999'),
    (parquet(date=DATE, start_date=pa.array([-62167219200_000_000, 0], pa.timestamp("us"))),
     'row 2: column "start_date": 0000-01-01 00:00:00.000000 is outside the years 1 to 9999'),
    (parquet(date=DATE, region=pa.array([{"a": 1}, {"a": 2}])), 'column "region": expected text, got a column of struct<a: int64>'),
    (parquet(date=DATE, weight=pa.array([[1.0], []])), 'column "weight": expected numbers, got a column of list<element: double>'),
    # A column nothing reads is written back as it came, which a CSV cannot hold.
    (parquet(date=DATE, notes=pa.array([["rush"], []])),
     'column "notes": a list<element: string> column cannot be written to OUT; write the priced rows to a .parquet file'),
])
def test_a_file_that_does_not_fit_ends_in_one_line_naming_the_column(tmp_path, capsys, file, message):
    suffix, write = file
    orders = tmp_path / f"orders{suffix}"
    write(orders)
    description = tmp_path / "regions.json"
    description.write_text(json.dumps(REGIONS))
    out = tmp_path / "priced.csv"
    code = main(["price", str(description), "p", "--demands", str(orders), "--out", str(out), "--quiet", "--strict"])
    assert (code, capsys.readouterr().err) == (1, f"error: {orders}: {message.replace('OUT', str(out))}\n")


def test_demands_whose_buffers_lie_are_refused_before_pricing(tmp_path, monkeypatch):
    # Files come from anywhere: a batch a reader hands over is validated in full before the
    # engine reads its buffers in place (here one whose text offsets run past its text).
    import struct

    from Calvora.jobs import price_file as module

    orders = tmp_path / "orders.csv"
    orders.write_text("date,format\n2027-03-01,A4\n2027-03-01,A4\n")
    formats = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(struct.pack("<3i", 0, 1 << 30, 4)),
                                                     pa.py_buffer(b"A4A4")])
    lying = pa.record_batch([pa.array([datetime(2027, 3, 1)] * 2, pa.timestamp("us")), formats],
                            names=["date", "format"])
    opened = module.open_demands
    monkeypatch.setattr(module, "open_demands", lambda *args, **kwargs: (*opened(*args, **kwargs)[:2], iter([lying])))
    with pytest.raises(DemandFileError, match=r'orders.csv: rows 2-3: column "format": the Arrow data is invalid: '
                                              r'.*offset for slot 1 out of bounds'):
        price_file(Calvora.load(PRICE_LIST), "copy_paper", orders, tmp_path / "priced.parquet")
    assert not list(tmp_path.glob("priced*"))


def test_priced_rows_are_money_and_whole_quantities_stay_whole(tmp_path):
    # 7 x 1.15 is 8.049999999999999 in floats; the description rounds it, in decimal, to 8.05.
    catalog = Calvora.load({"products": {"freight": {"entry": "price", "currency": "EUR", "sources": {
        "raw": {"kind": "formula", "formula": "1.15 * q", "inputs": {"q": "q"}}, "q": {"kind": "quantity"},
        "price": {"kind": "round", "source": "raw", "digits": 2}}}}})
    orders = tmp_path / "orders.parquet"
    pq.write_table(pa.table({"date": pa.array([datetime(2027, 1, 1)] * 3, pa.timestamp("us")),
                             "quantity": pa.array([1, 3, 7], pa.int64())}), orders)
    price_file(catalog, "freight", orders, tmp_path / "priced.parquet")
    priced = pq.read_table(tmp_path / "priced.parquet")
    assert [(f.name, str(f.type), f.metadata) for f in priced.schema][1:3] == [
        ("quantity", "int64", None), ("price", "decimal128(18, 2)", {b"currency": b"EUR"})]
    assert priced.select(["quantity", "price"]).to_pylist() == [
        {"quantity": q, "price": Decimal(p)} for q, p in ((1, "1.15"), (3, "3.45"), (7, "8.05"))]
    price_file(catalog, "freight", orders, tmp_path / "priced.csv")
    assert [line.split(",")[1:3] for line in (tmp_path / "priced.csv").read_text().splitlines()] == [
        ['"quantity"', '"price"'], ["1", "1.15"], ["3", "3.45"], ["7", "8.05"]]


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


def test_pricing_a_file_leaves_pandas_unimported(tmp_path):
    # pyarrow imports pandas (a quarter of a second of every command) on the first Python value
    # it converts; nothing a priced file holds needs it. Undefined prices with worded reasons, a
    # missing quantity, a dictionary column, money of two places, and a CSV's cells read as text.
    orders = tmp_path / "parcel.parquet"
    pq.write_table(pa.table({"date": pa.array([datetime(2027, 3, 1), datetime(2031, 1, 1)] * 3, pa.timestamp("us")),
                             "quantity": pa.array([1.0, None] * 3),
                             "zone": pa.array(["domestic", "eu", "moon"] * 2).dictionary_encode(),
                             "service": ["economy", "express"] * 3,
                             "weight": [0.5, 3.0, 99.0, 1.0, 2.0, 0.1]}), orders)
    examples = Path(PRICE_LIST).parent
    jobs = [(str(examples / "parcel.toml"), "parcel", str(orders), str(tmp_path / "parcel.priced.parquet")),
            (str(examples / "freight_parcels.toml"), "parcel", str(examples / "freight_parcels_orders.csv"),
             str(tmp_path / "freight.priced.parquet"))]
    script = ("import sys\nfrom Calvora.cli import main\n"
              f"codes = [main(['price', d, p, '--demands', o, '--out', out, '--quiet']) for d, p, o, out in {jobs!r}]\n"
              "print(codes, 'pandas' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.stdout.strip().splitlines()[-1] == "[0, 0] False", done.stderr
    priced = pq.read_table(tmp_path / "parcel.priced.parquet")
    assert 0 < priced.column("price").null_count < 6 and priced.column("reason").null_count < 6
    assert pa.types.is_decimal(pq.read_schema(tmp_path / "freight.priced.parquet").field("price").type)


@pytest.mark.parametrize("layout, dictionaries", [
    ("one row group", True), ("row groups of 700", False), ("batches of 500", False), ("a text that is no UTF-8", True),
])
def test_text_columns_read_as_dictionaries_give_the_file_texts_give(tmp_path, monkeypatch, layout, dictionaries):
    """Text columns of text attributes are read as the dictionaries Parquet keeps them in where
    the file is one batch: the priced file comes out byte for byte as read as texts, with the
    same warnings, and a file that cannot be read is refused in the same words."""
    import struct

    rng = random.Random(11)
    n = 2000
    formats = [rng.choice(["A4", "A3", "a4", None]) for _ in range(n)]
    groups = pa.array([rng.choice(["retail", "wholesale", "trade", None]) for _ in range(n)])
    if layout == "a text that is no UTF-8":
        data = b"".join(b"" if f is None else f.encode() for f in formats[:-1]) + b"\xff\xfe"
        offsets, end = [0], 0
        for f in formats[:-1]:
            end += len(f or "")
            offsets.append(end)
        offsets.append(end + 2)
        groups = pa.Array.from_buffers(pa.string(), n, [None, pa.py_buffer(struct.pack(f"<{n + 1}i", *offsets)),
                                                        pa.py_buffer(data)])
    table = pa.table({
        "date": pa.array([datetime(2027, 1, 1) + timedelta(days=rng.randrange(400)) for _ in range(n)],
                         pa.timestamp("us")),
        "quantity": pa.array([rng.choice([None, 1, 10, 25, 50]) for _ in range(n)], pa.int64()),
        "format": pa.array(formats),
        "customer_group": groups,
        "note": pa.array([rng.choice(["x", "y"]) for _ in range(n)]),
    })
    orders = tmp_path / "orders.parquet"
    pq.write_table(table, orders, row_group_size=700 if layout == "row groups of 700" else None)
    catalog = Calvora.load(PRICE_LIST)
    chunk_size = 500 if layout == "batches of 500" else 1 << 20

    def priced(out):
        try:
            result = price_file(catalog, "copy_paper", orders, out, chunk_size=chunk_size)
        except DemandFileError as error:
            return str(error)
        return result.untested_warnings(), result.ignored, result.errors, out.read_bytes()

    read = price_file_module._dictionary_columns
    chosen = []
    monkeypatch.setattr(price_file_module, "_dictionary_columns", lambda *a: chosen.append(read(*a)) or chosen[-1])
    as_dictionaries = priced(tmp_path / "dictionaries.parquet")
    monkeypatch.setattr(price_file_module, "_dictionary_columns", lambda *a: [])
    as_texts = priced(tmp_path / "texts.parquet")
    assert chosen == [["format", "customer_group"] if dictionaries else []]
    assert as_dictionaries == as_texts
    if layout == "a text that is no UTF-8":
        assert 'column "customer_group": the Arrow data is invalid' in as_texts
    else:
        assert as_texts[0] and pq.read_table(tmp_path / "texts.parquet").schema.field("format").type == pa.string()
