"""Memory given back after large calls: for each, a fresh child process reports its RSS before the
call, the peak during it, and the RSS once the result is freed (goal: within 50 MB of before), with
the call's time. `--against DIR` runs the same children on another build of the package too (DIR
holds its `Calvora` folder), for the figures with and without a change.

The calls: `generate_table` over 2,000,000 rows, `iter_table_chunks` over them in chunks of 10,000,
`pyarrow.table` over `table_stream` of them, and `execute_many` over 2,000,000 demands.

    python bench/memory.py [--against DIR] [--repeat R]
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time
from collections.abc import Callable

from batch import build_program as quote_program, make_demands
from tables import build_program as table_program, consume, make_spec

CALLS = ["generate_table", "iter_table_chunks", "table_stream", "execute_many"]
MIB = 1024 * 1024


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:  # "5": the peak RSS starts again from the current RSS
        f.write("5")


def make_call(name: str) -> Callable[[], object]:
    import pyarrow as pa

    spec, seed = make_spec(table_program(), 2)  # 2,000,000 rows
    if name == "generate_table":
        return lambda: spec.generate_table(0, seed)
    if name == "iter_table_chunks":
        return lambda: list(spec.iter_table_chunks(0, seed, 10_000))
    if name == "table_stream":
        pa.table(spec.table_stream(0, seed, stop=10))  # pyarrow's code pages and lazy imports come in here
        return lambda: pa.table(spec.table_stream(0, seed))
    program, demands = quote_program(), make_demands(1000) * 2000
    return lambda: program.execute_many(demands, None)


def child(name: str) -> None:
    call = make_call(name)
    gc.collect()
    before = rss()
    reset_peak()
    t0 = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - t0
    peak = peak_rss()
    del result
    gc.collect()
    print(json.dumps({"before": before, "peak": peak, "after": rss(), "seconds": seconds}))


def measure(name: str, path: str | None, repeat: int) -> dict[str, float]:
    """The median run of `repeat` children by time; the RSS figures of that run."""
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = os.pathsep.join([path, env.get("PYTHONPATH", "")])
    runs: list[dict[str, float]] = [
        json.loads(subprocess.run([sys.executable, __file__, "--child", name], env=env, capture_output=True,
                                  text=True, check=True).stdout) for _ in range(repeat)]
    return sorted(runs, key=lambda run: run["seconds"])[len(runs) // 2]


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--against", help="another build's package folder, measured the same way")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--child", choices=CALLS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return

    builds: list[tuple[str, str | None]] = [("this build", None)]
    if args.against:
        builds.append(("--against", args.against))
    print(f"RSS in MiB: before / peak / after free (goal: after within 50 MB of before); time: median of "
          f"{args.repeat} (cpus: {len(os.sched_getaffinity(0))})")
    for name in CALLS:
        for label, path in builds:
            r = measure(name, path, args.repeat)
            print(f"{name:<18} {label:<12}: {r['before'] / MIB:6.0f} / {r['peak'] / MIB:6.0f} / {r['after'] / MIB:6.0f}"
                  f"   (+{(r['after'] - r['before']) / MIB:4.0f})   {r['seconds']:.2f} s")


if __name__ == "__main__":
    main()
