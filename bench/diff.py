"""`calvora diff` on two versions of a 10,000,000-row table: its time and peak memory against
reading one version's table stream alone (the speed it should reach), and against a table a
tenth the size (memory should not follow the rows).

Each measurement runs in a fresh process, so its peak RSS is its own.

    .venv/bin/python bench/diff.py [--weights N]      # rows = 4 zones x N weights x 50 x 50
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from datetime import datetime

import timing  # noqa: F401  (first: one BLAS thread for numpy and pyarrow)

ZONES = ("domestic", "eu", "world", "moon")


def description(weights: int, raise_percent: float) -> dict[str, object]:
    """A parcel tariff: a half-year branch over two zone-and-quantity matrices, scaled by
    the weight, rounded. The new version raises some bases."""
    def rows(half: int) -> list[dict[str, object]]:
        out = []
        for z, zone in enumerate(ZONES):
            for b, (low, high) in enumerate(((0, 5), (5, 20), (20, 50), (50, None))):
                base = 4.0 + 2 * z + half - b * 0.3
                if raise_percent and (z + b) % 3 == 0:
                    base *= 1 + raise_percent / 100
                band: dict[str, object] = {"from": low} if high is None else {"from": low, "to": high}
                out.append({"attrs": {"zone": zone}, "quantity": band, "vars": {"base": round(base, 2)},
                            "result": "base * 1.1"})
        return out

    sources = {
        "h1": {"kind": "matrix", "rows": rows(0)},
        "h2": {"kind": "matrix", "rows": rows(1)},
        "tariff": {"kind": "branch", "on": "date", "branches": [
            {"to": datetime(2027, 7, 1), "source": "h1"}, {"from": datetime(2027, 7, 1), "source": "h2"}]},
        "weight": {"kind": "attribute", "attribute": "weight"},
        "scaled": {"kind": "formula", "formula": "t * (1 + w / 10)", "inputs": {"t": "tariff", "w": "weight"}},
        "price": {"kind": "round", "source": "scaled"},
    }
    table = {"table_attributes": ["zone"], "seed": {"date": datetime(2027, 1, 1)}, "attributes": [
        {"name": "zone", "domains": list(ZONES)},
        {"name": "weight", "domains": [round(0.1 + 0.01 * k, 2) for k in range(weights)]},
        {"owner": "request", "name": "quantity", "domains": list(range(1, 51))},
        {"owner": "demand", "name": "date", "domains": [datetime(2027, 1, 1 + k % 28) if k < 28 else
                                                        datetime(2027, 7 + (k - 28) // 28, 1 + (k - 28) % 28)
                                                        for k in range(50)]},
    ]}
    return {"products": {"parcel": {"entry": "price", "sources": sources, "table": table}}}


CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, {bench!r})
import pyarrow as pa
import Calvora
from Calvora.jobs.diff import diff_catalogs
from diff import description
mode, weights = sys.argv[1], int(sys.argv[2])
old = Calvora.load(description(weights, 0))
new = Calvora.load(description(weights, 5))
began = time.perf_counter()
if mode == "stream":
    table = new.products["parcel"].table
    rows = 0
    stream = new.stream_spec.table_stream(table.stream, table.seed.to_demand())
    for batch in pa.RecordBatchReader.from_stream(stream):
        rows += batch.num_rows
    extra = {{}}
else:
    (product,) = diff_catalogs(old, new).products
    rows = product.compared
    extra = {{"up": sum(t.up for t in product.tables), "down": sum(t.down for t in product.tables)}}
seconds = time.perf_counter() - began
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({{"rows": rows, "seconds": seconds, "peak_mib": peak, **extra}}))
"""


def measure(mode: str, weights: int) -> dict[str, float]:
    from pathlib import Path

    code = CHILD.format(bench=str(Path(__file__).resolve().parent))
    done = subprocess.run([sys.executable, "-c", code, mode, str(weights)], capture_output=True, text=True, check=True)
    result: dict[str, float] = json.loads(done.stdout)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--weights", type=int, default=1000)
    args = parser.parse_args()
    small = max(1, args.weights // 10)
    results = {}
    for label, mode, weights in (("stream one version", "stream", args.weights), ("diff", "diff", args.weights),
                                 ("diff, a tenth of the rows", "diff", small)):
        r = measure(mode, weights)
        results[label] = r
        print(f"{label:<28} {r['rows']:>12,} rows {r['seconds']:8.2f} s {r['rows'] / r['seconds']:>12,.0f} rows/s "
              f"peak RSS {r['peak_mib']:7.1f} MiB" + (f"  up {r['up']:,} down {r['down']:,}" if "up" in r else ""))
    stream, diff = results["stream one version"], results["diff"]
    print(f"diff rate / one stream's rate: {diff['rows'] / diff['seconds'] / (stream['rows'] / stream['seconds']):.2f} "
          "(a diff reads two streams)")
    print(f"peak RSS, 10x the rows: {diff['peak_mib'] - results['diff, a tenth of the rows']['peak_mib']:+.1f} MiB")


if __name__ == "__main__":
    time.sleep(0)
    main()
