"""Bands closed at either end (`from`/`above` below, `to`/`upto` above) price exactly as
written wherever a description compares a value with a band, and are written back as written."""

import json
import math
import tomllib
from datetime import datetime, timedelta

import pytest

import Calvora
from Calvora import DescriptionError, UnitaryDemand

D = datetime(2027, 1, 1)
TICK = timedelta(microseconds=1)
ONE = {"kind": "constant", "value": 1}

SPELLINGS = {
    "[from, to)": ("from", "to"),
    "(above, upto]": ("above", "upto"),
    "[from, upto]": ("from", "upto"),
    "(above, to)": ("above", "to"),
}


def inside(spelling, lower, upper, x):
    low, high = SPELLINGS[spelling]
    return (x > lower if low == "above" else x >= lower) and (x <= upper if high == "upto" else x < upper)


def number_place(place, band):
    """Sources whose entry prices 1 where the demand's `x` (or quantity) lies in `band`."""
    if place == "matrix quantity":
        return {"out": {"kind": "matrix", "rows": [{"quantity": band, "result": 1}]}}
    if place == "matrix attribute":
        return {"out": {"kind": "matrix", "rows": [{"attrs": {"x": band}, "result": 1}]}}
    if place == "quantity branch":
        return {"out": {"kind": "branch", "on": "quantity", "branches": [{**band, "source": "one"}]}, "one": ONE}
    if place == "attribute range branch":
        return {"out": {"kind": "branch", "on": "attribute_range", "attribute": "x",
                        "branches": [{**band, "source": "one"}]}, "one": ONE}
    assert place == "value branch"
    return {"out": {"kind": "branch", "on": "value", "source": "x", "branches": [{**band, "source": "one"}]},
            "x": {"kind": "attribute", "attribute": "x"}, "one": ONE}


def price(sources, demand):
    return Calvora.load({"products": {"p": {"entry": "out", "sources": sources}}}).price("p", demand, None)


NUMBERS = [0.5, 1.0, math.nextafter(1.0, 2), 1.5, math.nextafter(2.0, 1), 2.0, math.nextafter(2.0, 3), 3.0]


@pytest.mark.parametrize("place", ["matrix quantity", "matrix attribute", "quantity branch",
                                   "attribute range branch", "value branch"])
@pytest.mark.parametrize("spelling", SPELLINGS)
def test_number_bands_hold_exactly_their_values(place, spelling):
    low, high = SPELLINGS[spelling]
    sources = number_place(place, {low: 1, high: 2})
    got = {x: price(sources, UnitaryDemand(D, x, D, {"x": x})) for x in NUMBERS}
    assert got == {x: 1.0 if inside(spelling, 1.0, 2.0, x) else None for x in NUMBERS}


DATES = [D - TICK, D, D + TICK, D + timedelta(days=15), D + timedelta(days=31) - TICK, D + timedelta(days=31),
         D + timedelta(days=31) + TICK]


@pytest.mark.parametrize("place", ["matrix date", "matrix start_date", "date branch", "start_date branch",
                                   "matrix attribute"])
@pytest.mark.parametrize("spelling", SPELLINGS)
def test_date_bands_hold_exactly_their_microseconds(place, spelling):
    low, high = SPELLINGS[spelling]
    band = {low: "2027-01-01T00:00:00", high: datetime(2027, 2, 1)}
    if place.startswith("matrix"):
        field = place.split()[1]
        row = {"attrs": {"x": {**band, low: D}}} if field == "attribute" else {field: band}
        sources = {"out": {"kind": "matrix", "rows": [{**row, "result": 1}]}}
    else:
        sources = {"out": {"kind": "branch", "on": place.split()[0], "branches": [{**band, "source": "one"}]},
                   "one": ONE}
    for x in DATES:
        demand = UnitaryDemand(x, 1, x, {"x": x})
        assert price(sources, demand) == (1.0 if inside(spelling, D, datetime(2027, 2, 1), x) else None), x


@pytest.mark.parametrize("bounds, values", [
    ({"above": "DE", "upto": "FR"}, {"DE": None, "DE\0": 1.0, "ES": 1.0, "FR": 1.0, "FR\0": None, "FRA": None}),
    ({"above": {"hours": 1}, "upto": {"days": 1}},
     {timedelta(hours=1): None, timedelta(hours=1, microseconds=1): 1.0, timedelta(days=1): 1.0,
      timedelta(days=1, microseconds=1): None}),
    ({"above": {"ref": "model", "id": 2**64 - 1}, "upto": {"ref": "model\0", "id": 0}},
     {("model", 2**64 - 1): None, ("model\0", 0): 1.0, ("model\0", 1): None}),
    ({"above": 1, "upto": math.inf}, {1.0: None, 5.0: 1.0, math.inf: 1.0, "text": None}),
])
def test_bands_of_texts_durations_references_and_up_to_infinity(bounds, values):
    for place in ("matrix attribute", "attribute range branch"):
        sources = number_place(place, bounds)
        got = {x: price(sources, UnitaryDemand(D, 1, D, {"x": x})) for x in values}
        assert got == values, place


BREAKS = [*range(1, 31), 31.5]


def freight_description():
    """A courier tariff as analysts write it: weight breaks up to and including each break."""
    rows = [{"attrs": {"zone": "DE"}, "quantity": {"above": low, "upto": high}, "result": 4 + 0.25 * i}
            for i, (low, high) in enumerate(zip([0, *BREAKS], BREAKS))]
    volume = {
        # The dimensional weight as a value: a branch on it uses the same kind of breaks.
        "by_volume": {"kind": "branch", "on": "value", "source": "volume_kg", "branches": [
            {"above": 0, "upto": 1, "source": "small"}, {"above": 1, "upto": 2, "source": "medium"}]},
        "volume_kg": {"kind": "formula", "formula": "l * w * h / 5000", "inputs": {"l": "l", "w": "w", "h": "h"}},
        "l": {"kind": "attribute", "attribute": "l"},
        "w": {"kind": "attribute", "attribute": "w"},
        "h": {"kind": "attribute", "attribute": "h"},
        "small": {"kind": "constant", "value": 5}, "medium": {"kind": "constant", "value": 7},
    }
    return {"products": {"parcel": {"entry": "by_weight", "sources": {"by_weight": {"kind": "matrix", "rows": rows}}},
                         "bulky": {"entry": "by_volume", "sources": volume}}}


@pytest.mark.parametrize("kg, expected", [
    (0.0, None), (0.2, 4.0), (1.0, 4.0), (1.0000001, 4.25), (2.0, 4.25), (2.5, 4.5), (30.0, 11.25),
    (30.2, 11.5), (31.5, 11.5), (31.500001, None),
])
def test_freight_weight_breaks_include_their_upper_break(kg, expected):
    catalog = Calvora.load(freight_description())
    assert catalog.price("parcel", UnitaryDemand(D, kg, D, {"zone": "DE"}), None) == expected


@pytest.mark.parametrize("dimensions, expected", [((50, 40, 2.5), 5.0), ((50, 40, 2.5001), 7.0), ((50, 40, 5), 7.0),
                                                  ((50, 40, 5.0001), None)])
def test_a_computed_value_on_a_break_takes_the_band_it_closes(dimensions, expected):
    demand = UnitaryDemand(D, 1, D, dict(zip("lwh", map(float, dimensions))))
    assert Calvora.load(freight_description()).price("bulky", demand, None) == expected


@pytest.mark.parametrize("band, place, message", [
    ({"from": 1, "above": 1, "to": 2}, "above",
     'not allowed together with "from": a band has one lower bound, "from" (included) or "above" (excluded)'),
    ({"from": 1, "to": 2, "upto": 2}, "upto",
     'not allowed together with "to": a band has one upper bound, "to" (excluded) or "upto" (included)'),
    ({"above": "one", "upto": 2}, "above", 'expected a number, got "one"'),
])
@pytest.mark.parametrize("where", ["quantity", "branch"])
def test_two_bounds_on_one_side_are_refused_at_their_place(band, place, message, where):
    if where == "quantity":
        sources, at = {"out": {"kind": "matrix", "rows": [{"quantity": band, "result": 1}]}}, "rows[0].quantity"
    else:
        sources = {"out": {"kind": "branch", "on": "quantity", "branches": [{**band, "source": "one"}]}, "one": ONE}
        at = "branches[0]"
    with pytest.raises(DescriptionError) as caught:
        Calvora.load({"products": {"p": {"entry": "out", "sources": sources}}})
    assert [(p.path, p.message) for p in caught.value.problems] == [(f"products.p.sources.out.{at}.{place}", message)]


def test_matrix_attribute_band_needs_a_bound_each_side():
    with pytest.raises(DescriptionError) as caught:
        Calvora.load({"products": {"p": {"entry": "out", "sources": number_place("matrix attribute", {"above": 1})}}})
    assert [p.message for p in caught.value.problems] == [
        "an attribute range in a matrix row needs a lower bound (from or above) and an upper bound (to or upto)"]


@pytest.mark.parametrize("fmt", ["toml", "json"])
def test_bands_are_written_back_as_written(fmt, tmp_path):
    catalog = Calvora.load(freight_description())
    text = Calvora.dumps(catalog.description, fmt)
    data = tomllib.loads(text) if fmt == "toml" else json.loads(text)
    assert data["products"]["parcel"]["sources"]["by_weight"]["rows"][1]["quantity"] == {"above": 1.0, "upto": 2.0}
    assert data["products"]["bulky"]["sources"]["by_volume"]["branches"][0] == {
        "source": "small", "above": 0.0, "upto": 1.0}
    (tmp_path / f"d.{fmt}").write_text(text)
    assert Calvora.dumps(Calvora.load(tmp_path / f"d.{fmt}").description, fmt) == text


@pytest.mark.parametrize("bounds", [("above", "upto"), ("from", "upto"), ("above", "to")])
def test_a_file_of_demands_prices_each_quantity_as_it_is_priced_alone(tmp_path, bounds):
    # Quantities between the same two bounds are priced once for a file: a bound closed at the
    # top must cut just past itself, or 2.0 and 2.5 would share 2.0's price.
    import pyarrow as pa
    import pyarrow.parquet as pq

    from Calvora.jobs.price_file import price_file

    low, high = bounds
    rows = [{"quantity": {low: a, high: b}, "result": i} for i, (a, b) in enumerate([(0, 1), (1, 2), (2, 3)])]
    catalog = Calvora.load({"products": {"p": {"entry": "m", "sources": {"m": {"kind": "matrix", "rows": rows}}}}})
    quantities = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, math.nextafter(1.0, 2), math.nextafter(2.0, 1)]
    pq.write_table(pa.table({"date": [D] * len(quantities), "quantity": quantities}), tmp_path / "d.parquet")
    price_file(catalog, "p", tmp_path / "d.parquet", tmp_path / "out.parquet")
    alone = [catalog.price("p", UnitaryDemand(D, q, D, {}), None) for q in quantities]
    assert pq.read_table(tmp_path / "out.parquet").column("price").to_pylist() == alone
