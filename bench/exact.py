"""Exact numbers against binary floats: the shipped examples (examples/*.toml) priced as written
(every number exact in decimal) and with `arithmetic = "float"` on each product, by
`execute_many` over every demand of the product's table (or, without a table, a spread of
quantities and dates) and by `TableSpec.generate_table`. Prints both rates and their ratio per
product and over all of them, and whether exact pricing keeps the goal of 70% of the float rate.

Times are the processes' CPU time, the fastest of `--repeat` calls taking turns, so that other
work on a shared machine weighs on both modes alike and waiting for a core is not counted.

    python bench/exact.py [--repeat R] [--goal 0.7]
"""

import argparse
import copy
import functools
import time
import tomllib
from collections.abc import Callable
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any

import timing  # noqa: F401  (keeps numpy's and pyarrow's thread pools to one thread)

import Calvora
from Calvora import UnitaryDemand
from Calvora.tables.generate import generate_demand_datas

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
MODES = ("decimal", "float")


def with_arithmetic(description: dict[str, Any], arithmetic: str) -> dict[str, Any]:
    changed = copy.deepcopy(description)
    for product in changed["products"].values():
        product["arithmetic"] = arithmetic
    return changed


def spread(n: int = 20_000) -> list[UnitaryDemand]:
    """Demands for a product without a table: quantities 1 to 200 over a year of dates."""
    start = datetime(2027, 1, 1)
    return [UnitaryDemand(start + timedelta(days=i % 365), 1 + i % 200, start, {}) for i in range(n)]


def best_cpu_seconds(runs: dict[str, Callable[[], object]], repeat: int) -> dict[str, float]:
    best = {name: float("inf") for name in runs}
    for _ in range(repeat):
        for name, fn in runs.items():
            t0 = time.process_time()
            kept = fn()
            best[name] = min(best[name], time.process_time() - t0)
            del kept
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--goal", type=float, default=0.7)
    args = parser.parse_args()

    totals = {(kind, mode): [0.0, 0] for kind in ("execute_many", "tables") for mode in MODES}
    print(f"{'product':28} {'how':12} {'exact/s':>12} {'float/s':>12} {'ratio':>6}")
    for path in sorted(EXAMPLES.glob("*.toml")):
        description = tomllib.loads(path.read_text())
        catalogs = {mode: Calvora.load(with_arithmetic(description, mode)) for mode in MODES}
        for name in description["products"]:
            runs: dict[str, Callable[[], object]] = {}
            items: dict[str, int] = {}
            table = catalogs["decimal"].product(name).table
            demands = (spread() if table is None
                       else [data.to_demand() for _, data in generate_demand_datas(table.attrs, table.seed)])
            for mode, catalog in catalogs.items():
                product = catalog.product(name)
                runs[f"execute_many {mode}"] = functools.partial(product.program.execute_many, demands, None)
                items[f"execute_many {mode}"] = len(demands)
                if product.table is not None:
                    t = product.table
                    runs[f"tables {mode}"] = functools.partial(catalog.table_spec.generate_table, t.index,
                                                               t.seed.to_demand())
                    items[f"tables {mode}"] = len(demands)
            seconds = best_cpu_seconds(runs, args.repeat)
            for kind in ("execute_many", "tables"):
                if f"{kind} decimal" not in runs:
                    continue
                rates = {mode: items[f"{kind} {mode}"] / seconds[f"{kind} {mode}"] for mode in MODES}
                for mode in MODES:
                    totals[(kind, mode)][0] += seconds[f"{kind} {mode}"]
                    totals[(kind, mode)][1] += items[f"{kind} {mode}"]
                print(f"{path.stem + '.' + name:28} {kind:12} {rates['decimal']:12,.0f} {rates['float']:12,.0f} "
                      f"{rates['decimal'] / rates['float']:6.2f}")
    for kind in ("execute_many", "tables"):
        rates = {mode: totals[(kind, mode)][1] / totals[(kind, mode)][0] for mode in MODES}
        ratio = rates["decimal"] / rates["float"]
        print(f"{'all examples':28} {kind:12} {rates['decimal']:12,.0f} {rates['float']:12,.0f} {ratio:6.2f}  "
              f"{'met' if ratio >= args.goal else 'missed'} (goal {args.goal:.0%} of float)")


if __name__ == "__main__":
    main()
