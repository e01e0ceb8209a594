"""Distributed table benchmark: the parcel example's product reduced to one table and widened
to at least 50,000,000 rows (more weights), written to Parquet once by one process
(`table_stream` batch by batch into one file) and once by a two-process Dask LocalCluster
through `Calvora.tables.dask.write_tables`, in the same run. Samples each worker's resident memory
while it writes. Prints the goal: the cluster at least 70% of the single process's rows/second,
each worker's memory flat (the second half of the run peaks less than half a partition above the first half:
the allocator's pools settle slowly, but a partition held whole would add all of itself per task).

    python bench/dask_tables.py [--rows N] [--partition-rows N]
"""

import argparse
import importlib
import os
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

import timing  # noqa: F401  (first: one BLAS thread for numpy and pyarrow)

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def rss_mib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def wide_parcel(rows_wanted: int) -> dict[str, Any]:
    """The parcel product with one zone and enough weights for `rows_wanted` rows."""
    from Calvora import read_description

    description, _ = read_description(EXAMPLES / "parcel.toml")
    data = description.model_dump()
    table = data["products"]["parcel"]["table"]
    by_name = {a["name"]: a for a in table["attributes"]}
    by_name["zone"]["domains"] = ["eu"]
    others = 1
    for name in ("date", "service", "quantity"):
        others *= len(by_name[name]["domains"])
    weights = -(-rows_wanted // others)
    by_name["weight"]["domains"] = [round(0.25 * (i + 1), 2) for i in range(weights)]
    return data


def compile_on_worker(shipped: Any) -> None:
    from Calvora.tables.dask import catalog_of

    catalog_of(shipped)  # kept by the worker; the catalogue itself stays there


def single_process(catalog: Any, path: Path) -> tuple[float, float]:
    import pyarrow.parquet as pq

    from Calvora.tables.dask import shaped_batches
    from Calvora.tables import ProductFormat

    table = catalog.product("parcel").table
    rows = catalog.table_spec.table_size(table.index)
    t0 = time.perf_counter()
    nbytes = 0
    with pq.ParquetWriter(path, ProductFormat.of(catalog, table).schema) as writer:
        for batch in shaped_batches(catalog, "parcel", 0, 0, rows):
            writer.write_batch(batch)
            nbytes += batch.nbytes
    return rows / (time.perf_counter() - t0), nbytes / rows


class MemorySampler:
    """Resident memory of every worker, sampled from the client while the cluster works."""

    def __init__(self, client: Any, interval: float = 0.5) -> None:
        self.client, self.interval = client, interval
        self.samples: list[tuple[float, dict[str, float]]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.wait(self.interval):
            self.samples.append((time.perf_counter(), self.client.run(rss_mib)))

    def __enter__(self) -> "MemorySampler":
        self.before = self.client.run(rss_mib)
        self.began = time.perf_counter()
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()

    def report(self, worker: str) -> tuple[float, float, float]:
        """(before, peak of the first half of the run, peak of the second half): flat memory
        means the second half, with as many rows again behind it, climbs no higher."""
        ended = self.samples[-1][0] if self.samples else self.began
        halves: tuple[list[float], list[float]] = ([], [])
        for t, sample in self.samples:
            if worker in sample:
                halves[t - self.began > (ended - self.began) / 2].append(sample[worker])
        before = self.before[worker]
        return before, max(halves[0], default=before), max(halves[1], default=before)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=50_000_000)
    parser.add_argument("--partition-rows", type=int, default=None)
    args = parser.parse_args()

    distributed: Any = importlib.import_module("distributed")  # ships no type information

    from Calvora import load
    from Calvora.tables import dask as cdask

    partition_rows = args.partition_rows or cdask.DEFAULT_PARTITION_ROWS
    catalog = load(wide_parcel(args.rows))
    rows = catalog.table_spec.table_size(0)
    print(f"table: {rows:,} rows; partitions of {partition_rows:,} rows ({-(-rows // partition_rows)} tasks)")

    with tempfile.TemporaryDirectory() as tmp:
        # The machine is shared: one single-process run before the cluster's and one after,
        # and the cluster is compared with their mean.
        rate, row_bytes = single_process(catalog, Path(tmp) / "single.parquet")
        single = [rate]
        print(f"single process, table_stream to Parquet: {single[0]:,.0f} rows/s")

        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
            # Compile on the workers first: the measure is of writing, not of one-off set-up.
            client.run(compile_on_worker, cdask.ShippedDescription.of(catalog.description))
            with MemorySampler(client) as memory:
                t0 = time.perf_counter()
                stats = cdask.write_tables(catalog, Path(tmp) / "dask", client=client,
                                           partition_rows=partition_rows, progress=False)
                seconds = time.perf_counter() - t0
            assert sum(s.rows for s in stats) == rows
            reports = {worker: memory.report(worker) for worker in memory.before}
        cluster_rate = rows / seconds
        print(f"2-process LocalCluster, write_tables: {cluster_rate:,.0f} rows/s in {seconds:,.1f} s")
        single.append(single_process(catalog, Path(tmp) / "single.parquet")[0])
        print(f"single process again: {single[1]:,.0f} rows/s")
        ratio = cluster_rate / (sum(single) / 2)
        print(f"cluster / single process: {ratio:.0%} (goal: at least 70%)")
        growth = 0.0
        for worker, (before, first, second) in reports.items():
            growth = max(growth, second - first)
            print(f"  worker {worker}: {before:,.0f} MiB before, peak {first:,.0f} MiB in the first half "
                  f"of the run, {second:,.0f} MiB in the second")
        # What a partition held whole takes in Arrow's memory, rows times the batches' bytes per row.
        whole = partition_rows * row_bytes / 2**20
        print(f"growth from the first half to the second: {growth:,.0f} MiB at most (a partition held whole: "
              f"{whole:,.0f} MiB or more)")
        print(f"goal: {'met' if ratio >= 0.7 and growth < whole / 2 else 'NOT met'}")


if __name__ == "__main__":
    main()
