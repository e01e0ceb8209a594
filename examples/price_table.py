"""The main job on a shipped example: generate the price tables of a parcel-shipping product.

The product's program is a backtracking branching on the demand date over two half-year tariff
matrices (36 and 24 rows: zone, service and quantity conditions, row variables and defaults,
formula results), scaled by the parcel weight and rounded HALF-UP to cents. Demands dated
outside both tariffs, or not covered by the second half-year tariff, have no price.

One table per zone (the table attribute); each table varies the date, the service, the weight
and the quantity, and is streamed chunk by chunk with `iter_table_chunks` into one CSV file.

    python examples/price_table.py [--out PATH] [--chunk-size N]
"""

import argparse
import csv
import math
import os
from datetime import datetime

from tqdm import tqdm

from Calvora import MatrixProcedure, MatrixRow, Program, TableSpec, UnitaryDemand
from Calvora.typing import AttrSpec, ColumnSpec, CustomValue

ZONES = ["domestic", "eu", "world", "moon"]          # "moon" is listed but excluded
SERVICES = ["economy", "standard", "express"]
WEIGHTS = [round(0.25 * k, 2) for k in range(1, 41)]  # 0.25 kg .. 10 kg
QUANTITIES = [1, 2, 5, 10, 20, 50, 100]
MONTHS = [datetime(2026, 12, 1)] + [datetime(2027, m, 1) for m in range(1, 13)]
TIERS = [(0, 5, 0.0), (5, 20, 0.5), (20, 50, 1.0), (50, math.inf, 1.5)]  # quantity band, discount


def tariff(half: int, zones: list[str], base: float) -> MatrixProcedure:
    """A matrix: one row per zone, service and quantity tier."""
    matrix = MatrixProcedure()
    start, end = (datetime(2027, 1, 1), datetime(2027, 7, 1)) if half == 1 else \
        (datetime(2027, 7, 1), datetime(2028, 1, 1))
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
                row.add_default("fuel", 1.0)  # only where the environment sets no fuel surcharge
                matrix.add_row(row, "(base - discount) * fuel")
    return matrix


def build_program() -> Program:
    p = Program()
    p.add_matrix_procedure(1, tariff(1, ZONES[:3], 4.0))
    p.add_matrix_procedure(2, tariff(2, ZONES[:2], 4.5))          # no "world" rows in H2
    p.add_branching_procedure_with_validity_pred(
        3, [(datetime(2027, 1, 1), datetime(2027, 7, 1), 1), (datetime(2027, 7, 1), None, 2)], None, True)
    p.add_setenv_procedure(4, {"fuel": 1.08}, 3)
    p.add_getattr_procedure(5, "weight")
    p.add_formula_procedure(6, "#1 * (1 + #2 / 10)", [4, 5])
    p.add_round_procedure(7, 2, "HALF-UP", 6)
    return p


ATTRS: list[AttrSpec] = [
    ("commodity", "zone", [(z != "moon", z) for z in ZONES]),
    ("demand", "date", [(True, m) for m in MONTHS]),
    ("commodity", "service", [(True, s) for s in SERVICES]),
    ("commodity", "weight", [(True, w) for w in WEIGHTS]),
    ("request", "quantity", [(True, q) for q in QUANTITIES]),
]
TABLE_ATTRS = [0]
COLUMNS: list[ColumnSpec] = [([1], False, True), ([2, 3, 4], True, True)]


def csv_cell(sample: CustomValue | None) -> object:
    """A table cell as the CSV file shows it: dates without their (midnight) time."""
    return sample.date().isoformat() if isinstance(sample, datetime) else sample


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--out", default=os.path.join("out", "price_table.csv"))
    parser.add_argument("--chunk-size", type=int, default=2_000)
    args = parser.parse_args()

    spec = TableSpec()
    spec.add_product(build_program(), ATTRS, TABLE_ATTRS, COLUMNS)
    row_attrs = [a for i, a in enumerate(ATTRS) if i not in TABLE_ATTRS]
    rows_per_table = math.prod(sum(inc for inc, _ in domains) for _, _, domains in row_attrs)

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    written = priced = 0
    with open(args.out, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["zone"] + [name for _, name, _ in row_attrs] + ["price"])
        for included, zone in ATTRS[0][2]:
            if not included or zone is None:
                continue
            seed = UnitaryDemand(MONTHS[0], 1, MONTHS[0], {"zone": zone})
            with tqdm(total=rows_per_table, desc=f"zone {zone:<8}", unit="row") as bar:
                for indices, prices in spec.iter_table_chunks(0, seed, args.chunk_size):
                    for combo, price in zip(indices, prices):
                        cells = [csv_cell(row_attrs[k][2][d][1]) for k, d in enumerate(combo)]
                        out.writerow([zone] + cells + ["" if price is None else f"{price:.2f}"])
                        priced += price is not None
                    written += len(prices)
                    bar.update(len(prices))
    print(f"{written:,} rows ({priced:,} priced, {written - priced:,} without a price) "
          f"written to {os.path.abspath(args.out)}")


if __name__ == "__main__":
    main()
