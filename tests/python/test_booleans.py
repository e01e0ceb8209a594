"""True and false as attribute values: written in descriptions, sent by every way a demand
arrives (dicts, the command line, CSV and Parquet files, the service's JSON) and shown in tables,
always a kind of their own: never the number 1 or the text "true"."""

from datetime import datetime

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import Calvora
from Calvora import DemandData, DescriptionError, UnitaryDemand
from Calvora.jobs.price_file import DemandFileError, price_file

from test_cli import calvora

D = datetime(2027, 1, 1)

PALLET = """\
[products.pallet]
entry = "by_tail_lift"

[products.pallet.sources.by_tail_lift]
kind = "branch"
on = "attribute"
attribute = "tail_lift"
branches = [{ equals = true, source = "with" }, { equals = false, source = "without" }]

[products.pallet.sources.with]
kind = "constant"
value = 80

[products.pallet.sources.without]
kind = "constant"
value = 60

[products.pallet.table]
attributes = [{ name = "tail_lift", domains = [true, false] }]
"""


@pytest.fixture
def pallet(tmp_path):
    path = tmp_path / "pallet.toml"
    path.write_text(PALLET)
    return path


def test_command_line_attributes(pallet):
    for text, expected in (("true", "pallet: 80.0"), ("false", "pallet: 60.0"), ("True", "pallet: 80.0")):
        run = calvora("price", pallet, "pallet", "--date", "2027-01-01", "--attr", f"tail_lift={text}")
        assert (run.returncode, run.stdout.strip()) == (0, expected)
    run = calvora("price", pallet, "pallet", "--date", "2027-01-01", "--attr", "tail_lift=1")
    assert (run.returncode, run.stderr.strip()) == (1, 'error: --attr tail_lift=1: expected true or false, got "1"')


@pytest.mark.parametrize("suffix, column", [
    (".csv", "true\nFALSE\n\n"),
    (".parquet", pa.array([True, False, None])),
])
def test_demand_files(pallet, tmp_path, suffix, column):
    demands = tmp_path / f"demands{suffix}"
    if suffix == ".csv":
        demands.write_text("date,tail_lift\n" + "".join(f"2027-01-01,{cell}\n" for cell in column.splitlines()))
    else:
        pq.write_table(pa.table({"date": [D] * 3, "tail_lift": column}), demands)
    price_file(Calvora.load(pallet), "pallet", demands, tmp_path / "out.parquet")
    out = pq.read_table(tmp_path / "out.parquet")
    assert out.column("price").to_pylist() == [80.0, 60.0, None]


@pytest.mark.parametrize("column, message", [
    (pa.array(["1"]), 'column "tail_lift": expected true or false, got "1"'),
    (pa.array([1]), 'column "tail_lift": expected true or false, got a column of int64'),
])
def test_demand_files_with_other_values_for_a_boolean_are_refused(pallet, tmp_path, column, message):
    pq.write_table(pa.table({"date": [D], "tail_lift": column}), tmp_path / "d.parquet")
    with pytest.raises(DemandFileError, match=message):
        price_file(Calvora.load(pallet), "pallet", tmp_path / "d.parquet", tmp_path / "out.parquet", strict=True)


def test_a_row_whose_value_is_no_boolean_is_written_with_its_error(pallet, tmp_path):
    demands = tmp_path / "demands.csv"
    demands.write_text("date,tail_lift\n2027-01-01,true\n2027-01-01,yes\n2027-01-01,yes\n2027-01-01,false\n")
    result = price_file(Calvora.load(pallet), "pallet", demands, tmp_path / "out.parquet")
    out = pq.read_table(tmp_path / "out.parquet")
    assert out.column("price").to_pylist() == [80.0, None, None, 60.0]
    assert out.column("error").to_pylist() == [None, 'column "tail_lift": expected true or false, got "yes"',
                                               'column "tail_lift": expected true or false, got "yes"', None]
    assert result.errors == {'column "tail_lift": not a value of the attribute': 2}


def test_a_boolean_column_for_a_number_attribute_is_refused(tmp_path):
    description = {"products": {"p": {"entry": "kg", "sources": {"kg": {"kind": "attribute", "attribute": "kg"}}}}}
    pq.write_table(pa.table({"date": [D], "kg": [True]}), tmp_path / "d.parquet")
    with pytest.raises(DemandFileError, match='column "kg": expected numbers, got a column of bool'):
        price_file(Calvora.load(description), "p", tmp_path / "d.parquet", tmp_path / "out.parquet")


@pytest.mark.parametrize("tested, sent, expected", [
    (True, True, 1.0),
    (True, 1.0, None),       # the number 1 is not true
    (1.0, True, None),       # nor true the number 1
    ("true", True, None),    # nor the text
    (False, 0.0, None),
    (False, False, 1.0),
])
@pytest.mark.parametrize("where", ["branch", "matrix"])
def test_booleans_equal_only_themselves(tested, sent, expected, where):
    if where == "branch":
        out = {"kind": "branch", "on": "attribute", "attribute": "flag",
               "branches": [{"equals": tested, "source": "one"}]}
    else:
        out = {"kind": "matrix", "rows": [{"attrs": {"flag": tested}, "result": 1}]}
    catalog = Calvora.load({"products": {"p": {"entry": "out", "sources": {
        "out": out, "one": {"kind": "constant", "value": 1}}}}})
    assert catalog.price("p", DemandData(D, attrs={"flag": sent}), None) == expected


def test_a_band_over_booleans_is_refused_at_its_place():
    sources = {"out": {"kind": "matrix", "rows": [{"attrs": {"flag": {"from": False, "upto": True}}, "result": 1}]}}
    with pytest.raises(DescriptionError) as caught:
        Calvora.load({"products": {"p": {"entry": "out", "sources": sources}}})
    assert [p.path for p in caught.value.problems] == ["products.p.sources.out.rows[0].attrs.flag.from",
                                                       "products.p.sources.out.rows[0].attrs.flag.upto"]
    assert "true and false are compared with equals, not in bands" in caught.value.problems[0].message


def test_tables_show_true_and_false(pallet, tmp_path):
    catalog = Calvora.load(pallet)
    (table,) = Calvora.generate_tables(catalog)
    assert [(flag, price.value) for flag, price in table.rows] == [(True, 80.0), (False, 60.0)]
    Calvora.write_tables(catalog, tmp_path / "t.parquet")
    assert pq.read_table(tmp_path / "t.parquet").column("tail_lift").to_pylist() == [True, False]
    Calvora.write_tables(catalog, tmp_path / "t.csv")
    assert (tmp_path / "t.csv").read_text().splitlines()[1:] == ["true,80", "false,60"]
    assert "equals = true" in Calvora.dumps(catalog.description)


def test_the_service_takes_json_booleans(pallet):
    pytest.importorskip("starlette")
    pytest.importorskip("httpx2")
    from starlette.testclient import TestClient

    from Calvora.serve import create_app
    from Calvora.serve.live import LiveCatalog

    client = TestClient(create_app(LiveCatalog(pallet)))
    sent = [{"date": "2027-01-01", "attrs": {"tail_lift": value}} for value in (True, False)]
    reply = client.post("/v1/price", json={"product": "pallet", "demands": sent})
    assert reply.json()["prices"] == [80.0, 60.0]
    reply = client.post("/v1/price", json={"product": "pallet", "demands": [
        {"date": "2027-01-01", "attrs": {"tail_lift": 1}}]})
    assert reply.json()["errors"] == [{"demand": 0, "place": "demands[0].attrs.tail_lift",
                                       "message": "expected true or false, got 1"}]
    product = client.get("/v1/products/pallet").json()
    assert [a["kinds"] for a in product["attributes"] if a["name"] == "tail_lift"] == [["boolean"]]


def test_the_engine_still_reads_a_python_bool_given_to_it_directly_as_before():
    # The low-level module keeps its conversions; the package never hands it a bool.
    catalog = Calvora.load({"products": {"p": {"entry": "x", "sources": {"x": {"kind": "attribute",
                                                                               "attribute": "x"}}}}})
    assert catalog.price("p", UnitaryDemand(D, 1, D, {"x": True}), None) == 1.0
    assert catalog.price("p", DemandData(D, attrs={"x": True}), None) is None
