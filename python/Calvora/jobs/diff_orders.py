"""What a new version of a description changes for real orders: every row of an order file
priced with both versions (as `price --demands` reads and prices it), and the revenue change in
total, by product and by any column of the file, the largest changes with identical ones
grouped, and, for the rows whose price did not move, the step that held them.

Money is summed in decimal, each distinct price (the decimal its float stands for) times the
number of rows that have it, never as a sum of floats. The rows are kept (the file's own columns,
converted, and both prices) until the end, so that the groups are made over the whole file
and a representative of each can be explained; memory follows the file's size.
"""

from __future__ import annotations

import os
from collections import Counter
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from decimal import Decimal
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..catalog.compile import Catalog, CompiledProduct
from ..catalog.version import catalog_hash
from ..catalog.demand import DemandData
from ..catalog.inputs import DEMAND_FIELDS
from ..tables.outputs import _pyarrow, destination, write_batches
from ..values import shown, value_text
from .price_file import (BATCH_ROWS, DemandFileError, _price_batch, check_columns, demand_schema, open_demands,
                         plan_columns)

if TYPE_CHECKING:
    import pyarrow as pa

PRODUCT = "product"
# Nine places hold every price a `round` to cents (or to any place up to the ninth) gives, and
# 21 digits before the point more than any revenue; a difference or a sum takes a digit or more
# of the 38 a decimal128 has.
MONEY = (30, 9)  # precision and the most places of a written price
# How many of the largest changes and of the groups of unmoved rows are shown (and explained).
LARGEST = 10
HELD_GROUPS = 50


@dataclass(frozen=True)
class Revenue:
    """The revenue of a set of rows in both versions: `rows` counted, of which `priced` have a
    price in both. A row without a price in a version adds nothing to that version's revenue."""

    label: str
    rows: int
    old: Decimal
    new: Decimal

    @property
    def change(self) -> Decimal:
        return self.new - self.old

    @property
    def relative(self) -> float | None:
        return float(self.change / self.old) if self.old else None


@dataclass(frozen=True)
class ChangeGroup:
    """Rows of one product whose price moved from `old` to `new` (None: no price), `rows` of
    them, and the inputs of the first."""

    product: str
    old: Decimal | None
    new: Decimal | None
    rows: int
    example: str

    @property
    def change(self) -> Decimal:
        return (self.new or Decimal(0)) - (self.old or Decimal(0))


@dataclass(frozen=True)
class HeldGroup:
    """Rows whose price stayed the same, held by one step of the new version's explanation."""

    product: str
    step: str
    rows: int
    example: str


@dataclass
class OrdersDiff:
    """What pricing an order file with both versions gave."""

    file: str
    total: Revenue
    by_product: list[Revenue]
    by_column: dict[str, list[Revenue]]
    largest: list[ChangeGroup]
    held: list[HeldGroup]
    unchanged: int = 0  # rows priced alike by both
    up: int = 0  # rows priced by both, higher by the new version
    down: int = 0
    unexplained: int = 0  # unchanged rows in groups too small to be explained
    newly_priced: int = 0
    newly_undefined: int = 0
    never_priced: int = 0
    errors: Counter[str] = field(default_factory=Counter)  # rows not read, by kind
    # The content hashes of the two descriptions, which say exactly which versions were compared.
    old_version: str = ""
    new_version: str = ""


def diff_orders(old: Catalog, new: Catalog, orders: str | os.PathLike[str], *, product: str | None = None,
                by: Sequence[str] = (), out: str | os.PathLike[str] | None = None, chunk_size: int = BATCH_ROWS,
                null_values: Sequence[str] = (), raw_csv: bool = False) -> OrdersDiff:
    """Price every row of `orders` (CSV or Parquet) with `old` and `new` and compare. The product
    of a row is its `product` column, or `product` for a file of one product (or the only
    product both versions have). `by` names columns of the file to total the revenue by. With
    `out`, every row is written with `old_price`, `new_price` and `change` (exact decimals).
    A row that cannot be read (as `price --demands` says) is counted and left out."""
    pa = _pyarrow()
    import pyarrow.compute as pc

    if out is not None:
        destination(out, raw_csv=raw_csv)  # an output it cannot write is refused before anything is read
    probe = _first_product(old, new, product)
    schema, _, batches = open_demands(orders, old.product(probe).inputs, chunk_size, null_values)
    names = schema.names
    if product is None and PRODUCT not in names:
        if len(set(old.products) & set(new.products)) != 1:
            raise DemandFileError(f"{orders}: no column \"product\": name the product of every row with --product")
        product = probe
    for name in by:
        if name not in names:
            raise DemandFileError(f"{orders}: no column {shown(name)} to total the revenue by "
                                  f"(columns: {', '.join(names)})")
    cells = Path(orders).suffix.lower() == ".csv"
    plans: dict[tuple[int, str], Any] = {}
    parts: list[Any] = []  # pa.Table: one per batch and product
    errors: Counter[str] = Counter()
    first_row = 0
    for batch in batches:
        row_numbers = pa.array(range(first_row, first_row + batch.num_rows), pa.int64())
        if product is not None:
            groups: Iterator[tuple[str, Any]] = iter([(product, None)])
        else:
            products = batch.column(PRODUCT)
            groups = ((str(p), pc.equal(products, p)) for p in pc.unique(products.drop_null()).to_pylist())
            missing = products.null_count
            if missing:
                errors['column "product": no product'] += missing
        for name, mask in groups:
            rows, numbers = (batch, row_numbers) if mask is None else (batch.filter(mask), row_numbers.filter(mask))
            priced: list[Any] = []
            for k, catalog in enumerate((old, new)):
                if name not in catalog.products:
                    raise DemandFileError(f"{orders}: product {shown(name)} is not in "
                                          f"{'the old' if k == 0 else 'the new'} version")
                compiled = catalog.product(name)
                if (k, name) not in plans:
                    plans[k, name] = _plan(compiled, schema, orders, cells)
                plan, wanted = plans[k, name]
                given = rows
                if priced and plans[0, name][1] == wanted:
                    # The cells the old version converted, read as the new one reads them: converted once.
                    first = priced[0][0]
                    given = pa.RecordBatch.from_arrays(first.columns[:rows.num_columns], names=rows.schema.names)
                # No reasons: the comparison reads prices only, and a reason costs an explanation.
                out_batch, refused = _price_batch(compiled, given, plan, orders, first_row, wanted, strict=False,
                                                  reasons=False)
                priced.append((out_batch, refused))
            (old_batch, old_refused), (new_batch, new_refused) = priced
            refused = {**new_refused, **old_refused}
            errors.update(e.kind for e in refused.values())
            n = old_batch.num_columns
            columns = {f: old_batch.column(k) for k, f in enumerate(old_batch.schema.names[:n - 3])}
            read = pc.is_valid(numbers)
            if refused:
                read = pc.invert(pc.is_in(pa.array(range(rows.num_rows), pa.int64()),
                                          value_set=pa.array(list(refused), pa.int64())))
            columns.update(_row=numbers, _product=pa.repeat(pa.scalar(name, pa.string()), rows.num_rows),
                           old_price=old_batch.column(n - 3), new_price=new_batch.column(new_batch.num_columns - 3),
                           _read=read)
            parts.append(pa.table(columns))
        first_row += batch.num_rows
    table = _combined(parts, orders, sort=product is None)
    report = _report(old, new, table, str(orders), by, errors)
    if out is not None:
        _write(table, out, raw_csv)
    return report


def _first_product(old: Catalog, new: Catalog, product: str | None) -> str:
    if product is not None:
        for catalog in (old, new):
            catalog.product(product)  # an unknown product is refused with its closest name
        return product
    shared = [p for p in old.products if p in new.products]
    if not shared:
        raise DemandFileError("the two versions have no product in common")
    return shared[0]


def _plan(compiled: CompiledProduct, schema: "pa.Schema", orders: str | os.PathLike[str], cells: bool) -> Any:
    import dataclasses

    names = [n for n in schema.names if n != PRODUCT]
    plan = dataclasses.replace(plan_columns(names, compiled.inputs, str(orders)), cells=cells)
    wanted = demand_schema(schema.names, compiled.inputs) if cells else schema
    check_columns(wanted, plan, orders)
    return plan, wanted


def _combined(parts: list["pa.Table"], orders: str | os.PathLike[str], sort: bool) -> "pa.Table":
    """The priced parts as one table in the file's order (`sort`: the parts are of one batch's
    products each, so a batch's rows come product by product)."""
    pa = _pyarrow()
    if not parts:
        return pa.table({"_row": pa.array([], pa.int64()), "_product": pa.array([], pa.string()),
                         "old_price": pa.array([], pa.float64()), "new_price": pa.array([], pa.float64()),
                         "_read": pa.array([], pa.bool_())})
    try:
        table = pa.concat_tables(parts, promote_options="permissive")
    except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
        raise DemandFileError(f"{orders}: the products read a column as different kinds: {error}") from None
    return table.sort_by("_row") if sort and len(parts) > 1 else table


def exact(price: float) -> Decimal:
    """A price as the decimal it stands for: the shortest text that reads back as the same
    float, which is the price a `round` gave (37.41, not 37.4099999999999965893948683515)."""
    return Decimal(repr(price))


def _sums(table: "pa.Table", keys: list[str], price: str) -> dict[Any, Decimal]:
    """The exact sum of `price` per value of `keys`: each distinct price times its count, in
    decimal. Orders repeat few prices, so this is a few thousand decimal products, not a
    million float additions."""
    sums: dict[Any, Decimal] = {}
    counted = table.group_by([*keys, price], use_threads=False).aggregate([([], "count_all")])
    for row in counted.to_pylist():
        if row[price] is None:
            continue
        key = tuple(row[k] for k in keys)
        sums[key] = sums.get(key, Decimal(0)) + exact(row[price]) * row["count_all"]
    return sums


def _revenues(read: "pa.Table", key: str | None, label: str = "") -> list[Revenue]:
    pa = _pyarrow()
    if key is None:
        read = read.append_column("_all", pa.repeat(pa.scalar(label, pa.string()), read.num_rows))
        key = "_all"
    rows = read.group_by(key, use_threads=False).aggregate([([], "count_all")]).to_pylist()
    old, new = _sums(read, [key], "old_price"), _sums(read, [key], "new_price")
    result = [Revenue(value_text(r[key]) if r[key] is not None else "(none)", r["count_all"],
                      old.get((r[key],), Decimal(0)), new.get((r[key],), Decimal(0))) for r in rows]
    return sorted(result, key=lambda r: (-abs(r.change), r.label))


def _report(old: Catalog, new: Catalog, table: "pa.Table", file: str, by: Sequence[str],
            errors: Counter[str]) -> OrdersDiff:
    import pyarrow.compute as pc

    # Only the columns the sums and groups read: a filter copies every column it is given.
    read = table.select(["_row", "_product", "old_price", "new_price", *dict.fromkeys(by)])
    if not pc.all(table.column("_read")).as_py():
        read = read.filter(table.column("_read"))
    total = _revenues(read, None, "total")
    before, after = read.column("old_price"), read.column("new_price")
    was, now = pc.is_valid(before), pc.is_valid(after)
    # The same price is the same float: both versions' prices come through the same rounding.
    same = pc.fill_null(pc.equal(before, after), False)
    unchanged = read.filter(same)
    # Moved: priced by one version only, or by both at different prices; no price in both is no change.
    moved = read.filter(pc.or_(pc.not_equal(was, now), pc.and_(pc.and_(was, now), pc.invert(same))))
    report = OrdersDiff(file, total[0] if total else Revenue("total", 0, Decimal(0), Decimal(0)),
                        _revenues(read, "_product"), {name: _revenues(read, name) for name in by},
                        _largest(table, moved), [], unchanged.num_rows,
                        up=_count(pc.greater(after, before)), down=_count(pc.less(after, before)),
                        newly_priced=_count(pc.and_(pc.invert(was), now)),
                        newly_undefined=_count(pc.and_(was, pc.invert(now))),
                        never_priced=_count(pc.and_(pc.invert(was), pc.invert(now))), errors=errors)
    report.held, report.unexplained = _held(old, new, table, unchanged)
    report.old_version, report.new_version = catalog_hash(old), catalog_hash(new)
    return report


def _count(mask: Any) -> int:
    import pyarrow.compute as pc

    return int(pc.sum(pc.cast(pc.fill_null(mask, False), "int64")).as_py() or 0)


def _largest(table: "pa.Table", moved: "pa.Table") -> list[ChangeGroup]:
    """The largest changes by row, identical ones (one product, same old and new price) one group."""
    groups = moved.group_by(["_product", "old_price", "new_price"], use_threads=False).aggregate(
        [("_row", "min"), ("_row", "count")]).to_pylist()
    changes = [ChangeGroup(g["_product"], None if g["old_price"] is None else exact(g["old_price"]),
                           None if g["new_price"] is None else exact(g["new_price"]), g["_row_count"], "")
               for g in groups]
    firsts = [g["_row_min"] for g in groups]
    order = sorted(range(len(changes)), key=lambda k: (-abs(changes[k].change), -changes[k].rows, firsts[k]))[:LARGEST]
    return [ChangeGroup(changes[k].product, changes[k].old, changes[k].new, changes[k].rows,
                        _example(table, firsts[k])) for k in order]


def _held(old: Catalog, new: Catalog, table: "pa.Table", unchanged: "pa.Table") -> tuple[list[HeldGroup], int]:
    """The step that held the unchanged rows, from the explanation of the first row of each of
    the largest groups of one product and one price (a group's rows took the same path, mostly);
    the rows of the smaller groups are counted, not explained."""

    groups = unchanged.group_by(["_product", "old_price"], use_threads=False).aggregate(
        [("_row", "min"), ("_row", "count")]).to_pylist()
    groups.sort(key=lambda g: (-g["_row_count"], g["_row_min"]))
    held: dict[tuple[str, str], list[Any]] = {}
    for g in groups[:HELD_GROUPS]:
        compiled = new.product(g["_product"])
        step = _holding_step(old.product(g["_product"]), compiled, _demand(table, g["_row_min"], compiled))
        entry = held.setdefault((g["_product"], step), [0, _example(table, g["_row_min"])])
        entry[0] += g["_row_count"]
    explained = sum(rows for rows, _ in held.values())
    result = [HeldGroup(p, step, rows, example) for (p, step), (rows, example) in held.items()]
    return sorted(result, key=lambda h: -h.rows), unchanged.num_rows - explained


def _holding_step(old: CompiledProduct, new: CompiledProduct, demand: DemandData) -> str:
    """What kept a demand's price: the deepest step of the new version's explanation whose
    value both versions share while a step under it changed (a minimum or a cap that still
    applies); where nothing on the way changed, the last step that chose among alternatives
    (the branch taken or the matrix row matched, which the new version left as it was). Its
    value is left out, so that rows held by one step at different prices read as one."""
    from ..explanations.explain import explain, step_notes
    from .expectations import _decisive

    before: dict[str, Any] = {}
    for step in explain(old, demand).steps:
        before.setdefault(step.name, step.value)
    steps = explain(new, demand).steps
    same = [before.get(step.name, step.value) == step.value and step.name in before for step in steps]
    held = None
    for k, step in enumerate(steps):
        if not same[k]:
            continue
        below = k + 1
        while below < len(steps) and steps[below].depth > step.depth:
            below += 1
        if not all(same[k + 1:below]):
            held = step
    if held is None:
        decisive = [step for step in steps if _decisive(step)]
        if not decisive:
            return "(no branch or matrix)"
        held = decisive[-1]
    notes = [note for note in step_notes(held, new) if not note.startswith("in decimal")]
    return f"{held.name} ({held.kind})" + (": " + "; ".join(notes) if notes else "")


def _inputs(table: "pa.Table") -> list[str]:
    return [n for n in table.column_names if not n.startswith("_") and n not in ("old_price", "new_price")]


def _example(table: "pa.Table", row: int) -> str:
    values = table.slice(row, 1).select(_inputs(table)).to_pylist()[0]
    return " ".join(f"{k}={value_text(v, digits=6)}" for k, v in values.items() if v is not None)


def _demand(table: "pa.Table", row: int, compiled: CompiledProduct) -> DemandData:
    values = table.slice(row, 1).to_pylist()[0]
    attrs = {k: v for k, v in values.items() if k in compiled.inputs.attributes and v is not None}
    quantity = values.get("quantity")
    return DemandData(values["date"], 1.0 if quantity is None else quantity, values.get("start_date"), attrs)


def _write(table: "pa.Table", out: str | os.PathLike[str], raw_csv: bool) -> None:
    import pyarrow.compute as pc

    pa = _pyarrow()
    columns = _inputs(table)
    if PRODUCT not in columns:
        columns.insert(0, "_product")
    result = table.select(columns).rename_columns([PRODUCT if n == "_product" else n for n in columns])
    prices = pa.chunked_array([table.column("old_price"), table.column("new_price")])
    money = pa.decimal128(MONEY[0], _places(prices))
    before, after = table.column("old_price").cast(money), table.column("new_price").cast(money)
    for name, column in (("old_price", before), ("new_price", after),
                         ("change", pc.subtract(after, before).cast(money))):
        result = result.append_column(name, column)
    write_batches(out, "diff", result.to_batches(), result.schema, raw_csv=raw_csv)


def _places(prices: Any) -> int:
    """The fewest decimal places that hold every price exactly (at least two: money; at most
    nine, past which a price is no rounded amount)."""
    import pyarrow.compute as pc

    places = 2
    for price in pc.unique(prices.drop_null()).to_pylist():
        exponent = exact(price).as_tuple().exponent
        if isinstance(exponent, int):
            places = max(places, -exponent)
    return min(places, MONEY[1])


def money(value: Decimal | None, places: int = 2) -> str:
    """A sum of money as the report shows it: its own places, at least `places`."""
    if value is None:
        return "-"
    text = format(value.normalize(), "f")
    whole, _, fraction = text.partition(".")
    return f"{whole}.{fraction.ljust(places, '0')}" if places or fraction else whole


def signed(value: Decimal) -> str:
    return ("+" if value > 0 else "") + money(value)


def render_orders_diff(report: OrdersDiff, width: int | None) -> Iterator[Any]:
    """The report as rich renderables for a terminal `width` columns wide; None: a pipe, where
    each table row is one line whatever its length (no cell wraps)."""
    from rich import box
    from rich.table import Table
    from rich.text import Text

    wrap = width is not None

    def table(title: str, *columns: str) -> Any:
        t = Table(title=title, title_justify="left", box=box.SIMPLE_HEAD, padding=(0, 1, 0, 0), pad_edge=False)
        for k, column in enumerate(columns):
            right = column not in ("", "product", "inputs of the first", "held by") and k > 0
            t.add_column(column, justify="right" if right else "left", no_wrap=not wrap or right,
                         overflow="fold" if wrap else "ignore")
        return t

    if report.old_version:
        yield Text(f"old version {report.old_version}")
        yield Text(f"new version {report.new_version}" if report.new_version != report.old_version else
                   "new version the same (the two descriptions price alike)")
    total = report.total
    relative = f" ({total.relative:+.2%})" if total.relative is not None else ""
    yield Text(f"{report.file}: {total.rows:,} orders: revenue {money(total.old)} -> {money(total.new)}, "
               f"{signed(total.change)}{relative}")
    notes = []
    if report.newly_priced or report.newly_undefined:
        notes.append(f"{report.newly_priced:,} newly priced, {report.newly_undefined:,} lost their price")
    if report.never_priced:
        notes.append(f"{report.never_priced:,} without a price in either version")
    if report.errors:
        notes.append(f"{sum(report.errors.values()):,} rows not read: "
                     + "; ".join(f"{n:,} × {kind}" for kind, n in report.errors.most_common()))
    for note in notes:
        yield Text(f"  {note}")
    for title, rows in [("by product", report.by_product),
                        *((f"by {name}", rows) for name, rows in report.by_column.items())]:
        t = table(f"Revenue {title}", title.removeprefix("by "), "orders", "old", "new", "change", "%")
        for r in rows:
            t.add_row(Text(r.label), f"{r.rows:,}", money(r.old), money(r.new), signed(r.change),
                      f"{r.relative:+.2%}" if r.relative is not None else "-")
        yield t
    if report.largest:
        t = table("Largest changes (identical ones grouped)", "product", "old", "new", "change", "orders",
                  "inputs of the first")
        for c in report.largest:
            t.add_row(Text(c.product), money(c.old), money(c.new), signed(c.change), f"{c.rows:,}", Text(c.example))
        yield t
    if report.held:
        t = table(f"Unchanged: {report.unchanged:,} orders", "product", "orders", "held by", "inputs of the first")
        for h in report.held[:LARGEST]:
            t.add_row(Text(h.product), f"{h.rows:,}", Text(h.step), Text(h.example))
        yield t
        rest = report.unexplained + sum(h.rows for h in report.held[LARGEST:])
        if rest:
            yield Text(f"  and {rest:,} unchanged orders held by other steps or in smaller groups")


__all__ = ["ChangeGroup", "HeldGroup", "OrdersDiff", "Revenue", "diff_orders", "render_orders_diff"]
