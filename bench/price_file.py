"""`calvora price --demands`: rows per second end to end (the command run as a user runs it:
start-up, reading the Parquet file, pricing, writing Parquet) on 1,000,000-row order files.

Three files: orders of the generated 2,000-article list (prices that do not depend on the date),
orders of the stationery price list (two validity periods, so the date matters), and parcel
orders with a weight drawn per row (every demand distinct: the case equal demands do not help).
Goal: 1,000,000 rows/s on the first two. On a shared machine the wall-clock rate follows the
other jobs' load; the CPU seconds the command used (all threads) do not, and on the 2-core
machine, idle, the wall time is at most that.

A description large enough that its parsed tables are kept between runs (the 2,000-article list)
is first priced with nothing kept, as a new price list is, then as every later run is; the goal
is for the later runs.

Each file is then priced once more in a child process that times the command's parts one after
the other, in CPU seconds: the imports the command makes, loading (reading, checking, compiling)
the description, its version hash, writing the priced rows as Parquet (the same rows written
again), and pricing (the rest of the job: reading the file, the demands, the engine, the
reasons). What the parts other than pricing take is the floor beside the goal: the rate the
command could reach if pricing cost nothing.

    .venv/bin/python bench/price_file.py [--rows N] [--format csv]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta
from pathlib import Path

import timing  # noqa: F401  (first: one BLAS thread for numpy and pyarrow)

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"


def orders(rows: int, columns: dict[str, list[str]], rng: random.Random) -> pa.Table:
    start = datetime(2026, 12, 1)
    data = {"date": pa.array([start + timedelta(days=rng.randrange(420)) for _ in range(rows)], pa.timestamp("us")),
            "quantity": pa.array([float(rng.choice((1, 2, 5, 10, 25, 50, 100))) for _ in range(rows)])}
    for name, choices in columns.items():
        data[name] = pa.array([rng.choice(choices) for _ in range(rows)])
    return pa.table(data)


GOAL = 1_000_000  # rows per second end to end on the first two files
PARSE_KEPT_FROM = 64 * 1024  # description.parse_cache.MIN_BYTES: descriptions whose parse is kept


# Run in the child: the parts of one `calvora price --demands` in CPU seconds (all threads), as JSON.
PARTS = """
import json, sys, time
clock = time.process_time
began = clock()
import Calvora.cli, pyarrow.parquet as pq
from Calvora.catalog.version import catalog_hash
from Calvora.jobs.price_file import price_file
imported = clock()
catalog = Calvora.load(sys.argv[1])
loaded = clock()
catalog_hash(catalog)
hashed = clock()
price_file(catalog, sys.argv[2], sys.argv[3], sys.argv[4])
priced = clock()
rows = pq.read_table(sys.argv[4])
read = clock()
pq.write_table(rows, sys.argv[4] + ".again.parquet")
written = clock()
# price_file also hashed the description and wrote its rows: pricing is what is left.
print(json.dumps({"imports": imported - began, "description": loaded - imported, "hash": hashed - loaded,
                  "write": written - read, "pricing": (priced - hashed) - (hashed - loaded) - (written - read)}))
"""


def parts(description: Path, product: str, demands: Path, out: Path, rows: int,
          env: dict[str, str] | None = None) -> float:
    """Prints where the command's CPU time goes; returns the floor: rows per second with pricing free."""
    done = subprocess.run([sys.executable, "-c", PARTS, str(description), product, str(demands), str(out)],
                          capture_output=True, text=True, env=env)
    if done.returncode:
        sys.exit(done.stderr)
    seconds: dict[str, float] = json.loads(done.stdout.splitlines()[-1])
    fixed = sum(v for k, v in seconds.items() if k != "pricing")
    print(f"{'':<40} CPU s: " + ", ".join(f"{k} {v:.2f}" for k, v in seconds.items())
          + f"; floor without pricing {rows / fixed:,.0f} rows/s")
    return rows / fixed


def command(description: Path, product: str, demands: Path, out: Path, label: str,
            env: dict[str, str] | None = None) -> float:
    """Runs the command once and prints its rows per second end to end; returns them."""
    began = time.perf_counter()
    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run([sys.executable, "-m", "Calvora", "price", str(description), product, "--demands",
                           str(demands), "--out", str(out), "--quiet"], capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - began
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    if done.returncode:
        sys.exit(done.stderr)
    rows: int = pq.read_metadata(out).num_rows
    print(f"{label:<40} {rows:>10,} rows {seconds:7.2f} s {rows / seconds:>12,.0f} rows/s end to end; "
          f"CPU {cpu:.2f} s, {rows / cpu:,.0f} rows per CPU second")
    print(f"{'':<40} command: {done.stdout.strip()}")
    return rows / seconds


def run(description: Path, product: str, table: pa.Table, folder: Path, label: str, fmt: str = "parquet"
        ) -> tuple[float, float]:
    """Runs the command on `table` written as a file; its rows per second end to end, and the
    floor of its parts other than pricing. A large description is parsed once and kept
    (`description.parse_cache`): the command is first run with nothing kept, as on a new price
    list, then as every later run is, with a cache folder of the bench's own (the first run fills
    it), never the user's."""
    demands, out = folder / f"{product}.orders.{fmt}", folder / f"{product}.priced.parquet"
    if fmt == "csv":  # the reader converts every cell: the cost a CSV adds to the same orders
        pacsv.write_csv(table, demands)
    else:
        pq.write_table(table, demands)
    with tempfile.TemporaryDirectory() as cache:
        env = {**os.environ, "XDG_CACHE_HOME": cache}
        if description.stat().st_size >= PARSE_KEPT_FROM:
            command(description, product, demands, out, label.split(" (")[0] + ", description parsed anew", env)
        rate = command(description, product, demands, out, label, env)
        return rate, parts(description, product, demands, out, rows=pq.read_metadata(out).num_rows, env=env)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--format", choices=("parquet", "csv"), default="parquet", help="the order files' format")
    args = parser.parse_args()
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        articles = folder / "articles.toml"
        subprocess.run([sys.executable, str(EXAMPLES / "generate_articles.py"), str(articles)], check=True)
        codes = [str(10_000 + k) for k in range(2000)]
        groups = ["retail", "wholesale", "standard"]
        rates = {"2,000 articles": run(articles, "article", orders(args.rows, {"article": codes, "customer_group": groups},
                                                                     rng), folder, "2,000 articles (no date test)",
                                         args.format),
                 "stationery": run(EXAMPLES / "price_list.toml", "copy_paper",
                                   orders(args.rows, {"format": ["A4", "A3"], "customer_group": groups}, rng), folder,
                                   "stationery price list (dates tested)", args.format)}
        weights = [round(rng.uniform(0.1, 10.0), 3) for _ in range(args.rows)]
        table = orders(args.rows, {"zone": ["domestic", "eu", "world"], "service": ["economy", "express"]}, rng)
        table = table.append_column("weight", pa.array(weights))
        run(EXAMPLES / "parcel.toml", "parcel", table, folder, "parcel, a weight per row (all distinct)", args.format)
    print(f"machine: load average {os.getloadavg()[0]:.1f}")
    for label, (rate, floor) in rates.items():
        print(f"goal, {label} at {GOAL:,} rows/s end to end or more: {rate:,.0f}, "
              f"{'met' if rate >= GOAL else 'MISSED'}; floor with pricing free {floor:,.0f} rows per CPU second")


if __name__ == "__main__":
    main()
