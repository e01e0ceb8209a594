"""Batch-execution benchmark: a program reading attributes and variables under environments,
priced over 200,000 demands by a Python loop of `execute`, by `execute_many` on a pool limited to
one worker, and by `execute_many` on the default pool.

The pool is oneTBB's process-wide one, sized from the CPUs the process may run on, so the
one-worker figure comes from a child process pinned to a single CPU.

    python bench/batch.py [--demands N] [--repeat R]
"""

import argparse
import json
import os
import subprocess
import sys
import time
from datetime import datetime, timedelta


def build_program():
    from Calvora import Program

    p = Program()
    p.add_getattr_procedure(1, "weight")
    p.add_varname_procedure(2, "rate", 1.0)
    p.add_setenv_procedure(3, {"rate": 2.5, "tax": 0.2}, 2)
    p.add_setfallback_procedure(4, {"rate": 9.0, "zone": 3.0}, 3)
    p.add_varname_procedure(5, "zone", 0.0)
    p.add_setfallback_procedure(6, {"zone": 4.0}, 5)
    p.add_setenv_procedure(7, {"season": 1.0}, 4)
    p.add_identity_procedure(8, 7)
    p.add_getattr_procedure(9, "list_price")
    p.add_setenv_procedure(10, {"a": 1.0, "b": 2.0, "c": 3.0}, 8)
    # Where formulas exist the entry combines these; otherwise it is the deepest of them.
    if hasattr(p, "add_formula_procedure"):
        p.add_formula_procedure(11, "#1 * #2 + #3 - #4 / 2", [1, 10, 9, 6])
    return p


def make_demands(n):
    from Calvora import UnitaryDemand

    start = datetime(2026, 1, 1)
    return [
        UnitaryDemand(start + timedelta(hours=i % 5000), 1 + i % 17, start,
                      {"weight": float(i % 100), "list_price": 10.0 + i % 7, "colour": "red",
                       "model": ("product.template", i % 1000)})
        for i in range(n)
    ]


def best_rate(fn, n, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return n / best


def measure(n, repeat, loop=True):
    program = build_program()
    demands = make_demands(n)
    execute = program.execute
    out = {}
    if loop:
        out["loop"] = best_rate(lambda: [execute(d, None) for d in demands], n, repeat)
    out["many"] = best_rate(lambda: program.execute_many(demands, None), n, repeat)
    assert program.execute_many(demands[:100], None) == [execute(d, None) for d in demands[:100]]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demands", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:  # pinned to one CPU by the parent: oneTBB sizes its pool to one worker
        print(json.dumps(measure(args.demands, args.repeat, loop=False)))
        return

    cpus = sorted(os.sched_getaffinity(0))
    one = subprocess.run(
        [sys.executable, __file__, "--child", "--demands", str(args.demands), "--repeat", str(args.repeat)],
        preexec_fn=lambda: os.sched_setaffinity(0, {cpus[0]}), capture_output=True, text=True, check=True)
    single = json.loads(one.stdout)["many"]
    here = measure(args.demands, args.repeat)

    print(f"demands: {args.demands:,}  cpus: {len(cpus)}  (best of {args.repeat})")
    print(f"execute loop          : {here['loop']:>12,.0f} demands/s")
    print(f"execute_many 1 worker : {single:>12,.0f} demands/s")
    print(f"execute_many default  : {here['many']:>12,.0f} demands/s")
    print(f"speed-up vs 1 worker  : {here['many'] / single:.2f}x   (goal >= 1.7x)")
    print(f"speed-up vs loop      : {here['many'] / here['loop']:.2f}x   (goal >= 2x)")


if __name__ == "__main__":
    main()
