"""The pricing service's API through Starlette's test client: pricing (JSON and Arrow, per-demand
errors), explanations, products, table ranges in every format, health, metrics, limits, the
token, and reloading (triggered directly, never by waiting on the watcher)."""

from __future__ import annotations

import csv
import io
import json
import logging
import random
import sys
import threading
from types import SimpleNamespace
from datetime import datetime, timedelta

import pytest

pytest.importorskip("starlette")
pytest.importorskip("httpx2")

import pyarrow as pa  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402

import Calvora  # noqa: E402
from Calvora.serve import create_app  # noqa: E402
from Calvora.serve.app import ARROW_STREAM, Settings, money_text  # noqa: E402
from Calvora.explanations.explain import explain  # noqa: E402
from Calvora.explanations.tree import explanation_tree  # noqa: E402
from rich.console import Console  # noqa: E402
from Calvora.serve.pricing import _native_columns as app_native  # noqa: E402
from Calvora.serve.live import LiveCatalog  # noqa: E402
from Calvora.serve.rows import column_filter  # noqa: E402


from serve_fixtures import PARCEL, arrow_body, box, box_file, broken, live  # noqa: E402, F401  (fixtures)


def client_for(live, **settings):
    return TestClient(create_app(live, Settings(**settings)))


@pytest.fixture
def client(live):
    return client_for(live)


def price(client, demands, product="box", **extra):
    return client.post("/v1/price", json={"product": product, "demands": demands, **extra})


def rewrite(path, text):
    """A new version of the file, with a modification time the watcher cannot mistake."""
    import os

    before = path.stat().st_mtime_ns
    path.write_text(text)
    os.utime(path, ns=(before + 10**9, before + 10**9))


# ---- pricing -------------------------------------------------------------------------------------


def test_prices_match_the_library_on_the_parcel_example():
    catalog = Calvora.load(PARCEL)
    demands = [{"date": d, "quantity": q, "attrs": {"zone": z, "service": s, "weight": w}}
               for d, q, z, s, w in [("2027-03-01", 5, "eu", "express", 2.5), ("2027-09-01", 1, "domestic", "economy", 1),
                                     ("2027-09-01", 60, "world", "standard", 10.0), ("2026-01-01T12:30:00", 2, "eu", "economy", 0.5)]]
    response = price(TestClient(create_app(PARCEL)), demands, product="parcel")
    assert response.status_code == 200
    body = response.json()
    expected = [catalog.price("parcel", Calvora.DemandData(datetime.fromisoformat(d["date"]), d["quantity"],
                                                           attrs=d["attrs"]), None) for d in demands]
    assert body["prices"] == expected
    assert expected[0] is not None and expected[2] is None  # both kinds of answer are covered
    assert body["reasons"][0] is None and "errors" not in body


def test_one_demand_and_reasons_for_undefined_prices(client):
    one = client.post("/v1/price", json={"product": "box", "demand": {"date": "2027-01-01", "attrs": {"size": "S", "weight": 2}}})
    assert one.json()["prices"] == [5.0]
    body = price(client, [{"date": "2027-01-01", "attrs": {"size": "XL", "weight": 2}},
                          {"date": "2027-01-01", "quantity": 3, "attrs": {"size": "L", "weight": 0.5}}]).json()
    assert body["prices"] == [None, 2.0]
    assert body["reasons"] == ["no such size", None]


@pytest.mark.parametrize("demand, place, message", [
    ({"attrs": {"size": "S"}}, "demands[1].date", "required"),
    ({"date": "March", "attrs": {}}, "demands[1].date", "expected a date-time"),
    ({"date": "2027-01-01T00:00:00+02:00"}, "demands[1].date", "without a time zone"),
    ({"date": "2027-01-01", "quantity": "ten"}, "demands[1].quantity", 'expected a number, got "ten"'),
    ({"date": "2027-01-01", "attrs": {"weight": "heavy"}}, "demands[1].attrs.weight", 'expected a number, got "heavy"'),
    ({"date": "2027-01-01", "attrs": {"size": 3}}, "demands[1].attrs.size", "expected a string, got 3"),
    ({"date": "2027-01-01", "attrs": {"wieght": 3}}, "demands[1].attrs.wieght", 'did you mean "weight"?'),
    ({"date": "2027-01-01", "colour": "red"}, "demands[1].colour", "unknown field"),
    ("2027-01-01", "demands[1]", "expected a demand object"),
])
def test_a_bad_demand_is_refused_at_its_place_and_the_others_priced(client, demand, place, message):
    good = {"date": "2027-01-01", "attrs": {"size": "L", "weight": 1}}
    response = price(client, [good, demand, good])
    assert response.status_code == 200
    body = response.json()
    assert body["prices"] == [4.0, None, 4.0]
    [error] = body["errors"]
    assert (error["demand"], error["place"]) == (1, place)
    assert message in error["message"]
    strict = price(client, [good, demand], strict=True)
    assert strict.status_code == 422 and strict.json()["errors"][0]["place"] == place


@pytest.mark.parametrize("body, status, message", [
    (b"{not json", 400, "not JSON"),
    (b"[1, 2]", 400, "expected a JSON object"),
    (b'{"product": "boxx", "demands": []}', 404, 'did you mean "box"?'),
    (b'{"product": 7, "demands": []}', 400, "expected a product name"),
    (b'{"product": "box", "demands": {"date": "2027-01-01"}}', 400, "expected a list"),
    (b'{"product": "box", "demands": [], "colour": 1}', 400, "colour: unknown field"),
    # Read as true, these would refuse a batch the caller meant to have priced in part, or the reverse.
    (b'{"product": "box", "demands": [{"date": 5}], "strict": "true"}', 400, "strict: expected true or false"),
    (b'{"product": "box", "demands": [{"date": 5}], "strict": 1}', 400, "strict: expected true or false"),
    (b'{"product": "box", "demands": [{"date": 5}], "strict": null}', 400, "strict: expected true or false"),
])
def test_malformed_requests_are_refused_whole(client, body, status, message):
    response = client.post("/v1/price", content=body, headers={"content-type": "application/json"})
    assert response.status_code == status
    assert message in response.json()["error"]


GOOD = b'{"date": "2027-01-01", "attrs": {"size": "L", "weight": 1}}'


@pytest.mark.parametrize("route, body, place", [
    # The last quantity would have been priced, the first one silently dropped.
    ("/v1/price", b'{"product": "box", "demands": [%s, {"date": "2027-01-01", "quantity": 1, "quantity": 3, '
                  b'"attrs": {"size": "L", "weight": 1}}]}' % GOOD, "demands[1].quantity"),
    ("/v1/price", b'{"product": "box", "demands": [{"date": "2027-01-01", "attrs": {"size": "S", "weight": 1, '
                  b'"size": "L"}}]}', "demands[0].attrs.size"),
    ("/v1/price", b'{"product": "box", "product": "box", "demands": [%s]}' % GOOD, "product"),
    # A colon written as an escape hides nothing.
    ("/v1/price", b'{"product": "box", "demands": [{"date": "2027-01-01", "quantity": 1, "quantity": 3, '
                  b'"attrs": {"size": "L\\u003a", "weight": 1}}]}', "demands[0].quantity"),
    ("/v1/explain", b'{"product": "box", "demand": {"date": "2027-01-01", "date": "2028-01-01", '
                    b'"attrs": {"size": "L", "weight": 1}}}', "demand.date"),
])
def test_a_key_given_twice_is_refused_at_its_place(client, route, body, place):
    response = client.post(route, content=body, headers={"content-type": "application/json"})
    assert response.status_code == 400
    assert response.json()["error"] == f"{place}: this key is given more than once"
    assert response.json()["place"] == place


def test_colons_inside_texts_are_no_repeated_keys(client):
    body = b'{"product": "box", "demands": [{"date": "2027-01-01", "attrs": {"size": "L", "weight": 1}}, ' \
           b'{"date": "2027-01-01", "attrs": {"size": "a:b\\u003a:", "weight": 1}}]}'
    response = client.post("/v1/price", content=body, headers={"content-type": "application/json"})
    assert response.status_code == 200 and response.json()["prices"][0] == 4.0


def test_arrow_batch_in_and_out(client):
    batch = pa.table({"date": pa.array([datetime(2027, 1, 1)] * 4, pa.timestamp("us")),
                      "quantity": [1.0, 2.0, 1.0, 1.0],
                      "size": pa.array(["S", "L", "XL", None]).dictionary_encode(),
                      "weight": [2.0, 3.0, 1.0, None]})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_table(batch)
    response = client.post("/v1/price?product=box", content=sink.getvalue().to_pybytes(),
                           headers={"content-type": ARROW_STREAM})
    assert response.status_code == 200 and response.headers["content-type"] == ARROW_STREAM
    out = pa.ipc.open_stream(response.content).read_all().to_pydict()
    assert out["price"] == [5.0, 12.0, None, None]
    assert out["reason"][2] == "no such size"
    assert out["error"] == [None] * 4


def test_arrow_columns_of_the_attributes_kinds_price_as_the_per_row_path(client, monkeypatch):
    """Timestamps, numbers and texts go to execute_arrow whole; the same rows with ISO date texts
    take the per-row conversion. Both must answer alike, reasons included."""
    from Calvora.serve import pricing

    native = []
    monkeypatch.setattr(pricing, "_native_columns", lambda *args: native.append(app_native(*args)) or native[-1])
    rng = random.Random(11)
    n = 500
    dates = [datetime(2026, 12, 20) + timedelta(hours=rng.randrange(0, 24 * 30)) for _ in range(n)]
    columns = {"quantity": pa.array([rng.choice([None, 1, 2, 7]) for _ in range(n)], pa.int64()),
               "size": pa.array([rng.choice(["S", "L", "XL", None]) for _ in range(n)]).dictionary_encode(),
               "weight": [rng.choice([None, 0.5, 3.0]) for _ in range(n)]}
    answers = []
    for date in (pa.array(dates, pa.timestamp("us")), pa.array([d.isoformat() for d in dates])):
        table = pa.table({"date": date, **columns})
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        response = client.post("/v1/price?product=box", content=sink.getvalue().to_pybytes(),
                               headers={"content-type": ARROW_STREAM})
        answers.append(pa.ipc.open_stream(response.content).read_all().to_pydict())
    assert native == [True, False]
    assert answers[0] == answers[1]
    assert {None, "no such size"} <= set(answers[0]["reason"]) and any(p for p in answers[0]["price"])


def test_a_json_batch_priced_from_columns_answers_as_demand_by_demand(client, monkeypatch):
    """From 64 demands, a batch that needs no conversion is priced from Arrow columns; in small
    requests the same demands go one by one. The answers must agree, reasons included, and a
    batch with one bad demand still reports it at its place."""
    from Calvora.serve import pricing
    from Calvora.serve.schema import DemandReader

    # Bodies this large first go to Arrow's JSON reader (tested on its own below it): here, the
    # columns made from the parsed demands.
    monkeypatch.setattr(pricing, "_ARROW_JSON_FROM", 1 << 30)
    rng = random.Random(4)
    demands = []
    for _ in range(300):
        demand = {"date": rng.choice(["2026-12-31", "2027-01-01", "2027-02-01T10:30:00"]),
                  "attrs": {k: v for k, v in (("size", rng.choice(["S", "L", "XL"])),
                                              ("weight", rng.choice([1, 2.5, 0]))) if rng.random() < 0.8}}
        if rng.random() < 0.5:
            demand["quantity"] = rng.choice([1, 3.5])
        if rng.random() < 0.3:
            demand["start_date"] = "2026-06-01"
        demands.append(demand)
    columns = []
    read_columns = DemandReader.columns
    monkeypatch.setattr(DemandReader, "columns", lambda self, raw: columns.append(read_columns(self, raw)) or columns[-1])
    whole = price(client, demands).json()
    assert columns and columns[-1] is not None
    parts = [price(client, demands[i:i + 10]).json() for i in range(0, len(demands), 10)]
    assert whole["prices"] == [p for part in parts for p in part["prices"]]
    assert whole["reasons"] == [r for part in parts for r in part["reasons"]]
    assert {None, "no such size"} <= set(whole["reasons"]) and any(whole["prices"])
    bad = price(client, [*demands[:99], {"date": "soon"}]).json()
    assert columns[-1] is None and bad["errors"][0]["place"] == "demands[99].date"
    assert bad["prices"][:99] == whole["prices"][:99]


def test_arrow_batch_refusals(client):
    def send(table, product="box"):
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        return client.post(f"/v1/price?product={product}", content=sink.getvalue().to_pybytes(),
                           headers={"content-type": ARROW_STREAM})

    assert "needs a date column" in send(pa.table({"size": ["S"]})).json()["error"]
    unknown = send(pa.table({"date": ["2027-01-01"], "wieght": [1.0]})).json()
    assert 'did you mean "weight"' in unknown["error"] and unknown["place"] == "wieght"
    rows = pa.ipc.open_stream(send(pa.table({"date": ["2027-01-01", "soon"], "weight": [1.0, 1.0],
                                              "size": ["S", "S"]})).content).read_all().to_pydict()
    assert rows["price"] == [2.5, None]
    assert rows["error"][1].startswith("rows[1].date: expected a date-time")
    typed = pa.ipc.open_stream(send(pa.table({"date": ["2027-01-01"] * 2, "weight": ["2", None],
                                               "size": ["S", "S"]})).content).read_all().to_pydict()
    assert typed["error"][0] == 'rows[0].weight: expected a number, got "2"' and typed["price"][1] is None
    zoned = send(pa.table({"date": pa.array([datetime(2027, 1, 1)], pa.timestamp("us", tz="UTC"))}))
    assert zoned.status_code == 400 and "without a time zone" in zoned.json()["error"]
    twice = send(pa.Table.from_arrays([pa.array(["2027-01-01"]), pa.array([1.0]), pa.array([2.0])],
                                      names=["date", "weight", "weight"]))
    assert twice.status_code == 400 and twice.json()["error"] == 'column "weight" is given twice'
    garbage = client.post("/v1/price?product=box", content=b"not arrow", headers={"content-type": ARROW_STREAM})
    assert garbage.status_code == 400 and "not an Arrow IPC stream" in garbage.json()["error"]
    assert client.post("/v1/price", content=b"x", headers={"content-type": "text/plain"}).status_code == 415


def test_explain_names_the_steps(client):
    response = client.post("/v1/explain", json={"product": "box", "demand": {"date": "2027-01-01",
                                                                             "attrs": {"size": "L", "weight": 2}}})
    body = response.json()
    assert body["price"] == 8.0
    steps = {s["name"]: s for s in body["steps"]}
    assert steps["price"]["kind"] == "formula" and steps["price"]["depth"] == 0
    assert steps["by_size"]["notes"] == ['took branch 2 (size = "L")']
    assert steps["large"]["value"] == 4.0
    undefined = client.post("/v1/explain", json={"product": "box", "demand": {"date": "2027-01-01",
                                                                              "attrs": {"size": "M", "weight": 2}}})
    assert undefined.json()["price"] is None and undefined.json()["title"] == "no such size"
    bad = client.post("/v1/explain", json={"product": "box", "demand": {"date": "2027-01-01", "attrs": {"size": []}}})
    assert bad.status_code == 400 and bad.json()["place"] == "demand.attrs.size"


def test_the_explanation_reads_as_the_command_lines_tree(client, box_file):
    demand = {"date": "2027-01-01", "attrs": {"size": "L", "weight": 2.35}}
    body = client.post("/v1/explanation", json={"product": "box", "demand": demand}).json()
    catalog = Calvora.load(box_file)
    printed = explain(catalog.product("box"), Calvora.DemandData(datetime(2027, 1, 1), attrs=demand["attrs"]))
    console = Console(width=1000, no_color=True)
    with console.capture() as captured:
        console.print(explanation_tree(printed, catalog.product("box"), width=1000))
    # Every line of the terminal's tree, guides aside, is a line of the page's.
    page = ["".join(text for text, _ in line) for step in [{"lines": body["demand"]}, *body["steps"]]
            for line in step["lines"]]
    terminal = [line.lstrip("│├└─ ") for line in captured.get().splitlines()[1:]]
    assert terminal == page
    assert "formula base * kg = 4 * 2.35" in page and body["price_text"] == "9.4"
    bad = client.post("/v1/explanation", json={"product": "box", "demand": {"date": "2027-01-01", "attrs": "L"}})
    assert bad.status_code == 400 and bad.json()["place"] == "demand.attrs"


@pytest.mark.parametrize("places, currency, price, expected", [
    (None, None, 432.5, "432.5"),
    (None, None, 23.085000000000004, "23.085"),
    (2, None, 85.0, "85.00"),
    (2, "EUR", 432.5, "432.50 EUR"),
    (2, None, 0.125, "0.13"),  # half up, from the decimal the float is written as
    (0, "JPY", 1234.5, "1235 JPY"),
    (3, None, 1e-7, "0.000"),
])
def test_prices_show_in_the_products_money_format(places, currency, price, expected):
    product = SimpleNamespace(product=SimpleNamespace(places=places, currency=currency))
    assert money_text(product, price) == expected


def test_an_attribute_a_source_reads_is_taken_whatever_its_table_owner(tmp_path):
    path = tmp_path / "rate.toml"
    path.write_text("""
[products.rate]
entry = "price"
sources = { price = { kind = "attribute", attribute = "rate" } }
table = { attributes = [{ owner = "request", name = "rate", domains = [1, 2] }, { owner = "request", name = "tier", domains = ["a"] }] }
""")
    client = TestClient(create_app(path))
    body = price(client, [{"date": "2027-01-01", "attrs": {"rate": 2}}, {"date": "2027-01-01", "attrs": {"tier": "a"}}],
                 product="rate").json()
    assert body["prices"] == [2.0, None]
    assert body["errors"][0]["place"] == "demands[1].attrs.tier"  # a request attribute no source reads


# ---- products and tables ---------------------------------------------------------------------------


def test_products_and_their_attributes(client):
    listed = client.get("/v1/products").json()["products"]
    assert [(p["name"], p["table"]) for p in listed] == [("box", True), ("note", False)]
    detail = client.get("/v1/products/box").json()
    attributes = {a["name"]: a for a in detail["attributes"]}
    assert attributes["size"]["kinds"] == ["string"]
    assert [d["sample"] for d in attributes["size"]["domains"]] == ["S", "L"]
    assert attributes["weight"]["kinds"] == ["number"] and attributes["weight"]["read_by"] == ["weight"]
    assert detail["table"]["tables"] == [{"n": 0, "key": {"size": "S"}}, {"n": 1, "key": {"size": "L"}}]
    assert detail["table"]["rows_per_table"] == 5
    assert client.get("/v1/products/nope").status_code == 404


@pytest.mark.parametrize("fmt", ["json", "csv", "arrow"])
def test_table_ranges_in_every_format(client, fmt):
    response = client.get(f"/v1/products/box/tables/1?start=1&stop=4&format={fmt}")
    assert response.status_code == 200
    if fmt == "json":
        body = response.json()
        assert body["columns"] == ["size", "weight", "price", "reason"] and body["key"] == {"size": "L"}
        rows = body["rows"]
    elif fmt == "csv":
        rows = list(csv.reader(io.StringIO(response.text)))[1:]
        rows = [[s, float(w), float(p), r or None] for s, w, p, r in rows]
    else:
        table = pa.ipc.open_stream(response.content).read_all()
        rows = [list(r.values()) for r in table.to_pylist()]
    assert rows == [["L", 2.0, 8.0, None], ["L", 3.0, 12.0, None], ["L", 4.0, 16.0, None]]
    assert response.headers["x-calvora-table-size"] == "5"


def test_a_csv_table_guards_text_a_spreadsheet_would_run(tmp_path):
    path = tmp_path / "box.toml"
    path.write_text(box().replace('domains = ["S", "L"]', 'domains = ["S", "=2+5", "-x", "@A1", "a=b"]'))
    client = client_for(LiveCatalog(path, settle=0))
    sizes = [next(csv.reader(io.StringIO(client.get(f"/v1/products/box/tables/{n}?format=csv").text.splitlines()[1])))[0]
             for n in range(1, 5)]
    assert sizes == ["'=2+5", "'-x", "'@A1", "a=b"]


@pytest.mark.parametrize("chunk_rows", [2, 1000])  # the rows kept spread over batches, or all in one
def test_rows_filtered_sorted_and_numbered_across_batches(live, chunk_rows):
    client = client_for(live, chunk_rows=chunk_rows)
    body = client.get("/v1/products/box/tables/1?filter.weight=>=2&sort=price&order=desc&start=1&stop=3").json()
    assert body["columns"][:2] == ["size", "weight"]
    assert [r[1] for r in body["rows"]] == [4.0, 3.0] and body["numbers"] == [4, 3] and body["matched"] == 4
    ascending = client.get("/v1/products/box/tables/1?sort=weight").json()
    assert ascending["numbers"] == [1, 2, 3, 4, 5] and ascending["matched"] == 5
    none = client.get("/v1/products/box/tables/1?filter.weight=>9").json()
    assert none["rows"] == [] and none["matched"] == 0
    csv_text = client.get("/v1/products/box/tables/1?filter.weight=2 .. 3&format=csv").text
    assert csv_text.splitlines() == ["size,weight,price,reason", "L,2.0,8.0,", "L,3.0,12.0,"]


def test_downloads_hold_the_rows_kept(client):
    openpyxl = pytest.importorskip("openpyxl")
    answer = client.get("/v1/products/box/tables/0?filter.weight=<3&format=xlsx")
    assert answer.headers["content-disposition"].endswith("filename*=UTF-8''box-table-0.xlsx")
    sheet = openpyxl.load_workbook(io.BytesIO(answer.content)).active
    assert sheet.title == "S" and [[c.value for c in row] for row in sheet.iter_rows()] == [
        ["size", "weight", "price", "reason"], ["S", 1, 2.5, None], ["S", 2, 5, None]]
    answer = client.get("/v1/products/box/tables/0?sort=price&order=desc&format=parquet")
    import pyarrow.parquet as pq
    table = pq.read_table(io.BytesIO(answer.content))
    assert table.column("price").to_pylist() == [12.5, 10.0, 7.5, 5.0, 2.5]


def test_a_range_streams_in_batches_and_ends_at_the_table(live):
    client = client_for(live, chunk_rows=2)
    body = client.get("/v1/products/box/tables/0?start=1").json()
    assert [r[1] for r in body["rows"]] == [2.0, 3.0, 4.0, 5.0] and body["stop"] == 5
    assert client.get("/v1/products/box/tables/0?start=5").json()["rows"] == []


TEXTS = ["L", "S", "xl", None]
NUMBERS = [1.0, 3.0, 4.0, 5.0, 10.0, None]
DATES = ["2027-03-01T00:00:00", "2027-01-01T00:00:00", "2026-12-01T00:00:00"]


@pytest.mark.parametrize("cells, text, kept", [
    (TEXTS, "L", ["L", "xl"]),                   # text anywhere in the cell, in any case
    (TEXTS, "= l", []),                          # = compares the whole cell, as it is
    (TEXTS, "!= L", ["S", "xl", None]),
    (NUMBERS, ">= 3", [3.0, 4.0, 5.0, 10.0]),    # numbers compared as numbers, not as text ("10" < "3")
    (NUMBERS, "< 10", [1.0, 3.0, 4.0, 5.0]),
    (NUMBERS, "3 .. 5", [3.0, 4.0, 5.0]),
    (NUMBERS, "1", [1.0, 10.0]),
    (DATES, "= 2027-03-01", ["2027-03-01T00:00:00"]),  # as the page shows a date at midnight
    (DATES, "> 2027-02", ["2027-03-01T00:00:00"]),
    (DATES, "2027-0", ["2027-03-01T00:00:00", "2027-01-01T00:00:00"]),
])
def test_a_column_filter_reads_as_the_page_shows_it(cells, text, kept):
    test = column_filter(text)
    assert [c for c in cells if test(c)] == kept


@pytest.mark.parametrize("url, status, message", [
    ("/v1/products/box/tables/2", 404, "there is no table 2"),
    ("/v1/products/note/tables/0", 404, "has no table part"),
    ("/v1/products/box/tables/x", 400, "expected a whole number"),
    ("/v1/products/box/tables/0?start=-1", 400, "start: expected a whole number"),
    ("/v1/products/box/tables/0?start=9", 400, "past its end"),
    ("/v1/products/box/tables/0?format=xml", 400, "expected json, csv, arrow, xlsx or parquet"),
    ("/v1/products/box/chart?x=wieght", 400, "did you mean 'weight'"),
    ("/v1/products/box/tables/0?filter.wieght=1", 400, 'filter.wieght: no column "wieght" (columns: size, weight'),
    ("/v1/products/box/tables/0?sort=cost", 400, 'sort: no column "cost"'),
    ("/v1/products/box/tables/0?sort=price&order=up", 400, 'order: expected asc or desc, got "up"'),
    ("/v1/products/box/tables/0?sort=price&format=arrow", 400, "expected json, csv, xlsx or parquet"),
    ("/v1/products/box/tables/0?format=xlsx&stop=x", 400, "stop: expected a whole number"),
    ("/v1/products/box/chart?x=weight&demand=nope", 400, "demand: expected a JSON demand object"),
    ('/v1/products/box/chart?x=weight&demand={"date": "soon"}', 400, "demand.date: expected a date-time"),
    ('/v1/products/box/chart?x=weight&demand={"date": "2027-01-01", "attrs": {"size": 1}}', 400,
     "demand.attrs.size: expected a string"),
    ('/v1/products/box/chart?x=weight&demand={"date": "2027-01-01"}&points=x', 400, "points: expected a whole number"),
    ('/v1/products/box/chart?x=weight&demand={"date": "2027-01-01"}&points=99999999', 413, "points: 99,999,999"),
])
def test_table_and_chart_refusals(client, url, status, message):
    response = client.get(url)
    assert response.status_code == status and message in response.json()["error"]


def test_chart_data(client):
    body = client.get('/v1/products/box/chart?x=weight&series=size').json()
    assert [(s["label"], s["prices"]) for s in body["series"]] == [
        ("S", [2.5, 5.0, 7.5, 10.0, 12.5]), ("L", [4.0, 8.0, 12.0, 16.0, 20.0])]
    fixed = client.get('/v1/products/box/chart?x=weight&fix={"size": "L"}').json()
    assert fixed["series"][0]["prices"][0] == 4.0 and fixed["fixed"] == {"size": "L"}


def test_a_chart_of_a_demand_holds_its_values_and_draws_between_the_samples(client):
    demand = json.dumps({"date": "2027-01-01", "attrs": {"size": "L", "weight": 2.35}})
    body = client.get("/v1/products/box/chart", params={"x": "weight", "demand": demand, "points": "9"}).json()
    line = body["series"][0]
    assert body["fixed"] == {"size": "L"}
    # The samples 1..5, the demand's own 2.35 and nine evenly spaced values, each priced.
    assert line["x"] == [1.0, 1.5, 2.0, 2.35, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0]
    assert line["prices"] == pytest.approx([4 * w for w in line["x"]])
    # A held value that is no sample: a size the branch does not know has no price anywhere.
    odd = json.dumps({"date": "2027-01-01", "attrs": {"size": "XL", "weight": 1}})
    body = client.get("/v1/products/box/chart", params={"x": "weight", "demand": odd}).json()
    assert body["fixed"] == {"size": "XL"} and body["reasons"] == ["no such size"]
    assert set(body["series"][0]["prices"]) == {None}


# ---- limits, token, CORS, log ------------------------------------------------------------------------


def test_limits_answer_413(live):
    client = client_for(live, max_body_bytes=200, max_demands=2, max_rows=3)
    demand = {"date": "2027-01-01", "attrs": {"size": "S", "weight": 1}}
    assert price(client, [demand] * 2).status_code == 200
    many = price(client, [demand] * 3)
    assert many.status_code == 413 and "3 demands in one request; the limit is 2" in many.json()["error"]
    big = price(client, [demand] * 2, padding="x" * 300)
    assert big.status_code == 413 and "limit is 200" in big.json()["error"]
    batch = pa.table({"date": ["2027-01-01"] * 3, "size": ["S"] * 3, "weight": [1.0] * 3})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_table(batch, max_chunksize=1)
    arrow = client_for(live, max_demands=2).post("/v1/price?product=box", content=sink.getvalue().to_pybytes(),
                                                 headers={"content-type": ARROW_STREAM})
    assert arrow.status_code == 413 and "3 demands in one request" in arrow.json()["error"]
    rows = client.get("/v1/products/box/tables/0")
    assert rows.status_code == 413 and "limit is 3 rows" in rows.json()["error"]
    assert client.get("/v1/products/box/tables/0?start=2").status_code == 200


def test_the_token_guards_the_api_and_the_metrics(live):
    client = client_for(live, token="s3cret")
    assert client.get("/v1/products").status_code == 401
    assert client.post("/v1/price", json={"product": "box", "demands": []}).status_code == 401
    assert client.post("/v1/price", json={"product": "box", "demands": []},
                       headers={"authorization": "Bearer s3cret"}).json()["prices"] == []
    assert client.get("/metrics").status_code == 401
    assert client.get("/v1/products", headers={"authorization": "Bearer wrong"}).status_code == 401
    assert client.get("/v1/products", headers={"authorization": "Bearer s3cret"}).status_code == 200
    assert 'id="token"' in client.get("/").text  # the page asks for the token itself
    assert client.get("/healthz").json() == {"status": "ready", "version": 1}  # no details without it
    assert "problems" in client.get("/healthz", headers={"authorization": "Bearer s3cret"}).json()


def test_no_cors_unless_configured(live):
    origin = {"origin": "https://shop.example"}
    assert "access-control-allow-origin" not in client_for(live).get("/v1/products", headers=origin).headers
    allowed = client_for(live, cors_origins=["https://shop.example"])
    assert allowed.get("/v1/products", headers=origin).headers["access-control-allow-origin"] == "https://shop.example"
    priced = allowed.post("/v1/price", headers=origin, json={"product": "box", "demand": {
        "date": "2027-01-01", "attrs": {"size": "S", "weight": 2}}})
    assert priced.json()["prices"] == [5.0] and priced.headers["access-control-allow-origin"] == "https://shop.example"


def test_the_request_log_holds_no_attribute_values_unless_asked(live, caplog):
    demand = {"date": "2027-01-01", "attrs": {"size": "S", "weight": 1234.5}}
    with caplog.at_level(logging.INFO, logger="calvora.serve"):
        price(client_for(live), [demand])
        client_for(live).get('/v1/products/box/chart?x=weight&fix={"size": "L"}')
    assert "POST /v1/price 200" in caplog.text and "demands=1" in caplog.text
    assert "1234.5" not in caplog.text and '"L"' not in caplog.text
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="calvora.serve"):
        price(client_for(live, log_values=True), [demand])
    assert "1234.5" in caplog.text


def test_metrics_count_requests_demands_and_reloads(client, live, box_file):
    price(client, [{"date": "2027-01-01", "attrs": {"size": "S", "weight": 1}}] * 3)
    price(client, [{"date": "2027-01-01", "attrs": {"size": 1}}])
    client.get("/v1/products/box/tables/1?start=1&format=csv")
    rewrite(box_file, broken())
    live.check()
    text = client.get("/metrics").text
    assert "calvora_table_rows_streamed_total 4" in text
    assert 'calvora_requests_total{route="price",status="200"} 2' in text
    assert "calvora_demands_priced_total 3" in text and "calvora_demands_refused_total 1" in text
    assert 'calvora_request_duration_seconds_count{route="price"} 2' in text
    assert 'calvora_request_duration_seconds_bucket{route="price",le="+Inf"} 2' in text
    assert "calvora_reload_failures_total 1" in text and "calvora_degraded 1" in text


@pytest.mark.parametrize("path", ["/v1/price", "/v1/explain"])
def test_a_client_gone_before_its_body_gets_no_answer(live, path):
    import asyncio

    app = create_app(live)
    sent = []

    async def receive():
        return {"type": "http.disconnect"}

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "POST", "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "", "headers": [],
             "client": ("127.0.0.1", 1), "server": ("127.0.0.1", 80)}
    asyncio.run(app(scope, receive, send))
    route = path.rsplit("/", 1)[1]
    assert f'calvora_requests_total{{route="{route}",status="499"}} 1' in TestClient(app).get("/metrics").text


def test_every_route_is_in_the_api_document(client):
    app = client.app
    paths = set(client.get("/openapi.json").json()["paths"])
    served = {route.path.replace("{rest:path}", "{product}") for route in app.routes if "/v1/" in route.path
              or route.path in ("/healthz", "/metrics")}
    assert served <= paths, served - paths


def test_documents_are_served_without_any_other_host(client):
    spec = client.get("/openapi.json").json()
    assert {"/v1/price", "/v1/explain", "/v1/products/{product}/tables/{n}", "/healthz", "/metrics"} <= set(spec["paths"])
    for page in ("/docs", "/"):
        html = client.get(page).text
        assert "http://" not in html.replace("http://www.w3.org", "") and "https://" not in html
    for asset in ("workbench.js", "workbench.css", "docs.js"):
        assert client.get(f"/static/{asset}").status_code == 200
    assert client.get("/static/../app.py").status_code == 404


# ---- reloading ---------------------------------------------------------------------------------------


def box_price(client):
    return price(client, [{"date": "2027-01-01", "attrs": {"size": "S", "weight": 2}}]).json()["prices"][0]


def test_a_reload_swaps_in_the_edit(client, live, box_file):
    assert box_price(client) == 5.0
    assert live.check() is False  # nothing changed
    rewrite(box_file, box(small=3.0))
    assert live.check() is True
    assert box_price(client) == 6.0 and client.get("/healthz").json()["version"] == 2
    rewrite(box_file, box(small=3.0))  # written back unchanged: no new version
    assert live.check() is False and live.current.version == 2


def test_a_broken_edit_keeps_the_old_catalogue_and_is_reported(client, live, box_file):
    rewrite(box_file, broken())
    assert live.check() is False
    assert box_price(client) == 5.0
    health = client.get("/healthz").json()
    assert health["status"] == "degraded" and health["version"] == 1
    [problem] = health["problems"]
    assert 'unknown source "larg"' in problem["message"] and problem["line"] is not None
    page = client.get("/").text
    assert "did not compile" in page and "unknown source &quot;larg&quot;" in page
    rewrite(box_file, box(small=4.0))
    assert live.check() is True
    assert client.get("/healthz").json()["status"] == "ready" and box_price(client) == 8.0


def test_a_deleted_file_is_a_failed_reload(client, live, box_file):
    box_file.unlink()
    live.check()
    assert client.get("/healthz").json()["status"] == "degraded" and box_price(client) == 5.0


def test_requests_running_during_a_reload_finish_on_their_catalogue(live, box_file):
    """A request holds the snapshot it started with: a table read batch by batch while the file
    changes and reloads comes out whole from the old version."""
    old = live.current
    table = old.catalog.product("box").table
    stream = old.catalog.stream_spec.table_stream(table.stream, table.seed.to_demand(), stop=5, chunk_size=1)
    reader = pa.RecordBatchReader.from_stream(stream)
    first = reader.read_next_batch()
    rewrite(box_file, box(small=100.0))
    assert live.check() is True and live.current is not old
    rest = reader.read_all()
    assert first.column("price").to_pylist() + rest.column("price").to_pylist() == [2.5, 5.0, 7.5, 10.0, 12.5]


def test_no_request_fails_while_reloads_happen(client, live, box_file):
    failures = []
    done = threading.Event()

    def ask():
        while not done.is_set():
            value = box_price(client)
            if value not in (5.0, 6.0):
                failures.append(value)

    worker = threading.Thread(target=ask)
    worker.start()
    try:
        for k in range(20):
            rewrite(box_file, box(small=3.0 if k % 2 == 0 else 2.5))
            assert live.check() is True
    finally:
        done.set()
        worker.join()
    assert failures == [] and live.reloads == 20


# ---- the command line ----------------------------------------------------------------------------------


def test_serve_without_the_extra_says_how_to_install_it(monkeypatch, capsys):
    from Calvora.cli import main

    monkeypatch.setitem(sys.modules, "uvicorn", None)  # import uvicorn now raises ImportError
    assert main(["serve", PARCEL]) == 1
    assert capsys.readouterr().err.strip() == (
        "error: calvora serve needs the serve extra: pip install 'Calvora[serve]' (missing: uvicorn)")


def test_serve_refuses_a_port_in_use(capsys):
    import socket

    from Calvora.cli import main

    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        assert main(["serve", PARCEL, "--port", str(port)]) == 1
    assert capsys.readouterr().err.startswith(f"error: cannot listen on 127.0.0.1:{port}: Address already in use")


def test_serve_refuses_a_broken_description_before_listening(tmp_path, capsys):
    from Calvora.cli import main

    path = tmp_path / "broken.toml"
    path.write_text(broken())
    assert main(["serve", str(path), "--port", "0"]) == 1
    assert 'unknown source "larg"' in capsys.readouterr().err


# ---- drafts ------------------------------------------------------------------------------------------


def test_a_draft_prices_apart_and_publishes_only_over_the_file_it_was_taken_from(live, box_file):
    client = client_for(live, token="s3cret")
    auth = {"Authorization": "Bearer s3cret"}
    demand = {"product": "box", "demand": {"date": "2027-01-01", "attrs": {"size": "L", "weight": 2}}}
    draft = client.post("/v1/drafts", headers=auth).json()
    edited = client.put(f"/v1/drafts/{draft['id']}", headers=auth,
                        json={"text": draft["text"].replace("value = 4.0", "value = 4.5")}).json()
    assert edited["compiles"] and edited["problems"] == []
    assert client.post(f"/v1/drafts/{draft['id']}/explanation", headers=auth, json=demand).json()["price"] == 9.0
    assert client.post("/v1/explanation", headers=auth, json=demand).json()["price"] == 8.0  # the served one
    assert "4.5" not in box_file.read_text()

    published = client.post(f"/v1/drafts/{draft['id']}/publish", headers=auth).json()
    assert published == {"id": draft["id"], "version": 2, "published": True}
    assert client.post("/v1/explanation", headers=auth, json=demand).json()["price"] == 9.0
    assert "value = 4.5" in box_file.read_text() and [p.name for p in box_file.parent.iterdir()] == ["box.toml"]

    stale = client.post("/v1/drafts", headers=auth).json()
    box_file.write_text(box(small=3.0))  # an edit by hand meanwhile
    client.put(f"/v1/drafts/{stale['id']}", headers=auth, json={"text": stale["text"].replace("4.5", "5.0")})
    conflict = client.post(f"/v1/drafts/{stale['id']}/publish", headers=auth)
    assert conflict.status_code == 409 and conflict.json()["conflict"] is True
    assert box_file.read_text() == box(small=3.0)


@pytest.mark.parametrize("method, path, body, status, message", [
    ("PUT", "/v1/drafts/{id}", {"text": 5}, 400, "text: expected the description's text"),
    ("GET", "/v1/drafts/unknown", None, 404, "no such draft"),
    ("POST", "/v1/drafts/{id}/publish", None, 403, "needs the server started with --token"),
    ("POST", "/v1/drafts/{broken}/explanation", {"product": "box", "demand": {"date": "2027-01-01"}}, 409,
     "the draft does not compile"),
    ("POST", "/v1/drafts/{id}/explanation", {"product": "box", "demand": {"date": "x"}}, 400,
     "demand.date: expected a date-time"),
])
def test_draft_refusals(client, method, path, body, status, message):
    draft = client.post("/v1/drafts").json()
    broken = client.post("/v1/drafts").json()
    problems = client.put(f"/v1/drafts/{broken['id']}", json={"text": broken["text"].replace('"large"', '"larg"')}).json()
    assert problems["problems"][0]["text"].startswith("box.toml: products.box.sources.by_size")
    response = client.request(method, path.format(id=draft["id"], broken=broken["id"]), json=body)
    assert response.status_code == status and message in response.json()["error"]


# ---- JSON batches read by Arrow's JSON reader ---------------------------------------------------


@pytest.fixture(scope="module")
def parcel_client():
    return TestClient(create_app(LiveCatalog(PARCEL)))


def parcel_demands(n=200, seed=5):
    """Demands of examples/parcel.toml, priced and not: dates past the rates' end and a zone no row
    takes are worded from the demand; integers and floats, with and without a time, a start date,
    a quantity or attributes."""
    rng = random.Random(seed)
    demands = []
    for _ in range(n):
        demand = {"date": rng.choice(["2027-03-01", "2027-05-02T10:30:00", "2027-09-01", "2026-01-01"]),
                  "attrs": {k: v for k, v in (("zone", rng.choice(["domestic", "eu", "world", "moon"])),
                                              ("service", rng.choice(["economy", "express"])),
                                              ("weight", rng.choice([1, 2.5, 0.25, 30]))) if rng.random() < 0.9}}
        if rng.random() < 0.8:
            demand["quantity"] = rng.choice([1, 5, 3.5, 60])
        if rng.random() < 0.2:
            demand["start_date"] = "2027-01-15"
        demands.append(demand)
    return demands


def _body(**extra):
    return json.dumps({"product": "parcel", "demands": parcel_demands(), **extra}).encode()


def _first(old, new):
    return lambda body: body.replace(old, new, 1)


# (what is done to the body, whether Arrow's reader takes it): every other body is read by orjson,
# which refuses it or words each error as before.
ARROW_JSON_CASES = {
    "as sent": (lambda b: b, True),
    "indented": (lambda b: json.dumps(json.loads(b), indent=1).encode(), True),
    "strict": (lambda b: b[:-1] + b', "strict": true}', True),
    "an integer beyond 64 bits": (_first(b'"quantity": 5', b'"quantity": 100000000000000000000005'), True),
    "escaped text": (_first(b'"eu"', b'"\\u0065u"'), True),
    "-0.0": (_first(b'"quantity": 5', b'"quantity": -0.0'), True),
    "-0 (orjson: 0)": (_first(b'"quantity": 5', b'"quantity": -0'), False),
    "a null attribute": (_first(b'"weight": 1', b'"weight": null'), False),
    "strict null": (lambda b: b[:-1] + b', "strict": null}', False),
    "strict as text": (lambda b: b[:-1] + b', "strict": "yes"}', False),
    "an unknown field": (lambda b: b[:-1] + b', "colour": 1}', False),
    "an unknown attribute": (_first(b'"attrs": {', b'"attrs": {"colour": "red", '), False),
    "a text for a number": (_first(b'"weight": 1', b'"weight": "heavy"'), False),
    "a date that does not read": (_first(b'"2027-03-01"', b'"soon"'), False),
    "a key twice": (_first(b'"quantity": 5', b'"quantity": 5, "quantity": 6'), False),
    "NaN": (_first(b'"quantity": 5', b'"quantity": NaN'), False),
    "a byte order mark": (lambda b: b"\xef\xbb\xbf" + b, False),
    "bytes that are not UTF-8": (_first(b'"eu"', b'"e\xffu"'), False),
    "a second object": (lambda b: b + b"\n" + b, False),
    "an unknown product": (_first(b'"parcel"', b'"nope"'), False),
}


@pytest.mark.parametrize("edit, arrow", ARROW_JSON_CASES.values(), ids=ARROW_JSON_CASES.keys())
def test_a_json_batch_read_by_arrow_answers_byte_for_byte_as_orjson_reads_it(parcel_client, monkeypatch, edit, arrow):
    from Calvora.serve import pricing
    from Calvora.serve.schema import DemandReader

    body = edit(_body())
    read = DemandReader.batch_from_json
    taken = []
    monkeypatch.setattr(DemandReader, "batch_from_json", lambda self, b: taken.append(read(self, b)) or taken[-1])
    headers = {"content-type": "application/json", "x-request-id": "same"}
    fast = parcel_client.post("/v1/price", content=body, headers=headers)
    assert (bool(taken) and taken[-1] is not None) == arrow
    monkeypatch.setattr(pricing, "_ARROW_JSON_FROM", 1 << 30)
    slow = parcel_client.post("/v1/price", content=body, headers=headers)
    assert (fast.status_code, fast.content) == (slow.status_code, slow.content)
    if body == _body():
        answer = fast.json()
        assert any(r and "no row takes" in r for r in answer["reasons"]) and any(answer["prices"])


def test_a_native_arrow_batch_answers_as_the_same_json_batch(parcel_client):
    """The engine's columns go back as they are, with only the reasons that name a value worded:
    the same prices and reasons as the JSON route's, which reads each demand as sent."""
    demands = [d for d in parcel_demands() if "quantity" in d and "start_date" not in d and len(d["attrs"]) == 3]
    table = pa.table({"date": pa.array([datetime.fromisoformat(d["date"]) for d in demands], pa.timestamp("us")),
                      "quantity": [float(d["quantity"]) for d in demands],
                      **{name: [d["attrs"][name] for d in demands] for name in ("zone", "service")},
                      "weight": [float(d["attrs"]["weight"]) for d in demands]})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    arrow = parcel_client.post("/v1/price?product=parcel", content=sink.getvalue().to_pybytes(),
                               headers={"content-type": ARROW_STREAM})
    out = pa.ipc.open_stream(arrow.content).read_all().to_pydict()
    answer = parcel_client.post("/v1/price", json={"product": "parcel", "demands": demands}).json()
    assert out["price"] == answer["prices"] and out["reason"] == answer["reasons"]
    assert any(r and "no row takes" in r for r in out["reason"]) and any(out["price"])


@pytest.mark.parametrize("route", ["json, demand by demand", "json, from columns", "json, read by Arrow",
                                   "arrow, native columns", "arrow, row by row"])
def test_a_batch_with_values_no_row_tests_is_warned_about_once_on_every_route(parcel_client, monkeypatch, route):
    """A zone no branch or matrix row compares with ("moon", lower-case "EU", the text "eu" with
    its quotes) is named once per batch with its count and the values tested, whichever way the
    batch is read, and the reason of a demand without a price names the value as sent; a batch
    without one answers without the field."""
    from Calvora.serve import pricing

    demands = [d for d in parcel_demands(300, seed=8) if "quantity" in d and "start_date" not in d
               and len(d["attrs"]) == 3]
    demands[0]["attrs"]["zone"] = demands[1]["attrs"]["zone"] = "EU"
    demands[2]["attrs"]["zone"] = '"eu"'
    moons = sum(d["attrs"]["zone"] == "moon" for d in demands)
    assert moons > 1
    if route == "json, demand by demand":
        monkeypatch.setattr(pricing, "_COLUMNS_FROM", 1 << 30)
    if route != "json, read by Arrow":
        monkeypatch.setattr(pricing, "_ARROW_JSON_FROM", 1 << 30)
    if route.startswith("json"):
        answer = parcel_client.post("/v1/price", json={"product": "parcel", "demands": demands}).json()
        warnings, reasons = answer["warnings"], answer["reasons"]
        clean = parcel_client.post("/v1/price", json={"product": "parcel", "demands": demands[3:4]}).json()
        assert "warnings" not in clean
    else:
        dates = [datetime.fromisoformat(d["date"]) for d in demands]
        table = pa.table({"date": pa.array(dates, pa.timestamp("us")) if route == "arrow, native columns"
                          else pa.array([d.isoformat() for d in dates]),
                          "quantity": [float(d["quantity"]) for d in demands],
                          **{name: [d["attrs"][name] for d in demands] for name in ("zone", "service")},
                          "weight": [float(d["attrs"]["weight"]) for d in demands]})
        response = parcel_client.post("/v1/price?product=parcel", content=arrow_body(table),
                                      headers={"content-type": ARROW_STREAM})
        answer = pa.ipc.open_stream(response.content).read_all()
        warnings = json.loads(answer.schema.metadata[b"calvora.warnings"])
        reasons = answer.column("reason").to_pylist()
    assert len(warnings) == 1
    head, tested = warnings[0].split("; they test ")
    assert head == (f'column "zone": "EU" (2 rows), "\\"eu\\"" (1 row), "moon" ({moons} rows): '
                    'no branch or matrix row of "parcel" tests this value')
    assert '"eu"' in tested and '"moon"' not in tested
    assert 'zone = "\\"eu\\""' in reasons[2] and 'zone = "EU"' in reasons[0]


@pytest.mark.parametrize("zone", ["eu", "moon", '"eu"', '"moon"', "EU", 7, 7.5, True, ["eu"], {"x": 1}])
@pytest.mark.parametrize("form", ["attrs", "top level"])
def test_a_single_demands_untested_value_is_warned_as_its_data_has_it(parcel_client, zone, form):
    """The service remembers which values sent are tested: whatever form a zone is sent in, and
    asked again (the remembered answer), a demand read is warned about exactly as `untested_in`
    finds on its data; one refused is not."""
    from Calvora.jobs.price_file import untested_in
    from Calvora.serve.schema import demand_data

    demand = {"date": "2027-03-01", "quantity": 5, "attrs": {"zone": zone, "service": "express", "weight": 2.5}}
    if form == "top level":
        demand = {"date": demand["date"], "quantity": 5, **demand["attrs"]}
    product = LiveCatalog(PARCEL).current.catalog.product("parcel")
    data = demand_data(product, demand)
    expected = untested_in(product, [data]) if data is not None else []
    for _ in range(2):
        answer = parcel_client.post("/v1/price", json={"product": "parcel", "demand": demand}).json()
        assert answer.get("warnings", []) == ([] if "errors" in answer else expected)
    if zone == "moon":
        assert expected and '"moon"' in expected[0]


def test_values_of_rows_refused_in_an_arrow_batch_are_not_warned_about(parcel_client):
    """A row whose zone cannot be read (an integer where a text is expected) is refused with its
    error, so its value is named there, not in the batch's untested-value warning."""
    table = pa.table({"date": pa.array([datetime(2027, 3, 1)] * 3, pa.timestamp("us")),
                      "zone": pa.nulls(3, pa.string()), "service": ["express"] * 3, "weight": [1.0] * 3})
    for zone, refused, warned in [(pa.array([1, 2, 3]), 3, None),
                                  (pa.array(["EU", "eu", "eu"]), 0, 'column "zone": "EU" (1 row)')]:
        response = parcel_client.post("/v1/price?product=parcel",
                                      content=arrow_body(table.set_column(1, "zone", zone)),
                                      headers={"content-type": ARROW_STREAM})
        answer = pa.ipc.open_stream(response.content).read_all()
        assert sum(e is not None for e in answer.column("error").to_pylist()) == refused
        warnings = answer.schema.metadata.get(b"calvora.warnings")
        assert (warned is None) == (warnings is None)
        assert warned is None or json.loads(warnings)[0].startswith(warned)


def test_an_arrow_batch_row_whose_data_does_not_read_keeps_the_engines_title(parcel_client):
    # A NaN weight is read by no test of the parcel tariff, yet the row's data does not read (a
    # number cannot be NaN), so its reason stays the engine's, as the row explained alone gives.
    august = datetime(2027, 8, 1)
    batch = pa.table({"date": pa.array([august] * 3, pa.timestamp("us")), "quantity": [5.0] * 3,
                      "zone": ["world"] * 3, "service": ["express"] * 3, "weight": [float("nan"), 2.5, 1.0]})
    reply = parcel_client.post("/v1/price?product=parcel", content=arrow_body(batch),
                               headers={"content-type": ARROW_STREAM})
    why = ('by_half_year: no branch gives a price: tariff_h2: no row takes zone = "world", service = "express", '
           'quantity = 5, date = 2027-08-01')
    assert pa.ipc.open_stream(reply.content).read_all().column("reason").to_pylist() == [
        "No matching branch", why, why]
