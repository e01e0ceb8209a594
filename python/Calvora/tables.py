"""Price tables: the canonical enumeration of a product's demands in pure Python, tables laid
out by the product's columns, and whole tables written to Parquet or CSV through pyarrow.

Layout rule. A product's attributes split into table attributes (one table per combination of
their included domains, first attribute outermost) and row attributes (one row per combination,
first attribute outermost, the module's order). A table's columns are, in order, the attributes
of each visible column group, every one shown by its sample value when the group is `by_value`
and by its domain position otherwise, then the price, wrapped in `pricecls`. For a parcel
product with table attribute zone and columns ([date] by position, [service, weight] by value):

    zone = "eu"
    date  service   weight  price
    0     economy   0.5     PriceWrapper(4.86)
    0     economy   1.0     PriceWrapper(5.4)
    1     express   0.5     PriceWrapper(Undefined)

Files add the table attributes (by value) in front of the row columns, so one file holds every
table of a product; an undefined price is an empty cell.
"""

from __future__ import annotations

import itertools
import math
import os
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, replace
from datetime import datetime, timedelta
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol

from ._lowlevel import PriceWrapper
from .compile import Catalog, CompiledProduct, ModuleAttr, ProductTable
from .demand import DemandData, apply_sample
from .errors import CalvoraError
from .files import atomic_output, file_name, refuse_collisions, report_leftovers
from .undefined import Undefined
from .values import Reference

if TYPE_CHECKING:
    import pyarrow as pa

DEFAULT_CHUNK_SIZE = 65_536


def generate_demand_datas(attrs: Sequence[ModuleAttr], seed: DemandData) -> Iterator[tuple[list[int], DemandData]]:
    """Every demand of a table in canonical order: one per combination of included domains,
    first attribute outermost, each sample applied to `seed` in attribute order. Yields the
    combination (positions in each attribute's full domain list) with the demand.

    This is the reference that `TableSpec.generate_table` matches. A seed without a start date
    starts with its own date, as the module's seed does; only a commodity "start_date" sample
    of None makes the start date follow the final date.
    """
    if seed.start_date is None:
        seed = replace(seed, start_date=seed.date)
    choices = [[i for i, (included, _) in enumerate(domains) if included] for _, _, domains in attrs]
    for combination in itertools.product(*choices):
        data = seed
        for (owner, name, domains), i in zip(attrs, combination):
            data = apply_sample(owner, name, domains[i][1], data)
        yield list(combination), data


@dataclass
class TableKey:
    """One table of a product: the domain positions of its table attributes and the seed they
    make."""

    indices: list[int]
    values: dict[str, Any]
    seed: DemandData


def table_keys(table: ProductTable) -> Iterator[TableKey]:
    """The product's tables in canonical order (a single one when it has no table attribute)."""
    attrs = [table.attrs[i] for i in table.table_attrs]
    for indices, seed in generate_demand_datas(attrs, table.seed):
        values = {name: domains[i][1] for (_, name, domains), i in zip(attrs, indices)}
        yield TableKey(indices, values, seed)


def layout(table: ProductTable) -> list[tuple[int, bool]]:
    """The shown attributes, as (attribute position, by value), in column order."""
    return [(p, by_value) for positions, by_value, visible in table.columns if visible for p in positions]


def rows_per_table(table: ProductTable) -> int:
    return math.prod(sum(inc for inc, _ in table.attrs[i][2]) for i in table.row_attrs)


@dataclass
class PriceTable:
    """One generated table: which table it is, its column names and its rows."""

    product: str
    key: dict[str, Any]
    header: list[str]
    rows: list[list[Any]]


def _products(catalog: Catalog, names: Iterable[str] | None) -> list[CompiledProduct]:
    chosen = [catalog.product(n) for n in names] if names is not None else list(catalog.products.values())
    return [p for p in chosen if p.table is not None] if names is None else chosen


def generate_tables(catalog: Catalog, products: Iterable[str] | None = None, *,
                    pricecls: Callable[[Any], Any] = PriceWrapper, undefined: Any = Undefined) -> Iterator[PriceTable]:
    """Every table of the named products (default: every product with a table part), laid out
    by their columns (see the module docstring), price cells wrapped in `pricecls` so that
    consumers tell prices from attribute values with `isinstance`."""
    for product in _products(catalog, products):
        table = _table_of(product)
        shown = layout(table)
        header = [table.attrs[p][1] for p, _ in shown] + ["price"]
        rows_at = {p: k for k, p in enumerate(table.row_attrs)}
        table_at = {p: k for k, p in enumerate(table.table_attrs)}
        for key in table_keys(table):
            items = catalog.table_spec.generate_table(table.index, key.seed.to_demand())
            rows = []
            for combination, price in items:
                row = []
                for p, by_value in shown:
                    i = combination[rows_at[p]] if p in rows_at else key.indices[table_at[p]]
                    row.append(_shown_sample(table.attrs[p][2][i][1]) if by_value else i)
                row.append(pricecls(undefined if price is None else price))
                rows.append(row)
            yield PriceTable(product.name, {k: _shown_sample(v) for k, v in key.values.items()}, header, rows)


def _shown_sample(sample: Any) -> Any:
    return Reference(*sample) if isinstance(sample, tuple) else sample


def _table_of(product: CompiledProduct) -> ProductTable:
    if product.table is None:
        raise CalvoraError(f'product "{product.name}" has no table part')
    return product.table


# ---- Record batches and files ----------------------------------------------------------------


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:  # pragma: no cover - depends on the installation
        raise CalvoraError("writing tables needs pyarrow: pip install 'Calvora[arrow]'") from None
    return pyarrow


def table_batches(catalog: Catalog, table: ProductTable, seed: DemandData, chunk_size: int) -> Iterator["pa.RecordBatch"]:
    """The source of every table's rows: record batches with one int32 column of domain
    positions per row attribute (canonical order) and a float64 `price` column, null where the
    price is undefined. The one place that talks to the module's table generation."""
    pa = _pyarrow()
    names = [table.attrs[p][1] for p in table.row_attrs]
    stream = catalog.table_spec.table_stream(table.index, seed.to_demand(), chunk_size=chunk_size)
    # The stream's row columns come in the same order as the row attributes; their dictionary
    # indices are the domain positions, so the samples' own dictionaries are not needed here.
    for batch in pa.RecordBatchReader.from_stream(stream):
        columns = [batch.column(k).indices.cast(pa.int32()) for k in range(len(names))]
        yield pa.RecordBatch.from_arrays([*columns, batch.column(len(names))], names=[*names, "price"])


def _arrow_samples(pa: Any, samples: list[Any]) -> "pa.Array":
    """An attribute's samples as one Arrow array, typed when they share a type, else text."""
    kinds = {type(s) for s in samples if s is not None}
    if kinds <= {float, int}:
        return pa.array(samples, pa.float64())
    if kinds == {str}:
        return pa.array(samples, pa.string())
    if kinds == {datetime}:
        return pa.array(samples, pa.timestamp("us"))
    if kinds == {timedelta}:
        return pa.array(samples, pa.duration("us"))
    return pa.array([None if s is None else str(_shown_sample(s)) for s in samples], pa.string())


@dataclass
class ProductFormat:
    """How a product's batches become file rows: which columns, in which order and type."""

    schema: "pa.Schema"
    key_columns: list[tuple[str, "pa.Array"]]  # table attributes: name, samples by domain
    row_columns: list[tuple[str, int, "pa.Array | None"]]  # name, position among row attrs, samples or None (position)

    @classmethod
    def of(cls, table: ProductTable) -> "ProductFormat":
        pa = _pyarrow()
        samples = {p: _arrow_samples(pa, [s for _, s in table.attrs[p][2]]) for p in range(len(table.attrs))}
        rows_at = {p: k for k, p in enumerate(table.row_attrs)}
        keys = [(table.attrs[p][1], samples[p]) for p in table.table_attrs]
        rows = [(table.attrs[p][1], rows_at[p], samples[p] if by_value else None)
                for p, by_value in layout(table) if p in rows_at]
        fields = [pa.field(name, values.type) for name, values in keys]
        fields += [pa.field(name, values.type if values is not None else pa.int32()) for name, _, values in rows]
        fields.append(pa.field("price", pa.float64()))
        return cls(pa.schema(fields), keys, rows)

    def shape(self, batch: "pa.RecordBatch", key: TableKey) -> "pa.RecordBatch":
        pa = _pyarrow()
        n = batch.num_rows
        arrays = [values.take(pa.array([i] * n, pa.int32()))
                  for (_, values), i in zip(self.key_columns, key.indices)]
        for _, k, values in self.row_columns:
            positions = batch.column(k)
            arrays.append(positions if values is None else values.take(positions))
        arrays.append(batch.column(batch.num_columns - 1))
        return pa.RecordBatch.from_arrays(arrays, schema=self.schema)


@dataclass
class TableStats:
    product: str
    key: dict[str, Any]
    rows: int = 0
    priced: int = 0
    seconds: float = 0.0

    @property
    def undefined(self) -> int:
        return self.rows - self.priced

    @property
    def rows_per_second(self) -> float:
        return self.rows / self.seconds if self.seconds > 0 else float("inf")


class Progress(Protocol):
    """What `write_tables` reports while it works (the command line draws bars from it)."""

    def start(self, product: str, key: dict[str, Any], rows: int) -> None: ...
    def advance(self, rows: int) -> None: ...
    def finish(self, stats: TableStats) -> None: ...


def output_path(out: str | os.PathLike[str], product: str) -> Path:
    """Where a product's file goes: `out` with `{product}` standing for the product's name in
    its file-name form (`files.file_name`), which never leaves the folder `out` names."""
    return Path(str(out).replace("{product}", file_name(product)))


def output_format(path: str | os.PathLike[str]) -> str:
    suffix = Path(path).suffix.lower()
    if suffix not in (".parquet", ".csv"):
        raise CalvoraError(f"{path}: unknown table format {suffix or '(no suffix)'}: expected .parquet or .csv")
    return suffix[1:]


class _FileWriter:
    def __init__(self, path: Path, fmt: str, schema: "pa.Schema") -> None:
        if fmt == "parquet":
            import pyarrow.parquet as pq

            self._writer = pq.ParquetWriter(path, schema)
        else:
            import pyarrow.csv as pcsv

            self._writer = pcsv.CSVWriter(path, schema)

    def write(self, batch: "pa.RecordBatch") -> None:
        self._writer.write_batch(batch)

    def close(self) -> None:
        self._writer.close()


def write_tables(catalog: Catalog, out: str | os.PathLike[str], products: Iterable[str] | None = None, *,
                 chunk_size: int = DEFAULT_CHUNK_SIZE, progress: Progress | None = None) -> list[TableStats]:
    """Write every table of the named products (default: all with a table part) to `out`, one
    file per product (Parquet or CSV by suffix; `{product}` in `out` stands for the product's
    name and is required when several products are written). Returns one record per table."""
    chosen = _products(catalog, products)
    if not chosen:
        raise CalvoraError("no product of the description has a table part")
    if len(chosen) > 1 and "{product}" not in str(out):
        raise CalvoraError(f"{out}: several products are written, so the output name needs "
                           "{product} in it (for example out/{product}.parquet)")
    fmt = output_format(out)
    for product in chosen:
        if rows_per_table(_table_of(product)) >= 2**63:
            raise CalvoraError(f'product "{product.name}": a table of {rows_per_table(_table_of(product)):,} rows '
                               "is more than a file can number")
    paths = {product.name: output_path(out, product.name) for product in chosen}
    refuse_collisions(paths.items())
    for folder in sorted({path.parent for path in paths.values()}):
        report_leftovers(folder)
    stats: list[TableStats] = []
    for product in chosen:
        table = _table_of(product)
        shape = ProductFormat.of(table)
        path = paths[product.name]
        total = rows_per_table(table)
        try:
            stats += _write_product(catalog, product.name, table, shape, path, fmt, total, chunk_size, progress)
        except OSError as error:
            raise CalvoraError(f"cannot write {path}: {error.strerror or error}") from error
    return stats


def _write_product(catalog: Catalog, name: str, table: ProductTable, shape: ProductFormat, path: Path, fmt: str,
                   total: int, chunk_size: int, progress: Progress | None) -> list[TableStats]:
    stats: list[TableStats] = []
    with atomic_output(path) as temporary:
        writer = _FileWriter(temporary, fmt, shape.schema)
        try:
            for key in table_keys(table):
                record = TableStats(name, {k: _shown_sample(v) for k, v in key.values.items()})
                if progress:
                    progress.start(name, record.key, total)
                began = time.perf_counter()
                for batch in table_batches(catalog, table, key.seed, chunk_size):
                    writer.write(shape.shape(batch, key))
                    record.rows += batch.num_rows
                    record.priced += batch.num_rows - batch.column(batch.num_columns - 1).null_count
                    if progress:
                        progress.advance(batch.num_rows)
                record.seconds = time.perf_counter() - began
                stats.append(record)
                if progress:
                    progress.finish(record)
        finally:
            writer.close()
    return stats
