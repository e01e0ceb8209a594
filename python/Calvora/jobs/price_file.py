"""Pricing a file of demands: every row of a CSV or Parquet file (`date`, `quantity`, optional
`start_date`, one column per attribute) priced batch by batch, from the Arrow columns themselves
(`Program.execute_arrow`) where they already hold the declared kinds and through demand objects
(`Program.execute_many`) otherwise, and written out with its price and, where there is none, the reason.

Columns are read as the description declares the attributes (an article whose samples are text
stays text even where a CSV holds only digits). A column that the product does not read is
reported and left out of the demands. Memory follows the batch size, not the file's: the input
is read, priced and written one record batch at a time.
"""

from __future__ import annotations

import os
import time
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .._lowlevel import UnitaryDemand
from ..catalog.compile import Catalog, CompiledProduct
from ..errors import CalvoraError
from ..catalog.inputs import DATETIME, DEMAND_FIELDS, NUMBER, REFERENCE, STRING, ProductInputs
from ..tables.outputs import _pyarrow, destination
from ..tables.generate import DEFAULT_CHUNK_SIZE, Progress, TableStats
from ..tables.outputs import write_batches
from ..values import Reference, shown

if TYPE_CHECKING:
    import pyarrow as pa

FORMATS = (".parquet", ".csv")
# Rows read, priced and written at a time. Large, because equal demands within a batch are
# priced once: a million orders of a few thousand articles make a few thousand demands.
BATCH_ROWS = 1 << 20


class DemandFileError(CalvoraError, ValueError):
    """A demand file that cannot be read or priced: the message names the file and the column."""


@dataclass
class BatchResult:
    """What `price_file` did: the counts and time (as for a table) and the columns it ignored,
    each with the reason."""

    stats: TableStats
    ignored: dict[str, str] = field(default_factory=dict)


@dataclass(frozen=True)
class ColumnPlan:
    """Which column of the file feeds which part of a demand."""

    date: str
    quantity: str | None
    start_date: str | None
    attrs: dict[str, frozenset[str]]  # column (= attribute) name -> declared kinds
    ignored: dict[str, str]  # column name -> why nothing reads it


def plan_columns(names: list[str], inputs: ProductInputs, file: str = "") -> ColumnPlan:
    """Map a file's columns onto a product's demands; a column that nothing reads is ignored
    with the reason (the closest attribute name where there is one)."""
    where = f"{file}: " if file else ""
    if "date" not in names:
        raise DemandFileError(f"{where}no column \"date\": a demand file needs date, and may have quantity, "
                              f"start_date and one column per attribute ({', '.join(inputs.attributes) or 'none'})")
    attrs, ignored = {}, {}
    for name in names:
        if name in DEMAND_FIELDS:
            continue
        if name in inputs.attributes:
            attrs[name] = inputs.attributes[name]
        else:
            ignored[name] = inputs.unknown(name)
    return ColumnPlan("date", "quantity" if "quantity" in names else None,
                      "start_date" if "start_date" in names else None, attrs, ignored)


def arrow_type(kinds: frozenset[str]) -> "pa.DataType | None":
    """The Arrow type a column of these declared kinds is read as (None: as the file has it)."""
    pa = _pyarrow()
    kind = next(iter(kinds)) if len(kinds) == 1 else None
    return {STRING: pa.string(), NUMBER: pa.float64(), DATETIME: pa.timestamp("us")}.get(kind or "")


def open_demands(path: str | os.PathLike[str], inputs: ProductInputs, batch_size: int = DEFAULT_CHUNK_SIZE
                 ) -> tuple[list[str], int | None, Iterator["pa.RecordBatch"]]:
    """A demand file's column names, its row count where the format stores it, and its record
    batches; CSV cells are read as the declared kinds of their columns (empty: not set)."""
    pa = _pyarrow()
    fmt = Path(path).suffix.lower()
    if fmt not in FORMATS:
        raise DemandFileError(f"{path}: unknown demand file format {fmt or '(no suffix)'}: expected .parquet or .csv")
    try:
        with open(path, "rb"):  # a missing or unreadable file in the system's words, not Arrow's
            pass
        if fmt == ".parquet":
            import pyarrow.parquet as pq

            parquet = pq.ParquetFile(path)
            return (parquet.schema_arrow.names, parquet.metadata.num_rows,
                    parquet.iter_batches(batch_size=batch_size))
        import pyarrow.csv as pcsv

        header = pcsv.open_csv(path, read_options=pcsv.ReadOptions(block_size=1 << 16)).schema.names
        types = {"date": pa.timestamp("us"), "start_date": pa.timestamp("us"), "quantity": pa.float64()}
        for name in header:
            if name in inputs.attributes and (t := arrow_type(inputs.attributes[name])) is not None:
                types[name] = t
        reader = pcsv.open_csv(path, read_options=pcsv.ReadOptions(block_size=1 << 24),
                               convert_options=pcsv.ConvertOptions(column_types=types, strings_can_be_null=True))
        return header, None, iter(reader)
    except (pa.ArrowInvalid, OSError) as error:
        raise DemandFileError(f"{path}: cannot read the demands: {_arrow_message(error)}") from None


def _arrow_message(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error).splitlines()[0] if str(error) else type(error).__name__


def _python_values(column: "pa.Array", kinds: frozenset[str], name: str) -> list[Any]:
    """A column's values as the module's demand attributes take them, in the declared kind.
    Repeated values share one Python object: a column is dictionary-encoded first, so a million
    rows of a few hundred articles make a few hundred objects."""
    pa = _pyarrow()
    import pyarrow.compute as pc

    kind = next(iter(kinds)) if len(kinds) == 1 else None
    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    try:
        if kind == STRING and not pa.types.is_string(column.type) and not pa.types.is_dictionary(column.type):
            if pa.types.is_floating(column.type) and pc.all(pc.equal(column, pc.floor(column))).as_py() is not False:
                column = column.cast(pa.int64())
            column = column.cast(pa.string())
        elif kind == NUMBER and not pa.types.is_floating(column.type):
            column = column.cast(pa.float64())
        elif kind == DATETIME and not pa.types.is_timestamp(column.type):
            column = column.cast(pa.timestamp("us"))
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
        raise DemandFileError(f"column {shown(name)}: expected {kind} values: {_arrow_message(error)}") from None
    if pa.types.is_timestamp(column.type) and column.type.tz is not None:
        raise DemandFileError(f"column {shown(name)}: expected local date-times without a time zone, "
                              f"got {column.type.tz}")
    encoded = column if pa.types.is_dictionary(column.type) else column.dictionary_encode()
    values = encoded.dictionary.to_pylist()
    values = [_module_value(v, kind, name) for v in values]
    indices = encoded.indices.to_pylist()
    return [None if i is None else values[i] for i in indices]


def _module_value(value: Any, kind: str | None, name: str) -> Any:
    if value is None or isinstance(value, (float, str, datetime)):
        return value
    if isinstance(value, bool):
        raise DemandFileError(f"column {shown(name)}: expected a number, string, date-time, duration or "
                              f"reference, got {shown(value)}")
    if isinstance(value, int):
        return float(value)
    if isinstance(value, Mapping) and kind in (REFERENCE, None):
        ref = value.get("ref", value.get("name"))
        if isinstance(ref, str) and isinstance(value.get("id"), int):
            return (ref, value["id"])
    if isinstance(value, Reference):
        return (value.name, value.id)
    try:
        from ..values import to_typed_value, for_module

        return for_module(to_typed_value(value))
    except ValueError as error:
        raise DemandFileError(f"column {shown(name)}: {error}") from None


def normalized(batch: "pa.RecordBatch", plan: ColumnPlan) -> "pa.RecordBatch":
    """`batch` with its date columns as date-times (microseconds) and its quantity as numbers;
    a null date is refused."""
    pa = _pyarrow()
    columns = list(batch.columns)
    for name, kind, arrow in ((plan.date, "date-times", pa.timestamp("us")),
                              (plan.start_date, "date-times", pa.timestamp("us")),
                              (plan.quantity, "numbers", pa.float64())):
        if name is None:
            continue
        k = batch.schema.get_field_index(name)
        column = columns[k]
        if pa.types.is_timestamp(column.type) and column.type.tz is not None:
            raise DemandFileError(f"column {shown(name)}: expected local date-times without a time zone, "
                                  f"got {column.type.tz}")
        try:
            columns[k] = column.cast(arrow)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
            raise DemandFileError(f"column {shown(name)}: expected {kind}: {_arrow_message(error)}") from None
    if columns[batch.schema.get_field_index(plan.date)].null_count:
        raise DemandFileError('column "date": a demand needs a date, and a row has none')
    schema = pa.schema([pa.field(n, c.type) for n, c in zip(batch.schema.names, columns)])
    return pa.RecordBatch.from_arrays(columns, schema=schema)


def demands_of(batch: "pa.RecordBatch", plan: ColumnPlan) -> list[UnitaryDemand]:
    """One demand per row of a `normalized` batch; a null quantity is 1, a null start date the
    date, a null attribute cell leaves the attribute unset."""
    n = batch.num_rows
    dates = _python_values(batch.column(plan.date), frozenset({DATETIME}), "date")
    quantities: list[Any] = [1.0] * n
    if plan.quantity is not None:
        quantities = batch.column(plan.quantity).fill_null(1.0).to_pylist()
    starts = dates
    if plan.start_date is not None:
        starts = [s if s is not None else d for s, d in
                  zip(_python_values(batch.column(plan.start_date), frozenset({DATETIME}), "start_date"), dates)]
    names = list(plan.attrs)
    columns = [_python_values(batch.column(name), plan.attrs[name], name) for name in names]
    if not names:
        attrs: list[dict[str, Any]] = [{} for _ in range(n)]
    elif all(batch.column(name).null_count == 0 for name in names):
        attrs = [dict(zip(names, values)) for values in zip(*columns)]
    else:
        attrs = [{k: v for k, v in zip(names, values) if v is not None} for values in zip(*columns)]
    return list(map(UnitaryDemand, dates, quantities, starts, attrs))


def _native_demands(batch: "pa.RecordBatch", plan: ColumnPlan) -> "pa.RecordBatch | None":
    """The demand columns of a `normalized` batch as `Program.execute_arrow` reads them, or None
    where an attribute's column is not already of its one declared kind (numbers, texts or a
    dictionary of texts, date-times to the microsecond); `demands_of` then converts it."""
    pa = _pyarrow()
    names, columns = ["date"], [batch.column(plan.date)]
    for field_name, name in (("quantity", plan.quantity), ("start_date", plan.start_date)):
        if name is not None:
            names.append(field_name)
            columns.append(batch.column(name))
    for name, kinds in plan.attrs.items():
        column = batch.column(name)
        kind = next(iter(kinds)) if len(kinds) == 1 else None
        t = column.type
        texts = t.value_type if pa.types.is_dictionary(t) and pa.types.is_integer(t.index_type) else t
        if not ((kind == NUMBER and (pa.types.is_integer(t) or pa.types.is_float32(t) or pa.types.is_float64(t)))
                or (kind == STRING and (pa.types.is_string(texts) or pa.types.is_large_string(texts)))
                or (kind == DATETIME and pa.types.is_timestamp(t) and t.tz is None and t.unit != "ns")):
            return None
        names.append(name)
        columns.append(column)
    return pa.RecordBatch.from_arrays(columns, names=names)


def _free_name(name: str, taken: set[str]) -> str:
    if name not in taken:
        return name
    k = 2
    while f"{name}_{k}" in taken:
        k += 1
    return f"{name}_{k}"


def price_file(catalog: Catalog, product: str, demands: str | os.PathLike[str], out: str | os.PathLike[str], *,
               chunk_size: int = BATCH_ROWS, progress: Progress | None = None) -> BatchResult:
    """Price every row of `demands` (CSV or Parquet) for `product` and write the rows, with
    `price` (empty where there is none) and `reason` (why not), to `out` (Parquet or CSV by
    suffix). The output replaces `out` only once complete.

    Columns: `date` (required), `quantity` (default 1), `start_date` (default: the date) and one
    per attribute, read as the description declares it; empty cells leave an attribute unset.
    Columns the product does not read are left out of the demands and listed in the result."""
    pa = _pyarrow()
    compiled = catalog.product(product)
    destination(out)  # an output it cannot write is refused before anything is read
    names, total, batches = open_demands(demands, compiled.inputs, chunk_size)
    plan = plan_columns(names, compiled.inputs, str(demands))
    stats = TableStats(product, {})
    if progress:
        progress.start(product, {}, total)  # type: ignore[arg-type]  # None: a CSV's rows are not known ahead
    began = time.perf_counter()

    def priced() -> Iterator[Any]:
        for batch, out_batch in priced_batches(compiled, plan, batches, demands):
            stats.rows += batch.num_rows
            stats.priced += batch.num_rows - out_batch.column(out_batch.num_columns - 2).null_count
            if progress:
                progress.advance(batch.num_rows)
            yield out_batch

    write_batches(out, product, priced(), _output_schema(pa.schema([(n, pa.null()) for n in names])))
    stats.seconds = time.perf_counter() - began
    if progress:
        progress.finish(stats)
    return BatchResult(stats, plan.ignored)


def priced_batches(compiled: CompiledProduct, plan: ColumnPlan, batches: Iterator["pa.RecordBatch"],
                   file: str | os.PathLike[str], *, reasons: bool = True
                   ) -> Iterator[tuple["pa.RecordBatch", "pa.RecordBatch"]]:
    """Each batch of demands as read, with the same rows normalized and followed by `price` and
    `reason` (all null without `reasons`): the one reading of demand columns that files and
    in-memory frames share. Errors name `file` and the rows."""
    rows = 0
    for batch in _read(batches, file):
        yield batch, _price_batch(compiled, batch, plan, file, rows, reasons)
        rows += batch.num_rows


def _read(batches: Iterator["pa.RecordBatch"], file: str | os.PathLike[str]) -> Iterator["pa.RecordBatch"]:
    pa = _pyarrow()
    while True:
        try:
            batch = next(batches)
        except StopIteration:
            return
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
            raise DemandFileError(f"{file}: cannot read the demands: {_arrow_message(error)}") from None
        yield batch


def _reason(compiled: CompiledProduct, demand: UnitaryDemand) -> str | None:
    """The title of an undefined price: the entry's step of the trace (the first) carries it."""
    _, trace, _ = compiled.program.explain(demand, None)
    detail = trace[0][4] if trace else None
    return detail if isinstance(detail, str) else None


def _output_schema(schema: "pa.Schema") -> "pa.Schema":
    pa = _pyarrow()
    taken = set(schema.names)
    price = _free_name("price", taken)
    reason = _free_name("reason", taken | {price})
    return schema.append(pa.field(price, pa.float64())).append(pa.field(reason, pa.string()))


# Keys of distinct demands are built as one int64 from the columns' dictionary indices; a batch
# whose columns have more combinations than this is priced row by row instead.
_MAX_KEY = 2**62


def distinct_rows(batch: "pa.RecordBatch", columns: Mapping[str, list[Any] | None]
                  ) -> tuple["pa.RecordBatch", "pa.Array | None"]:
    """The rows of `batch` that differ in `columns`, and for each row of `batch` the position
    of its row among them; (batch, None) where that would not save work. A column given sorted
    points compares only by them: values between the same two points count as one."""
    pa = _pyarrow()
    import pyarrow.compute as pc

    key: Any = None
    combinations = 1
    for name, points in columns.items():
        column = batch.column(name)
        encoded = column if pa.types.is_dictionary(column.type) else column.dictionary_encode()
        if points is None:
            size = len(encoded.dictionary) + 1  # and null
            position = pc.add(encoded.indices.cast(pa.int64()).fill_null(-1), 1)
        else:
            size = 2 * len(points) + 2
            classes = pa.array([_point_class(points, v) for v in encoded.dictionary.to_pylist()], pa.int64())
            position = classes.take(encoded.indices).fill_null(size - 1)
        combinations *= size
        if combinations >= _MAX_KEY:
            return batch, None
        key = position if key is None else pc.add(pc.multiply(key, size), position)
    if key is None:
        key = pa.array([0] * batch.num_rows, pa.int64())
    encoded = key.dictionary_encode()
    if len(encoded.dictionary) * 10 > batch.num_rows * 9:
        return batch, None
    first = pc.index_in(encoded.dictionary, value_set=key)
    return batch.take(first), encoded.indices


def _point_class(points: list[Any], value: Any) -> int:
    """Which of the stretches that `points` cut the values into holds `value`: each point is a
    class of its own, as is each stretch between two."""
    import bisect

    try:
        at = bisect.bisect_left(points, value)
    except TypeError:
        return 2 * len(points) + 1  # a value of another kind than the points: never equal, never inside
    return 2 * at + (1 if at < len(points) and points[at] == value else 0)


def _price_batch(compiled: CompiledProduct, batch: "pa.RecordBatch", plan: ColumnPlan,
                 file: str | os.PathLike[str], first_row: int, reasons: bool = True) -> "pa.RecordBatch":
    pa = _pyarrow()
    # Equal demands have equal prices and reasons: each distinct one is priced (and, without a
    # price, explained) once. A product that never tests dates makes orders of the same article
    # on different days one demand.
    try:
        batch = normalized(batch, plan)
    except DemandFileError as error:
        raise DemandFileError(f"{file}: rows {first_row + 1}-{first_row + batch.num_rows}: {error}") from None
    points = compiled.inputs.points
    read = {plan.date: points.get("date")}
    if plan.quantity is not None:
        read[plan.quantity] = points.get("quantity")
    if plan.start_date is not None:
        read[plan.start_date] = points.get("start_date")
    read.update({name: None for name in plan.attrs})
    rows, positions = distinct_rows(batch, read)
    native = _native_demands(rows, plan)
    if native is not None:
        priced = pa.table(compiled.program.execute_arrow(native, reasons=reasons))
        price_array = priced.column("price").combine_chunks()
        reason_array = (priced.column("reason").combine_chunks() if reasons
                        else pa.nulls(len(price_array), pa.string()))
    else:
        try:
            demands = demands_of(rows, plan)
        except DemandFileError as error:
            raise DemandFileError(f"{file}: rows {first_row + 1}-{first_row + batch.num_rows}: {error}") from None
        except (TypeError, ValueError, OverflowError) as error:
            raise DemandFileError(f"{file}: rows {first_row + 1}-{first_row + batch.num_rows}: {error}") from None
        prices = compiled.program.execute_many(demands, None)
        # The reason is the undefined result's title, which only a traced execution keeps.
        titles = [_reason(compiled, demand) if price is None and reasons else None
                  for price, demand in zip(prices, demands)]
        price_array, reason_array = pa.array(prices, pa.float64()), pa.array(titles, pa.string())
    if positions is not None:
        price_array, reason_array = price_array.take(positions), reason_array.take(positions)
    schema = _output_schema(batch.schema)
    return pa.RecordBatch.from_arrays([*batch.columns, price_array, reason_array], schema=schema)


__all__ = ["BatchResult", "ColumnPlan", "DemandFileError", "demands_of", "open_demands", "plan_columns", "price_file",
           "priced_batches"]
