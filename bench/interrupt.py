"""Ctrl-C latency of the long calls: for each, a child process starts the call, this process sends it
SIGINT a moment later, and the child reports when KeyboardInterrupt reached it. Prints, per call, the
latency from the signal to KeyboardInterrupt (best, median and worst of R runs) with the goal, the
worst within GOAL (0.5 s), met or missed; how long the call would have run, and whether the
objects still work afterwards.

The calls: `execute_many` over 20,000,000 demands, `generate_table` over 10,000,000 rows, one
10,000,000-row chunk of `iter_table_chunks`, and `pyarrow.table` over `table_stream` (batches of
65,536 rows, and one batch of 10,000,000). Two more send SIGINT from a `threading.Timer` inside
the child, which must first get the interpreter lock from the call: the process's first
`execute_many` over 40,000,000 references to one demand (`execute_many_cold_timer`), and the same
call after a warm-up of 1,000,000 demands (`execute_many_warm_timer`).

    python bench/interrupt.py [--repeat R] [--after S] [--only CALL ...]
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from typing import TYPE_CHECKING

from batch import build_program as quote_program, make_demands
from tables import build_program as table_program, make_spec

if TYPE_CHECKING:
    from Calvora import Program, TableSpec, UnitaryDemand

DEMANDS = 20_000_000
TABLE_ROWS = 10_000_000  # make_spec's 1,000,000 rows, ten times over
CALLS = ["execute_many", "generate_table", "iter_table_chunks", "table_stream", "table_stream_one_batch",
         "execute_many_cold_timer", "execute_many_warm_timer"]
TIMER_REFERENCES = 40_000_000
GOAL = 0.5  # seconds from SIGINT to KeyboardInterrupt, at worst


def make_call(name: str, program: "Program", spec: "TableSpec", seed: "UnitaryDemand",
              scale: int) -> Callable[[], object]:
    """The call `name` over 1/scale of its full size; `spec`'s table has that many rows."""
    import pyarrow as pa

    rows = TABLE_ROWS // scale
    if name == "execute_many":
        demands = make_demands(1000) * (DEMANDS // scale // 1000)
        return lambda: program.execute_many(demands, None)
    if name == "generate_table":
        return lambda: spec.generate_table(0, seed)
    if name == "iter_table_chunks":
        return lambda: next(spec.iter_table_chunks(0, seed, rows))
    chunk = rows if name == "table_stream_one_batch" else 65_536
    return lambda: pa.table(spec.table_stream(0, seed, chunk_size=chunk))


def usable(program: "Program", spec: "TableSpec", seed: "UnitaryDemand") -> bool:
    """Every object the calls held still answers, and as before: no hold left, nothing half-built."""
    import pyarrow as pa

    demands = make_demands(100)
    spec.add_product(table_program(), [], [], [])  # needs the specification free of every hold
    first = spec.generate_table(0, seed)[:1000]
    chunk = next(spec.iter_table_chunks(0, seed, 1000))
    streamed = pa.table(spec.table_stream(0, seed, stop=1000)).column("price").to_pylist()
    return (program.execute_many(demands, None) == [program.execute(d, None) for d in demands]
            and [p for _, p in first] == chunk[1] == streamed)


def child(name: str) -> None:
    """Warms the call up on a tenth of its size (timed, for the estimate), then runs it whole and
    reports the moment KeyboardInterrupt arrived."""
    import pyarrow as pa

    program = quote_program()
    spec, seed = make_spec(table_program(), TABLE_ROWS // 1_000_000)
    small, _ = make_spec(table_program(), TABLE_ROWS // 10 // 1_000_000)
    pa.table(spec.table_stream(0, seed, stop=10))  # pyarrow's lazy imports happen here, not in the call
    tenth = make_call(name, program, small, seed, 10)
    t0 = time.perf_counter()
    tenth()
    estimate = 10 * (time.perf_counter() - t0)
    call = make_call(name, program, spec, seed, 1)
    print(json.dumps({"started": True, "estimate": estimate}), flush=True)
    try:
        try:
            call()
            caught = None
        finally:
            # pyarrow turns the interrupted stream into OSError; the KeyboardInterrupt comes at the
            # interpreter's next check, which the first call made here is.
            time.monotonic()
    except KeyboardInterrupt:
        caught = time.monotonic()
    print(json.dumps({"caught": caught, "estimate": estimate, "usable": usable(program, spec, seed)}), flush=True)


def timer_child(name: str, after: float) -> None:
    """One large `execute_many` interrupted by a timer thread of this process; reports the
    latency from the timer's os.kill to KeyboardInterrupt, and how long the call ran."""
    import threading

    program = quote_program()
    demand = make_demands(1)[0]
    demands = [demand] * TIMER_REFERENCES
    if name == "execute_many_warm_timer":
        program.execute_many(make_demands(1000) * 1000, None)
    sent: list[float] = []

    def interrupt() -> None:
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(after, interrupt)
    started = time.monotonic()
    timer.start()
    try:
        try:
            program.execute_many(demands, None)
            caught = None
        finally:
            time.monotonic()
    except KeyboardInterrupt:
        caught = time.monotonic()
    timer.join()
    print(json.dumps({"caught": caught, "sent": sent[0], "ran": time.monotonic() - started,
                      "usable": program.execute_many([demand], None) == [program.execute(demand, None)]}), flush=True)


def run_once(name: str, after: float) -> "tuple[float, float, bool]":
    if name.endswith("_timer"):
        run = subprocess.run([sys.executable, __file__, "--child", name, "--after", str(after)], capture_output=True,
                             text=True, check=True)
        report = json.loads(run.stdout)
        if report["caught"] is None:
            raise SystemExit(f"{name}: the call finished before the signal; it raised no KeyboardInterrupt")
        return report["caught"] - report["sent"], report["ran"], report["usable"]
    proc = subprocess.Popen([sys.executable, __file__, "--child", name], stdout=subprocess.PIPE, text=True)
    assert proc.stdout is not None
    started = json.loads(proc.stdout.readline())  # the call has started
    # A call that reuse makes quick (a table stream of repeating rows) may finish before `after`:
    # the signal goes a third of the way into its expected run at the latest.
    time.sleep(min(after, started["estimate"] / 3))
    sent = time.monotonic()
    os.kill(proc.pid, signal.SIGINT)
    report = json.loads(proc.stdout.readline())
    proc.wait()
    if report["caught"] is None:
        raise SystemExit(f"{name}: the call finished before the signal; it raised no KeyboardInterrupt")
    return report["caught"] - sent, report["estimate"], report["usable"]


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--after", type=float, default=0.5, help="seconds between the call's start and SIGINT")
    parser.add_argument("--only", choices=CALLS, action="append", help="measure this call (repeatable)")
    parser.add_argument("--child", choices=CALLS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        if args.child.endswith("_timer"):
            timer_child(args.child, args.after)
        else:
            child(args.child)
        return

    print(f"SIGINT {args.after} s into each call (a third of a shorter one); latency to KeyboardInterrupt, best/median/worst of "
          f"{args.repeat} (cpus: {len(os.sched_getaffinity(0))})")
    for name in args.only or CALLS:
        runs = [run_once(name, args.after) for _ in range(args.repeat)]
        latencies = sorted(latency for latency, _, _ in runs)
        print(f"{name:<24}: {latencies[0] * 1000:6.1f} / {statistics.median(latencies) * 1000:6.1f} / "
              f"{latencies[-1] * 1000:6.1f} ms   ({'ran' if name.endswith('_timer') else 'whole call'} "
              f"~{statistics.median(e for _, e, _ in runs):5.1f} s; "
              f"objects usable after: {'yes' if all(ok for _, _, ok in runs) else 'NO'})  "
              f"goal: worst within {GOAL} s: {'met' if latencies[-1] <= GOAL else 'missed'}")


if __name__ == "__main__":
    main()
