"""Generate a large price list as a wholesaler would keep it: N articles (text codes such as
"10023"), each with three quantity breaks, customer-group surcharges and rounding to cents; and,
to go with it, a file of orders and a file of expected prices.

    python examples/generate_articles.py out/articles.toml                    # 2,000 articles
    python examples/generate_articles.py out/articles_v2.toml --raise 3       # prices up 3% on average
    python examples/generate_articles.py out/articles.toml --orders out/orders.parquet --rows 1000000
    python examples/generate_articles.py out/articles.toml --expectations out/articles.expected.csv

The same --articles and --seed give the same articles, so two versions differ only by --raise.
"""

from __future__ import annotations

import argparse
import random
from datetime import datetime, timedelta
from pathlib import Path

GROUPS = ("retail", "wholesale", "standard")
SURCHARGE = {"retail": 0.12, "wholesale": -0.05}
BREAKS = (1, 10, 50)  # quantity breaks: from 1, from 10, from 50
QUANTITIES = (1, 5, 10, 25, 50, 100, 250)


def articles(count: int, seed: int, raise_percent: float) -> list[tuple[str, list[float]]]:
    """(code, unit price per break) for each article; --raise moves each price by a random
    amount around the given percentage, so a diff sees ups, downs and unchanged prices."""
    rng = random.Random(seed)
    bump = random.Random(seed + 1)
    out = []
    for k in range(count):
        base = round(rng.uniform(0.5, 200.0), 2)
        units = [round(base * f, 2) for f in (1.0, 0.93, 0.86)]
        if raise_percent:
            change = bump.choice((0.0, raise_percent, raise_percent, 2 * raise_percent, -raise_percent))
            units = [round(u * (1 + change / 100), 2) for u in units]
        out.append((str(10_000 + k), units))
    return out


def description(items: list[tuple[str, list[float]]]) -> str:
    lines = [
        "# A generated price list: one matrix row per article and quantity break, customer-group",
        "# surcharges, the price rounded to cents. Made by examples/generate_articles.py.",
        "",
        "[products.article]",
        'entry = "price"',
        "",
        "[products.article.sources.breaks]",
        'kind = "matrix"',
        "rows = [",
    ]
    for code, units in items:
        for i, unit in enumerate(units):
            upper = f", to = {BREAKS[i + 1]}" if i + 1 < len(BREAKS) else ""
            lines.append(f'  {{ attrs = {{ article = "{code}" }}, quantity = {{ from = {BREAKS[i]}{upper} }}, '
                         f'vars = {{ unit = {unit} }}, result = "unit * (1 + surcharge)" }},')
    lines += ["]", ""]
    for group, surcharge in SURCHARGE.items():
        lines += [f"[products.article.sources.{group}]", 'kind = "environment"',
                  f"variables = {{ surcharge = {surcharge} }}", 'source = "breaks"', ""]
    lines += [
        "[products.article.sources.standard]", 'kind = "fallback"', "variables = { surcharge = 0.0 }",
        'source = "breaks"', "",
        "[products.article.sources.by_group]", 'kind = "branch"', 'on = "attribute"', 'attribute = "customer_group"',
        "branches = [", *(f'  {{ equals = "{g}", source = "{g}" }},' for g in SURCHARGE), "]",
        'otherwise = "standard"', "",
        "[products.article.sources.price]", 'kind = "round"', 'source = "by_group"', "",
        "[products.article.table]", 'table_attributes = ["customer_group"]', "seed = { date = 2027-01-01T00:00:00 }",
        "",
        "[[products.article.table.attributes]]", 'name = "customer_group"',
        "domains = [" + ", ".join(f'"{g}"' for g in GROUPS) + "]", "",
        "[[products.article.table.attributes]]", 'name = "article"',
        "domains = [" + ", ".join(f'"{code}"' for code, _ in items) + "]", "",
        "[[products.article.table.attributes]]", 'owner = "request"', 'name = "quantity"',
        "domains = [" + ", ".join(str(q) for q in QUANTITIES) + "]", "",
    ]
    return "\n".join(lines)


def unit_price(units: list[float], quantity: float, group: str) -> float | None:
    if quantity < BREAKS[0]:
        return None
    unit = units[sum(quantity >= b for b in BREAKS) - 1]
    value = unit * (1 + SURCHARGE.get(group, 0.0))
    return float(f"{value + 1e-9:.2f}")  # HALF-UP to cents for the positive prices made here


def write_orders(items: list[tuple[str, list[float]]], path: Path, rows: int, seed: int) -> None:
    import pyarrow as pa

    rng = random.Random(seed + 2)
    codes = [code for code, _ in items]
    start = datetime(2027, 1, 1)
    table = pa.table({
        "date": pa.array([start + timedelta(days=rng.randrange(365)) for _ in range(rows)], pa.timestamp("us")),
        "quantity": pa.array([float(rng.choice(QUANTITIES)) for _ in range(rows)], pa.float64()),
        "article": pa.array([rng.choice(codes) for _ in range(rows)], pa.string()),
        "customer_group": pa.array([rng.choice(GROUPS) for _ in range(rows)], pa.string()),
    })
    _write(table, path)


def write_expectations(items: list[tuple[str, list[float]]], path: Path, cases: int, seed: int) -> None:
    import pyarrow as pa

    rng = random.Random(seed + 3)
    rows: dict[str, list[object]] = {k: [] for k in ("product", "date", "quantity", "article", "customer_group",
                                                     "expected", "reason")}
    for _ in range(cases):
        code, units = rng.choice(items)
        group, quantity = rng.choice(GROUPS), float(rng.choice((0.5, *QUANTITIES)))
        price = unit_price(units, quantity, group)
        for key, value in (("product", "article"), ("date", "2027-03-01"), ("quantity", quantity), ("article", code),
                           ("customer_group", group), ("expected", "undefined" if price is None else str(price)),
                           ("reason", "below the first break" if price is None else "the break's unit price")):
            rows[key].append(value)
    _write(pa.table(rows), path)


def _write(table: object, path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.suffix == ".csv":
        import pyarrow.csv as pcsv

        pcsv.write_csv(table, path)
    else:
        import pyarrow.parquet as pq

        pq.write_table(table, path)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", type=Path, help="the description to write (.toml)")
    parser.add_argument("--articles", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--raise", dest="raise_percent", type=float, default=0.0, metavar="PERCENT")
    parser.add_argument("--orders", type=Path, help="also write this many --rows of orders (.parquet or .csv)")
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--expectations", type=Path, help="also write expected prices (.csv or .parquet)")
    parser.add_argument("--cases", type=int, default=200)
    args = parser.parse_args()
    items = articles(args.articles, args.seed, args.raise_percent)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(description(items), encoding="utf-8")
    if args.orders:
        write_orders(items, args.orders, args.rows, args.seed)
    if args.expectations:
        write_expectations(items, args.expectations, args.cases, args.seed)


if __name__ == "__main__":
    main()
