"""Demands given as Arrow columns: `Program.execute_arrow` against `execute_many` on the same
demands of the parcel tariff (examples/parcel.toml), 1,000,000 by default.

execute_many is timed twice: with the UnitaryDemand objects built from the columns (what a caller
holding Arrow data pays) and on demands built beforehand (the pricing alone).

    python bench/arrow_demands.py [--demands N] [--repeat R]
"""

import argparse
import os
import sys
import time
from datetime import datetime, timedelta
from pathlib import Path

from typing import TYPE_CHECKING, Any

from timing import best_rate

if TYPE_CHECKING:
    from Calvora import UnitaryDemand

ROOT = Path(__file__).resolve().parent.parent


def demand_table(n: int) -> Any:
    import pyarrow as pa

    days = [datetime(2027, 1, 1) + timedelta(days=d) for d in range(365)]
    zones, services = ["domestic", "eu", "world"], ["economy", "standard", "express"]
    return pa.table({
        "date": pa.array([days[i % 365] for i in range(n)], pa.timestamp("us")),
        "quantity": pa.array([float(1 + i % 60) for i in range(n)]),
        "zone": pa.array([zones[i % 3] for i in range(n)]).dictionary_encode(),
        "service": pa.array([services[i // 3 % 3] for i in range(n)]).dictionary_encode(),
        "weight": pa.array([0.25 * (1 + i % 40) for i in range(n)]),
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
    table = demand_table(n)
    demands = build_demands(table)
    arrow = pa.table(program.execute_arrow(table)).column("price").to_pylist()
    if arrow != program.execute_many(demands, None):
        print("error: execute_arrow and execute_many disagree", file=sys.stderr)
        return 1
    del arrow

    rate_arrow = best_rate(lambda: program.execute_arrow(table), n, args.repeat)
    rate_reasons = best_rate(lambda: program.execute_arrow(table, reasons=True), n, args.repeat)
    rate_many = best_rate(lambda: program.execute_many(demands, None), n, args.repeat)
    rate_built = best_rate(lambda: program.execute_many(build_demands(table), None), n, 1)
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; {n:,} parcel demands")
    print(f"execute_arrow:                       {rate_arrow:>12,.0f} demands/s")
    print(f"execute_arrow, reasons=True:         {rate_reasons:>12,.0f} demands/s")
    print(f"execute_many on built demands:       {rate_many:>12,.0f} demands/s")
    print(f"execute_many, demands built too:     {rate_built:>12,.0f} demands/s")
    print(f"execute_arrow / execute_many with building: {rate_arrow / rate_built:.1f}x")
    return 0


if __name__ == "__main__":
    t0 = time.perf_counter()
    code = main()
    print(f"({time.perf_counter() - t0:.0f} s)")
    sys.exit(code)
