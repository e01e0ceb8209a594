"""Ctrl-C during long calls, and memory after large ones, each in a child process: a SIGINT sent
while the call runs must surface as KeyboardInterrupt long before the call would have finished,
leaving the program, the specification and the stream usable; a large table, once freed, must
leave RSS near where it started."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import Calvora

pytest.importorskip("pyarrow")

# Each call would run for several seconds (10,000,000 rows or demands); SIGINT comes AFTER seconds in.
AFTER = 0.3
CALLS = ["execute_many", "execute_arrow", "generate_table", "iter_table_chunks", "table_stream"]

CHILD = r"""
import json, sys, time
from datetime import datetime
import pyarrow as pa
from Calvora import Program, TableSpec, UnitaryDemand

DAY = datetime(2026, 1, 1)
program = Program()
program.add_getattr_procedure(1, "weight")
program.add_getattr_procedure(2, "zone")
program.add_formula_procedure(3, "#1 * 1.5 + #2 / 3", [1, 2])
program.add_formula_procedure(5, "(#1 * #1 + #2 * #2) / (1 + #1) - #2 * 0.25", [3, 2])
program.add_round_procedure(4, 2, "HALF-UP", 5)
seed = UnitaryDemand(DAY, 1.0, DAY, {})
spec = TableSpec()
for zones in (1000, 50):  # product 0: 10,000,000 rows; product 1, a twentieth of it, for the estimate
    spec.add_product(program, [("commodity", "zone", [(True, float(z)) for z in range(zones)]),
                               ("commodity", "weight", [(True, float(w)) for w in range(10_000)])], [], [])
some = [UnitaryDemand(DAY, 1.0, DAY, {"weight": float(i), "zone": 1.0}) for i in range(1000)]
streams = [spec.table_stream(p, seed) for p in (0, 1)]
some_columns = pa.table({"date": pa.array([DAY] * 1000, pa.timestamp("us")),
                         "weight": [float(i) for i in range(1000)], "zone": [1.0] * 1000})
pa.table(spec.table_stream(1, seed, stop=10))  # pyarrow's lazy imports, before any call is timed

def calls(p, scale):
    demands = some * (10_000 // scale)
    return {
        "execute_many": lambda: program.execute_many(demands, None),
        # Batches of a thousand rows: each is one slice, so the signal is seen between batches.
        "execute_arrow": lambda: program.execute_arrow(pa.concat_tables([some_columns] * (10_000 // scale))),
        "generate_table": lambda: spec.generate_table(p, seed),
        "iter_table_chunks": lambda: next(spec.iter_table_chunks(p, seed, 10_000_000 // scale)),
        "table_stream": lambda: pa.table(streams[p]),
    }

whole = calls(0, 1)
for name, call in calls(1, 20).items():
    started = time.perf_counter()
    call()
    estimate = 20 * (time.perf_counter() - started)  # how long the whole call would run
    print(json.dumps({"go": name}), flush=True)
    try:
        try:
            whole[name]()
            caught = None
        finally:
            # pyarrow reports the interrupted stream as OSError; the KeyboardInterrupt follows at the
            # interpreter's next check, which this call is.
            time.monotonic()
    except KeyboardInterrupt:
        caught = time.monotonic()
    print(json.dumps({"caught": caught, "estimate": estimate}), flush=True)

small = [("commodity", "zone", [(True, 1.0), (True, 2.0), (False, None)]),
         ("commodity", "weight", [(True, 3.0), (True, 4.0), (True, None)])]
spec.add_product(program, small, [], [])  # the specification is free of every hold
rows = spec.generate_table(2, seed)
chunks = [(i, p) for indices, prices in spec.iter_table_chunks(2, seed, 4) for i, p in zip(indices, prices)]
again = pa.RecordBatchReader.from_stream(streams[0]).read_next_batch().column("price").to_pylist()
fresh = pa.table(spec.table_stream(0, seed, stop=len(again))).column("price").to_pylist()
print(json.dumps({
    "program": program.execute_many(some, None) == [program.execute(d, None) for d in some],
    "tables": rows == chunks and len(rows) == 6,
    "stream": again == fresh and len(again) > 0,
}), flush=True)
"""


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(Calvora.__file__).parents[1]), os.environ.get("PYTHONPATH", "")]))


@pytest.fixture(scope="module")
def interrupted():
    """Runs every call in one child, interrupting each AFTER seconds in; per call, the latency from
    SIGINT to KeyboardInterrupt and the call's estimated length (None: the call finished first), and
    the usability report."""
    proc = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True, env=child_env())
    watchdog = threading.Timer(120, proc.kill)
    watchdog.start()
    try:
        latencies = {}
        for name in CALLS:
            assert json.loads(proc.stdout.readline()) == {"go": name}
            time.sleep(AFTER)
            sent = time.monotonic()
            os.kill(proc.pid, signal.SIGINT)
            report = json.loads(proc.stdout.readline())
            latencies[name] = None if report["caught"] is None else (report["caught"] - sent, report["estimate"])
        usable = json.loads(proc.stdout.readline())
        assert proc.wait() == 0
        return latencies, usable
    finally:
        watchdog.cancel()
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("name", CALLS)
def test_ctrl_c_stops_a_long_call_promptly(interrupted, name):
    latencies, _ = interrupted
    assert latencies[name] is not None, f"{name} ran to its end: the signal was not honoured during it"
    latency, estimate = latencies[name]
    # The goal is about 0.2 s (bench/interrupt.py measures it); the margin absorbs a loaded machine.
    assert latency < 1.0
    assert AFTER + latency < estimate / 2, "the call was too short to tell an interrupt from its end"


def test_objects_work_after_their_calls_were_interrupted(interrupted):
    _, usable = interrupted
    assert usable == {"program": True, "tables": True, "stream": True}


MEMORY_CHILD = r"""
import gc, json, os
from datetime import datetime
from Calvora import Program, TableSpec, UnitaryDemand

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

DAY = datetime(2026, 1, 1)
program = Program()
program.add_getattr_procedure(1, "weight")
program.add_formula_procedure(2, "#1 * 1.5 + 2", [1])
spec = TableSpec()
spec.add_product(program, [("commodity", "zone", [(True, float(z)) for z in range(200)]),
                           ("commodity", "colour", [(True, c) for c in ("red", "green", "blue", "grey")]),
                           ("commodity", "weight", [(True, float(w)) for w in range(2500)])], [], [])
spec.add_product(program, [("commodity", "weight", [(True, 1.0), (True, 2.0)])], [], [])
seed = UnitaryDemand(DAY, 1.0, DAY, {"list_price": 12.5})
spec.generate_table(1, seed)  # the pool and its threads exist from here on
gc.collect()
before = rss()
table = spec.generate_table(0, seed)
peak = rss()
del table
gc.collect()
print(json.dumps({"before": before, "peak": peak, "after": rss()}))
"""


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="reads RSS from /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan's allocator keeps freed memory itself")
def test_memory_of_a_large_table_goes_back_once_freed():
    run = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True, env=child_env(),
                         check=True, timeout=120)
    rss = json.loads(run.stdout)
    mib = 1024 * 1024
    assert rss["peak"] - rss["before"] > 200 * mib  # the table was really built: 2,000,000 rows
    assert rss["after"] - rss["before"] < 50 * mib, {k: v // mib for k, v in rss.items()}
