"""Reasons for a missing price that name the value: a branching no branch takes or a matrix no
row matches is worded from the demand (`by_tail_lift: no branch takes tail_lift = true`), the
same on the command line, in `calvora test`, the service, priced files and tables; and values
of a demand file that nothing tests are warned about once per run."""

import csv
from datetime import datetime

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import Calvora
from Calvora import DemandData
from Calvora.explanations.reasons import WORDED, no_price_reason, worded
from Calvora.catalog.inputs import tested_values as values_tested
from Calvora.jobs.price_file import price_file

from test_cli import calvora

D = datetime(2027, 1, 1)
ONE = {"kind": "constant", "value": 1}
ZONES = {"kind": "matrix", "rows": [
    {"attrs": {"zone": "DE"}, "quantity": {"above": 0, "upto": 2}, "result": 4},
    {"attrs": {"zone": "FR"}, "quantity": {"above": 0, "upto": 2}, "result": 9}]}


def sources(out, **more):
    return {"products": {"p": {"entry": "out", "sources": {"out": out, "one": ONE, **more}}}}


CASES = [
    (sources({"kind": "branch", "on": "attribute", "attribute": "tail_lift",
              "branches": [{"equals": False, "source": "one"}]}),
     DemandData(D, attrs={"tail_lift": True}), "out: no branch takes tail_lift = true"),
    (sources({"kind": "branch", "on": "attribute", "attribute": "tail_lift",
              "branches": [{"equals": False, "source": "one"}]}),
     DemandData(D), "out: no branch takes a demand without tail_lift"),
    (sources(ZONES), DemandData(D, 2, attrs={"zone": "de"}), 'out: no row takes zone = "de", quantity = 2'),
    (sources(ZONES), DemandData(D, 2.5, attrs={"zone": "DE"}), 'out: no row takes zone = "DE", quantity = 2.5'),
    (sources(ZONES), DemandData(D, 2), "out: no row takes quantity = 2 without zone"),
    (sources({"kind": "branch", "on": "quantity", "branches": [{"from": 1, "to": 5, "source": "one"}]}),
     DemandData(D, 7), "out: no branch takes quantity = 7"),
    (sources({"kind": "branch", "on": "date", "branches": [{"from": datetime(2027, 7, 1), "source": "one"}]}),
     DemandData(datetime(2027, 3, 1, 12)), "out: no branch takes date = 2027-03-01 12:00:00"),
    (sources({"kind": "branch", "on": "value", "source": "goods", "branches": [{"to": 50, "source": "one"}]},
             goods={"kind": "formula", "formula": "q * 12.5", "inputs": {"q": "q"}}, q={"kind": "quantity"}),
     DemandData(D, 4), "out: no branch takes goods = 50"),
    # Under a decimal round the matrix runs as its rounded copy; the reason still names its values.
    (sources({"kind": "round", "source": "zones"}, zones=ZONES), DemandData(D, 3, attrs={"zone": "FR"}),
     'zones: no row takes zone = "FR", quantity = 3'),
    # A backtracking branching whose branches were taken and found nothing: the last one says why.
    (sources({"kind": "branch", "on": "date", "backtrack": True, "branches": [
        {"to": datetime(2027, 7, 1), "source": "zones"}, {"from": datetime(2027, 6, 1), "source": "zones"}]},
             zones=ZONES), DemandData(D, 1, attrs={"zone": "AT"}),
     'out: no branch gives a price: zones: no row takes zone = "AT", quantity = 1'),
    (sources({"kind": "branch", "on": "date", "backtrack": True, "branches": [
        {"to": datetime(2026, 7, 1), "source": "zones"}]}, zones=ZONES), DemandData(D, 1),
     "out: no branch takes date = 2027-01-01"),
    # Every other reason is the engine's own.
    (sources({"kind": "attribute", "attribute": "weight"}), DemandData(D), "Missing attribute weight"),
    (sources({"kind": "undefined", "title": "not sold here"}), DemandData(D), "not sold here"),
    (sources(ONE), DemandData(D), None),
]


@pytest.mark.parametrize("description, demand, expected", CASES)
def test_reason_names_the_source_what_it_tests_and_the_value(description, demand, expected):
    product = Calvora.load(description).product("p")
    assert no_price_reason(product, demand) == expected


def arrow_demands(demands):
    """The demands as the columns `Program.execute_arrow` reads (dates, numbers, texts), or None
    where an attribute holds another kind (true/false has no column the engine reads)."""
    names = dict.fromkeys(name for d in demands for name in d.attrs)
    columns = {"date": pa.array([d.date for d in demands], pa.timestamp("us")),
               "quantity": pa.array([float(d.quantity) for d in demands], pa.float64()),
               "start_date": pa.array([d.start_date for d in demands], pa.timestamp("us"))}
    for name in names:
        values = [d.attrs.get(name) for d in demands]
        given = [v for v in values if v is not None]
        if all(type(v) is str for v in given):
            columns[name] = pa.array(values, pa.string())
        elif all(type(v) in (int, float) for v in given):
            columns[name] = pa.array([None if v is None else float(v) for v in values], pa.float64())
        else:
            return None
    return pa.table(columns)


def decided_reasons(product, demands, table):
    """The reasons as the service's batches word them, from the engine's deciding procedures."""
    pytest.importorskip("starlette")
    from Calvora.serve.pricing import _decided_reasons

    priced = pa.table(product.program.execute_arrow(table, reasons=True, deciders=True))
    return _decided_reasons(product, priced, table, demands.__getitem__).to_pylist()


@pytest.mark.parametrize("description, demand, expected",
                         [case for case in CASES if arrow_demands([case[1]]) is not None])
def test_batches_word_from_the_deciding_procedure_as_the_explanation_does(description, demand, expected):
    product = Calvora.load(description).product("p")
    # Twice, and once more on another date: rows told apart by nothing their deciding test reads
    # share one wording, and the date is only read where a test reads it.
    later = DemandData(datetime(2027, 2, 3), demand.quantity, demand.start_date, demand.attrs)
    demands = [demand, demand, later]
    full = [no_price_reason(product, d) for d in demands]
    assert full[0] == expected
    assert decided_reasons(product, demands, arrow_demands(demands)) == full


def random_demands(product, rng, count):
    """Demands drawn from few values each (so that rows repeat what a test reads), the values
    tests compare with among them, some attributes left out, dates around the examples' rates."""
    tested = values_tested(product.product)
    for source in product.sources.values():  # a lookup's keys, its parts' too
        if getattr(source, "kind", None) == "lookup" and source.attribute is not None:
            tested.setdefault(source.attribute, []).extend(source.values)
    pools = {}
    for name, kinds in product.inputs.attributes.items():
        if kinds == frozenset({"string"}):
            extra = ["de", "DE", "eu", "world", "moon", "x y", '"eu"', "10"]
        else:
            extra = [0.0, 0.5, 1.0, 2.0, 2.5, 7.0, 19.99, 40.0, 99.0, 1000.0, -1.0]
        pools[name] = [v for v in tested.get(name, []) if not isinstance(v, bool)] + extra
    days = [datetime(2026, 6, 1), datetime(2026, 12, 31, 23, 59), datetime(2027, 1, 1), datetime(2027, 3, 1, 12),
            datetime(2027, 6, 30), datetime(2027, 7, 1), datetime(2027, 9, 9), datetime(2028, 1, 1),
            datetime(2028, 5, 5)]
    out = []
    for _ in range(count):
        attrs = {name: rng.choice(pool) for name, pool in pools.items() if rng.random() > 0.1}
        start = rng.choice([None, None, None, rng.choice(days)])
        out.append(DemandData(rng.choice(days), rng.choice([1, 2, 2.5, 5, 0, 25, 60]), start, attrs))
    return out


@pytest.mark.parametrize("example", ["courier_breaks", "freight", "freight_parcels", "parcel", "parcel_new_rate"])
def test_batches_word_random_demands_of_the_examples_as_their_explanations_do(example):
    import random
    from pathlib import Path

    pytest.importorskip("starlette")
    from Calvora.serve.schema import demand_data

    catalog = Calvora.load(str(Path(__file__).resolve().parents[2] / "examples" / f"{example}.toml"))
    rng = random.Random(example)
    for product in catalog.products.values():
        table = arrow_demands(random_demands(product, rng, 400))
        # The data the service words a row from: its cells read as the description's kinds.
        demands = [demand_data(product, row) for row in table.to_pylist()]
        # Every explanation's wording (`worded` explains each row that has a choice to word; the
        # engine's other titles stay as they are on both ways).
        titles = pa.table(product.program.execute_arrow(table, reasons=True)).column("reason").to_pylist()
        full = worded(product, titles, demands.__getitem__)
        assert decided_reasons(product, demands, table) == full
        assert any(t in WORDED for t in titles)  # the draw reaches choices that found nothing


FREIGHT = "examples/courier_breaks.toml"
WHY = 'by_weight: no row takes zone = "de", kg = 2'


@pytest.fixture
def freight():
    from pathlib import Path

    return str(Path(__file__).resolve().parents[2] / FREIGHT)


def test_command_line_and_calvora_test(freight, tmp_path):
    run = calvora("price", freight, "parcel", "--date", "2027-03-01", "--attr", "zone=de", "--attr", "kg=2")
    assert (run.returncode, run.stdout.strip()) == (0, f"parcel: no price: {WHY}")
    cases = tmp_path / "cases.csv"
    with open(cases, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["product", "date", "zone", "kg", "expected"])
        writer.writerow(["parcel", "2027-03-01", "de", "2", "4.99"])
    run = calvora("test", freight, cases)
    assert run.returncode == 1
    assert f"expected 4.99, got undefined ({WHY})" in run.stdout


@pytest.mark.parametrize("native", [True, False])
def test_priced_files_word_reasons_and_warn_once_about_untested_values(freight, tmp_path, native):
    rows = [("de", 2.0), ("de", 2.0), ("DE", 2.0), ("FR", 40.0), ("at", 1.0)]
    table = pa.table({"date": [D] * len(rows), "zone": [z for z, _ in rows], "kg": [k for _, k in rows]})
    if not native:  # a column of another type than declared takes the conversion, row by row
        table = table.set_column(2, "kg", pa.array([int(k) for _, k in rows], pa.int64()))
    pq.write_table(table, tmp_path / "d.parquet")
    result = price_file(Calvora.load(freight), "parcel", tmp_path / "d.parquet", tmp_path / "out.parquet",
                        chunk_size=2)
    out = pq.read_table(tmp_path / "out.parquet").column("reason").to_pylist()
    assert out == [WHY, WHY, None, 'by_weight: no row takes zone = "FR", kg = 40',
                   'by_weight: no row takes zone = "at", kg = 1']
    assert result.untested_warnings() == [
        'column "zone": "de" (2 rows), "at" (1 row): no branch or matrix row of "parcel" tests this value; '
        'they test "DE", "FR"']


def test_no_warning_where_every_value_is_tested_or_a_range_reads_the_attribute(freight, tmp_path):
    pq.write_table(pa.table({"date": [D] * 2, "zone": ["DE", "FR"], "kg": [2.0, 99.0]}), tmp_path / "d.parquet")
    result = price_file(Calvora.load(freight), "parcel", tmp_path / "d.parquet", tmp_path / "out.parquet")
    assert result.untested_warnings() == []  # kg 99 is outside every band, but kg is tested by bands


def test_the_service_words_reasons_on_every_path(freight):
    pytest.importorskip("starlette")
    pytest.importorskip("httpx2")
    from starlette.testclient import TestClient

    from Calvora.serve import create_app
    from Calvora.serve.live import LiveCatalog

    client = TestClient(create_app(LiveCatalog(freight)))
    demand = {"date": "2027-03-01", "attrs": {"zone": "de", "kg": 2}}
    for count in (1, 100):  # one by one, and a batch priced from columns
        reply = client.post("/v1/price", json={"product": "parcel", "demands": [demand] * count}).json()
        assert reply["reasons"] == [WHY] * count
    for kg in ([2.0], [2]):  # columns of the declared kinds, and columns converted row by row
        batch = pa.table({"date": [datetime(2027, 3, 1)], "zone": ["de"], "kg": kg})
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, batch.schema) as writer:
            writer.write_table(batch)
        reply = client.post("/v1/price?product=parcel", content=sink.getvalue().to_pybytes(),
                            headers={"content-type": "application/vnd.apache.arrow.stream"})
        assert pa.ipc.open_stream(reply.content).read_all().column("reason").to_pylist() == [WHY]


def test_table_reasons_name_each_rows_samples(tmp_path):
    description = sources({"kind": "branch", "on": "attribute", "attribute": "tail_lift",
                           "branches": [{"equals": True, "source": "one"}]})
    description["products"]["p"]["table"] = {"attributes": [{"name": "tail_lift", "domains": [True, False]},
                                                            {"name": "zone", "domains": ["DE", "FR"]}]}
    Calvora.write_tables(Calvora.load(description), tmp_path / "t.parquet", reasons=True)
    assert pq.read_table(tmp_path / "t.parquet").column("reason").to_pylist() == [
        None, None, "out: no branch takes tail_lift = false", "out: no branch takes tail_lift = false"]


# Every way a reason is worded, and attributes a reason may or may not depend on: `weight` only
# scales the price; `volume` reaches a value branching through a formula, so it decides.
VARIED = {"products": {"p": {"entry": "out", "sources": {
    "out": {"kind": "formula", "formula": "base * (1 + w / 10)", "inputs": {"base": "by_date", "w": "weight"}},
    "weight": {"kind": "attribute", "attribute": "weight"},
    "by_date": {"kind": "branch", "on": "date", "branches": [
        {"from": datetime(2027, 1, 1), "to": datetime(2027, 7, 1), "source": "by_lift"},
        {"from": datetime(2027, 7, 1), "source": "tries"}]},
    "by_lift": {"kind": "branch", "on": "attribute", "attribute": "tail_lift",
                "branches": [{"equals": True, "source": "zones"}, {"equals": False, "source": "by_volume"}]},
    "tries": {"kind": "branch", "on": "date", "backtrack": True, "branches": [
        {"from": datetime(2027, 7, 1), "source": "by_volume"}, {"from": datetime(2027, 7, 1), "source": "zones"}]},
    "zones": {"kind": "matrix", "rows": [
        {"attrs": {"zone": "DE", "kg": {"above": 0, "upto": 2}}, "result": 4.1},
        {"attrs": {"zone": "FR", "kg": {"above": 2, "upto": 5}, "tail_lift": True}, "quantity": {"from": 1, "to": 2}, "result": 9}]},
    "by_volume": {"kind": "branch", "on": "value", "source": "scaled", "branches": [
        {"to": 10, "source": "one"}, {"above": 20, "upto": 30, "source": "rounded"}]},
    "rounded": {"kind": "round", "source": "zones", "digits": 2},
    "scaled": {"kind": "formula", "formula": "v * 3", "inputs": {"v": "volume"}},
    "volume": {"kind": "attribute", "attribute": "volume"},
    "one": ONE}}}}


def varied_demands():
    import itertools

    values = {"zone": ["DE", "FR", "de", None], "tail_lift": [True, False, None], "kg": [1.0, 2.0, 2.5, 5.0, 7.0, None],
              "volume": [1.0, 4.0, 8.0, 11.0, None], "weight": [0.5, 1.5, None]}
    demands = []
    for when, quantity, *attrs in itertools.product(
            [datetime(2026, 12, 1), datetime(2027, 3, 1), datetime(2027, 8, 1)], [1.0, 2.0],
            *values.values()):
        demands.append(DemandData(when, quantity, attrs={k: v for k, v in zip(values, attrs) if v is not None}))
    return demands


def test_fast_wording_gives_each_demand_its_own_explanations_reason(tmp_path):
    from Calvora.explanations.explain import explain

    catalog = Calvora.load(VARIED)
    product = catalog.product("p")
    assert product.arithmetic_only == {"weight"}
    demands = varied_demands()
    titles = [explain(product, d).title for d in demands]
    full = [no_price_reason(product, d) if t in WORDED else t for d, t in zip(demands, titles)]
    # The demands reach every wording, and differ in what the cache must keep apart.
    assert {"Missing attribute weight", "Missing attribute volume"} <= set(full)
    for words in ("by_date: no branch takes date = 2026-12-01", "by_lift: no branch takes a demand without tail_lift",
                  "by_volume: no branch takes scaled = 12", "by_volume: no branch takes scaled = 33",
                  'zones: no row takes zone = "de", kg = 1, tail_lift = true, quantity = 1',
                  'zones: no row takes zone = "FR", kg = 2, tail_lift = false, quantity = 1',
                  "zones: no row takes tail_lift = true, quantity = 2 without zone, kg",
                  'tries: no branch gives a price: zones: no row takes zone = "FR", kg = 5, tail_lift = true, '
                  'quantity = 2'):
        assert words in full, words
    assert worded(product, titles, demands.__getitem__) == full
    # A file of the same demands: its rows are worded in bulk, each distinct one once.
    names = ["zone", "tail_lift", "kg", "volume", "weight"]
    pq.write_table(pa.table({"date": [d.date for d in demands], "quantity": [d.quantity for d in demands],
                             **{n: [d.attrs.get(n) for d in demands] for n in names}}), tmp_path / "d.parquet")
    price_file(catalog, "p", tmp_path / "d.parquet", tmp_path / "out.parquet")
    assert pq.read_table(tmp_path / "out.parquet").column("reason").to_pylist() == full


def test_table_rows_are_worded_as_each_rows_own_explanation(tmp_path):
    import copy

    description = copy.deepcopy(VARIED)
    description["products"]["p"]["table"] = {"attributes": [
        {"owner": "demand", "name": "date", "domains": [datetime(2026, 12, 1), datetime(2027, 3, 1), datetime(2027, 8, 1)]},
        {"owner": "request", "name": "quantity", "domains": [1, 2]},
        {"name": "zone", "domains": ["DE", "FR", "de"]}, {"name": "tail_lift", "domains": [True, False]},
        {"name": "kg", "domains": [1.0, 2.0, 2.5, 5.0, 7.0]}, {"name": "volume", "domains": [1.0, 4.0, 8.0, 11.0]},
        {"name": "weight", "domains": [0.5, 1.5]}]}
    catalog = Calvora.load(description)
    product = catalog.product("p")
    Calvora.write_tables(catalog, tmp_path / "t.parquet", reasons=True)
    rows = pq.read_table(tmp_path / "t.parquet").to_pylist()
    assert len(rows) == 3 * 2 * 3 * 2 * 5 * 4 * 2
    names = ("zone", "tail_lift", "kg", "volume", "weight")
    full = [no_price_reason(product, DemandData(r["date"], r["quantity"], attrs={n: r[n] for n in names})) for r in rows]
    assert sum(r is not None for r in full) > len(rows) // 2
    assert [r["reason"] for r in rows] == full


def test_a_csv_cell_of_an_attribute_of_no_one_kind_is_worded_and_warned_about_as_priced(tmp_path):
    # "10" is tested as text and 20 as a number: a cell is read as the command line reads it
    # (10 a number, "10" quoted the text), for its price, its reason and the warning alike.
    description = sources({"kind": "branch", "on": "attribute", "attribute": "code",
                           "branches": [{"equals": "10", "source": "one"}, {"equals": 20, "source": "one"}]})
    (tmp_path / "d.csv").write_text('date,code\n2027-01-01,10\n2027-01-01,"""10"""\n2027-01-01,true\n')
    result = price_file(Calvora.load(description), "p", tmp_path / "d.csv", tmp_path / "out.parquet")
    out = pq.read_table(tmp_path / "out.parquet")
    assert out.column("price").to_pylist() == [None, 1, None]
    assert out.column("reason").to_pylist() == ["out: no branch takes code = 10", None,
                                                "out: no branch takes code = true"]
    assert result.untested_warnings() == [
        'column "code": 10 (1 row), true (1 row): no branch or matrix row of "p" tests this value; they test "10", 20']
