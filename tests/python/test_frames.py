"""Pricing data frames in memory: every kind of frame prices as the rows do one by one, keeps its
own columns, reaches the runtime's Arrow path without a demand object per row, and refuses
hostile columns by name."""

import random
import warnings
from datetime import datetime, timedelta

import pyarrow as pa
import pytest

import Calvora
from Calvora.jobs import frames, price_file
from Calvora.jobs.price_file import DemandFileError

from test_cli import PRICE_LIST
from test_price_file import one_by_one

# The orders hold values no row tests on purpose (their prices are undefined); the warning
# about them is the subject of its own test.
pytestmark = pytest.mark.filterwarnings("ignore:data.*tests this value:UserWarning")


@pytest.fixture(scope="module")
def catalog():
    return Calvora.load(PRICE_LIST)


@pytest.fixture(scope="module")
def orders():
    """Dates around the validity boundaries, quantities around the breaks, some cells empty, and
    a column the product does not read."""
    rng = random.Random(37)
    days = [datetime(2027, 1, 1) + timedelta(days=d, hours=h) for d in (-1, 0, 180, 181, 365) for h in (0, 12)]
    n = 1500
    return pa.table({
        "date": pa.array([rng.choice(days) for _ in range(n)], pa.timestamp("us")),
        "quantity": pa.array([rng.choice([None, 0.5, 1, 10, 25, 49, 50, 250]) for _ in range(n)], pa.float64()),
        "format": pa.array([rng.choice(["A4", "A3", "A5", None]) for _ in range(n)]),
        "customer_group": pa.array([rng.choice(["retail", "wholesale", "trade", None]) for _ in range(n)]),
    })


def _polars(table):
    return pytest.importorskip("polars").from_arrow(table)


def _polars_categorical(table):
    pl = pytest.importorskip("polars")
    return pl.from_arrow(table).with_columns(pl.col("format").cast(pl.Categorical))


def _pandas(table):
    pytest.importorskip("pandas")
    return table.to_pandas()


def _duckdb(table):
    duckdb = pytest.importorskip("duckdb")
    return duckdb.from_arrow(table)


FRAMES = {
    "pyarrow table": lambda t: t,
    "pyarrow reader of small batches": lambda t: pa.RecordBatchReader.from_batches(t.schema, t.to_batches(400)),
    "mapping of lists": lambda t: t.to_pydict(),
    "polars": _polars,
    "polars categorical": _polars_categorical,
    "pandas": _pandas,
    "duckdb": _duckdb,
}


@pytest.mark.parametrize("make", FRAMES.values(), ids=FRAMES.keys())
def test_every_kind_of_frame_prices_as_one_by_one_and_keeps_its_rows(catalog, orders, make):
    table = catalog.price_frame("copy_paper", make(orders), reasons=True)
    assert table.column_names == [*orders.column_names, "price", "reason"]
    got = table.select(orders.column_names).cast(orders.schema) if "polars" not in str(make) else None
    if got is not None:
        assert got.to_pylist() == orders.to_pylist()
    prices = table.column("price").to_pylist()
    assert prices == one_by_one(catalog, "copy_paper", orders)
    assert [r is not None for r in table.column("reason").to_pylist()] == [p is None for p in prices]


# Prices by zone and weight; a zone the matrix does not list has none.
ZONES = {"products": {"box": {"entry": "tariff", "sources": {"tariff": {"kind": "matrix", "rows": [
    {"attrs": {"zone": "eu", "weight": {"from": 0, "to": 10}}, "result": 4.5},
    {"attrs": {"zone": "eu", "weight": {"from": 10, "to": 100}}, "result": 9},
    {"attrs": {"zone": "us"}, "result": 12}]}}}}}


@pytest.mark.parametrize("make", [FRAMES["pyarrow table"], FRAMES["polars"], FRAMES["pandas"]],
                         ids=["pyarrow", "polars", "pandas"])
def test_rows_without_a_price_carry_the_reason(make):
    data = pa.table({"date": [datetime(2027, 1, 1)] * 4, "zone": ["eu", "eu", "us", "cn"],
                     "weight": pa.array([1, 12, None, 3], pa.int64())})
    table = Calvora.load(ZONES).price_frame("box", make(data), reasons=True)
    assert table.select(["price", "reason"]).to_pylist() == [
        {"price": 4.5, "reason": None}, {"price": 9.0, "reason": None}, {"price": 12.0, "reason": None},
        {"price": None, "reason": 'tariff: no row takes zone = "cn", weight = 3'}]


@pytest.mark.parametrize("make", [FRAMES["polars"], FRAMES["polars categorical"], FRAMES["pandas"],
                                  FRAMES["pyarrow table"]], ids=["polars", "polars categorical", "pandas", "pyarrow"])
def test_columns_of_the_declared_kinds_make_no_demand_object(catalog, orders, make, monkeypatch):
    """polars text arrives as string views, pandas text as large strings: both must reach
    `execute_arrow` as columns, not a Python demand per row."""
    monkeypatch.setattr(price_file, "demands_of", lambda *a: pytest.fail("a demand object per row"))
    table = catalog.price_frame("copy_paper", make(orders))
    assert table.column("price").to_pylist() == one_by_one(catalog, "copy_paper", orders)


def test_the_frame_is_returned_as_it_came(catalog, orders):
    """A polars frame's own column types come back, so `polars.from_arrow` gives the user's frame
    plus a price."""
    pl = pytest.importorskip("polars")
    frame = pl.from_arrow(orders).with_columns(pl.col("quantity").cast(pl.Int32, strict=False))
    back = pl.from_arrow(catalog.price_frame("copy_paper", frame))
    assert back.columns == [*frame.columns, "price"]
    assert back.drop("price").equals(frame)
    assert back.schema["quantity"] == pl.Int32


def test_reasons_off_prices_the_same(catalog, orders):
    with_reasons = catalog.price_frame("copy_paper", orders, reasons=True)
    without = catalog.price_frame("copy_paper", orders)
    assert without.column_names == [*orders.column_names, "price"]
    assert without.column("price").equals(with_reasons.column("price"))


def test_an_old_price_column_is_kept_and_the_new_price_named_beside_it(catalog):
    data = {"date": [datetime(2027, 3, 1)], "format": ["A4"], "price": [1.0], "reason": ["old"]}
    with pytest.warns(UserWarning) as caught:
        table = catalog.price_frame("copy_paper", data, reasons=True)
    assert sorted(str(w.message).split(":")[0] for w in caught) == ['column "price" is ignored',
                                                                     'column "reason" is ignored']
    assert table.to_pylist() == [{"date": datetime(2027, 3, 1), "format": "A4", "price": 1.0, "reason": "old",
                                  "price_2": 39.5, "reason_2": None}]


def test_a_column_the_product_does_not_read_is_named_in_a_warning_at_the_callers_line(catalog):
    with pytest.warns(UserWarning, match='column "formt" is ignored: .*did you mean "format"') as caught:
        table = catalog.price_frame("copy_paper", {"date": [datetime(2027, 3, 1)], "formt": ["A4"]})
    assert table.column_names == ["date", "formt", "price"]
    assert [w.filename for w in caught] == [__file__]


@pytest.mark.parametrize("reasons", [False, True])
@pytest.mark.parametrize("make", [FRAMES["pyarrow table"], FRAMES["polars"], FRAMES["pandas"]],
                         ids=["pyarrow", "polars", "pandas"])
def test_an_empty_frame_gives_an_empty_table_with_the_columns(catalog, orders, make, reasons):
    table = catalog.price_frame("copy_paper", make(orders.slice(0, 0)), reasons=reasons)
    assert table.num_rows == 0
    assert table.column_names == [*orders.column_names, "price"] + ["reason"] * reasons
    assert table.schema.field("price").type == pa.float64()


WHEN = [datetime(2027, 3, 1)]


@pytest.mark.parametrize("data, message", [
    ({"date": WHEN, "format": pa.array([[1, 2]])}, 'data: column "format": expected text, got a column of list<item: int64>'),
    ({"date": WHEN, "customer_group": pa.array([b"\x00"])}, 'column "customer_group": expected text, got a column of binary'),
    ({"date": WHEN, "quantity": pa.array([{"a": 1}])}, 'column "quantity": expected numbers, got a column of struct'),
    ({"date": pa.array([[datetime(2027, 1, 1)]])}, 'column "date": expected date-times, got a column of list'),
    ({"date": pa.array([1], pa.int64())}, 'column "date": expected date-times, got a column of int64'),
    ({"date": WHEN, "start_date": pa.array([True])}, 'column "start_date": expected date-times, got a column of bool'),
    ({"date": WHEN, "quantity": pa.array([1], pa.duration("s"))}, 'column "quantity": expected numbers, got a column of duration'),
    ({"format": ["A4"]}, 'data: no column "date"'),
    ({"date": ["March"]}, 'data: rows 1-1: column "date": expected date-times'),
    ({"date": [None, datetime(2027, 1, 1)]}, 'data: row 1: column "date": a demand needs a date, and this row has none'),
    ({"date": WHEN, "quantity": ["ten"]}, 'column "quantity": expected numbers'),
    ({"date": pa.array(WHEN, pa.timestamp("us", "UTC"))}, 'column "date": expected local date-times'),
    (pa.table([pa.array(WHEN), pa.array(WHEN)], names=["date", "date"]), 'column "date" appears twice'),
    ([{"date": WHEN[0]}], "expected a data frame"),
    ({"date": [1, 2], "format": ["A4"]}, "data: cannot read the columns"),
])
def test_hostile_frames_are_refused_by_name(catalog, data, message):
    with pytest.raises(DemandFileError, match=message):
        catalog.price_frame("copy_paper", data)


def test_an_unknown_product_is_refused_before_the_frame_is_read(catalog):
    class Unreadable:
        def __arrow_c_stream__(self, requested_schema=None):
            raise AssertionError("read")

    with pytest.raises(Calvora.UnknownProductError, match='unknown product "copy_papr"'):
        catalog.price_frame("copy_papr", Unreadable())


def test_a_pandas_frame_with_nanosecond_dates_and_categories(catalog, orders):
    pd = pytest.importorskip("pandas")
    frame = orders.to_pandas()
    frame["date"] = frame["date"].astype("datetime64[ns]")
    frame["format"] = frame["format"].astype("category")
    with warnings.catch_warnings():
        warnings.filterwarnings("error", "column .* is ignored")  # nothing in it is ignored
        table = catalog.price_frame("copy_paper", frame)
    assert table.column("price").to_pylist() == one_by_one(catalog, "copy_paper", orders)
    assert isinstance(table.to_pandas(), pd.DataFrame)


def test_importing_the_package_loads_no_frame_library():
    import subprocess
    import sys
    from pathlib import Path

    code = ("import sys, Calvora, Calvora.jobs.frames; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('polars', 'pandas', 'duckdb', 'dask')))")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={"PYTHONPATH": str(Path(Calvora.__file__).parents[1])})
    assert (run.returncode, run.stdout.strip()) == (0, "[]"), run.stderr


def test_values_no_test_compares_with_are_warned_about_once_at_the_callers_line():
    data = {"date": [datetime(2027, 1, 1)] * 3, "zone": ["cn", "eu", "cn"], "weight": [1.0, 2.0, 3.0]}
    with pytest.warns(UserWarning) as caught:
        Calvora.load(ZONES).price_frame("box", data)
    assert [(str(w.message), w.filename) for w in caught] == [
        ('data: column "zone": "cn" (2 rows): no branch or matrix row of "box" tests this value; they test "eu", "us"',
         __file__)]
