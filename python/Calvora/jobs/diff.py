"""Comparing two versions of a description row by row, the report a team reads before
publishing a price change: per product and table the rows compared, and how many went up, down,
newly got a price or lost it; per product the largest changes and the distribution of the
relative ones; optionally every changed row written out.

Both versions are read as two `table_stream`s side by side, over the rows they share: the
product's attributes in the old version's order (table attributes first), each with the samples
both versions include, so row k of one stream is row k of the other. Memory stays that of a
batch; the speed is the streams'. A product whose attributes differ in name or owner cannot be
compared row by row and is reported; rows of samples only one version has are counted.
"""

from __future__ import annotations

import math
import os
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from decimal import Decimal
from functools import lru_cache
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, overload

from .._defaults import DIFF_CHUNK_ROWS
from .._lowlevel import TableSpec
from ..catalog.compile import Catalog, CompiledProduct, ProductTable
from ..catalog.version import catalog_hash
from ..description.schema import included_domains
from ..errors import CalvoraError
from ..money import Money, money_of, price_field, to_decimals
from ..tables.outputs import FileDestination, _pyarrow, destination
from ..tables.generate import _shown_sample, whole_quantity
from ..tables.outputs import output_path, write_batches
from ..values import shown, value_text

if TYPE_CHECKING:
    import pyarrow as pa

# Relative changes are counted in these bins (lower bound included); the first and last are open.
HISTOGRAM_EDGES = (-0.20, -0.10, -0.05, -0.02, 0.0, 0.02, 0.05, 0.10, 0.20)
# A price that moved by less than this is unchanged: below any rounding a price list does.
TOLERANCE = 1e-9
LARGEST = 5
CHUNK_ROWS = DIFF_CHUNK_ROWS  # rows compared per step


@dataclass(frozen=True)
class Change:
    """One changed row: its attribute values (table attributes first), the old and new price."""

    values: dict[str, Any]
    old: float
    new: float

    @property
    def change(self) -> float:
        """The change as the decimal prices' difference (85.39 - 85.00 is 0.39, where the floats'
        difference is 0.3899999999999997), to the nearest float."""
        return float(exact_change(self.old, self.new))

    @property
    def relative(self) -> float:
        return self.change / abs(self.old) if self.old else math.inf


@dataclass
class TableCounts:
    """The counts of one table (`key`: its table attributes' samples)."""

    key: dict[str, Any]
    compared: int = 0
    up: int = 0
    down: int = 0
    newly_priced: int = 0
    newly_undefined: int = 0

    @property
    def changed(self) -> int:
        return self.up + self.down + self.newly_priced + self.newly_undefined


@dataclass
class ProductDiff:
    """Everything compared for one product, and what could not be."""

    product: str
    tables: list[TableCounts] = field(default_factory=list)
    largest: list[Change] = field(default_factory=list)  # by absolute change, largest first
    largest_relative: list[Change] = field(default_factory=list)
    histogram: list[int] = field(default_factory=lambda: [0] * (len(HISTOGRAM_EDGES) + 1))
    not_compared: list[str] = field(default_factory=list)  # why rows could not be compared
    only_old: int = 0  # rows of samples only the old version has
    only_new: int = 0
    seconds: float = 0.0
    places: int | None = None  # the decimal places the report shows prices with, where both versions have them

    @property
    def compared(self) -> int:
        return sum(t.compared for t in self.tables)


@dataclass
class DiffReport:
    products: list[ProductDiff]
    not_compared: list[str]  # products that could not be compared at all, with the reason
    # The content hashes of the two descriptions (`catalog.version.content_hash`), which say
    # exactly which versions were compared.
    old_version: str = ""
    new_version: str = ""


@lru_cache(maxsize=65_536)
def exact_change(old: float, new: float) -> Decimal:
    """`new - old` between the prices' shortest decimal forms: what a reader of the two prices
    computes by hand. Prices repeat, so differences are remembered."""
    return Decimal(repr(new)) - Decimal(repr(old))


def _both_places(old: CompiledProduct, new: CompiledProduct) -> tuple[Money | None, Money | None, bool]:
    """Each version's money, and whether both have places (then prices are compared as decimals)."""
    before, after = money_of(old.product), money_of(new.product)
    exact = before is not None and after is not None and before.places is not None and after.places is not None
    return before, after, exact


# ---- The shared rows -------------------------------------------------------------------------


def _key(sample: Any) -> tuple[str, Any]:
    return (type(sample).__name__, sample)


@dataclass
class _Shared:
    """The rows both versions have: attributes in the old order, each with the samples both
    include (in the old domain order), as the module's attribute specifications."""

    names: list[str]
    table_count: int  # how many of `names`, from the first, are table attributes
    old_attrs: list[Any]
    new_attrs: list[Any]
    samples: list[list[Any]]
    only_old: int
    only_new: int
    notes: list[str]


def _shared(old: ProductTable, new: ProductTable) -> _Shared | str:
    old_by = {a[1]: a for a in old.attrs}
    new_by = {a[1]: a for a in new.attrs}
    if set(old_by) != set(new_by):
        gone, added = sorted(set(old_by) - set(new_by)), sorted(set(new_by) - set(old_by))
        parts = ([f"only in the old version: {', '.join(gone)}"] if gone else []) + \
                ([f"only in the new version: {', '.join(added)}"] if added else [])
        return "its attributes differ (" + "; ".join(parts) + ")"
    owners = [n for n in old_by if old_by[n][0] != new_by[n][0]]
    if owners:
        return f"the owners of {', '.join(owners)} differ"
    order = [old.attrs[p][1] for p in old.stream_order]
    table_count = len(old.table_attrs)
    samples, notes = [], []
    old_rows = new_rows = shared_rows = 1
    for name in order:
        old_samples: list[Any] = [sample for _, sample in included_domains(old_by[name][2])]
        new_samples: list[Any] = [sample for _, sample in included_domains(new_by[name][2])]
        new_keys = {_key(s) for s in new_samples}
        old_keys = {_key(s) for s in old_samples}
        both = [s for s in old_samples if _key(s) in new_keys]
        removed = [s for s in old_samples if _key(s) not in new_keys]
        added = [s for s in new_samples if _key(s) not in old_keys]
        if removed or added:
            notes.append(f"{name}: " + "; ".join(
                ([f"{len(removed)} sample{'s' * (len(removed) != 1)} only in the old version "
                  f"({_few(removed)})"] if removed else []) +
                ([f"{len(added)} only in the new ({_few(added)})"] if added else [])))
        samples.append(both)
        old_rows *= len(old_samples)
        new_rows *= len(new_samples)
        shared_rows *= len(both)
    specs = [[(by[n][0], n, [(True, s) for s in shared]) for n, shared in zip(order, samples)]
             for by in (old_by, new_by)]
    return _Shared(order, table_count, specs[0], specs[1], samples, old_rows - shared_rows, new_rows - shared_rows,
                   notes)


def _few(samples: list[Any], count: int = 3) -> str:
    text = ", ".join(shown(_shown_sample(s)) for s in samples[:count])
    return text + (", ..." if len(samples) > count else "")


def _stream(product: CompiledProduct, attrs: list[Any], table: ProductTable, chunk_size: int) -> "pa.RecordBatchReader":
    pa = _pyarrow()
    spec = TableSpec()
    spec.add_product(product.program, attrs, [], [])
    stream = spec.table_stream(0, table.seed.to_demand(), chunk_size=chunk_size)
    return pa.RecordBatchReader.from_stream(stream)


def _side_by_side(old: "pa.RecordBatchReader", new: "pa.RecordBatchReader"
                  ) -> Iterator[tuple["pa.RecordBatch", "pa.RecordBatch"]]:
    """Pairs of equally long batches of the two streams, in order, whatever their batch sizes."""
    left: Any = None
    right: Any = None
    old_batches, new_batches = iter(old), iter(new)
    while True:
        if left is None or left.num_rows == 0:
            left = next(old_batches, None)
        if right is None or right.num_rows == 0:
            right = next(new_batches, None)
        if left is None or right is None:
            return
        n = min(left.num_rows, right.num_rows)
        yield left.slice(0, n), right.slice(0, n)
        left, right = left.slice(n), right.slice(n)


# ---- Comparing -------------------------------------------------------------------------------


def diff_catalogs(old: Catalog, new: Catalog, products: Iterable[str] | None = None, *,
                  out: str | os.PathLike[str] | None = None, chunk_size: int = CHUNK_ROWS,
                  raw_csv: bool = False) -> DiffReport:
    """Compare every table of the products (default: every product with a table part in either
    version) row by row; with `out`, also write every changed row (Parquet, CSV or XLSX by suffix,
    or a database URL; `{product}` in the name when several products are compared; `raw_csv` as
    for `outputs.destination`)."""
    names = list(products) if products is not None else \
        [n for n in dict.fromkeys([*old.products, *new.products])
         if (old.products.get(n) or new.products.get(n)).table is not None]  # type: ignore[union-attr]
    report = DiffReport([], [], catalog_hash(old), catalog_hash(new))
    pairs = []
    for name in names:
        if name not in old.products or name not in new.products:
            where = "new" if name in new.products else "old"
            if name not in old.products and name not in new.products:
                old.product(name)  # the unknown product's error, with the closest name
            report.not_compared.append(f"{name}: only in the {where} version")
            continue
        before, after = old.products[name], new.products[name]
        if before.table is None or after.table is None:
            report.not_compared.append(f"{name}: no table part in the {'old' if before.table is None else 'new'} version")
            continue
        pairs.append((before, after))
    # An output it cannot write is refused before anything is compared. A file is one per
    # product; a database gets a table per product in the one URL, which is no path to rewrite.
    output = None if out is None else destination(out, len(pairs), raw_csv=raw_csv)
    files = isinstance(output, FileDestination)
    if output is not None and not files:
        for before, _ in pairs:  # table names the database cannot keep apart
            output.check(f"{before.name}_changes", _pyarrow().schema([]), 0)
    for before, after in pairs:
        target = output_path(out, before.name) if files and out is not None else out
        report.products.append(diff_product(before, after, out=target, chunk_size=chunk_size, raw_csv=raw_csv))
    return report


def diff_product(old: CompiledProduct, new: CompiledProduct, *, out: str | os.PathLike[str] | None = None,
                 chunk_size: int = CHUNK_ROWS, raw_csv: bool = False) -> ProductDiff:
    """One product's two versions compared over the rows they share (see the module docstring)."""
    assert old.table is not None and new.table is not None
    result = ProductDiff(old.name)
    began = time.perf_counter()
    shared = _shared(old.table, new.table)
    if isinstance(shared, str):
        result.not_compared.append(f"{old.name}: {shared}: no row compared")
        return result
    result.only_old, result.only_new = shared.only_old, shared.only_new
    result.not_compared += [f"{old.name}: {note}" for note in shared.notes]
    rows_per_table = math.prod(len(s) for s in shared.samples[shared.table_count:])
    table_sizes = [len(s) for s in shared.samples[:shared.table_count]]
    tables = math.prod(table_sizes)
    for t in range(tables if rows_per_table else 0):
        key, rest = {}, t
        for name, size, samples in reversed(list(zip(shared.names, table_sizes, shared.samples))):
            rest, at = divmod(rest, size)
            key[name] = _shown_sample(samples[at])
        result.tables.append(TableCounts(dict(reversed(list(key.items())))))
    if not result.tables:
        return result
    before_money, after_money, exact = _both_places(old, new)
    if exact:
        assert before_money is not None and after_money is not None
        result.places = max(before_money.places or 0, after_money.places or 0)
    comparer = _Comparer(result, shared.names, rows_per_table, (before_money, after_money),
                         {k for k, attr in enumerate(shared.old_attrs) if whole_quantity(attr)})
    old_stream = _stream(old, shared.old_attrs, old.table, chunk_size)
    new_stream = _stream(new, shared.new_attrs, new.table, chunk_size)
    if out is None:
        for a, b in _side_by_side(old_stream, new_stream):
            comparer.add(a, b)
    else:
        write_batches(out, f"{old.name}_changes",
                      (comparer.add(a, b, rows=True) for a, b in _side_by_side(old_stream, new_stream)), raw_csv=raw_csv)
    result.seconds = time.perf_counter() - began
    return result


class _Comparer:
    """Counts and keeps the largest changes batch by batch; only a few rows are held."""

    def __init__(self, result: ProductDiff, names: list[str], rows_per_table: int,
                 money: tuple[Money | None, Money | None] = (None, None), whole: set[int] | None = None) -> None:
        self.result, self.names, self.rows_per_table = result, names, rows_per_table
        self.money = money
        self.whole = whole or set()  # columns of whole quantities, written as integers
        self.row = 0  # the first row of the next batch

    @overload
    def add(self, old: "pa.RecordBatch", new: "pa.RecordBatch", rows: Literal[True]) -> "pa.RecordBatch": ...
    @overload
    def add(self, old: "pa.RecordBatch", new: "pa.RecordBatch", rows: bool = False) -> "pa.RecordBatch | None": ...

    def add(self, old: "pa.RecordBatch", new: "pa.RecordBatch", rows: bool = False) -> "pa.RecordBatch | None":
        """Count one pair of batches; with `rows`, returns its changed rows in the output's
        columns."""
        pa = _pyarrow()
        import pyarrow.compute as pc

        price = len(self.names)
        before, after = old.column(price), new.column(price)
        change = pc.subtract(after, before)
        n = old.num_rows
        start = 0
        while start < n:
            table = (self.row + start) // self.rows_per_table
            stop = min(n, (table + 1) * self.rows_per_table - self.row)
            self._count(self.result.tables[table], before.slice(start, stop - start), after.slice(start, stop - start),
                        change.slice(start, stop - start))
            start = stop
        moved = pc.greater(pc.abs(change), TOLERANCE)
        switched = pc.not_equal(pc.is_valid(before), pc.is_valid(after))
        mask = pc.or_(pc.fill_null(moved, False), switched)
        self._largest(old, before, after, change, moved)
        self._histogram(before, change, moved)
        self.row += n
        if not rows:
            return None
        columns = [old.column(k).dictionary_decode().filter(mask) for k in range(price)]
        columns = [c.cast(pa.int64()) if k in self.whole else c for k, c in enumerate(columns)]
        prices = self._prices(before.filter(mask), after.filter(mask))
        fields = [pa.field(name, c.type) for name, c in zip(self.names, columns)] + [f for f, _ in prices]
        return pa.RecordBatch.from_arrays([*columns, *(c for _, c in prices)], schema=pa.schema(fields))

    def _prices(self, before: "pa.Array", after: "pa.Array") -> list[tuple["pa.Field", "pa.Array"]]:
        """The changed rows' old price, new price and change, exact: decimals of their places
        where both versions have places, else floats whose change is the decimal difference."""
        pa = _pyarrow()
        import pyarrow.compute as pc

        was, now = self.money
        currency = was.currency if was is not None and now is not None and was.currency == now.currency else None
        if self.result.places is not None:
            assert was is not None and now is not None and was.places is not None and now.places is not None
            before = to_decimals(before, was.places, self.result.product)
            after = to_decimals(after, now.places, self.result.product)
            change = pc.subtract(after, before)
        else:
            change = pa.array([None if b is None or a is None else float(exact_change(b, a))
                               for b, a in zip(before.to_pylist(), after.to_pylist())], pa.float64())
        return [(price_field("old_price", was).with_type(before.type), before),
                (price_field("new_price", now).with_type(after.type), after),
                (price_field("change", Money(None, currency)).with_type(change.type), change)]

    def _count(self, counts: TableCounts, before: "pa.Array", after: "pa.Array", change: "pa.Array") -> None:
        import pyarrow.compute as pc

        counts.compared += len(before)
        if before.null_count or after.null_count:
            was, now = pc.is_valid(before), pc.is_valid(after)
            counts.newly_priced += _true(pc.and_(pc.invert(was), now))
            counts.newly_undefined += _true(pc.and_(was, pc.invert(now)))
        counts.up += _true(pc.greater(change, TOLERANCE))
        counts.down += _true(pc.less(change, -TOLERANCE))

    def _largest(self, old: "pa.RecordBatch", before: "pa.Array", after: "pa.Array", change: "pa.Array",
                 moved: "pa.Array") -> None:
        import pyarrow.compute as pc

        if not _true(moved):
            return
        relative = pc.divide(change, pc.if_else(pc.equal(before, 0.0), None, pc.abs(before)))
        for size, kept in ((pc.abs(change), self.result.largest), (pc.abs(relative), self.result.largest_relative)):
            size = pc.if_else(moved, size, None)
            # A table can hold the same row twice (a sample listed twice): the report names each
            # change once, so more rows are looked at until there are enough distinct ones.
            valid, k = len(size) - size.null_count, LARGEST
            while True:
                found: list[Change] = []
                for i in pc.top_k_unstable(size, k=k).to_pylist():
                    if size[i].is_valid and (c := self._change(old, before, after, i)) not in found:
                        found.append(c)
                if len(found) >= LARGEST or k >= valid:
                    break
                k *= 4
            kept.extend(c for c in found if c not in kept)
        self.result.largest = sorted(self.result.largest, key=lambda c: -abs(c.change))[:LARGEST]
        self.result.largest_relative = sorted(self.result.largest_relative, key=lambda c: -abs(c.relative))[:LARGEST]

    def _change(self, old: "pa.RecordBatch", before: "pa.Array", after: "pa.Array", i: int) -> Change:
        values = {name: _shown_sample(old.column(k)[i].as_py()) for k, name in enumerate(self.names)}
        return Change(values, before[i].as_py(), after[i].as_py())

    def _histogram(self, before: "pa.Array", change: "pa.Array", moved: "pa.Array") -> None:
        import pyarrow.compute as pc

        relative = pc.if_else(moved, pc.divide(change, pc.abs(before)), None)
        below = [_true(pc.less(relative, edge)) for edge in HISTOGRAM_EDGES]
        total = _true(pc.is_valid(relative))
        counts = [below[0]] + [below[k] - below[k - 1] for k in range(1, len(below))] + [total - below[-1]]
        self.result.histogram = [a + b for a, b in zip(self.result.histogram, counts)]


def _true(mask: Any) -> int:
    import pyarrow.compute as pc

    return int(pc.sum(pc.cast(pc.fill_null(mask, False), "int64")).as_py() or 0)


def render_report(report: DiffReport) -> Iterator[Any]:
    """The report as rich renderables, product by product: a table of counts per table, the
    largest changes, a histogram of the relative changes, and what was not compared."""
    from rich import box
    from rich.table import Table
    from rich.text import Text

    if report.old_version:
        yield Text(f"old version {report.old_version}")
        yield Text(f"new version {report.new_version}" if report.new_version != report.old_version else
                   "new version the same (the two descriptions price alike)")
    for product in report.products:
        counts = Table(title=f"{product.product}: {product.compared:,} rows compared", box=box.SIMPLE_HEAD,
                       title_justify="left")
        counts.add_column("table", overflow="fold")
        for column in ("compared", "up", "down", "newly priced", "newly undefined"):
            counts.add_column(column, justify="right", no_wrap=True)
        for t in product.tables:
            label = " ".join(f"{k}={value_text(v, digits=6)}" for k, v in t.key.items()) or "-"
            counts.add_row(label, f"{t.compared:,}", f"{t.up:,}", f"{t.down:,}", f"{t.newly_priced:,}",
                           f"{t.newly_undefined:,}")
        yield counts
        for title, changes in (("largest changes", product.largest),
                               ("largest relative changes", product.largest_relative)):
            if changes:
                yield Text(f"  {title}:")
                for c in changes:
                    values = " ".join(f"{k}={value_text(v, digits=6)}" for k, v in c.values.items())
                    relative = f"{c.relative:+.1%}" if math.isfinite(c.relative) else "from 0"
                    if product.places is None:
                        amounts = (f"{value_text(c.old, digits=6)} -> {value_text(c.new, digits=6)} "
                                   f"({c.change:+.4g}")
                    else:
                        shown_places = Decimal(1).scaleb(-product.places)
                        amounts = (f"{Decimal(repr(c.old)).quantize(shown_places)} -> "
                                   f"{Decimal(repr(c.new)).quantize(shown_places)} "
                                   f"({exact_change(c.old, c.new).quantize(shown_places):+}")
                    yield Text(f"    {amounts}, {relative})  {values}")
        moved = sum(product.histogram)
        if moved:
            yield Text("  relative changes:")
            labels = ([f"below {HISTOGRAM_EDGES[0]:+.0%}"] +
                      [f"{a:+.0%} to {b:+.0%}" for a, b in zip(HISTOGRAM_EDGES, HISTOGRAM_EDGES[1:])] +
                      [f"{HISTOGRAM_EDGES[-1]:+.0%} and up"])
            width = max(len(label) for label in labels)
            peak = max(product.histogram)
            for label, count in zip(labels, product.histogram):
                bar = "█" * (round(30 * count / peak) if count else 0)
                yield Text(f"    {label:>{width}} {bar} {count:,}")
        if product.only_old or product.only_new:
            yield Text(f"  not compared: {product.only_old:,} rows only in the old version, "
                       f"{product.only_new:,} only in the new")
        for note in product.not_compared:
            yield Text(f"  not compared: {note}")
    for note in report.not_compared:
        yield Text(f"not compared: {note}")


__all__ = ["Change", "DiffReport", "HISTOGRAM_EDGES", "ProductDiff", "TableCounts", "diff_catalogs", "diff_product",
           "render_report"]
