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
