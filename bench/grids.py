"""A 100,000-row rate grid (zone x weight band) kept in a file beside its description: load and
compile time from CSV and from XLSX, `check` time with every warning on, and the price of demands
against it next to the same grid written as rows in the description.

Runs on one core (the process is pinned to the first it may use). Each goal is judged on the
process's CPU time, the best of three runs, which a machine shared with other jobs changes least;
the wall time is printed beside it. Each goal is printed as met or missed.

    .venv/bin/python bench/grids.py [--zones N] [--bands N] [--demands N]
"""

from __future__ import annotations

import argparse
import functools
import os
import random
import sys
import tempfile
import time
from collections.abc import Callable
from datetime import datetime
from pathlib import Path
from typing import Any

import timing  # noqa: F401  (first: one BLAS thread for numpy and pyarrow)

import Calvora
from Calvora import UnitaryDemand

COLUMNS = '{ zone = "attrs.zone", weight_from = "attrs.weight.from", weight_to = "attrs.weight.to", price = "result" }'


def grid(zones: int, bands: int) -> list[tuple[str, float, float, float]]:
    rows = []
    for z in range(zones):
        for b in range(bands):
            rows.append((f"Z{z:03d}", b * 0.5, (b + 1) * 0.5, round(3.5 + z * 0.25 + b * 0.125, 2)))
    return rows


def write_csv(path: Path, rows: list[tuple[str, float, float, float]]) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write("zone,weight_from,weight_to,price\n")
        out.writelines(f"{z},{lo},{hi},{p}\n" for z, lo, hi, p in rows)


def write_xlsx(path: Path, rows: list[tuple[str, float, float, float]]) -> None:
    import importlib

    xlsxwriter: Any = importlib.import_module("xlsxwriter")  # ships no type information
    book = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    sheet = book.add_worksheet("courier")
    sheet.write_row(0, 0, ["zone", "weight_from", "weight_to", "price"])
    for r, row in enumerate(rows, start=1):
        sheet.write_row(r, 0, row)
    book.close()


def description(file: str, sheet: str | None = None) -> str:
    return (f'[products.courier]\nentry = "rate"\n[products.courier.sources.rate]\nkind = "matrix"\n'
            f'file = "{file}"\n' + (f'sheet = "{sheet}"\n' if sheet else "") +
            f'types = {{ zone = "text" }}\ncolumns = {COLUMNS}\n')


WALL: dict[int, float] = {}  # the wall time of the best run, by the id of its CPU time's result


def best(run: Callable[[], Any], times: int = 3) -> tuple[float, Any]:
    """The least CPU time of `times` calls, and the last call's result; the wall time of the
    call with the least CPU time goes to `WALL`."""
    seconds, wall, result = float("inf"), float("inf"), None
    for _ in range(times):
        start, start_wall = time.process_time(), time.perf_counter()
        result = run()
        spent = time.process_time() - start
        if spent < seconds:
            seconds, wall = spent, time.perf_counter() - start_wall
    WALL[id(result)] = wall
    return seconds, result


def goal(label: str, seconds: float, limit: float, result: Any) -> bool:
    met = seconds <= limit
    print(f"  {label}: {seconds:.2f} s CPU ({WALL.get(id(result), float('nan')):.2f} s wall) "
          f"(goal <= {limit:g} s): {'met' if met else 'MISSED'}")
    return met


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zones", type=int, default=100)
    parser.add_argument("--bands", type=int, default=1000)
    parser.add_argument("--demands", type=int, default=200_000)
    args = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    rows = grid(args.zones, args.bands)
    print(f"rate grid: {len(rows):,} rows ({args.zones} zones x {args.bands} weight bands), one core")
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        base = Path(folder)
        write_csv(base / "rates.csv", rows)
        write_xlsx(base / "rates.xlsx", rows)
        (base / "csv.toml").write_text(description("rates.csv"))
        (base / "xlsx.toml").write_text(description("rates.xlsx", "courier"))

        csv_seconds, catalog = best(lambda: Calvora.load(base / "csv.toml"))
        ok &= goal("load and compile from CSV", csv_seconds, 1.0, catalog)
        xlsx_seconds, from_xlsx = best(lambda: Calvora.load(base / "xlsx.toml"))
        ok &= goal("load and compile from XLSX", xlsx_seconds, 5.0, from_xlsx)

        def check() -> list[Any]:
            return Calvora.load(base / "csv.toml").warnings

        check_seconds, warnings = best(check)
        ok &= goal(f"check from CSV, every warning on ({len(warnings)} warnings)", check_seconds, 2.0, warnings)

        inline = {"products": {"courier": {"entry": "rate", "sources": {"rate": {"kind": "matrix", "rows": [
            {"attrs": {"zone": z, "weight": {"from": lo, "to": hi}}, "result": p} for z, lo, hi, p in rows]}}}}}
        inline_seconds, written = best(lambda: Calvora.load(inline), 1)
        print(f"  the same grid as rows in the description: load and compile {inline_seconds:.2f} s CPU")

        rng = random.Random(7)
        day = datetime(2027, 3, 1)
        demands = [UnitaryDemand(day, 1, day, {"zone": f"Z{rng.randrange(args.zones):03d}",
                                               "weight": rng.uniform(0, args.bands * 0.5)})
                   for _ in range(args.demands)]
        programs = {"file": catalog.product("courier").program, "rows": written.product("courier").program,
                    "xlsx": from_xlsx.product("courier").program}
        prices = {}
        seconds = {}
        for name, program in programs.items():
            seconds[name], prices[name] = best(functools.partial(program.execute_many, demands, None))
        assert prices["file"] == prices["rows"] == prices["xlsx"], "the grid prices differently from a file"
        rate = {name: len(demands) / s for name, s in seconds.items()}
        print(f"  pricing {len(demands):,} demands: from CSV {seconds['file']:.3f} s ({rate['file']:,.0f}/s), "
              f"as rows {seconds['rows']:.3f} s ({rate['rows']:,.0f}/s)")
        # The same procedures either way; a run on a shared machine varies by a few percent.
        same = seconds["file"] <= seconds["rows"] * 1.10
        print(f"  pricing from a file no slower than as rows (within 10%): {'met' if same else 'MISSED'}")
        ok &= same
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
