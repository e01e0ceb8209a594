"""Pricing data frames: `Catalog.price_frame` on a polars frame and on a pyarrow table of parcel
orders against `Program.execute_arrow` on the same columns (goal: within 10% of its rows/s), and
a folder of order files priced by a two-process Dask LocalCluster (`Calvora.tables.dask.price_files`)
against one process pricing the same files one after the other with `price_file` (goal: the
cluster at least 70% of the single process's rows/s; the engine already spreads a batch over
every core, so this checks the cluster's overhead, not a doubling).

Weights are drawn at random, so nearly every row is a demand of its own: `price_frame` cannot
save work by pricing equal demands once, and what is timed is its reading of the columns. The
Dask goal is set for 50,000,000 rows; the default here, 3,000,000 in 8 files, runs
in a few minutes on a shared 2-core machine (the parcel tariff prices about 100,000 rows/s there).

    python bench/frames.py [--rows N] [--dask-rows N] [--files N] [--repeat R]
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import timing  # noqa: F401  (first: one BLAS thread for numpy and pyarrow)
from timing import best_rates

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def order_table(n: int, seed: int) -> Any:
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    start = np.datetime64("2027-01-01T00:00:00", "us")
    return pa.table({
        "order": pa.array(np.arange(n, dtype=np.int64)),
        "date": pa.array(start + rng.integers(0, 365 * 24, n) * np.timedelta64(1, "h")),
        "quantity": pa.array(rng.integers(1, 60, n).astype(np.float64)),
        "zone": pa.array(np.array(["domestic", "eu", "world"])[rng.integers(0, 3, n)]),
        "service": pa.array(np.array(["economy", "standard", "express"])[rng.integers(0, 3, n)]),
        "weight": pa.array(np.round(rng.uniform(0.1, 30.0, n), 6)),
    })


def in_memory(catalog: Any, rows: int, repeat: int) -> bool:
    import polars as pl
    import pyarrow as pa

    orders = order_table(rows, 1)
    frame = pl.from_arrow(orders)
    program = catalog.product("parcel").program
    columns = orders.drop_columns(["order"])
    expected = pa.table(program.execute_arrow(columns)).column("price")
    import warnings

    warnings.simplefilter("ignore")  # the order column is not read, and says so
    for name, data in (("pyarrow", orders), ("polars", frame)):
        if not catalog.price_frame("parcel", data).column("price").equals(expected):
            print(f"error: price_frame on the {name} frame disagrees with execute_arrow", file=sys.stderr)
            return False
    rates = best_rates({
        "execute_arrow": (lambda: pa.table(program.execute_arrow(columns)), rows),
        "price_frame, pyarrow table": (lambda: catalog.price_frame("parcel", orders), rows),
        "price_frame, polars frame": (lambda: catalog.price_frame("parcel", frame), rows),
    }, repeat)
    print(f"{rows:,} parcel orders, nearly all distinct demands (best of {repeat})")
    base = rates["execute_arrow"]
    met = True
    for name, rate in rates.items():
        print(f"  {name + ':':30} {rate:>12,.0f} rows/s  ({rate / base:.0%} of execute_arrow)")
        if name != "execute_arrow":
            met &= rate >= 0.9 * base
    print(f"goal, price_frame within 10% of execute_arrow: {'met' if met else 'NOT met'}")
    return met


def on_dask(catalog: Any, rows: int, files: int) -> bool:
    import importlib

    distributed: Any = importlib.import_module("distributed")  # ships no type information
    import pyarrow.parquet as pq

    from Calvora.jobs.price_file import price_file
    from Calvora.tables.dask import price_files

    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        orders = Path(tmp) / "orders"
        orders.mkdir()
        each = -(-rows // files)
        for i in range(files):
            pq.write_table(order_table(each, 100 + i), orders / f"part-{i:03d}.parquet")
        total = each * files
        print(f"{total:,} order rows in {files} Parquet files of {each:,}")

        def single() -> float:
            t0 = time.perf_counter()
            for path in sorted(orders.iterdir()):
                price_file(catalog, "parcel", path, Path(tmp) / "single.parquet")
            return total / (time.perf_counter() - t0)

        first = single()
        print(f"  one process, price_file per file:      {first:>12,.0f} rows/s")
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, scheduler_port=0,
                                      dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
            # The workers compile the description once before the timing, as a long run would.
            price_files(catalog, "parcel", str(orders / "part-000.parquet"), Path(tmp) / "warm", client=client,
                        progress=False)
            t0 = time.perf_counter()
            result = price_files(catalog, "parcel", str(orders / "*.parquet"), Path(tmp) / "priced", client=client,
                                 progress=False)
            cluster_rate = result.stats.rows / (time.perf_counter() - t0)
        second = single()
        print(f"  2-process LocalCluster, price_files:   {cluster_rate:>12,.0f} rows/s")
        print(f"  one process again:                     {second:>12,.0f} rows/s")
        ratio = cluster_rate / max(first, second)
        print(f"goal, cluster at least 70% of one process: {ratio:.0%}, {'met' if ratio >= 0.7 else 'NOT met'}")
        return ratio >= 0.7


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dask-rows", type=int, default=3_000_000)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    import Calvora

    catalog = Calvora.load(EXAMPLES / "parcel.toml")
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    in_memory(catalog, args.rows, args.repeat)
    on_dask(catalog, args.dask_rows, args.files)
    return 0


if __name__ == "__main__":
    t0 = time.perf_counter()
    code = main()
    print(f"({time.perf_counter() - t0:.0f} s)")
    sys.exit(code)
