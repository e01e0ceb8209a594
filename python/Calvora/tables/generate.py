"""Price tables: the canonical enumeration of a product's demands in pure Python (the reference),
tables laid out by the product's columns, and whole tables written through pyarrow to the files
or databases of `outputs`.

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

One enumerator. The module enumerates every product's rows: the catalogue's stream
specification holds each product as a single table whose attributes are the table attributes
followed by the row attributes, so table k is rows k * n to (k + 1) * n of that one table (n,
the rows of a table, is the module's `table_size`), and a second product of the table
attributes alone numbers the tables. Files, Dask ranges and `generate_tables` all read those
rows, and files take the stream's own dictionaries and Arrow types.
"""

from __future__ import annotations

import itertools
import os
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol

from .._lowlevel import PriceWrapper
from ..catalog.compile import Catalog, CompiledProduct, ProductTable
from ..catalog.version import catalog_hash
from ..catalog.demand import DemandData, apply_sample
from ..description.schema import included_domains
from ..errors import CalvoraError
from ..money import Money, money_of, price_field, to_decimals
from .files import file_name
from .outputs import TEXT_STRUCTS, Sink, _pyarrow, destination
from ..typing import AttrSpec
from ..undefined import Undefined
from ..values import BOOLEAN_NAMESPACE, Reference, from_module, printable
from ..explanations.reasons import WORDED, worded

if TYPE_CHECKING:
    import pyarrow as pa

DEFAULT_CHUNK_SIZE = 65_536


def generate_demand_datas(attrs: Sequence[AttrSpec], seed: DemandData) -> Iterator[tuple[list[int], DemandData]]:
    """Every demand of a table in canonical order: one per combination of included domains,
    first attribute outermost, each sample applied to `seed` in attribute order. Yields the
    combination (positions in each attribute's full domain list) with the demand.

    This is the reference that `TableSpec.generate_table` matches. A seed without a start date
    starts with its own date, as the module's seed does; only a commodity "start_date" sample
    of None makes the start date follow the final date.
    """
    if seed.start_date is None:
        seed = replace(seed, start_date=seed.date)
    choices = [[i for i, _ in included_domains(domains)] for _, _, domains in attrs]
    for combination in itertools.product(*choices):
        data = seed
        for (owner, name, domains), i in zip(attrs, combination):
            data = apply_sample(owner, name, domains[i][1], data)
        yield list(combination), data


@dataclass(frozen=True)
class TableRange:
    """One table of a product: its place among the product's tables, the domain position of
    each table attribute, their samples (as the description gives them) and the rows the table
    spans in the product's stream."""

    product: str
    position: int
    indices: tuple[int, ...]
    key: dict[str, Any]
    start: int
    stop: int


def table_rows(catalog: Catalog, table: ProductTable) -> int:
    """The rows of each of the product's tables, as the module counts them."""
    return int(catalog.table_spec.table_size(table.index))


def table_ranges(catalog: Catalog, product: CompiledProduct) -> list[TableRange]:
    """The product's tables in canonical order (a single one when it has no table attribute),
    as the module enumerates them: each with its rows in the product's stream."""
    table = _table_of(product)
    rows = table_rows(catalog, table)
    tables = catalog.stream_spec.generate_table(table.stream + 1, table.seed.to_demand())
    if len(tables) * rows >= 2**64:
        raise CalvoraError(f"product {product.name!r} has more than 2**64 - 1 rows in all")
    names = [table.attrs[p][1] for p in table.table_attrs]
    ranges = []
    for position, (indices, _) in enumerate(tables):
        samples = [table.attrs[p][2][i][1] for p, i in zip(table.table_attrs, indices)]
        key = {name: _shown_sample(sample) for name, sample in zip(names, samples)}
        ranges.append(TableRange(product.name, position, tuple(indices), key, position * rows, (position + 1) * rows))
    return ranges


def layout(table: ProductTable) -> list[tuple[int, bool]]:
    """The shown attributes, as (attribute position, by value), in column order."""
    return [(p, by_value) for positions, by_value, visible in table.columns if visible for p in positions]


@dataclass
class PriceTable:
    """One generated table: which table it is, its column names and its rows."""

    product: str
    key: dict[str, Any]
    header: list[str]
    rows: list[list[Any]]

    def _repr_html_(self) -> str:
        """The table for notebooks: captioned with the product and the table attributes' values,
        prices right-aligned, an undefined price as "no price"."""
        from ..notebook import cell_text, html_table

        caption = self.product + "".join(f", {k} = {cell_text(v)}" for k, v in self.key.items())
        return html_table(caption, self.header, self.rows, numeric=[False] * (len(self.header) - 1) + [True])


def _products(catalog: Catalog, names: Iterable[str] | None) -> list[CompiledProduct]:
    chosen = [catalog.product(n) for n in names] if names is not None else list(catalog.products.values())
    return [p for p in chosen if p.table is not None] if names is None else chosen


def generate_tables(catalog: Catalog, products: Iterable[str] | None = None, *,
                    pricecls: Callable[[Any], Any] = PriceWrapper, undefined: Any = Undefined,
                    chunk_size: int = DEFAULT_CHUNK_SIZE) -> Iterator[PriceTable]:
    """Every table of the named products (default: every product with a table part), laid out
    by their columns (see the module docstring), price cells wrapped in `pricecls` so that
    consumers tell prices from attribute values with `isinstance`."""
    for product in _products(catalog, products):
        table = _table_of(product)
        shown = layout(table)
        header = [table.attrs[p][1] for p, _ in shown] + ["price"]
        column = {p: k for k, p in enumerate(table.stream_order)}
        ranges = table_ranges(catalog, product)
        chunks = catalog.stream_spec.iter_table_chunks(table.stream, table.seed.to_demand(), chunk_size)
        # The stream's rows in order, cut into the tables they belong to.
        items = ((combination, price) for indices, prices in chunks for combination, price in zip(indices, prices))
        for part in ranges:
            rows = []
            for combination, price in itertools.islice(items, part.stop - part.start):
                row = []
                for p, by_value in shown:
                    i = combination[column[p]]
                    row.append(_shown_sample(table.attrs[p][2][i][1]) if by_value else i)
                row.append(pricecls(undefined if price is None else price))
                rows.append(row)
            yield PriceTable(product.name, part.key, header, rows)


def _all_booleans(domains: list[tuple[bool, Any]]) -> bool:
    samples = [sample for _, sample in domains if sample is not None]
    return bool(samples) and all(isinstance(s, tuple) and s[0] == BOOLEAN_NAMESPACE for s in samples)


def _shown_sample(sample: Any) -> Any:
    return from_module(sample)


def _table_of(product: CompiledProduct) -> ProductTable:
    if product.table is None:
        raise CalvoraError(f'product "{product.name}" has no table part')
    return product.table


# ---- Record batches and files ----------------------------------------------------------------


@dataclass
class ProductFormat:
    """How the rows of a product's stream become file rows: the table attributes by value, the
    visible row columns by value or by domain position, then the price, and with `reasons` the
    reason (the title of an undefined result). Values are the stream's own: its dictionaries
    decoded, in its Arrow types; where the format holds no structs (CSV, spreadsheets,
    PostgreSQL), a struct-typed attribute (references, and samples of mixed kinds) is written as
    the text of its samples."""

    schema: "pa.Schema"
    columns: list[tuple[int, bool]]  # the stream's column, and whether it is shown by value
    price: int  # the stream's price column (the reason, when asked for, follows it)
    text: bool  # structs as text
    _texts: dict[int, "pa.Array"]
    reasons: bool = False
    # The stream's columns whose samples are all true or false, which the engine holds as
    # references (see `Calvora.values.BOOLEAN_NAMESPACE`): written as booleans.
    booleans: frozenset[int] = frozenset()
    # With reasons: the product and its table, whose samples word a choice that found nothing.
    product: CompiledProduct | None = None
    places: int | None = None  # prices as decimals of these places; None: as floats
    whole: frozenset[int] = frozenset()  # the stream's columns written as integers
    name: str = ""  # the product's name and its description's file, for messages
    file: str | None = None

    @classmethod
    def of(cls, catalog: Catalog, table: ProductTable, fmt: str = "parquet", reasons: bool = False, *,
           money: Money | None = None, integers: bool = False, name: str = "",
           file: str | None = None) -> "ProductFormat":
        """The format of a product's rows (`name` and the description's `file` name it in
        messages); with `money` (its `money_of`), prices with its places become decimals, its
        currency the price column's metadata; with `integers`, a request quantity whose samples
        are all whole numbers becomes an integer column."""
        pa = _pyarrow()
        empty = catalog.stream_spec.table_stream(table.stream, table.seed.to_demand(), start=0, stop=0)
        stream = pa.RecordBatchReader.from_stream(empty).schema
        column = {p: k for k, p in enumerate(table.stream_order)}
        rows = set(table.row_attrs)
        shown = [(p, True) for p in table.table_attrs] + [(p, by_value) for p, by_value in layout(table) if p in rows]
        text = fmt in TEXT_STRUCTS
        booleans = frozenset(column[p] for p, _ in shown if _all_booleans(table.attrs[p][2]))
        fields = []
        whole = set()
        for p, by_value in shown:
            value_type = stream.field(column[p]).type.value_type
            if not by_value:
                value_type = pa.int32()
            elif column[p] in booleans:
                value_type = pa.bool_()
            elif text and pa.types.is_struct(value_type):
                value_type = pa.string()
            elif integers and pa.types.is_floating(value_type) and whole_quantity(table.attrs[p]):
                value_type = pa.int64()
                whole.add(column[p])
            fields.append(pa.field(table.attrs[p][1], value_type))
        fields.append(price_field("price", money))
        if reasons:
            fields.append(pa.field("reason", pa.string()))
        product = next((p for p in catalog.products.values() if p.table is table), None) if reasons else None
        places = money.places if money is not None else None
        return cls(pa.schema(fields), [(column[p], by_value) for p, by_value in shown], len(column), text, {}, reasons,
                   booleans, product, places, frozenset(whole), name, file)

    @classmethod
    def of_files(cls, catalog: Catalog, product: CompiledProduct, fmt: str = "parquet",
                 reasons: bool = False) -> "ProductFormat":
        """The format of the product's written rows: prices as its money, whole quantities as
        integers. Frames and the Python API keep the stream's floats (`of`)."""
        return cls.of(catalog, _table_of(product), fmt, reasons, money=money_of(product.product), integers=True,
                      name=product.name, file=catalog.file)

    def shape(self, batch: "pa.RecordBatch") -> "pa.RecordBatch":
        pa = _pyarrow()
        arrays = []
        for k, by_value in self.columns:
            values = batch.column(k)
            if not by_value:
                arrays.append(values.indices)
            elif k in self.booleans:
                if k not in self._texts:
                    samples = values.dictionary.to_pylist()
                    self._texts[k] = pa.array([None if v is None else bool(v["id"]) for v in samples], pa.bool_())
                arrays.append(self._texts[k].take(values.indices))
            elif self.text and pa.types.is_struct(values.type.value_type):
                arrays.append(self._text_of(k, values.dictionary).take(values.indices))
            elif k in self.whole:
                arrays.append(values.dictionary_decode().cast(pa.int64()))
            else:
                arrays.append(values.dictionary_decode())
        price = batch.column(self.price)
        arrays.append(price if self.places is None else to_decimals(price, self.places, self.name, self.file))
        if self.reasons:
            arrays.append(self._reasons(batch))
        return pa.RecordBatch.from_arrays(arrays, schema=self.schema)

    def _reasons(self, batch: "pa.RecordBatch") -> "pa.Array":
        """The stream's reasons, each choice that found nothing worded from its row's samples;
        only those rows are read again."""
        pa = _pyarrow()
        import pyarrow.compute as pc

        titles = batch.column(self.price + 1).dictionary_decode()
        product = self.product
        if product is None or product.table is None:
            return titles
        chosen = pc.is_in(titles, value_set=pa.array(WORDED, pa.string()))
        if not pc.any(chosen).as_py():
            return titles
        rows = pc.indices_nonzero(chosen).to_pylist()
        table = product.table
        columns = [(table.attrs[p], batch.column(k).indices) for k, p in enumerate(table.stream_order)]
        seed = table.seed if table.seed.start_date is not None else replace(table.seed, start_date=table.seed.date)

        def data(row: int) -> DemandData:
            demand = seed
            for (owner, name, domains), indices in columns:
                demand = apply_sample(owner, name, domains[indices[row].as_py()][1], demand)
            return demand

        texts = worded(product, titles.filter(chosen).to_pylist(), lambda i: data(rows[i]))
        return pc.replace_with_mask(titles, chosen, pa.array(texts, pa.string()))

    def _text_of(self, k: int, dictionary: "pa.Array") -> "pa.Array":
        # A stream's dictionary is the attribute's samples, the same in every batch.
        if k not in self._texts:
            self._texts[k] = _pyarrow().array([_struct_text(v) for v in dictionary.to_pylist()], "string")
        return self._texts[k]


def whole_quantity(attr: AttrSpec) -> bool:
    """Whether an attribute is the request's quantity and every sample of it a whole number
    that an int64 holds exactly (a count of pallets, not a weight)."""
    owner, name, domains = attr
    samples = [sample for _, sample in domains]
    return (owner, name) == ("request", "quantity") and bool(samples) and all(
        isinstance(s, float) and s.is_integer() and abs(s) < 2**53 for s in samples)


def _struct_text(value: Any) -> str | None:
    """A struct sample as text: a reference `{name, id}` as `(name, id)`, a sample of mixed
    kinds (one field set) as its value's text."""
    if value is None:
        return None
    if set(value) == {"name", "id"}:
        if value["name"] == BOOLEAN_NAMESPACE:
            return "true" if value["id"] else "false"
        return str(Reference(value["name"], value["id"]))
    present = next((v for v in value.values() if v is not None), None)
    return _struct_text(present) if isinstance(present, dict) else None if present is None else str(present)


def product_batches(catalog: Catalog, table: ProductTable, shape: ProductFormat, start: int, stop: int,
                    chunk_size: int = DEFAULT_CHUNK_SIZE) -> Iterator["pa.RecordBatch"]:
    """Rows `start` to `stop` of the product's stream, batch by batch, in the file's columns.
    The one place that reads the module's rows for files and Dask."""
    pa = _pyarrow()
    stream = catalog.stream_spec.table_stream(table.stream, table.seed.to_demand(), start=start, stop=stop,
                                              chunk_size=chunk_size, reasons=shape.reasons)
    for batch in pa.RecordBatchReader.from_stream(stream):
        yield shape.shape(batch)


def table_readers(catalog: Catalog, products: Iterable[str] | None = None, *, fmt: str = "parquet",
                  chunk_size: int = DEFAULT_CHUNK_SIZE) -> Iterator[tuple[TableRange, "pa.RecordBatchReader"]]:
    """Every table of the named products (default: all with a table part), in canonical order,
    with a reader of its rows in the file's columns (`fmt` "csv" writes structs as text). A
    reader prices its rows as it is read; read each before taking the next."""
    pa = _pyarrow()
    for product in _products(catalog, products):
        table = _table_of(product)
        shape = ProductFormat.of_files(catalog, product, fmt)
        for part in table_ranges(catalog, product):
            batches = product_batches(catalog, table, shape, part.start, part.stop, chunk_size)
            yield part, pa.RecordBatchReader.from_batches(shape.schema, batches)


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


def write_tables(catalog: Catalog, out: str | os.PathLike[str], products: Iterable[str] | None = None, *,
                 chunk_size: int = DEFAULT_CHUNK_SIZE, progress: Progress | None = None,
                 reasons: bool = False, raw_csv: bool = False) -> list[TableStats]:
    """Write every table of the named products (default: all with a table part) to `out`: one
    file per product (Parquet, CSV or XLSX by suffix; `{product}` in `out` stands for the
    product's name and is required when several products are written), or one table per product
    in the database that a `duckdb:///FILE` or `postgresql://...` URL names (see `outputs`).
    With `reasons`, a `reason` column follows the price: why it is undefined, where it is.
    CSV text that a spreadsheet would run as a formula gets a leading `'` unless `raw_csv`.
    Returns one record per table."""
    chosen = _products(catalog, products)
    if not chosen:
        raise CalvoraError("no product of the description has a table part")
    stats: list[TableStats] = []
    with destination(out, len(chosen), raw_csv=raw_csv, version=catalog_hash(catalog)) as target:
        shapes = [ProductFormat.of_files(catalog, product, target.fmt, reasons) for product in chosen]
        # Everything is checked before anything is written, so a refused run changes nothing.
        for product, shape in zip(chosen, shapes):
            if reasons and "reason" in shape.schema.names[:-2]:
                raise CalvoraError(f'product "{printable(product.name)}": a table attribute is named "reason", like '
                                   "the column that the reasons are written to; rename the attribute")
            table_ranges(catalog, product)  # refuses a product of more rows than a stream numbers
            target.check(product.name, shape.schema, table_rows(catalog, _table_of(product)))
        for product, shape in zip(chosen, shapes):
            with target.open(product.name, shape.schema) as sink:
                stats += _write_product(catalog, product, shape, sink, chunk_size, progress)
    return stats


def _write_product(catalog: Catalog, product: CompiledProduct, shape: ProductFormat, sink: Sink, chunk_size: int,
                   progress: Progress | None) -> list[TableStats]:
    table = _table_of(product)
    stats: list[TableStats] = []
    for part in table_ranges(catalog, product):
        record = TableStats(product.name, part.key)
        if progress:
            progress.start(product.name, record.key, part.stop - part.start)
        began = time.perf_counter()
        batches = product_batches(catalog, table, shape, part.start, part.stop, chunk_size)
        sink.write_table(record.key, part.stop - part.start, _counted(record, progress, batches))
        record.seconds = time.perf_counter() - began
        stats.append(record)
        if progress:
            progress.finish(record)
    return stats


def _counted(record: TableStats, progress: Progress | None, batches: Iterator["pa.RecordBatch"]) -> Iterator["pa.RecordBatch"]:
    """The batches as they pass to the sink, counted into `record` and reported to `progress`."""
    for batch in batches:
        record.rows += batch.num_rows
        record.priced += batch.num_rows - batch.column("price").null_count
        if progress:
            progress.advance(batch.num_rows)
        yield batch
