"""Arrow stream benchmark on the table of bench/tables.py (1,000,000 rows): `table_stream` read by
pyarrow against `generate_table` and `iter_table_chunks(10000)` on the same rows, and the resident
memory of a child process that streams 100,000,000 rows into a Parquet file batch by batch.
Prints the goals: `table_stream` at least 5x `generate_table`, and RSS growth under 100 MB.

    python bench/stream.py [--repeat R] [--parquet-rows N | --no-parquet]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from typing import TYPE_CHECKING, Any

from tables import build_program, consume, make_spec
from timing import best_rate

if TYPE_CHECKING:
    from Calvora import TableSpec, UnitaryDemand


def rss_mib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def decoded(batch: Any) -> Any:
    """Parquet stores neither null nor nested dictionary values: write the values themselves
    (Parquet dictionary-encodes them again on its own)."""
    import pyarrow as pa

    return pa.record_batch([c.dictionary_decode() if pa.types.is_dictionary(c.type) else c for c in batch.columns],
                           names=batch.schema.names)


def parquet_child(rows_wanted: int) -> None:
    """Streams `rows_wanted` rows (a multiple of 1,000,000) into a Parquet file; reports RSS."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    spec, seed = make_spec(build_program(), max(1, rows_wanted // 1_000_000))
    reader = pa.RecordBatchReader.from_stream(spec.table_stream(0, seed))
    first = decoded(reader.read_next_batch())
    before = rss_mib()
    peak, rows, t0 = before, first.num_rows, time.perf_counter()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "table.parquet")
        with pq.ParquetWriter(path, first.schema) as writer:
            writer.write_batch(first)
            for batch in reader:
                writer.write_batch(decoded(batch))
                rows += batch.num_rows
                if rows % 5_000_000 < batch.num_rows:
                    peak = max(peak, rss_mib())
        size = os.path.getsize(path)
    peak = max(peak, rss_mib())
    print(json.dumps({"rows": rows, "seconds": time.perf_counter() - t0, "before_mib": before, "peak_mib": peak,
                      "file_mib": size / 2**20}))


def stream_rows(spec: "TableSpec", seed: "UnitaryDemand") -> int:
    import pyarrow as pa

    return sum(int(batch.num_rows) for batch in pa.RecordBatchReader.from_stream(spec.table_stream(0, seed)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--parquet-rows", type=int, default=100_000_000)
    parser.add_argument("--no-parquet", action="store_true", help="skip the Parquet memory run")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        parquet_child(args.parquet_rows)
        return

    import pyarrow as pa

    spec, seed = make_spec(build_program())
    rows = spec.table_size(0)
    # The stream's rows are generate_table's, before anything is timed.
    table = pa.table(spec.table_stream(0, seed))
    expected = spec.generate_table(0, seed)
    assert table.num_rows == rows == len(expected)
    assert table.column("price").to_pylist() == [price for _, price in expected]
    del table, expected

    stream = best_rate(lambda: stream_rows(spec, seed), rows, args.repeat)
    whole = best_rate(lambda: spec.generate_table(0, seed), rows, args.repeat)
    chunks = best_rate(lambda: consume(spec.iter_table_chunks(0, seed, 10_000)), rows, args.repeat)

    print(f"rows: {rows:,}  cpus: {len(os.sched_getaffinity(0))}  (best of {args.repeat})")
    print(f"table_stream (65,536 a batch)  : {stream:>12,.0f} rows/s")
    print(f"generate_table                 : {whole:>12,.0f} rows/s")
    print(f"iter_table_chunks (10,000)     : {chunks:>12,.0f} rows/s")
    ratio = stream / whole
    print(f"goal table_stream >= 5x generate_table: {ratio:.1f}x  {'met' if ratio >= 5 else 'MISSED'}")

    if not args.no_parquet:
        out = subprocess.run([sys.executable, __file__, "--child", "--parquet-rows", str(args.parquet_rows)],
                             capture_output=True, text=True, check=True)
        p = json.loads(out.stdout)
        growth = p["peak_mib"] - p["before_mib"]
        print(f"Parquet, {p['rows']:,} rows batch by batch: {p['rows'] / p['seconds']:,.0f} rows/s, "
              f"{p['seconds']:.1f} s, file {p['file_mib']:.0f} MiB")
        print(f"  RSS after the first batch    : {p['before_mib']:>8.1f} MiB")
        print(f"  RSS peak while writing       : {p['peak_mib']:>8.1f} MiB")
        print(f"goal RSS growth < 100 MB: {growth * 2**20 / 1e6:.0f} MB  {'met' if growth * 2**20 < 100e6 else 'MISSED'}")


if __name__ == "__main__":
    main()
