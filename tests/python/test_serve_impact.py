"""What a draft would change, through the API: `calvora diff` over the tables and over an
uploaded order file, and `calvora test` over the expected prices, with the served version as the
old one; and the refusals of each (unknown draft, a draft that does not compile, hostile uploads)."""

from __future__ import annotations

import io
import shutil
from pathlib import Path

import pytest

pytest.importorskip("starlette")
pa = pytest.importorskip("pyarrow")

import pyarrow.csv as pcsv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402

from Calvora.serve import create_app  # noqa: E402
from Calvora.serve.app import Settings  # noqa: E402
from Calvora.serve.live import LiveCatalog  # noqa: E402

from serve_fixtures import box, box_file, broken, live  # noqa: E402, F401  (fixtures)

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
RISE = ('rise_2027 = { kind = "constant", value = 1.0 }', 'rise_2027 = { kind = "constant", value = 1.049 }')


@pytest.fixture
def freight(tmp_path):
    for name in ("freight_parcels.toml", "freight_parcels_orders.csv", "freight_parcels.expected.csv"):
        shutil.copy(EXAMPLES / name, tmp_path / name)
    return tmp_path / "freight_parcels.toml"


def raised(client):
    """A draft of the freight tariff with the 2027 rates raised by 4.9%."""
    draft = client.post("/v1/drafts").json()
    assert client.put(f"/v1/drafts/{draft['id']}", json={"text": draft["text"].replace(*RISE)}).json()["compiles"]
    return draft["id"]


def client_of(path, **settings):
    return TestClient(create_app(LiveCatalog(path, settle=0), Settings(**settings)))


def test_the_impact_on_the_tables_counts_each_move_in_the_products_money(freight):
    client = client_of(freight)
    draft = raised(client)
    result = client.post(f"/v1/drafts/{draft}/impact", json={"product": "parcel"})
    assert result.status_code == 200, result.text
    [parcel] = result.json()["products"]
    # 2 zones x 3 months x 9 weights; December 2026 (18 rows) keeps its rates, and so do the four
    # domestic rows of up to half a kilo, which the minimum charge of 7.20 still holds.
    assert {k: parcel[k] for k in ("compared", "up", "down", "unchanged", "newly_priced", "newly_undefined")} == \
        {"compared": 54, "up": 32, "down": 0, "unchanged": 22, "newly_priced": 0, "newly_undefined": 0}
    assert [(t["key"], t["up"]) for t in parcel["tables"]] == [({"zone": "domestic"}, 14), ({"zone": "eu"}, 18)]
    largest = parcel["largest"][0]
    assert (largest["old_text"], largest["new_text"], largest["change_text"]) == ("36.72 EUR", "38.52 EUR", "+1.80 EUR")
    # Nothing served moved: the served price of a 2027 parcel is the old one.
    price = client.post("/v1/price", json={"product": "parcel", "demand": {
        "date": "2027-03-01", "attrs": {"zone": "eu", "kg": 25}}}).json()
    assert price["prices"] == [36.72]


def order_file(fmt: str) -> bytes:
    """The example order file as it is (CSV) or converted to Parquet, with the kinds its columns hold."""
    csv = (EXAMPLES / "freight_parcels_orders.csv").read_bytes()
    if fmt == "csv":
        return csv
    out = io.BytesIO()
    pq.write_table(pcsv.read_csv(io.BytesIO(csv)), out)
    return out.getvalue()


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_the_impact_on_an_uploaded_order_file_gives_the_revenue_exactly(freight, fmt):
    client = client_of(freight)
    draft = raised(client)
    result = client.post(f"/v1/drafts/{draft}/impact/orders?name=orders.{fmt}&product=parcel&by=zone",
                         content=order_file(fmt))
    assert result.status_code == 200, result.text
    r = result.json()
    assert r["file"] == f"orders.{fmt}"
    assert {k: r[k] for k in ("rows", "up", "down", "unchanged", "newly_priced", "newly_undefined", "never_priced",
                              "not_read")} == \
        {"rows": 20, "up": 17, "down": 0, "unchanged": 2, "newly_priced": 0, "newly_undefined": 0,
         "never_priced": 1, "not_read": 0}
    total = r["total"]
    # Sums of the rounded prices in decimal: no float residue in the revenue or its change.
    assert (total["old"], total["new"], total["change"]) == ("226.62", "236.44", "9.82")
    assert (total["old_text"], total["change_text"]) == ("226.62 EUR", "+9.82 EUR")
    assert {z["label"]: z["change_text"] for z in r["by_column"]["zone"]} == {"eu": "+5.48 EUR", "domestic": "+4.34 EUR"}
    smallest = r["largest"][-1]
    assert (smallest["old_text"], smallest["new_text"], smallest["rows"]) == ("7.20 EUR", "7.25 EUR", 2)
    assert r["held"][0]["rows"] == 2 and r["held"][0]["step"].startswith("with_minimum (max)")


def test_an_order_file_rows_that_cannot_be_read_are_counted_and_the_rest_compared(freight):
    client = client_of(freight)
    draft = raised(client)
    body = b"date,zone,kg\n2027-03-01,eu,25\nsoon,eu,1\n2027-03-01,domestic,heavy\n"
    r = client.post(f"/v1/drafts/{draft}/impact/orders", content=body).json()
    assert (r["file"], r["rows"], r["up"], r["not_read"]) == ("upload.csv", 1, 1, 2)
    assert {e["kind"] for e in r["errors"]} == {'column "date": not a date-time', 'column "kg": not a number'}


def test_the_expected_prices_beside_the_description_or_sent_run_against_the_draft(freight):
    client = client_of(freight)
    served = client.post("/v1/drafts").json()["id"]
    assert client.post(f"/v1/drafts/{served}/expectations").json()["failed"] == 0
    draft = raised(client)
    r = client.post(f"/v1/drafts/{draft}/expectations").json()
    assert (r["file"], r["cases"], r["passed"], r["failed"]) == ("freight_parcels.expected.csv", 5, 2, 3)
    first = r["failures"][0]
    assert (first["row"], first["expected_text"], first["got_text"], first["reason"]) == \
        (3, "7.34 EUR", "7.70 EUR", "the 2027 rate card as quoted")
    assert any("rates (matrix) = 6.8" in step for step in first["steps"])
    assert [c["passed"] for c in r["listed"]] == [True, False, False, False, True]

    toml = b'[[cases]]\ndate = 2027-03-01\nzone = "domestic"\nkg = 0.4\nexpected = 7.20\nreason = "the minimum"\n'
    sent = client.post(f"/v1/drafts/{draft}/expectations?name=minimum.toml", content=toml).json()
    assert (sent["file"], sent["cases"], sent["passed"]) == ("minimum.toml", 1, 1)


def parquet_of(rows: int, zone: str = "eu") -> bytes:
    out = io.BytesIO()
    pq.write_table(pa.table({"date": ["2027-03-01"] * rows, "zone": [zone] * rows, "kg": [1.0] * rows}), out,
                   compression="zstd")
    return out.getvalue()


@pytest.mark.parametrize("path, body, settings, status, place, message", [
    ("impact/orders?name=orders.csv", b"", {}, 400, "body", "orders.csv: the file is empty"),
    ("impact/orders", b"PAR1 not really PAR1", {}, 400, "body", "upload.parquet: not a Parquet file that can be read"),
    ("impact/orders?name=orders.csv", b"\xff\xfe\x00garbage\x00", {}, 400, "body", "orders.csv: "),
    ("impact/orders?name=orders.csv", b"when,zone\n2027-01-01,eu\n", {}, 400, "body", 'orders.csv: no column "date"'),
    ("impact/orders?name=orders.csv&by=region", b"date,zone,kg\n2027-01-01,eu,1\n", {}, 400, "body",
     'no column "region" to total the revenue by'),
    ("impact/orders?name=../../etc/orders.exe", b"date\n", {}, 400, "name", "expected a file ending in .csv, .parquet"),
    ("impact/orders?name=orders.csv&product=parcle", b"date\n", {}, 404, "product", 'did you mean "parcel"'),
    ("impact/orders", b"date,zone,kg\n" + b"2027-01-01,eu,1\n" * 400, {"max_body_bytes": 4000}, 413, None,
     "the limit is 4,000"),
    ("impact/orders", b"date,zone,kg\n" + b"2027-01-01,eu,1\n" * 11, {"max_demands": 10}, 413, "body",
     "11 rows; the limit is 10 demands"),
    ("impact/orders", b"date,zone,kg\r" + b"2027-01-01,eu,1\r" * 11, {"max_demands": 10}, 413, "body",
     "11 rows; the limit is 10 demands"),
    ("impact/orders", parquet_of(11), {"max_demands": 10}, 413, "body", "11 rows; the limit is 10"),
    # A few kilobytes that read as megabytes: one long text repeated by its dictionary index.
    ("impact/orders", parquet_of(5000, "x" * 1000), {"max_decoded_bytes": 1_000_000}, 413, "body", "unpacks to"),
    ("expectations?name=cases.csv", b"date,zone,kg,expected\n2027-03-01,eu,1,cheap\n", {}, 400, "body",
     "cases.csv: row 2: expected: a price or undefined"),
    ("impact", b'{"product": "parcle"}', {}, 404, "product", 'did you mean "parcel"'),
    ("impact", b'{"products": ["parcel"]}', {}, 400, "products", "unknown field"),
    ("impact", b'{"product": "parcel"}', {"max_rows": 20}, 413, "product", "54 table rows"),
])
def test_impact_refusals_name_the_place_and_never_fail_the_server(freight, path, body, settings, status, place,
                                                                  message):
    client = client_of(freight, **settings)
    draft = raised(client)
    result = client.post(f"/v1/drafts/{draft}/{path}", content=body)
    assert result.status_code == status, result.text
    assert message in result.json()["error"]
    assert result.json().get("place") == place
    assert str(freight.parent) not in result.text  # never the server's folders, nor the temporary one


@pytest.mark.parametrize("path", ["impact", "impact/orders", "expectations"])
def test_an_unknown_or_broken_draft_has_no_impact(live, box_file, path):
    client = TestClient(create_app(live))
    assert client.post(f"/v1/drafts/unknown/{path}", content=b"date\n").status_code == 404
    draft = client.post("/v1/drafts").json()["id"]
    client.put(f"/v1/drafts/{draft}", json={"text": broken()})
    refused = client.post(f"/v1/drafts/{draft}/{path}", content=b"date\n")
    assert refused.status_code == 409 and "does not compile" in refused.json()["error"]
    assert 'unknown source "larg"' in refused.json()["problems"][0]["message"]


def test_without_expected_prices_beside_it_the_draft_asks_for_a_file(live, box_file):
    client = TestClient(create_app(live))
    draft = client.post("/v1/drafts").json()["id"]
    refused = client.post(f"/v1/drafts/{draft}/expectations")
    assert refused.status_code == 404 and "box.expected.csv" in refused.json()["error"]
