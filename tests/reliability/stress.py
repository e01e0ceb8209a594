"""Thread stress: eight threads share one program, one table specification and one chunk
generator, and mix every operation on them for a while; each result is compared with what one
thread computed alone beforehand.

    python tests/reliability/stress.py [--seconds N] [--threads N] [--seed S]

The only errors allowed are the runtime's refusals of a hold ("Already borrowed", "Already
mutably borrowed"); any other error, a wrong result, or no operation finishing for two minutes
(a deadlock) fails the run. Prints the operations counted by kind and exits 0, or prints what
went wrong and exits 1. tests/python/test_stress.py runs it briefly per commit.

The run does not rely on the machine's speed for its coverage: each thread starts with one turn
of every operation in its own order, and once the time is up the threads keep going, on the
operations that have not yet completed once and on the shared generator until it has been read
to the end by them, before they stop. A slow machine makes the run longer, never thinner.
"""

from __future__ import annotations

import argparse
import collections
import faulthandler
import math
import random
import sys
import threading
import time
from datetime import datetime, timedelta
from typing import Any

import pyarrow as pa

from Calvora import MatrixProcedure, MatrixRow, Program, TableSpec, UnitaryDemand

BORROW = {"Already borrowed", "Already mutably borrowed"}
DAY = datetime(2027, 3, 1)
ZONES = ["eu", "us", "asia", "moon"]
STALL_SECONDS = 120


def build_program() -> Program:
    """A matrix by zone and quantity under a validity branch, a formula and rounding on top."""
    p = Program()
    matrix = MatrixProcedure()
    for z, zone in enumerate(ZONES[:3]):
        for lo, hi in [(0, 10), (10, 100), (100, math.inf)]:
            row = MatrixRow()
            row.add_condition_attr_is("zone", zone)
            row.add_condition_quantity_in_range(lo, hi)
            row.add_variable("base", 3.0 + z - lo / 100)
            row.add_default("fuel", 1.0)
            matrix.add_row(row, "base * fuel")
    p.add_matrix_procedure(1, matrix)
    p.add_getattr_procedure(2, "weight")
    p.add_formula_procedure(3, "#1 * $2 + 0.25", [1, 2])
    p.add_branching_procedure_with_validity_pred(4, [(None, DAY + timedelta(days=30), 3)], None, False)
    p.add_setenv_procedure(5, {"fuel": 1.07}, 4)
    p.add_round_procedure(6, 2, "HALF-UP", 5)
    return p


def build_demands(rng: random.Random, count: int) -> list[UnitaryDemand]:
    return [UnitaryDemand(DAY + timedelta(days=rng.randint(0, 60)), float(rng.randint(1, 150)), DAY,
                          {"zone": rng.choice(ZONES), "weight": rng.randint(1, 20) / 2})
            for _ in range(count)]


def table_args(program: Program) -> tuple[Any, ...]:
    attrs = [("commodity", "zone", [(True, z) for z in ZONES]),
             ("request", "quantity", [(True, float(q)) for q in range(1, 150, 7)]),
             ("commodity", "weight", [(True, w / 4) for w in range(1, 41)]),
             ("demand", "date", [(True, DAY + timedelta(days=d)) for d in range(0, 60, 6)])]
    return program, attrs, [0], [([1, 2], True, False)]


def rows(table: list[Any]) -> list[tuple[tuple[int, ...], Any]]:
    return [(tuple(i), p) for i, p in table]


def stream_rows(stream: Any) -> list[tuple[tuple[int, ...], Any]]:
    table = pa.table(stream)
    names = [n for n in table.column_names if n not in ("price", "reason")]
    columns = [[i for chunk in table.column(n).chunks for i in chunk.indices.to_pylist()] for n in names]
    prices = table.column("price").to_pylist()
    return [(tuple(c[r] for c in columns), prices[r]) for r in range(table.num_rows)]


class SharedGenerator:
    """One chunk generator that all threads advance, and the rows they have read from it."""

    def __init__(self, generator: Any) -> None:
        self.generator = generator
        self.rows: list[tuple[tuple[int, ...], Any]] = []
        self.in_flight = 0
        self.finished = False


class Stress:
    def __init__(self, seed: int, seconds: float, threads: int) -> None:
        rng = random.Random(seed)
        self.seed, self.seconds, self.threads = seed, seconds, threads
        self.program = build_program()
        self.demands = build_demands(rng, 3000)
        self.spec = TableSpec()
        self.spec.add_product(*table_args(self.program))
        self.table_seed = UnitaryDemand(DAY, 1.0, DAY, {"kept": "x"})
        # What one thread computes alone.
        self.prices = self.program.execute_many(self.demands, None)
        self.table = rows(self.spec.generate_table(0, self.table_seed))
        self.position = {indices: i for i, (indices, _) in enumerate(self.table)}
        self.first_spec = self.spec.product_spec(0)
        self.generator_lock = threading.Lock()
        self.shared = SharedGenerator(self.spec.iter_table_chunks(0, self.table_seed, 97))
        self.counts: collections.Counter[str] = collections.Counter()
        self.failures: list[str] = []
        self.lock = threading.Lock()
        self.operations = [self.execute_many, self.execute, self.register_shared, self.copy_and_register,
                           self.add_product, self.advance_generator, self.generate_table, self.table_stream,
                           self.half_read_stream]

    def check(self, ok: bool, what: str) -> None:
        if not ok:
            with self.lock:
                self.failures.append(what)

    # ---- operations: each returns normally, or raises a hold refusal -----------------------------

    def execute_many(self, rng: random.Random) -> None:
        lo = rng.randrange(len(self.demands))
        hi = min(len(self.demands), lo + rng.choice([1, 50, 3000]))
        got = self.program.execute_many(self.demands[lo:hi], None)
        self.check(got == self.prices[lo:hi], f"execute_many[{lo}:{hi}] differs")

    def execute(self, rng: random.Random) -> None:
        i = rng.randrange(len(self.demands))
        self.check(self.program.execute(self.demands[i], None) == self.prices[i], f"execute[{i}] differs")

    def register_shared(self, rng: random.Random) -> None:
        # Index 3 exists: once the hold is taken the registration is refused and nothing changes.
        try:
            self.program.add_constant_procedure(3, 1.0)
        except ValueError:
            pass
        else:
            self.check(False, "a registration reusing an index was accepted")

    def copy_and_register(self, rng: random.Random) -> None:
        copy = self.program.copy()
        lo = rng.randrange(len(self.demands) - 100)
        self.check(copy.execute_many(self.demands[lo:lo + 100], None) == self.prices[lo:lo + 100], "copy differs")
        copy.add_constant_procedure(100, 2.5)
        copy.add_formula_procedure(101, "#1 * 2", [100])
        self.check(copy.execute(self.demands[lo], None) == 5.0, "a copy's registration gave a wrong price")

    def add_product(self, rng: random.Random) -> None:
        program, attrs, table_attrs, columns = table_args(self.program)
        attrs = attrs[:rng.randint(0, len(attrs))]
        self.spec.add_product(program, attrs, [], [])
        self.check(self.spec.product_spec(0) == self.first_spec, "product 0 changed")

    def advance_generator(self, rng: random.Random) -> None:
        with self.generator_lock:
            shared = self.shared
            shared.in_flight += 1
        chunk = None
        try:
            chunk = next(shared.generator)
        except StopIteration:
            shared.finished = True
        finally:
            with self.generator_lock:
                shared.in_flight -= 1
                if chunk is not None:
                    shared.rows.extend((tuple(i), p) for i, p in zip(*chunk))
                # The last thread out of a finished generator checks what all of them read.
                if shared.finished and shared.in_flight == 0 and shared is self.shared:
                    got = sorted(shared.rows, key=lambda r: self.position.get(r[0], -1))
                    self.check(got == self.table, "chunks from several threads do not make the table")
                    self.shared = SharedGenerator(self.spec.iter_table_chunks(0, self.table_seed,
                                                                             rng.choice([50, 97, 5000])))
                    self.counts["whole tables from shared chunks"] += 1

    def generate_table(self, rng: random.Random) -> None:
        self.check(rows(self.spec.generate_table(0, self.table_seed)) == self.table, "generate_table differs")

    def table_stream(self, rng: random.Random) -> None:
        size = len(self.table)
        start = rng.randrange(size)
        stop = rng.randint(start, size)
        stream = self.spec.table_stream(0, self.table_seed, start=start, stop=stop, chunk_size=rng.choice([64, 1000]))
        self.check(stream_rows(stream) == self.table[start:stop], f"stream [{start}:{stop}] differs")

    def half_read_stream(self, rng: random.Random) -> None:
        reader = pa.RecordBatchReader.from_stream(self.spec.table_stream(0, self.table_seed, chunk_size=100))
        reader.read_next_batch()
        del reader  # released before the end

    # ---- the run --------------------------------------------------------------------------------

    def owed(self) -> list[Any]:
        """The operations the run still owes a completed turn: those never completed without a
        hold refusal, and the shared generator until several threads have read it to the end."""
        with self.lock:
            owed = [op for op in self.operations if self.counts[op.__name__] == 0]
            if self.counts["whole tables from shared chunks"] == 0 and self.advance_generator not in owed:
                owed.append(self.advance_generator)
        return owed

    def worker(self, n: int, deadline: float) -> None:
        rng = random.Random(self.seed * 1000 + n)
        first_turns = rng.sample(self.operations, len(self.operations))
        weighted = self.operations + [self.advance_generator]
        while not self.failures:
            if first_turns:
                operation = first_turns.pop()
            elif time.monotonic() < deadline:
                operation = rng.choice(weighted)
            else:
                owed = self.owed()
                if not owed:
                    return
                operation = rng.choice(owed)
            try:
                operation(rng)
            except RuntimeError as error:
                if str(error) not in BORROW:
                    self.check(False, f"{operation.__name__}: {error!r}")
                    return
                key = f"{operation.__name__}: {error}"
            except Exception as error:
                self.check(False, f"{operation.__name__}: {error!r}")
                return
            else:
                key = operation.__name__
            with self.lock:
                self.counts[key] += 1

    def run(self) -> bool:
        deadline = time.monotonic() + self.seconds
        threads = [threading.Thread(target=self.worker, args=(n, deadline), daemon=True) for n in range(self.threads)]
        for t in threads:
            t.start()
        # A deadlock is no operation finishing for a long while, however slow the machine is.
        progress, since = -1, time.monotonic()
        while alive := [t for t in threads if t.is_alive()]:
            alive[0].join(timeout=1.0)
            with self.lock:
                now_done = sum(self.counts.values())
            if now_done != progress:
                progress, since = now_done, time.monotonic()
            elif time.monotonic() - since > STALL_SECONDS:
                self.failures.append(f"no operation finished in {STALL_SECONDS} s (deadlock?): "
                                     f"{[t.name for t in alive]}")
                break
        return not self.failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    faulthandler.enable()
    stress = Stress(args.seed, args.seconds, args.threads)
    ok = stress.run()
    for key, count in sorted(stress.counts.items()):
        print(f"{count:10d}  {key}")
    print(f"{sum(stress.counts.values())} operations on {args.threads} threads in {args.seconds:.0f} s")
    for failure in stress.failures:
        print("FAILED:", failure)
    if not ok:
        faulthandler.dump_traceback()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
