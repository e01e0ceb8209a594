"""The shipped parcel tariff prices exactly as the same product built by hand through the
module's builders (the example the command line replaced)."""

import math
from datetime import datetime
from pathlib import Path

import Calvora
from Calvora import MatrixProcedure, MatrixRow, Program, TableSpec, UnitaryDemand

ZONES = ["domestic", "eu", "world", "moon"]
SERVICES = ["economy", "standard", "express"]
TIERS = [(0, 5, 0.0), (5, 20, 0.5), (20, 50, 1.0), (50, math.inf, 1.5)]
MONTHS = [datetime(2026, 12, 1)] + [datetime(2027, m, 1) for m in range(1, 13)]
H1, H2, END = datetime(2027, 1, 1), datetime(2027, 7, 1), datetime(2028, 1, 1)


def tariff(start, end, zones, base):
    matrix = MatrixProcedure()
    for zi, zone in enumerate(zones):
        for si, service in enumerate(SERVICES):
            for lo, hi, discount in TIERS:
                row = MatrixRow()
                row.add_condition_attr_is("zone", zone)
                row.add_condition_attr_is("service", service)
                row.add_condition_quantity_in_range(lo, hi)
                row.add_condition_demand_date_in_range(start, end)
                row.add_variable("base", base * (1 + zi) * (1 + 0.6 * si))
                row.add_variable("discount", discount)
                row.add_default("fuel", 1.0)
                matrix.add_row(row, "(base - discount) * fuel")
    return matrix


def parcel_by_hand():
    p = Program()
    p.add_matrix_procedure(1, tariff(H1, H2, ZONES[:3], 4.0))
    p.add_matrix_procedure(2, tariff(H2, END, ZONES[:2], 4.5))
    p.add_branching_procedure_with_validity_pred(3, [(H1, H2, 1), (H2, None, 2)], None, True)
    p.add_setenv_procedure(4, {"fuel": 1.08}, 3)
    p.add_getattr_procedure(5, "weight")
    p.add_formula_procedure(6, "#1 * (1 + #2 / 10)", [4, 5])
    p.add_round_procedure(7, 2, "HALF-UP", 6)
    return p


def test_parcel_description_prices_every_table_like_the_hand_built_product():
    attrs = [
        ("commodity", "zone", [(z != "moon", z) for z in ZONES]),
        ("demand", "date", [(True, m) for m in MONTHS]),
        ("commodity", "service", [(True, s) for s in SERVICES]),
        ("commodity", "weight", [(True, round(0.25 * k, 2)) for k in range(1, 41)]),
        ("request", "quantity", [(True, q) for q in [1, 2, 5, 10, 20, 50, 100]]),
    ]
    spec = TableSpec()
    spec.add_product(parcel_by_hand(), attrs, [0], [([1], False, True), ([2, 3, 4], True, True)])
    catalog = Calvora.load(Path(__file__).resolve().parents[2] / "examples" / "parcel.toml")
    table = catalog.product("parcel").table
    assert catalog.table_spec.product_spec(table.index) == spec.product_spec(0)
    for zone in ZONES[:3]:
        seed = UnitaryDemand(MONTHS[0], 1, MONTHS[0], {"zone": zone})
        got = catalog.table_spec.generate_table(table.index, seed)
        assert got == spec.generate_table(0, seed)
        assert any(price is None for _, price in got) and any(price for _, price in got)


# ---- The freight tariff: its rates in a file, a zone lookup, a gross product using the net one --

FREIGHT = Path(__file__).resolve().parents[2] / "examples" / "freight.toml"


def freight_written_inline():
    """The freight tariff as it was written before a description could read files, look values up
    or use another product: a row per country instead of per zone, the fuel surcharge as a date
    branching, and the gross product repeating every source of the net one."""
    import csv

    folder = FREIGHT.parent
    zones = Calvora.load(FREIGHT).description.parts["zone"].values
    rows = []
    with open(folder / "freight_rates.csv", newline="") as file:
        for cells in csv.DictReader(file):
            for country, zone in zones.items():
                if float(cells["zone"]) != zone:
                    continue
                row = {"attrs": {"service": cells["service"], "country": country}, "result": float(cells["price"])}
                if cells["weight_from"]:
                    row["attrs"]["weight"] = {"from": float(cells["weight_from"]), "to": float(cells["weight_to"])}
                if cells["pallets_from"]:
                    row["quantity"] = {"from": float(cells["pallets_from"]), "to": float(cells["pallets_to"])}
                rows.append(row)
    with open(folder / "freight_fuel.csv", newline="") as file:
        months = [(datetime.fromisoformat(c["month"]), float(c["surcharge"])) for c in csv.DictReader(file)]
    sources = {
        "rate": {"kind": "matrix", "rows": rows},
        "count": {"kind": "quantity"},
        "fuel": {"kind": "branch", "on": "date", "branches": [
            {"from": start, **({"to": months[k + 1][0]} if k + 1 < len(months) else {}), "source": f"fuel_{k}"}
            for k, (start, _) in enumerate(months)]},
        **{f"fuel_{k}": {"kind": "constant", "value": value} for k, (_, value) in enumerate(months)},
        "freight": {"kind": "formula", "formula": "rate * count * (1 + fuel)",
                    "inputs": {"rate": "rate", "count": "count", "fuel": "fuel"}},
        "net": {"kind": "round", "source": "freight"},
    }
    gross = {**sources, "with_vat": {"kind": "formula", "formula": "net * 1.19", "inputs": {"net": "net"}},
             "gross": {"kind": "round", "source": "with_vat"}}
    return {"products": {"net": {"entry": "net", "sources": sources}, "gross": {"entry": "gross", "sources": gross}}}


def test_freight_tariff_prices_as_written_inline_in_well_under_half_the_lines():
    inline = Calvora.load(freight_written_inline())
    catalog = Calvora.load(FREIGHT)
    countries = [*catalog.description.parts["zone"].values, "US"]
    compared = 0
    for product in ("net", "gross"):
        for date in (datetime(2026, 12, 31), datetime(2027, 1, 1), datetime(2027, 6, 30), datetime(2027, 12, 1)):
            for service, weight, quantity in [("courier", 0.5, 1), ("courier", 2, 3), ("courier", 31.5, 1),
                                              ("courier", 20, 2), ("pallet", 400, 1), ("pallet", 900, 5),
                                              ("pallet", 700, 34), ("letter", 1, 1)]:
                for country in countries:
                    demand = UnitaryDemand(date, quantity, date,
                                           {"service": service, "country": country, "weight": float(weight)})
                    assert catalog.price(product, demand, None) == inline.price(product, demand, None)
                    compared += catalog.price(product, demand, None) is not None
    assert compared > 500  # most of the demands have a price, so the comparison is of prices
    written = len(FREIGHT.read_text().splitlines()) + sum(
        len((FREIGHT.parent / name).read_text().splitlines()) for name in ("freight_rates.csv", "freight_fuel.csv"))
    # Written by hand, at the fewest lines TOML allows: a table header, an entry and a kind
    # line per product and source, and a line per matrix row and per branch.
    data = freight_written_inline()
    by_hand = sum(2 + sum(3 + len(s.get("rows", [])) + len(s.get("branches", [])) for s in p["sources"].values())
                  for p in data["products"].values())
    assert written < by_hand / 2, (written, by_hand)
