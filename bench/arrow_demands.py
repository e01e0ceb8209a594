"""Demands given as Arrow columns: `Program.execute_arrow` against `execute_many` on the same
demands of the parcel tariff (examples/parcel.toml), 1,000,000 by default.

execute_many is timed twice: with the UnitaryDemand objects built from the columns (what a caller
holding Arrow data pays) and on demands built beforehand (the pricing alone, without the objects'
cost). The goal: on parcel orders whose rows are all distinct (a weight drawn per row),
execute_arrow at 50% or more of that pricing alone. The calls take turns within each repeat, so
that the machine's load weighs on the ratios alike.

    python bench/arrow_demands.py [--demands N] [--repeat R]
"""

import argparse
import os
import sys
import time
from datetime import datetime, timedelta
from pathlib import Path

from typing import TYPE_CHECKING, Any

from timing import best_rate, best_rates

if TYPE_CHECKING:
    from Calvora import UnitaryDemand

ROOT = Path(__file__).resolve().parent.parent


GOAL = 0.5  # execute_arrow on distinct rows against execute_many on built demands


def demand_table(n: int, distinct: bool = False) -> Any:
    """Parcel demands; with `distinct` a weight drawn per row, as orders have, and the texts as
    plain strings, as a Parquet file gives them."""
    import random

    import pyarrow as pa

    days = [datetime(2027, 1, 1) + timedelta(days=d) for d in range(365)]
    zones, services = ["domestic", "eu", "world"], ["economy", "standard", "express"]
    rng = random.Random(1)
    weights = ([round(rng.uniform(0.1, 10.0), 3) for _ in range(n)] if distinct
               else [0.25 * (1 + i % 40) for i in range(n)])
    zone = pa.array([zones[i % 3] for i in range(n)])
    service = pa.array([services[i // 3 % 3] for i in range(n)])
    return pa.table({
        "date": pa.array([days[i % 365] for i in range(n)], pa.timestamp("us")),
        "quantity": pa.array([float(1 + i % 60) for i in range(n)]),
        "zone": zone if distinct else zone.dictionary_encode(),
        "service": service if distinct else service.dictionary_encode(),
        "weight": pa.array(weights),
    })


def build_demands(table: Any) -> "list[UnitaryDemand]":
    from Calvora import UnitaryDemand

    dates = table.column("date").to_pylist()
    quantities = table.column("quantity").to_pylist()
    zones = table.column("zone").to_pylist()
    services = table.column("service").to_pylist()
    weights = table.column("weight").to_pylist()
    return [UnitaryDemand(d, q, d, {"zone": z, "service": s, "weight": w})
            for d, q, z, s, w in zip(dates, quantities, zones, services, weights)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--demands", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    import pyarrow as pa

    import Calvora

    program = Calvora.load(ROOT / "examples" / "parcel.toml").products["parcel"].program
    n = args.demands
    table, distinct = demand_table(n), demand_table(n, distinct=True)
    demands, distinct_demands = build_demands(table), build_demands(distinct)
    for columns, objects in ((table, demands), (distinct, distinct_demands)):
        arrow = pa.table(program.execute_arrow(columns)).column("price").to_pylist()
        if arrow != program.execute_many(objects, None):
            print("error: execute_arrow and execute_many disagree", file=sys.stderr)
            return 1
    del arrow

    rates = best_rates({
        "arrow": (lambda: program.execute_arrow(table), n),
        "reasons": (lambda: program.execute_arrow(table, reasons=True), n),
        "many": (lambda: program.execute_many(demands, None), n),
        "arrow distinct": (lambda: program.execute_arrow(distinct), n),
        "many distinct": (lambda: program.execute_many(distinct_demands, None), n),
    }, args.repeat)
    rate_built = best_rate(lambda: program.execute_many(build_demands(table), None), n, 1)
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; {n:,} parcel demands")
    print(f"execute_arrow:                       {rates['arrow']:>12,.0f} demands/s")
    print(f"execute_arrow, reasons=True:         {rates['reasons']:>12,.0f} demands/s")
    print(f"execute_many on built demands:       {rates['many']:>12,.0f} demands/s")
    print(f"execute_many, demands built too:     {rate_built:>12,.0f} demands/s")
    print(f"execute_arrow / execute_many with building: {rates['arrow'] / rate_built:.1f}x")
    print(f"execute_arrow / execute_many on built demands: {rates['arrow'] / rates['many']:.2f}")
    print("every row distinct (a weight per row, texts not dictionary-encoded):")
    print(f"execute_arrow:                       {rates['arrow distinct']:>12,.0f} demands/s")
    print(f"execute_many on built demands:       {rates['many distinct']:>12,.0f} demands/s")
    ratio = rates["arrow distinct"] / rates["many distinct"]
    print(f"goal, execute_arrow at {GOAL:.0%} of execute_many on built demands or more: {ratio:.2f}, "
          f"{'met' if ratio >= GOAL else 'MISSED'}")
    return 0


if __name__ == "__main__":
    t0 = time.perf_counter()
    code = main()
    print(f"({time.perf_counter() - t0:.0f} s)")
    sys.exit(code)
