"""The engine against the limit: the parcel tariff of tests/fixtures/parcel_tariff.hpp (1,000,000 rows) priced
by a C++ function written by hand for it (the limit) and by the engine, from C++ and through each
Python entry point, all in one run. Checks that every path gives the limit's prices bit for bit,
prints rows/s and the fraction of the limit, the peak RSS of `generate_table` (in a child process),
each Python path's floor (the same rows through a program of one constant procedure: the returned
objects alone), the cost of a demand as a matrix keyed by an article grows from 10 to 10,000 rows
(the sizes timed in turns), the bytes per second `table_stream` writes beside the machine's
memory-copy rate, and each goal as met or missed. numpy's BLAS is kept to one thread (see timing.py).
A second table (1,000 articles by 1,000 weights, every procedure reading both as they are, the
weight turning fastest) gives reuse of kept outcomes nothing to reuse: each path is timed there
with reuse and, in a child process, without it (CALVORA_TABLE_REUSE=0), and must be no slower.
The engine's goal is set on its plain path, without reuse (every row's demand built and its
program run). When a goal is missed it also prints where that path's time goes: callgrind's count
of instructions per row on one thread, grouped by what the engine does, beside the limit's (needs
valgrind; --no-profile skips it).

    python bench/limit.py [--repeat R] [--no-build] [--no-profile]

Builds the C++ program into build/bench first (CMake option CALVORA_BUILD_BENCH).
"""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
from datetime import datetime
from collections.abc import Callable
from typing import TYPE_CHECKING

from timing import best_rate, best_rates  # first: one BLAS thread for numpy and pyarrow
from stream import stream_rows
from tables import consume

if TYPE_CHECKING:
    from Calvora import Program, TableSpec, UnitaryDemand
    from Calvora.typing import AttrSpec, CustomValue

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
ROWS = 1_000_000
JAN, JUN, JUL, SEP = datetime(2026, 1, 1), datetime(2026, 6, 1), datetime(2026, 7, 1), datetime(2026, 9, 1)
RATE = 1.15
WEIGHT_BANDS = [0.0, 5.0, 15.0, 30.0]


def build_limit() -> str:
    """Configures and builds the C++ program; returns its path."""
    # The venv's cmake and ninja first, whether or not the venv is activated.
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    cmake = shutil.which("cmake", path=env["PATH"]) or "cmake"
    subprocess.run([cmake, "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DCALVORA_BUILD_BENCH=ON", "-DCALVORA_BUILD_MODULE=OFF"], check=True, stdout=subprocess.DEVNULL,
                   env=env)
    subprocess.run([cmake, "--build", BUILD, "-j", "2", "--target", "limit_bench"], check=True,
                   stdout=subprocess.DEVNULL, env=env)
    return os.path.join(BUILD, "limit_bench")


def build_program() -> "Program":
    """The tariff of tests/fixtures/parcel_tariff.hpp, procedure for procedure."""
    from Calvora import MatrixProcedure, MatrixRow, Program

    matrix = MatrixProcedure()
    for zone in range(5):
        for band in range(3):
            for qband in range(2):
                row = MatrixRow()
                row.add_condition_attr_is("zone", f"Z{zone}")
                row.add_condition_attr_in_range("weight", WEIGHT_BANDS[band], WEIGHT_BANDS[band + 1])
                row.add_condition_quantity_in_range(10.0 if qband else 0.0, 1e9 if qband else 10.0)
                row.add_condition_start_date_in_range(JAN, SEP)
                row.add_variable("base", 3.0 + zone + 2.0 * band + 0.75 * qband)
                matrix.add_row(row, "base * rate")
    p = Program()
    p.add_matrix_procedure(1, matrix)
    p.add_setenv_procedure(2, {"rate": RATE}, 1)
    p.add_getattr_procedure(3, "weight")
    p.add_constant_procedure(4, 6.0)
    p.add_constant_procedure(5, 4.5)
    p.add_branching_procedure_with_quantity_pred(6, [(None, 5.0, 4), (5.0, None, 5)], None, False)
    p.add_constant_procedure(7, 1.0)
    p.add_constant_procedure(8, 1.1)
    p.add_branching_procedure_with_execution_pred(9, [(None, JUN, 7), (JUN, None, 8)], None, False)
    p.add_formula_procedure(10, "#1 * 0.35 + #2 * #3", [3, 6, 9])
    p.add_branching_procedure_with_validity_pred(11, [(JAN, JUL, 2), (JAN, None, 10)], None, True)
    p.add_round_procedure(12, 2, "HALF-UP", 11)
    return p


MONTHS = [(2025 + (11 + m - 1) // 12, (11 + m - 1) % 12 + 1) for m in range(10)]
DATES = [datetime(y, m, 15) for y, m in MONTHS]
STARTS = [datetime(2026, 1 + m, 1) for m in range(10)]
QUANTITIES = [1.0 + 2.0 * m for m in range(10)]
ZONES: "list[str | None]" = [f"Z{z}" for z in range(9)] + [None]
WEIGHTS = [0.5 * w for w in range(100)]


def domains() -> "list[AttrSpec]":
    return [
        ("demand", "date", [(True, d) for d in DATES]),
        ("commodity", "start_date", [(True, s) for s in STARTS]),
        ("request", "quantity", [(True, q) for q in QUANTITIES]),
        ("commodity", "zone", [(True, z) for z in ZONES]),
        ("commodity", "weight", [(True, w) for w in WEIGHTS]),
    ]


def make_spec(program: "Program") -> "tuple[TableSpec, UnitaryDemand]":
    from Calvora import TableSpec, UnitaryDemand

    spec = TableSpec()
    spec.add_product(program, domains(), [], [])
    seed = UnitaryDemand(JAN, 1.0, JAN, {"list_price": 12.5, "model": ("product.template", 42)})
    return spec, seed


def demands_of_rows(rows: "range") -> "list[UnitaryDemand]":
    """The demands of table rows `rows`, as execute_many receives them."""
    from Calvora import UnitaryDemand

    out = []
    for row in rows:
        row, w = divmod(row, len(WEIGHTS))
        row, z = divmod(row, len(ZONES))
        row, q = divmod(row, len(QUANTITIES))
        d, s = divmod(row, len(STARTS))
        values: "dict[str, CustomValue]" = {"list_price": 12.5, "model": ("product.template", 42), "weight": WEIGHTS[w]}
        zone = ZONES[z]
        if zone is not None:
            values["zone"] = zone
        out.append(UnitaryDemand(DATES[d], QUANTITIES[q], STARTS[s], values))
    return out


def rss_child() -> None:
    """generate_table on the 1,000,000 rows; prints peak RSS before and after, in KiB."""
    spec, seed = make_spec(build_program())
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    table = spec.generate_table(0, seed)
    assert len(table) == ROWS
    print(json.dumps({"before_kib": before, "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))


SECOND_SIDE = 1_000


def second_spec() -> "tuple[TableSpec, UnitaryDemand]":
    """The second table of tests/fixtures/parcel_tariff.hpp, procedure for procedure."""
    from Calvora import Program, TableSpec, UnitaryDemand

    p = Program()
    p.add_getattr_procedure(1, "article")
    p.add_getattr_procedure(2, "weight")
    p.add_formula_procedure(3, "#1 * 0.01 + #2 * 0.35", [1, 2])
    p.add_formula_procedure(4, "#1 * 0.02 + #2", [1, 2])
    p.add_branching_procedure_with_attr_in_range_pred(5, [("weight", None, 250.0, 3), ("weight", 250.0, None, 4)],
                                                      None, False)
    p.add_round_procedure(6, 2, "HALF-UP", 5)
    spec = TableSpec()
    spec.add_product(p, [("commodity", "article", [(True, float(i)) for i in range(SECOND_SIDE)]),
                         ("commodity", "weight", [(True, 0.5 * i) for i in range(SECOND_SIDE)])], [], [])
    return spec, UnitaryDemand(JAN, 1.0, JAN, {})


def second_rates(repeat: int) -> "dict[str, float]":
    spec, seed = second_spec()
    rows = SECOND_SIDE * SECOND_SIDE
    return {
        "generate_table": best_rate(lambda: spec.generate_table(0, seed), rows, repeat),
        "iter_table_chunks(10000)": best_rate(lambda: consume(spec.iter_table_chunks(0, seed, 10_000)), rows, repeat),
        "table_stream (Arrow)": best_rate(lambda: stream_rows(spec, seed), rows, repeat),
    }


def article_matrix(rows: int, demands: int) -> "Callable[[], object]":
    """execute_many of `demands` demands through a matrix of `rows` rows, one per article (string
    equality), the demands spread evenly over the articles; checked to pick the right rows."""
    from Calvora import MatrixProcedure, MatrixRow, Program, UnitaryDemand

    matrix = MatrixProcedure()
    for a in range(rows):
        row = MatrixRow()
        row.add_condition_attr_is("article", f"ART-{a:06d}")
        matrix.add_row(row, 1.0 + a / 100)
    p = Program()
    p.add_matrix_procedure(1, matrix)
    batch = [UnitaryDemand(JAN, 1.0, JAN, {"article": f"ART-{(i * 7919) % rows:06d}", "weight": 2.0})
             for i in range(demands)]
    got = p.execute_many(batch[:rows], None)
    assert got == [1.0 + (i * 7919) % rows / 100 for i in range(min(rows, demands))], "matrix picked a wrong row"
    return lambda: p.execute_many(batch, None)


def constant_program() -> "Program":
    """Nothing to price: what a path costs for the objects it returns."""
    from Calvora import Program

    p = Program()
    p.add_constant_procedure(1, 1.0)
    return p


# What the engine does, by the functions callgrind charges with instructions (self cost), matched on
# a function's name; the dispatch arms, all named execute_procedure, by the procedure type they take.
AREAS = [
    ("decimal rounding (the limit runs the same routine)", r"to_decimal|to_double|round_decimal|:round$"),
    # The compiled form's arms are CompiledRun's members, named after what they run.
    ("matrix row search", r"Matrix|AttributeSnapshot|in_range<|CompiledRun::matrix"),
    ("formula evaluation", r"evaluate_ast|Formula|SubstepRunner|CompiledRun::formula"),
    ("branchings and their predicates", r"Predicate|Branching|MatchBranch|MatchBacktrackingBranch|in_half_open_range|"
                                        r"spawn_backtracking|CompiledRun::(first_branch|leaf_branch|backtracking|value_branch)"),
    ("attribute look-up by name", r"AttrMap::|GetAttribute|_Hash_bytes|memcmp|CompiledRun::(looked_up_)?attribute"),
    ("variables and environments", r"Environment|ProcessFrame::|SetEnv|SetFallback|GetVariable|"
                                   r"CompiledRun::(variable|scoped)"),
    # Copying a sample into a row's demand is a typed value's copy assignment; a run's columns are
    # filled by the C library's memory routines.
    ("table cursor and batch loop", r"TableCursor|price_table_rows|price_rows_into|copy_values|RowBuffers|"
                                    r"calvora::(advance|decode)$|__mem(move|set|cpy)|"
                                    r"_Copy_assign_base<false, calvora::Totalized"),
    ("step dispatch and results", r"Process::|VM::|__variant|execute_procedure|CompiledRun|CompiledProgram"),
]


def area_of(function: str) -> str:
    arm = re.search(r"execute_procedure\(calvora::Process const&, calvora::(\w+)", function)
    name = f"execute_procedure {arm.group(1)}" if arm else (
        re.sub(r"\s*\[[^\]]*\]$", "", function).replace("decltype(auto) ", "").replace("(anonymous namespace)::", "")
        .split("(")[0])
    return next((area for area, pattern in AREAS if re.search(pattern, name)), "other")


def instructions(exe: str, mode: str, inside: str) -> "tuple[int, dict[str, int]] | None":
    """callgrind's instruction count of one single-threaded run of `exe` in `mode` (--profile-no-reuse
    or --profile-limit), counted inside the functions matching `inside` only (the priced table, not
    the set-up), and its self cost by function."""
    valgrind, annotate = shutil.which("valgrind"), shutil.which("callgrind_annotate")
    if not valgrind or not annotate:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run([valgrind, "--tool=callgrind", "--collect-atstart=no", f"--toggle-collect={inside}",
                        f"--callgrind-out-file={out}", exe, mode, "1"], check=True, capture_output=True)
        report = subprocess.run([annotate, "--threshold=100", out], check=True, capture_output=True,
                                text=True).stdout
    total = 0
    by_function: "dict[str, int]" = {}
    for line in report.splitlines():
        m = re.match(r"\s*([\d,]+) \([\s\d.]+%\)\s+(.*)$", line)
        if not m:
            continue
        count = int(m.group(1).replace(",", ""))
        if m.group(2).startswith("PROGRAM TOTALS"):
            total = count
        else:
            by_function[m.group(2)] = by_function.get(m.group(2), 0) + count
    return total, by_function


def print_profile(exe: str) -> None:
    # The engine's count starts inside the table call; the limit's inside its timing loop, which
    # holds nothing else.
    engine = instructions(exe, "--profile-no-reuse", "calvora::price_table_rows*")
    limit = instructions(exe, "--profile-limit", "*best_rate*")
    if engine is None or limit is None:
        print("where the engine's time goes: needs valgrind (apt-get install valgrind)")
        return
    areas = {name: 0 for name, _ in AREAS}
    areas["other"] = 0
    for function, count in engine[1].items():
        areas[area_of(function)] += count
    per_row = engine[0] / ROWS
    print(f"where the engine's time goes without reuse (callgrind, one thread): {per_row:,.0f} instructions per row, "
          f"the limit {limit[0] / ROWS:,.0f} ({per_row / (limit[0] / ROWS):.1f}x)")
    for name, count in sorted(areas.items(), key=lambda item: -item[1]):
        print(f"  {name:52}{count / ROWS:>7,.0f}  {count / engine[0]:>6.1%}")
    print("  Every row's demand built and its program run, as execute_many runs each demand; reuse of kept\n"
          "  outcomes skips most of that on this table. Where a Python path misses its goal beside its floor,\n"
          "  the time left over is this pricing.")


ENGINE_GOAL = 2.5  # the engine from C++ without reuse within this factor of the limit, per thread
EXECUTE_MANY_GOAL = 0.8  # execute_many at least this fraction of its floor's rate
TABLE_GOAL = 1.1  # generate_table and iter_table_chunks within this factor of their floor's time


def goal(met: bool) -> str:
    return "met" if met else "MISSED"


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-build", action="store_true", help="run build/bench/limit_bench as it is")
    parser.add_argument("--no-profile", action="store_true", help="skip the callgrind profile of a missed goal")
    parser.add_argument("--rss-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--second-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss_child:
        rss_child()
        return
    if args.second_child:
        print(json.dumps(second_rates(args.repeat)))
        return

    import numpy as np

    # The child goes first: its peak starts from the size of the parent at fork.
    rss = json.loads(subprocess.run([sys.executable, __file__, "--rss-child"], capture_output=True, text=True,
                                    check=True).stdout)
    exe = os.path.join(BUILD, "limit_bench") if args.no_build else build_limit()
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "prices.f64")
        c = json.loads(subprocess.run([exe, "--repeat", str(args.repeat), "--dump", dump], capture_output=True,
                                      text=True, check=True).stdout)
        expected = np.fromfile(dump, dtype=np.float64)

    def same_prices(prices: "list[float | None]", where: "slice | np.ndarray" = slice(None)) -> bool:
        got = np.array([np.nan if p is None else p for p in prices], dtype=np.float64)
        return bool(np.array_equal(got.view(np.uint64), expected[where].view(np.uint64)))

    program = build_program()
    spec, seed = make_spec(program)
    table = spec.generate_table(0, seed)
    assert same_prices([p for _, p in table]), "generate_table differs from the hand-written prices"
    chunked = [p for _, prices in spec.iter_table_chunks(0, seed, 10_000) for p in prices]
    assert same_prices(chunked), "iter_table_chunks differs from the hand-written prices"
    del table, chunked
    sample = range(0, ROWS, 5)
    demands = demands_of_rows(sample)
    assert same_prices(program.execute_many(demands, None), np.arange(0, ROWS, 5)), "execute_many differs"

    r = args.repeat
    floor_program = constant_program()
    floor_spec, _ = make_spec(floor_program)
    assert floor_program.execute_many(demands[:10], None) == [1.0] * 10, "the constant program prices otherwise"
    # Each path and its floor in turns, so that both see the same load.
    rates: "dict[str, float]" = {}
    floors: "dict[str, float]" = {}
    for name, items, run in (
            ("execute_many", len(demands), lambda s, p: p.execute_many(demands, None)),
            ("generate_table", ROWS, lambda s, p: s.generate_table(0, seed)),
            ("iter_table_chunks(10000)", ROWS, lambda s, p: consume(s.iter_table_chunks(0, seed, 10_000))),
            ("table_stream (Arrow)", ROWS, lambda s, p: stream_rows(s, seed))):
        got = best_rates({"path": (lambda: run(spec, program), items),
                          "floor": (lambda: run(floor_spec, floor_program), items)}, r)
        rates[name], floors[name] = got["path"], got["floor"]
    del demands
    sizes = (10, 1_000, 10_000)
    matrices = {str(n): (article_matrix(n, 100_000), 100_000) for n in sizes}
    # A round of the three takes a tenth of a second: five times the repeats keep a moment of load
    # on the shared machine from deciding the ratio.
    per_demand = {n: 1e6 / rate for n, rate in zip(sizes, best_rates(matrices, 5 * r).values())}
    del matrices
    # Both ways in child processes taking turns, so that the machine's load weighs on both alike; each
    # child takes the best of three, so that one slow call does not decide a turn.
    with_reuse: "dict[str, float]" = {}
    without_reuse: "dict[str, float]" = {}
    for _ in range(r):
        for reuse, best in (("1", with_reuse), ("0", without_reuse)):
            got = json.loads(subprocess.run([sys.executable, __file__, "--second-child", "--repeat", "3"],
                                            capture_output=True, text=True, check=True,
                                            env=dict(os.environ, CALVORA_TABLE_REUSE=reuse)).stdout)
            for path, rate in got.items():
                best[path] = max(best.get(path, 0.0), rate)
    # What the stream hands over per row: a domain index per attribute, the price and its validity bit.
    stream_bytes = rates["table_stream (Arrow)"] * (4 * len(domains()) + 8 + 1 / 8)

    limit1, limit2 = c["limit_1"], c["limit_2"]
    print(f"parcel tariff, {c['rows']:,} rows ({c['priced'] / c['rows']:.0%} priced), cpus: "
          f"{len(os.sched_getaffinity(0))}, best of {r}; every path checked bit for bit against the limit")
    print(f"{'':34}{'rows/s':>14}  of limit (1 thread)  Python objects alone (their share of the time)")
    lines = [("limit, 1 thread", limit1), ("limit, 2 threads", limit2), ("engine from C++, 1 thread", c["engine_1"]),
             ("engine from C++, 2 threads", c["engine_2"])] + [(f"{k}, 2 threads", v) for k, v in rates.items()]
    for name, rate in lines:
        floor = floors.get(name.removesuffix(", 2 threads"))
        beside = f"      {floor:>14,.0f}  ({rate / floor:.0%})" if floor else ""
        print(f"{name:34}{rate:>14,.0f}  {rate / limit1:>6.1%}{beside}")
    print("  Python objects alone: the same path over the same rows with a program of one constant procedure,\n"
          "  and the share of the path's time it takes; the rest is pricing. Its prices are all defined, where\n"
          f"  the tariff leaves {1 - c['priced'] / c['rows']:.0%} undefined (None costs no new object), so it may take a little longer.")
    peak = rss["peak_kib"] / 1024
    print(f"generate_table peak RSS, {ROWS:,} rows: {peak:,.0f} MiB (before the call: {rss['before_kib'] / 1024:,.0f})")
    print(f"engine from C++ without reuse, 1 thread: {c['engine_no_reuse_1']:,.0f} rows/s "
          f"({c['engine_1'] / c['engine_no_reuse_1']:.1f}x less than with it)")
    print(f"table_stream writes {stream_bytes / 2**20:,.0f} MiB/s; the machine copies memory at "
          f"{c['copy_bytes_per_s'] / 2**20:,.0f} MiB/s (one thread)")
    print(f"matrix keyed by article (string equality), execute_many, 2 threads, best of {5 * r} taking turns:")
    for n, us in per_demand.items():
        print(f"  {n:>6,} rows: {us:.3f} µs per demand")
    print(f"second table, {c['second_rows']:,} rows (nothing to reuse), rows/s with reuse and without:")
    second = [("engine from C++, 1 thread", c["second_1"], c["second_no_reuse_1"])] + [
        (f"{k}, 2 threads", with_reuse[k], without_reuse[k]) for k in with_reuse]
    for name, on, off in second:
        print(f"  {name:32}{on:>14,.0f}{off:>14,.0f}  {on / off:>5.2f}x")

    slowdown = limit1 / c["engine_no_reuse_1"]
    met: list[bool] = []

    def report(text: str, ok: bool) -> None:
        met.append(ok)
        print(f"  {text}  {goal(ok)}")

    print("goals:")
    report(f"engine from C++ without reuse, 1 thread, within {ENGINE_GOAL}x of the limit: {slowdown:.2f}x",
           slowdown <= ENGINE_GOAL)
    # A Python path cannot beat its floor, the objects it must return, whatever the pricing costs:
    # its goal is what is left to pricing beside them.
    rate, floor = rates["execute_many"], floors["execute_many"]
    report(f"execute_many >= {EXECUTE_MANY_GOAL:.0%} of its floor's rate (the constant program's): "
           f"{rate / floor:.0%}", rate >= EXECUTE_MANY_GOAL * floor)
    for name in ("generate_table", "iter_table_chunks(10000)"):
        slower = floors[name] / rates[name]
        report(f"{name} within {TABLE_GOAL - 1:.0%} of its floor's time (the constant program's): "
               f"{slower - 1:+.1%}", slower <= TABLE_GOAL)
    stream = rates["table_stream (Arrow)"]
    report(f"table_stream >= the limit's 2-thread rate: {stream / limit2:.1%}", stream >= limit2)
    # Within a run's noise: two timings of the same work on a shared machine differ by a few percent.
    slowest = min(on / off for _, on, off in second)
    report(f"no path on the second table slower than without reuse (5% noise allowed): {slowest:.2f}x", slowest >= 0.95)
    growth = per_demand[10_000] / per_demand[10]
    report(f"10,000-row matrix within 1.5x of the 10-row one: {growth:.2f}x", growth <= 1.5)
    report(f"generate_table peak RSS <= 300 MiB: {peak:,.0f} MiB", peak <= 300)
    if not all(met) and not args.no_profile:
        print_profile(exe)


if __name__ == "__main__":
    main()
