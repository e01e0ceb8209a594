"""Batch-execution benchmark: a freight-quote program reading attributes and variables under
environments (with formulas and rounding), priced over 200,000 demands by a Python loop of `execute`, by `execute_many` on a pool limited to
one worker, and by `execute_many` on the default pool.

The pool is oneTBB's process-wide one, sized from the CPUs the process may run on, so the
one-worker figure comes from a child process pinned to a single CPU.

    python bench/batch.py [--demands N] [--repeat R] [--rounds K]
"""

import argparse
import json
import os
import subprocess
import sys
from timing import best_rate
from datetime import datetime, timedelta
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from Calvora import Program, UnitaryDemand


def build_program() -> "Program":
    """A freight quote: weight, volume, distance and declared value read from the demand; rates,
    surcharges and taxes bound by nested environments and fallbacks; formulas combine them and
    the total is rounded to cents."""
    from Calvora import Program

    p = Program()
    p.add_getattr_procedure(1, "weight")
    p.add_getattr_procedure(2, "volume")
    p.add_getattr_procedure(3, "distance")
    p.add_getattr_procedure(4, "declared_value")
    p.add_varname_procedure(5, "min_charge", 0.0)
    p.add_formula_procedure(6, "#1 * rate_kg + #2 * rate_m3", [1, 2])             # freight
    p.add_formula_procedure(7, "#1 * (1 + fuel) + #2 * km_rate", [6, 3])           # + fuel, haul
    p.add_formula_procedure(8, "#1 * insurance", [4])                               # insurance
    p.add_formula_procedure(9, "(#1 + #2) * (1 - discount)", [7, 8])
    p.add_formula_procedure(10, "#1 + (#2 - #1) * 0", [9, 5])                       # keeps both read
    p.add_setfallback_procedure(11, {"discount": 0.0, "insurance": 0.004, "min_charge": 7.5}, 10)
    p.add_setenv_procedure(12, {"rate_kg": 0.85, "rate_m3": 42.0, "km_rate": 0.012}, 11)
    p.add_setenv_procedure(13, {"fuel": 0.135, "discount": 0.05}, 12)
    p.add_formula_procedure(14, "#1 * (1 + tax) * fx", [13])
    p.add_setfallback_procedure(15, {"tax": 0.2, "fx": 1.0}, 14)
    p.add_setenv_procedure(16, {"fx": 1.0815}, 15)
    p.add_round_procedure(17, 2, "HALF-UP", 16)
    return p


def make_demands(n: int) -> "list[UnitaryDemand]":
    from Calvora import UnitaryDemand

    start = datetime(2026, 1, 1)
    return [
        UnitaryDemand(start + timedelta(hours=i % 5000), 1 + i % 17, start,
                      {"weight": 0.5 + i % 100, "volume": 0.01 * (1 + i % 30), "distance": 10.0 + i % 900,
                       "declared_value": 100.0 + i % 5000, "colour": "red",
                       "model": ("product.template", i % 1000)})
        for i in range(n)
    ]




def measure(n: int, repeat: int, loop: bool = True) -> dict[str, float]:
    program = build_program()
    demands = make_demands(n)
    execute = program.execute
    out: dict[str, float] = {}
    if loop:
        out["loop"] = best_rate(lambda: [execute(d, None) for d in demands], n, repeat)
    out["many"] = best_rate(lambda: program.execute_many(demands, None), n, repeat)
    assert program.execute_many(demands[:100], None) == [execute(d, None) for d in demands[:100]]
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--demands", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:  # pinned to one CPU by the parent: oneTBB sizes its pool to one worker
        print(json.dumps(measure(args.demands, args.repeat, loop=False)))
        return

    # The machine's speed drifts (shared virtual CPUs): alternate the pinned child and this
    # process over several rounds and keep each variant's best, so both see the same conditions.
    cpus = sorted(os.sched_getaffinity(0))
    single, here = 0.0, {"loop": 0.0, "many": 0.0}
    for _ in range(args.rounds):
        one = subprocess.run(
            [sys.executable, __file__, "--child", "--demands", str(args.demands), "--repeat", str(args.repeat)],
            preexec_fn=lambda: os.sched_setaffinity(0, {cpus[0]}), capture_output=True, text=True, check=True)
        single = max(single, json.loads(one.stdout)["many"])
        for key, rate in measure(args.demands, args.repeat).items():
            here[key] = max(here[key], rate)

    print(f"demands: {args.demands:,}  cpus: {len(cpus)}  (best of {args.rounds} rounds x {args.repeat})")
    print(f"execute loop          : {here['loop']:>12,.0f} demands/s")
    print(f"execute_many 1 worker : {single:>12,.0f} demands/s")
    print(f"execute_many default  : {here['many']:>12,.0f} demands/s")
    print(f"speed-up vs 1 worker  : {here['many'] / single:.2f}x   (goal >= 1.7x)")
    print(f"speed-up vs loop      : {here['many'] / here['loop']:.2f}x   (goal >= 2x)")


if __name__ == "__main__":
    main()
