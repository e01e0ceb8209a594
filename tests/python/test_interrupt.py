"""Ctrl-C during long calls, and memory after large ones, each in a child process.

A SIGINT delivered just before a long call starts, its handler not yet run, must be honoured by
the call itself: nothing between the signal and the call looks at signals (all of it C), and each
call's input ends in a demand or a sample the call would fail on, so that a call that ran the
handlers only at its end, or never, fails with that error instead of KeyboardInterrupt. Nothing
here depends on timing; how soon a signal sent during a call is honoured (goal: within 0.5 s) is
bench/interrupt.py's to measure. The objects stay usable afterwards, and a large table, once
freed or abandoned by a failed call, leaves RSS near where it started."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import Calvora

pytest.importorskip("pyarrow")

CALLS = ["execute_many", "execute_arrow", "generate_table", "iter_table_chunks", "table_stream"]

CHILD = r"""
import ctypes, functools, json, operator, os, signal
from datetime import datetime
import pyarrow as pa
from Calvora import Program, TableSpec, UnitaryDemand

libc = ctypes.CDLL(None, use_errno=True)


def with_interrupt_pending(call):
    # What `call` raised with SIGINT pending when it began (None: it returned), and whether a
    # KeyboardInterrupt was still to come after it. ctypes' kill, map and partial run no bytecode,
    # so the interpreter itself checks for signals nowhere before `call` or inside it.
    returned = []
    steps = [functools.partial(libc.kill, os.getpid(), signal.SIGINT), call, functools.partial(returned.append, 1)]
    caught = None
    try:
        list(map(operator.call, steps))
    except BaseException as error:
        caught = error  # nothing here may call a function: a pending interrupt would surface in it
    pending = False
    try:
        os.kill(os.getpid(), 0)  # the interpreter's next check
    except KeyboardInterrupt:
        pending = True
    raised = None if returned or caught is None else f"{type(caught).__name__}: {caught}"
    return [raised, pending]


DAY = datetime(2026, 1, 1)
program = Program()
program.add_getattr_procedure(1, "weight")
program.add_formula_procedure(2, "#1 * 1.5 + 2", [1])
seed = UnitaryDemand(DAY, 1.0, DAY, {})
demand = UnitaryDemand(DAY, 1.0, DAY, {"weight": 2.0})
spec = TableSpec()
# 2,100,000 rows, of which the last 100,000 have a date that is not one: pricing them fails.
spec.add_product(program, [("demand", "date", [(True, DAY)] * 20 + [(True, "not a date")]),
                           ("commodity", "weight", [(True, float(w)) for w in range(100_000)])], [], [])
size = spec.table_size(0)
stream = spec.table_stream(0, seed, chunk_size=size)
# 2,000 batches of 1,000 demands, then one whose date is null: refused when it is reached.
columns = pa.table({"date": pa.array([DAY] * 1000, pa.timestamp("us")), "weight": [2.0] * 1000})
no_date = pa.table({"date": pa.array([None], pa.timestamp("us")), "weight": [2.0]})
calls = {
    "execute_many": functools.partial(program.execute_many, [demand] * 2_000_000 + ["not a demand"], None),
    "execute_arrow": functools.partial(program.execute_arrow, pa.concat_tables([columns] * 2000 + [no_date])),
    "generate_table": functools.partial(spec.generate_table, 0, seed),
    "iter_table_chunks": functools.partial(next, spec.iter_table_chunks(0, seed, size)),
    "table_stream": pa.RecordBatchReader.from_stream(stream).read_all,
}
outcomes = {name: with_interrupt_pending(call) for name, call in calls.items()}

small = [("commodity", "zone", [(True, 1.0), (True, 2.0), (False, None)]),
         ("commodity", "weight", [(True, 3.0), (True, 4.0), (True, None)])]
spec.add_product(program, small, [], [])  # the specification is free of every hold
rows = spec.generate_table(1, seed)
chunks = [(i, p) for indices, prices in spec.iter_table_chunks(1, seed, 4) for i, p in zip(indices, prices)]
some = [UnitaryDemand(DAY, 1.0, DAY, {"weight": float(i)}) for i in range(1000)]
again = pa.table(spec.table_stream(0, seed, stop=1000)).column("price").to_pylist()
print(json.dumps({"outcomes": outcomes, "usable": {
    "program": program.execute_many(some, None) == [program.execute(d, None) for d in some],
    "tables": rows == chunks and len(rows) == 6,
    "stream": again == [w * 1.5 + 2 for w in range(1000)],
}}))
"""


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(Calvora.__file__).parents[1]), os.environ.get("PYTHONPATH", "")]))


@pytest.fixture(scope="module")
def interrupted():
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=child_env(), timeout=600)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.mark.parametrize("name, expected", [
    ("execute_many", ["KeyboardInterrupt: ", False]),  # while converting the demands
    ("execute_arrow", ["KeyboardInterrupt: ", False]),  # between batches
    ("generate_table", ["KeyboardInterrupt: ", False]),  # between batches
    ("iter_table_chunks", ["KeyboardInterrupt: ", False]),  # between slices of the chunk
    # The interrupt cannot cross Arrow's interface: pyarrow raises the batch's error, and the
    # KeyboardInterrupt is armed again for the interpreter's next check.
    ("table_stream", ["OSError: KeyboardInterrupt: reading the table was interrupted", True]),
])
def test_a_long_call_honours_ctrl_c_itself(interrupted, name, expected):
    assert interrupted["outcomes"][name] == expected


def test_objects_work_after_their_calls_were_interrupted(interrupted):
    assert interrupted["usable"] == {"program": True, "tables": True, "stream": True}


MEMORY_CHILD = r"""
import gc, json, os, resource, sys, threading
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
# The same 2,000,000 rows, then 4 whose date is not one: pricing fails once the rows are made.
spec.add_product(program, [("demand", "date", [(True, DAY), (True, "not a date")]),
                           ("commodity", "zone", [(True, float(z)) for z in range(200)]),
                           ("commodity", "colour", [(True, c) for c in ("red", "green", "blue", "grey")]),
                           ("commodity", "weight", [(True, float(w)) for w in range(2500)])], [], [])
spec.generate_table(1, seed)  # the pool and its threads exist from here on
gc.collect()
before = rss()
if sys.argv[1] == "freed":
    table = spec.generate_table(0, seed)
    del table
else:
    try:
        spec.generate_table(2, seed)
    except ValueError:
        pass
    # An abandoned table may be freed after the call returns, on a thread of its own, which may
    # have begun before the call returned: the peak is the kernel's high-water mark.
    for thread in threading.enumerate():
        if thread is not threading.main_thread():
            thread.join()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
collector = gc.isenabled()
gc.collect()
print(json.dumps({"before": before, "peak": peak, "after": rss(), "collector": collector}))
"""


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="reads RSS from /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan's allocator keeps freed memory itself")
@pytest.mark.parametrize("how", ["freed", "abandoned"])  # abandoned: the call failed after making the rows
def test_memory_of_a_large_table_goes_back_once_freed(how):
    run = subprocess.run([sys.executable, "-c", MEMORY_CHILD, how], capture_output=True, text=True,
                         env=child_env(), check=True, timeout=120)
    rss = json.loads(run.stdout)
    assert rss.pop("collector")  # the collector runs again, as before the call
    mib = 1024 * 1024
    assert rss["peak"] - rss["before"] > 200 * mib  # the table was really built: 2,000,000 rows
    assert rss["after"] - rss["before"] < 50 * mib, {k: v // mib for k, v in rss.items()}
