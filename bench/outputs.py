"""Table outputs benchmark: one product of about 1,000,000 rows (ten zones, a thousand weights, a
hundred quantities, one table) written by `write_tables` to Parquet, CSV, DuckDB and PostgreSQL,
and a slice of it to XLSX, in the same run. Prints rows per second for each and its share of
the Parquet rate (the same pricing, so the difference is the output's own cost). PostgreSQL is a
throwaway server that the run starts (as the tests do) unless `--postgres URL` names one.

    python bench/outputs.py [--rows N] [--xlsx-rows N] [--postgres URL] [--repeat R]
"""

import argparse
import importlib
import sys
import tempfile
import time
from contextlib import ExitStack
from pathlib import Path
from typing import Any

import Calvora

ZONES = 10
QUANTITIES = 100


def product(rows_wanted: int) -> dict[str, Any]:
    """A zone tariff by weight band, scaled by the quantity; far zones have no price above 20 kg,
    so about a tenth of the rows are undefined."""
    weights = max(1, rows_wanted // (ZONES * QUANTITIES))
    rows: list[dict[str, Any]] = []
    for zone in range(ZONES):
        for low, high in ((0, 5), (5, 20), (20, 1e9)):
            if zone >= 9 and low >= 20:
                continue
            rows.append({"attrs": {"zone": f"z{zone}", "weight": {"from": low, "to": high}},
                         "vars": {"base": 3.0 + zone + low / 5}, "result": "base * 1.2"})
    return {"products": {"tariff": {
        "entry": "price",
        "sources": {
            "rates": {"kind": "matrix", "rows": rows},
            "price": {"kind": "round", "source": "rates"},
        },
        "table": {"attributes": [
            {"name": "zone", "domains": [f"z{z}" for z in range(ZONES)]},
            {"name": "weight", "domains": [0.5 * w for w in range(weights)]},
            {"owner": "request", "name": "quantity", "domains": list(range(1, QUANTITIES + 1))},
        ]},
    }}}


def rate(catalog: Calvora.Catalog, out: str, repeat: int) -> tuple[int, float]:
    """Rows and the best rows per second of `repeat` complete writes (each one replaces the last)."""
    best, rows = float("inf"), 0
    for _ in range(repeat):
        began = time.perf_counter()
        stats = Calvora.write_tables(catalog, out, reasons=True)
        best = min(best, time.perf_counter() - began)
        rows = sum(s.rows for s in stats)
    return rows, rows / best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--xlsx-rows", type=int, default=100_000)
    parser.add_argument("--postgres", metavar="URL", help="an existing server's database to write to")
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    catalog = Calvora.load(product(args.rows))
    small = Calvora.load(product(args.xlsx_rows))
    with ExitStack() as stack:
        folder = Path(stack.enter_context(tempfile.TemporaryDirectory()))
        postgres = args.postgres
        if postgres is None:
            # The tests' throwaway server: initdb in a temporary folder, a free port, stopped at the end.
            sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
            server: Any = importlib.import_module("postgres_server")
            postgres = stack.enter_context(server.postgres_server())
        targets = [("parquet", catalog, str(folder / "t.parquet")), ("csv", catalog, str(folder / "t.csv")),
                   ("duckdb", catalog, f"duckdb:///{folder}/t.duckdb"), ("postgresql", catalog, postgres),
                   ("xlsx", small, str(folder / "t.xlsx"))]
        results = {name: rate(cat, out, args.repeat) for name, cat, out in targets}
    parquet = results["parquet"][1]
    print(f"{'output':<12}{'rows':>12}{'rows/s':>14}{'of Parquet':>12}")
    for name, (rows, per_second) in results.items():
        print(f"{name:<12}{rows:>12,}{per_second:>14,.0f}{per_second / parquet:>12.0%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
