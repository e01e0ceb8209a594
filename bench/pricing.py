"""Pricing benchmark: a realistic price list priced over 200,000 demands with `execute_many`.

The program: a price matrix of 36 rows (zone, quantity band, season and weight conditions; row
variables and defaults; formula results over them and a surcharge bound outside the matrix) under
a backtracking branching on the validity date, with a list price as the fallback when the date is
outside the price list's validity or no row matches; the result is rounded to two digits.

    python bench/pricing.py [--demands N] [--repeat R]
"""

import argparse
import os
from timing import best_rate
from datetime import datetime, timedelta

from Calvora import MatrixProcedure, MatrixRow, Program, UnitaryDemand

YEAR = 2026
VALID_FROM = datetime(YEAR, 1, 1)
VALID_TO = datetime(YEAR, 12, 1)
SEASONS = [(datetime(YEAR, 1, 1), datetime(YEAR, 5, 1)), (datetime(YEAR, 5, 1), datetime(YEAR, 9, 1)),
           (datetime(YEAR, 9, 1), datetime(YEAR + 1, 1, 1))]
ZONES = ["north", "south", "east", "west"]
BANDS = [(1, 10), (10, 50), (50, 200)]
# Demands also come from a zone the matrix does not price, and with quantities beyond every band.
DEMAND_ZONES = ZONES + ["islands"]


def build_matrix() -> MatrixProcedure:
    matrix = MatrixProcedure()
    for z, zone in enumerate(ZONES):
        for b, (low, high) in enumerate(BANDS):
            for s, (start, end) in enumerate(SEASONS):
                row = MatrixRow()
                row.add_condition_attr_is("zone", zone)
                row.add_condition_quantity_in_range(low, high)
                row.add_condition_demand_date_in_range(start, end)
                if b == 2:
                    # Bulk orders only for parcels under 40 kg.
                    row.add_condition_attr_in_range("weight", 0.0, 40.0)
                row.add_variable("base", 20.0 + 3 * z - 2.5 * b + (1.5 if s == 1 else 0.0))
                row.add_variable("per_kg", 0.4 + 0.05 * z)
                row.add_default("discount", 0.05 * b)
                row.add_default("kg", 1.0)
                matrix.add_row(row, "(base + per_kg * kg) * (1 - discount) + surcharge")
    assert len(ZONES) * len(BANDS) * len(SEASONS) == 36
    return matrix


def build_program() -> Program:
    p = Program()
    p.add_matrix_procedure(1, build_matrix())
    # The surcharge every matrix formula adds, bound once around the matrix.
    p.add_setenv_procedure(2, {"surcharge": 1.75}, 1)
    p.add_constant_procedure(3, 49.99)  # the list price
    p.add_branching_procedure_with_validity_pred(4, [(VALID_FROM, VALID_TO, 2)], 3, True)
    if hasattr(p, "add_round_procedure"):
        p.add_round_procedure(5, 2, "HALF-UP", 4)
    return p


def make_demands(n: int) -> list[UnitaryDemand]:
    start = datetime(YEAR, 1, 1)
    return [
        UnitaryDemand(start + timedelta(hours=(i * 7) % (365 * 24)), 1 + (i * 13) % 220, start,
                      {"zone": DEMAND_ZONES[i % len(DEMAND_ZONES)], "weight": float(i % 45),
                       "model": ("product.template", i % 1000), "colour": "red"})
        for i in range(n)
    ]




def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--demands", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    program = build_program()
    demands = make_demands(args.demands)
    results = program.execute_many(demands, None)
    # The parallel results are those of one-at-a-time execution, and every path is taken.
    assert results[:2000] == [program.execute(d, None) for d in demands[:2000]]
    fallback = sum(r == 49.99 for r in results)
    assert 0 < fallback < len(results) and None not in results

    rate = best_rate(lambda: program.execute_many(demands, None), args.demands, args.repeat)
    print(f"demands: {args.demands:,}  cpus: {len(os.sched_getaffinity(0))}  (best of {args.repeat})")
    print(f"priced by the matrix: {len(results) - fallback:,}  by the fallback: {fallback:,}")
    print(f"execute_many: {rate:,.0f} demands/s")


if __name__ == "__main__":
    main()
