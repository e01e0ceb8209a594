"""Resources: whole tables beyond an address-space limit end in MemoryError with the process
still working; formulas of 10 MB; loops over every main method and error path with flat memory.
The loops run 30,000 calls each per commit; CALVORA_LEAK_CALLS=1000000 is the long form."""

import os
import subprocess
import sys
import textwrap

import pytest

from Calvora import MatrixProcedure, MatrixRow, Program, UnitaryDemand

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")

# Shared by the subprocesses: a program, a table of `rows` rows, and the resident set size.
PRELUDE = textwrap.dedent("""
    import gc, sys
    from datetime import datetime
    from Calvora import *

    DAY = datetime(2027, 3, 1)
    SEED = UnitaryDemand(DAY, 1.0, DAY, {})

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    def program():
        p = Program()
        p.add_getattr_procedure(1, "a")
        p.add_getattr_procedure(2, "b")
        p.add_formula_procedure(3, "#1 * 100 + #2", [1, 2])
        return p

    def spec_of(side):
        spec = TableSpec()
        attrs = [("commodity", n, [(True, float(i)) for i in range(side)]) for n in ("a", "b", "c", "d")]
        spec.add_product(program(), attrs, [], [])
        return spec
""")


# Pins the subprocess to one processor before the runtime loads, so the pool sizes itself to that
# one and starts no worker thread: every thread the process will ever have exists before a test
# narrows its address space, and none can fail its own start-up for want of memory.
ONE_PROCESSOR = "import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"


def run_python(body, timeout=600, prelude=PRELUDE):
    run = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(body)], capture_output=True, text=True,
                         timeout=timeout)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


@pytest.mark.skipif(UNDER_ASAN, reason="ASan reserves terabytes of address space for its shadow")
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs processor affinity")
def test_tables_beyond_an_address_space_limit_raise_memory_error_and_leave_the_process_working():
    out = run_python("""
        import ctypes, resource
        import pyarrow as pa
        small = spec_of(5)
        expected = small.generate_table(0, SEED)
        next(small.iter_table_chunks(0, SEED, 10))
        pa.table(small.table_stream(0, SEED))  # pyarrow's first use keeps ~40 MB for good

        def settled_rss():
            # What the allocators keep for reuse goes back first: how much they keep, and for how
            # long, depends on timing (pyarrow's pool returns pages after a delay), not on leaks.
            gc.collect()
            pa.default_memory_pool().release_unused()
            ctypes.CDLL(None).malloc_trim(0)
            return rss()

        threads = sorted(os.listdir("/proc/self/task"))
        start = settled_rss()
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * 4096
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 768 * 2**20, resource.RLIM_INFINITY))
        huge = spec_of(100)  # 100 million rows
        for attempt in ("generate_table", "iter_table_chunks", "table_stream"):
            try:
                if attempt == "generate_table":
                    huge.generate_table(0, SEED)
                elif attempt == "iter_table_chunks":
                    next(huge.iter_table_chunks(0, SEED, 100_000_000))
                else:
                    pa.table(huge.table_stream(0, SEED, chunk_size=100_000_000))
            except MemoryError:
                print(attempt, "MemoryError")
            gc.collect()
            assert small.generate_table(0, SEED) == expected
            assert program().execute_many([UnitaryDemand(DAY, 1.0, DAY, {"a": 2.0, "b": 3.0})], None) == [203.0]
        print("grown MiB", (settled_rss() - start) / 2**20)
        print("threads started under the limit", sorted(os.listdir("/proc/self/task")) != threads)
    """, prelude=ONE_PROCESSOR + PRELUDE)
    assert out.splitlines()[:3] == ["generate_table MemoryError", "iter_table_chunks MemoryError",
                                    "table_stream MemoryError"], out
    assert float(out.splitlines()[3].split()[-1]) < 50, out
    assert out.splitlines()[4] == "threads started under the limit False", out


@pytest.mark.parametrize("text, expected", [
    ("1 + " * 2_500_000 + "1", 2_500_001.0),
    ("(" * 5_000_000 + "#1" + ")" * 5_000_000, 2.5),
    ("-" * 9_999_999 + "#1", -2.5),
    ("#1 - (" * 1_500_000 + "1" + ")" * 1_500_000, 1.0),  # alternates 2.5 - (2.5 - (... - 1))
    ("1 * " * 2_500_000, ValueError),
    ("1 + " * 2_500_000 + "1 $", ValueError),
])
def test_formulas_of_ten_megabytes(text, expected):
    p = Program()
    p.add_constant_procedure(1, 2.5)
    if expected is ValueError:
        with pytest.raises(ValueError) as info:
            p.add_formula_procedure(2, text, [1])
        assert len(str(info.value)) < 1000  # the error names a place, not the whole text
        assert p.procedure_index == 1
        return
    p.add_formula_procedure(2, text, [1])
    assert p.execute(UnitaryDemand.default(), None) == expected
    matrix = MatrixProcedure()
    row = MatrixRow()
    row.add_variable("unused", 0.0)
    matrix.add_row(row, text.replace("#1", "2.5"))
    p.add_matrix_procedure(3, matrix)
    assert p.execute_many([UnitaryDemand.default()] * 3, None) == [expected] * 3


def test_repeated_calls_keep_memory_flat():
    # Under ASan, LeakSanitizer checks the subprocess at exit instead; fewer calls suffice there.
    calls = int(os.environ.get("CALVORA_LEAK_CALLS", "2000" if UNDER_ASAN else "30000"))
    out = run_python(f"""
        import pyarrow as pa
        CALLS = {calls}
        p = program()
        demand = UnitaryDemand(DAY, 1.0, DAY, {{"a": 2.0, "b": "x", "ref": ("m", 5)}})
        spec = spec_of(3)

        def refused(call, *args):
            try:
                call(*args)
            except (ValueError, TypeError, OverflowError, IndexError):
                return
            raise AssertionError(call)

        def add_then_copy():
            q = p.copy()
            q.add_constant_procedure(9, 1.0)
            m = MatrixProcedure()
            r = MatrixRow()
            r.add_condition_attr_is("b", "x")
            r.add_variable("v", 1.0)
            m.add_row(r, "v * 2")
            q.add_matrix_procedure(10, m)

        # (name, call, share of CALLS): heavier calls run fewer times.
        LOOPS = [
            ("execute", lambda: p.execute(demand, None), 1),
            ("execute_many", lambda: p.execute_many([demand] * 8, None), 1),
            ("explain", lambda: p.explain(demand, None), 1),
            ("copy and registrations", add_then_copy, 0.2),
            ("UnitaryDemand", lambda: UnitaryDemand(DAY, 2, DAY, {{"a": 1, "s": "text", "t": DAY, "r": ("m", 1)}}), 1),
            ("replace_attr", lambda: demand.replace_attr("b", "y"), 1),
            ("from_reference_string", lambda: ExternalObject.from_reference_string("(m.x, 7)"), 1),
            ("float_round", lambda: float_round(2.675, 2, "HALF-UP"), 1),
            ("generate_table", lambda: spec.generate_table(0, SEED), 0.2),
            ("iter_table_chunks", lambda: list(spec.iter_table_chunks(0, SEED, 10)), 0.2),
            ("table_stream", lambda: pa.table(spec.table_stream(0, SEED, chunk_size=10)), 0.05),
            ("product_spec", lambda: spec.product_spec(0), 1),
            ("error: formula", lambda: refused(p.copy().add_formula_procedure, 5, "1 +", []), 0.2),
            ("error: index reused", lambda: refused(p.add_constant_procedure, 1, 1.0), 1),
            ("error: demand value", lambda: refused(UnitaryDemand, DAY, 1, DAY, {{"a": "x", "b": [1]}}), 1),
            ("error: reference string", lambda: refused(ExternalObject.from_reference_string, "no pair"), 1),
            ("error: rounding method", lambda: refused(float_round, 1.0, 2, "half"), 1),
            ("error: execute argument", lambda: refused(p.execute, "not a demand", None), 1),
            ("error: add_product", lambda: refused(spec.add_product, p, [("nobody", "a", [])], [], []), 1),
            ("error: product index", lambda: refused(spec.generate_table, 5, SEED), 1),
        ]
        for name, call, share in LOOPS:
            n = max(1, int(CALLS * share))
            for _ in range(min(n, 2000)):  # warm-up: caches, free lists and arenas settle
                call()
            gc.collect()
            before = rss()
            for _ in range(n):
                call()
            gc.collect()
            print(f"{{(rss() - before) / 1024:.0f}} KiB {{n}} {{name}}")
    """, timeout=3600)
    if UNDER_ASAN:
        return
    grown = [(int(line.split()[0]), line) for line in out.splitlines()]
    # A leak of 40 bytes a call shows as more than 1 MiB over 30,000 calls.
    limit = 1024 * max(1, calls // 30000)
    assert all(kib < limit for kib, _ in grown), out
