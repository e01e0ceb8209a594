"""`calvora check`'s warnings on generated day tables: matrices of one row per day (a date, or a
one-day band) for two start dates, 1,096 days each, as a tariff that prices by days elapsed
writes them. The shadow, overlap and gap checks find the rows that can meet a row by bound, so
the time grows with the rows, not with their pairs.

    python bench/check.py [--days N] [--repeat R]
"""

import argparse
import time
from datetime import datetime, timedelta

import Calvora
from Calvora.description.lint import check_description

START = datetime(2026, 1, 1)


def description(days: int, shape: str) -> dict[str, object]:
    rows = []
    for k in range(2):
        for n in range(days):
            day = START + timedelta(days=n)
            date = day if shape == "day" else {"from": day, "to": day + timedelta(days=1)}
            rows.append({"date": date, "start_date": START + timedelta(days=400 * k), "result": n})
    return {"products": {"p": {"entry": "days", "sources": {"days": {"kind": "matrix", "rows": rows}}}}}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=1096)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for shape in ("day", "band"):
        catalog = Calvora.load(description(args.days, shape))
        best = float("inf")
        for _ in range(args.repeat):
            began = time.perf_counter()
            warnings = check_description(catalog.description)
            best = min(best, time.perf_counter() - began)
        print(f"{shape:>5}: {2 * args.days} rows, {len(warnings)} warnings, check {best:.2f} s")


if __name__ == "__main__":
    main()
