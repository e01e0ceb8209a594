"""Chart benchmark: the shipped parcel tariff with its weight and quantity domains widened until
one zone's table has tens of millions of rows, charted by weight per service. Prints the rows the
chart prices against the rows of the table, the seconds to gather them (one `table_stream` call)
and to render the PNG, and the seconds the whole table would take to price at the same rate (a
1,000,000-row slice of the product's own stream, extrapolated). Goal: the chart's time follows
the rows it draws, not the table's size.

    python bench/charts.py [--weights N] [--quantities N] [--repeat R]
"""

import argparse
import statistics
import tempfile
import time
import tomllib
from collections.abc import Callable
from datetime import datetime
from pathlib import Path

import timing  # noqa: F401  (first: one BLAS thread for numpy and pyarrow)

import pyarrow as pa

import Calvora
from Calvora.tables.charts import chart_data, draw_chart
from Calvora.tables import table_ranges

PARCEL = Path(__file__).resolve().parents[1] / "examples" / "parcel.toml"


def widened(weights: int, quantities: int) -> Calvora.Catalog:
    with open(PARCEL, "rb") as f:
        data = tomllib.load(f)
    attributes = data["products"]["parcel"]["table"]["attributes"]
    for attribute in attributes:
        if attribute["name"] == "weight":
            attribute["domains"] = [round(0.01 * (i + 1), 2) for i in range(weights)]
        if attribute["name"] == "quantity":
            attribute["domains"] = list(range(1, quantities + 1))
    return Calvora.load(data)


def median_seconds(call: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        call()
        times.append(time.perf_counter() - began)
    return float(statistics.median(times))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--weights", type=int, default=2000)
    parser.add_argument("--quantities", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    catalog = widened(args.weights, args.quantities)
    table = catalog.product("parcel").table
    assert table is not None
    fix = {"zone": "eu", "date": datetime(2027, 3, 1), "quantity": 5}
    rows_in_table = catalog.table_spec.table_size(table.index)
    data = chart_data(catalog, "parcel", "weight", "service", fix)
    charted = sum(len(line.x) for line in data.series)
    gather = median_seconds(lambda: chart_data(catalog, "parcel", "weight", "service", fix), args.repeat)
    with tempfile.TemporaryDirectory() as tmp:
        render = median_seconds(lambda: draw_chart(data).savefig(Path(tmp) / "chart.png"), args.repeat)

    eu = next(part for part in table_ranges(catalog, catalog.product("parcel")) if part.key["zone"] == "eu")
    slice_rows = min(1_000_000, rows_in_table)
    seed = table.seed.to_demand()
    whole = median_seconds(lambda: pa.table(catalog.stream_spec.table_stream(
        table.stream, seed, start=eu.start, stop=eu.start + slice_rows)), args.repeat) * rows_in_table / slice_rows

    print(f"table rows (one zone):          {rows_in_table:>14,}")
    print(f"rows the chart prices:          {charted:>14,}")
    print(f"gathering them (table_stream):  {gather:>14.4f} s")
    print(f"rendering the PNG:              {render:>14.4f} s")
    print(f"whole table at the same rate:   {whole:>14.2f} s (extrapolated from {slice_rows:,} rows)")
    print(f"chart / whole table:            {(gather + render) / whole:>14.6f}")


if __name__ == "__main__":
    main()
