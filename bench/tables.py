"""Table-generation benchmark: a product of 1,000,000 rows priced by a program that reads
attributes, binds and reads variables, looks up a zone-and-weight matrix, branches on the date
and the quantity, combines the pieces in formulas and rounds. Reports rows/second for `generate_table` and for `iter_table_chunks` with
chunks of 10,000, and the peak resident memory of a child process that streams a 10,000,000-row
table in chunks of 10,000 (memory should stay flat however long the table).

    python bench/tables.py [--repeat R] [--chunk N] [--stream-rows N | --no-stream]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from timing import best_rate
from collections.abc import Iterable
from datetime import datetime
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from Calvora import MatrixProcedure, Program, TableSpec, UnitaryDemand
    from Calvora.typing import AttrSpec, TableChunk

JAN, JUL = datetime(2026, 1, 1), datetime(2026, 7, 1)


def zone_tariff() -> "MatrixProcedure":
    """A matrix of 10 zones x 3 weight bands; each row binds its own base rate."""
    from Calvora import MatrixProcedure, MatrixRow

    m = MatrixProcedure()
    for zone in range(10):
        for band, (low, high) in enumerate([(0, 5), (5, 15), (15, 25)]):
            row = MatrixRow()
            row.add_condition_attr_is("zone", float(zone))
            row.add_condition_attr_in_range("weight", low, high)
            row.add_variable("base", 3.0 + zone + 2 * band)
            m.add_row(row, "base * rate")
    return m


def build_program() -> "Program":
    from Calvora import Program

    p = Program()
    p.add_getattr_procedure(1, "weight")
    p.add_getattr_procedure(2, "list_price")
    p.add_varname_procedure(3, "rate", 1.0)
    p.add_setenv_procedure(4, {"rate": 2.5, "tax": 0.2}, 3)
    p.add_getattr_procedure(5, "zone")
    p.add_formula_procedure(6, "#1 * #2 / 10 + #3 * #4", [1, 2, 4, 5])
    p.add_matrix_procedure(12, zone_tariff())
    p.add_setenv_procedure(13, {"rate": 1.2}, 12)
    p.add_formula_procedure(14, "#1 + #2", [6, 13])
    p.add_formula_procedure(7, "#1 * 0.9", [14])  # bulk discount
    p.add_branching_procedure_with_quantity_pred(8, [(None, 5, 14), (5, None, 7)], None, False)
    p.add_undefined_procedure(9, "Out of season")
    p.add_branching_procedure_with_validity_pred(10, [(JAN, JUL, 8)], 9, False)
    p.add_round_procedure(11, 2, "HALF-UP", 10)
    return p


def product_attrs(extra_outer: int = 1) -> "list[AttrSpec]":
    """10 x 10 x 10 x 100 x 10 = 1,000,000 rows, times `extra_outer`."""
    attrs: "list[AttrSpec]" = [
        ("demand", "date", [(True, datetime(2026, m, 15)) for m in range(1, 11)]),
        ("request", "quantity", [(True, float(q)) for q in range(1, 11)]),
        ("commodity", "zone", [(True, float(z)) for z in range(10)] + [(False, None)]),
        ("commodity", "weight", [(True, w / 4) for w in range(100)]),
        ("commodity", "colour", [(True, c) for c in ("red", "green", "blue", "black", "white",
                                                     "grey", "pink", "teal", "gold", "plum")]),
    ]
    if extra_outer > 1:
        attrs.insert(0, ("commodity", "batch", [(True, float(b)) for b in range(extra_outer)]))
    return attrs


def make_spec(program: "Program", extra_outer: int = 1) -> "tuple[TableSpec, UnitaryDemand]":
    from Calvora import TableSpec, UnitaryDemand

    spec = TableSpec()
    spec.add_product(program, product_attrs(extra_outer), [], [([0], True, True), ([3, 4], False, True)])
    seed = UnitaryDemand(JAN, 1.0, JAN, {"list_price": 12.5, "model": ("product.template", 42), "colour": "none"})
    return spec, seed




def consume(generator: "Iterable[TableChunk]") -> int:
    rows = 0
    for indices, _ in generator:
        rows += len(indices)
    return rows


def stream_child(rows_wanted: int, chunk: int) -> None:
    """Streams a table of `rows_wanted` rows (a multiple of 1,000,000) and reports peak RSS."""
    extra = max(1, rows_wanted // 1_000_000)
    spec, seed = make_spec(build_program(), extra)
    def kib() -> int:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux

    before = kib()
    marks = []
    rows, t0 = 0, time.perf_counter()
    for indices, _ in spec.iter_table_chunks(0, seed, chunk):
        rows += len(indices)
        if rows % 1_000_000 == 0:
            marks.append(kib())
    elapsed = time.perf_counter() - t0
    print(json.dumps({"rows": rows, "seconds": elapsed, "before_kib": before, "marks_kib": marks}))


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--chunk", type=int, default=10_000)
    parser.add_argument("--stream-rows", type=int, default=10_000_000)
    parser.add_argument("--no-stream", action="store_true", help="skip the 10,000,000-row memory run")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        stream_child(args.stream_rows, args.chunk)
        return

    from Calvora import Program

    # The memory run goes first: a child's peak RSS starts from its parent's size at fork.
    stream = None
    if not args.no_stream:
        out = subprocess.run([sys.executable, __file__, "--child", "--stream-rows", str(args.stream_rows),
                              "--chunk", str(args.chunk)], capture_output=True, text=True, check=True)
        stream = json.loads(out.stdout)

    program = build_program()
    spec, seed = make_spec(program)
    table = spec.generate_table(0, seed)
    rows = len(table)
    assert rows == 1_000_000, rows
    priced = sum(p is not None for _, p in table) / rows
    chunked = [(i, p) for indices, prices in spec.iter_table_chunks(0, seed, 997) for i, p in zip(indices, prices)]
    assert chunked == table
    del table, chunked

    whole = best_rate(lambda: spec.generate_table(0, seed), rows, args.repeat)
    chunks = best_rate(lambda: consume(spec.iter_table_chunks(0, seed, args.chunk)), rows, args.repeat)

    # The same table under a constant program: what enumeration, building, the pool hand-off and
    # the conversion to Python cost without pricing work.
    constant = Program()
    constant.add_constant_procedure(1, 1.0)
    bare_spec, _ = make_spec(constant)
    bare = best_rate(lambda: consume(bare_spec.iter_table_chunks(0, seed, args.chunk)), rows, args.repeat)

    print(f"rows: {rows:,}  cpus: {len(os.sched_getaffinity(0))}  (best of {args.repeat}; "
          f"{priced:.0%} of rows priced, the rest undefined)")
    print(f"generate_table                 : {whole:>12,.0f} rows/s")
    print(f"iter_table_chunks ({args.chunk:,})     : {chunks:>12,.0f} rows/s")
    print(f"  same, constant program       : {bare:>12,.0f} rows/s")

    if stream:
        s = stream
        marks = s["marks_kib"]
        print(f"stream {s['rows']:,} rows in chunks of {args.chunk:,}: {s['rows'] / s['seconds']:,.0f} rows/s, "
              f"{s['seconds']:.1f} s")
        print(f"  peak RSS before iterating    : {s['before_kib'] / 1024:>8.1f} MiB")
        print(f"  peak RSS after 1M rows       : {marks[0] / 1024:>8.1f} MiB")
        print(f"  peak RSS after {s['rows'] // 1_000_000}M rows      : {marks[-1] / 1024:>8.1f} MiB")


if __name__ == "__main__":
    main()
