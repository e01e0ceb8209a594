"""`calvora diff OLD NEW --demands ORDERS --by zone` on a 1,000,000-row order file of the parcel
tariff (examples/parcel.toml against examples/parcel_new_rate.toml), run as a user runs it:
start-up, reading the file, pricing every row with both versions, the report. A weight per row
drawn from a few dozen, so that equal demands are priced once, as in real orders.

Goal: at most 2 s per million rows per version end to end, so 4 s for the two versions of a
million rows. The CPU seconds the command used (all threads) are printed beside the wall time:
on a shared machine the wall time follows the other jobs' load, the CPU time does not.

    .venv/bin/python bench/diff_orders.py [--rows N] [--format csv]
"""

from __future__ import annotations

import argparse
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
GOAL = 2.0  # seconds per million rows per version


def orders(rows: int, rng: random.Random) -> pa.Table:
    start = datetime(2027, 1, 1)
    countries = {"domestic": ["DE"], "eu": ["FR", "NL", "AT", "IT", "ES"], "world": ["US", "JP"]}
    zones = [rng.choice(["domestic", "eu", "eu", "world"]) for _ in range(rows)]
    return pa.table({
        "date": pa.array([start + timedelta(days=rng.randrange(364)) for _ in range(rows)], pa.timestamp("us")),
        "zone": pa.array(zones),
        "country": pa.array([rng.choice(countries[z]) for z in zones]),
        "service": pa.array([rng.choice(["economy", "standard", "express"]) for _ in range(rows)]),
        "weight": pa.array([rng.choice([0.25 * k for k in range(1, 41)]) for _ in range(rows)]),
        "quantity": pa.array([float(rng.choice((1, 1, 2, 5, 10, 25, 60))) for _ in range(rows)]),
    })


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--format", choices=("parquet", "csv"), default="parquet")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as name:
        path = Path(name) / f"orders.{args.format}"
        table = orders(args.rows, random.Random(1))
        if args.format == "csv":
            pacsv.write_csv(table, path)
        else:
            pq.write_table(table, path)
        began = time.perf_counter()
        cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run([sys.executable, "-m", "Calvora", "diff", str(EXAMPLES / "parcel.toml"),
                               str(EXAMPLES / "parcel_new_rate.toml"), "--demands", str(path), "--by", "zone"],
                              capture_output=True, text=True)
        seconds = time.perf_counter() - began
        cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode:
        sys.exit(done.stderr)
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    per_million = seconds / 2 / (args.rows / 1e6)
    print(f"diff --demands, {args.rows:,} {args.format} rows x 2 versions: {seconds:.2f} s end to end "
          f"(CPU {cpu:.2f} s): {per_million:.2f} s per million rows per version, goal {GOAL:.2f} s: "
          f"{'met' if per_million <= GOAL else 'missed'}")
    print(done.stdout.splitlines()[2])


if __name__ == "__main__":
    main()
