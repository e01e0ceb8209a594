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

import bisect
import dataclasses
import math
import os
import re
import time
from collections import Counter
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .._lowlevel import UnitaryDemand
from ..catalog.compile import Catalog, CompiledProduct
from ..catalog.version import catalog_hash
from ..errors import CalvoraError
from ..money import Money, money_of, price_field, to_decimals
from ..catalog.inputs import (BOOLEAN, DATETIME, DEMAND_FIELDS, DURATION, NUMBER, REFERENCE, STRING, ProductInputs,
                              parse_value, value_key)
from ..tables.arrow_input import ArrowInputError, check_arrow
from ..arrow_values import arrow_array, arrow_range, arrow_scalar, first_rows
from ..tables.outputs import TEXT_STRUCTS, _pyarrow, destination
from ..tables.generate import DEFAULT_CHUNK_SIZE, Progress, TableStats
from ..tables.outputs import write_batches
from ..catalog.demand import DemandData
from ..explanations.explain import undefined_title
from ..explanations.reasons import WORDED, worded
from ..values import Reference, for_module, from_module, shown

if TYPE_CHECKING:
    import pyarrow as pa

FORMATS = (".parquet", ".csv")
# Rows read, priced and written at a time. Large, because equal demands within a batch are
# priced once: a million orders of a few thousand articles make a few thousand demands.
BATCH_ROWS = 1 << 20


class DemandFileError(CalvoraError, ValueError):
    """A demand file that cannot be read or priced: the message names the file and the column."""


class _RowError(DemandFileError):
    """A value refused at `row`, counted from 0 within its batch; the caller names the row.
    `kind` groups it with like errors (`column "date": outside the years 1 to 9999`)."""

    def __init__(self, row: int, message: str, kind: str | None = None) -> None:
        super().__init__(message)
        self.row = row
        self.rows = [row]  # every row that holds the refused value, where more than one does
        self.kind = kind or message


def sheet_row(index: int) -> int:
    """The number of a file's data row `index` (from 0) as a spreadsheet shows the file: the
    header is row 1, so the first data row is row 2. Every message naming a row of a CSV or
    Parquet file counts this way."""
    return index + 2


@dataclass
class BatchResult:
    """What `price_file` did: the counts and time (as for a table), the columns it ignored,
    each with the reason, and the rows it could not price, by kind."""

    stats: TableStats
    ignored: dict[str, str] = field(default_factory=dict)
    # Rows written with an error instead of a price, by kind of error (`column "date": not a date-time`).
    errors: Counter[str] = field(default_factory=Counter)
    # Attribute values of the file that no branch or matrix row of the product compares with
    # (a lower-case "de" where "DE" is tested), by column, with the rows that have them.
    untested: dict[str, dict[Any, int]] = field(default_factory=dict)
    tested: dict[str, list[Any]] = field(default_factory=dict)  # what is compared, for those columns

    def untested_warnings(self, file: str | os.PathLike[str] = "") -> list[str]:
        """One sentence per column with untested values, naming the values tested."""
        from ..explanations.reasons import value_text

        where = f"{file}: " if file else ""
        out = []
        for name, counts in self.untested.items():
            values = ", ".join(f"{value_text(v)} ({n:,} row{'s' if n > 1 else ''})" for v, n in counts.items())
            tested = self.tested[name]
            shown_tested = ", ".join(value_text(v) for v in tested[:12]) + (", ..." if len(tested) > 12 else "")
            out.append(f"{where}column {shown(name)}: {values}: no branch or matrix row of "
                       f"{shown(self.stats.product)} tests this value; they test {shown_tested}")
        return out


@dataclass(frozen=True)
class ColumnPlan:
    """Which column of the file feeds which part of a demand."""

    date: str
    quantity: str | None
    start_date: str | None
    attrs: dict[str, frozenset[str]]  # column (= attribute) name -> declared kinds
    ignored: dict[str, str]  # column name -> why nothing reads it
    # Whether a text column holds cells as written (a CSV), read as the command line reads
    # text, or values typed as text (Parquet), taken as text as JSON's are.
    cells: bool = False


def plan_columns(names: list[str], inputs: ProductInputs, file: str = "") -> ColumnPlan:
    """Map a file's columns onto a product's demands; a column that nothing reads is ignored
    with the reason (the closest attribute name where there is one)."""
    where = f"{file}: " if file else ""
    twice = next((name for k, name in enumerate(names) if name in names[:k]), None)
    if twice is not None:
        # Arrow would read one of the two and a reader could not tell which.
        raise DemandFileError(f"{where}column {shown(twice)} is given twice")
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
    # True and false are read as text, so that only the words true and false are taken (Arrow
    # would also take 1 and 0).
    types = {STRING: pa.string(), NUMBER: pa.float64(), DATETIME: pa.timestamp("us"), BOOLEAN: pa.string()}
    return types.get(kind or "")


def csv_convert_options(types: Mapping[str, "pa.DataType"], null_values: Sequence[str] = ()) -> Any:
    """How a CSV file of demands or cases is read: each column as `types` says (text where it
    says nothing, so that no cell is guessed at), and only an empty cell, or one of
    `null_values`, as missing: `NA` can be a region and `null` a code."""
    import pyarrow.csv as pcsv

    return pcsv.ConvertOptions(column_types=dict(types), null_values=["", *null_values], strings_can_be_null=True,
                               quoted_strings_can_be_null=True)


def open_demands(path: str | os.PathLike[str], inputs: ProductInputs, batch_size: int = DEFAULT_CHUNK_SIZE,
                 null_values: Sequence[str] = (), *, dictionaries: bool = False
                 ) -> tuple["pa.Schema", int | None, Iterator["pa.RecordBatch"]]:
    """A demand file's schema, its row count where the format stores it, and its record batches.
    CSV cells are read as the declared kinds of their columns, as text where there is no one
    kind; an empty cell (or one of `null_values`) is not set. With `dictionaries`, a Parquet
    file's text columns of text attributes may come as dictionaries of their texts (the schema
    returned is the file's all the same; `as_in_file` turns a batch back)."""
    pa = _pyarrow()
    fmt = Path(path).suffix.lower()
    if fmt not in FORMATS:
        raise DemandFileError(f"{path}: unknown demand file format {fmt or '(no suffix)'}: expected .parquet or .csv")
    header: list[str] = []
    try:
        with open(path, "rb"):  # a missing or unreadable file in the system's words, not Arrow's
            pass
        if fmt == ".parquet":
            import pyarrow.parquet as pq

            parquet = pq.ParquetFile(path)
            schema = parquet.schema_arrow
            texts = _dictionary_columns(parquet, inputs, batch_size) if dictionaries else []
            if texts:
                # Parquet keeps such a column as a dictionary already: read as one, a million
                # orders of a few thousand articles are neither made into a million texts nor
                # hashed again to find the distinct demands.
                read = pq.ParquetFile(path, metadata=parquet.metadata, read_dictionary=texts)
                return schema, parquet.metadata.num_rows, _one_batch(_read(read.iter_batches(batch_size=batch_size),
                                                                           path, []), schema)
            return schema, parquet.metadata.num_rows, _read(parquet.iter_batches(batch_size=batch_size), path, [])
        import pyarrow.csv as pcsv

        header = pcsv.open_csv(path, read_options=pcsv.ReadOptions(block_size=1 << 16)).schema.names
        # Every cell is read as text and converted column by column (`read_cells`): a cell that
        # does not convert marks its row instead of ending the file, and the reader's own
        # conversion, which fails a whole block, costs no less.
        reader = pcsv.open_csv(path, read_options=pcsv.ReadOptions(block_size=1 << 24),
                               convert_options=csv_convert_options({name: pa.string() for name in header},
                                                                   null_values))
        return demand_schema(header, inputs), None, _read(iter(reader), path, header, null_values)
    except (pa.ArrowInvalid, OSError) as error:
        raise _unreadable(path, error, header, null_values) from None


def _dictionary_columns(parquet: Any, inputs: ProductInputs, batch_size: int) -> list[str]:
    """The text columns of a Parquet file that feed text attributes, where the file is one batch:
    each row group read with dictionaries is a batch of its own, so a file of several would be
    priced and written in other batches than it is read in without them."""
    pa = _pyarrow()
    schema = parquet.schema_arrow
    if parquet.metadata.num_row_groups != 1 or parquet.metadata.num_rows > batch_size:
        return []
    names = schema.names
    return [f.name for f in schema if pa.types.is_string(f.type) and inputs.attributes.get(f.name) == frozenset({STRING})
            and "." not in f.name and names.count(f.name) == 1]


def _one_batch(batches: Iterator["pa.RecordBatch"], schema: "pa.Schema") -> Iterator["pa.RecordBatch"]:
    """The batches of a file read with dictionaries, as one batch, as the file reads without;
    where a dictionary is not valid Arrow data, the batch as the file holds it, so that the
    check finds what it finds there (and names the row)."""
    pa = _pyarrow()
    read = list(batches)
    try:
        if len(read) > 1:
            read = [pa.Table.from_batches([as_in_file(b, schema) for b in read]).combine_chunks().to_batches()[0]]
        for k, batch in enumerate(read):
            try:
                check_arrow(batch)
            except ArrowInputError:
                read[k] = as_in_file(batch, schema)
    except pa.ArrowException:
        pass  # indices outside their dictionary: the check names the row of the first
    yield from read


def as_in_file(batch: "pa.RecordBatch", schema: "pa.Schema") -> "pa.RecordBatch":
    """`batch` (whose first columns are those of `schema`) with each column that was read as a
    dictionary where the file holds plain values decoded again."""
    pa = _pyarrow()
    columns = batch.columns
    fields = list(batch.schema)
    for k, wanted in enumerate(schema):
        if pa.types.is_dictionary(columns[k].type) and not pa.types.is_dictionary(wanted.type):
            columns[k] = columns[k].dictionary_decode()
            fields[k] = fields[k].with_type(columns[k].type)
    if fields == list(batch.schema):
        return batch
    return pa.RecordBatch.from_arrays(columns, schema=pa.schema(fields, metadata=batch.schema.metadata))


def demand_schema(names: Sequence[str], inputs: ProductInputs) -> "pa.Schema":
    """The types a CSV file's columns of demands are converted to: the demand's own fields as
    date-times and numbers, each attribute as its declared kind, text where there is no one."""
    pa = _pyarrow()
    types = {"date": pa.timestamp("us"), "start_date": pa.timestamp("us"), "quantity": pa.float64()}
    return pa.schema([pa.field(name, types.get(name) or arrow_type(inputs.attributes.get(name, frozenset()))
                               or pa.string()) for name in names])


_CSV_COLUMN = re.compile(r"^In CSV column #(\d+): ")


def _arrow_message(error: BaseException, header: Sequence[str] = ()) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    message = str(error).splitlines()[0] if str(error) else type(error).__name__
    # Arrow counts a CSV's columns from 0; a reader knows them by name.
    found = _CSV_COLUMN.match(message)
    if found and int(found[1]) < len(header):
        message = f"column {shown(header[int(found[1])])}: {message[found.end():]}"
    return message


@dataclass(frozen=True)
class RowError:
    """Why one row of a file was not priced: `kind` groups like errors in a summary
    (`column "date": not a date-time`), `message` adds the row's own text."""

    kind: str
    message: str


_CELL_KINDS = {"timestamp": "a date-time", "double": "a number"}


def read_cells(batch: "pa.RecordBatch", schema: "pa.Schema") -> tuple["pa.RecordBatch", dict[int, RowError]]:
    """`batch` (text cells where `schema` wants another type) with each column converted to
    its type in `schema`, and the rows (from 0) whose cell did not convert, which are left
    null. A column converts in one cast; only a column with a bad cell is searched for it."""
    pa = _pyarrow()
    errors: dict[int, RowError] = {}
    columns = list(batch.columns)
    for k, (column, wanted) in enumerate(zip(batch.columns, schema.types)):
        if column.type == wanted or not pa.types.is_string(column.type):
            continue
        try:
            columns[k] = column.cast(wanted)
            continue
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            pass
        name = schema.names[k]
        expected = _CELL_KINDS.get(str(wanted).split("[")[0], f"a value of {wanted}")
        bad, hit = _unconvertible(column, wanted)
        for row in bad:
            text = column[row].as_py()
            errors.setdefault(row, RowError(f"column {shown(name)}: not {expected}",
                                            f"column {shown(name)}: {shown(text)} is not {expected}"
                                            + _hint(text, wanted)))
        columns[k] = _pc().if_else(hit, arrow_scalar(None, pa.string()), column).cast(wanted)
    return pa.RecordBatch.from_arrays(columns, names=schema.names), errors


def _one_where_null(quantities: "pa.Array") -> "pa.Array":
    """A quantity column with 1 for a missing quantity, as a demand without one has."""
    pa = _pyarrow()
    if not quantities.null_count:
        return quantities
    one = arrow_scalar(1.0, pa.float64())
    return quantities.fill_null(one if quantities.type == pa.float64() else 1.0)


def _pc() -> Any:
    import pyarrow.compute as pc

    return pc


def _hint(text: Any, wanted: "pa.DataType") -> str:
    pa = _pyarrow()
    if pa.types.is_timestamp(wanted):
        if isinstance(text, str) and re.search(r"[+-]\d\d:?\d\d$|Z$", text.strip()):
            return " (a local date-time has no zone offset)"
        return " (expected YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)"
    if pa.types.is_floating(wanted) and isinstance(text, str) and re.fullmatch(r"\s*-?\d+,\d+\s*", text):
        return " (the decimal separator is a point)"
    return ""


def _unconvertible(column: "pa.Array", wanted: "pa.DataType") -> tuple[list[int], "pa.Array"]:
    """The rows of a text `column` whose cell does not cast to `wanted`, and the mask of them:
    halves of the column's distinct texts are cast until each failure is one text, so a few bad
    cells among a million cost a few dozen casts, not a million."""
    pa = _pyarrow()
    pc = _pc()
    encoded = column.dictionary_encode()
    texts = encoded.dictionary
    bad: list[int] = []
    pending = [(0, len(texts))]
    while pending:
        start, stop = pending.pop()
        try:
            texts.slice(start, stop - start).cast(wanted)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            if stop - start == 1:
                bad.append(start)
            else:
                middle = (start + stop) // 2
                pending += [(middle, stop), (start, middle)]
    hit = pc.is_in(encoded.indices, value_set=pa.array(bad, encoded.indices.type)).fill_null(False)
    return pc.indices_nonzero(hit).to_pylist(), hit


def _kind_name(kind: str | None) -> str:
    return {NUMBER: "numbers", STRING: "text", DATETIME: "date-times", DURATION: "durations",
            REFERENCE: "references", BOOLEAN: "true or false"}.get(
                kind or "", "true or false, numbers, text, date-times, durations or references")


# The Arrow types whose values each kind takes besides text (read in the kind's form) and nulls:
# a text's digits may come as a number. Booleans are only true or false, never 1 and 0; integers
# as date-times, lists and maps are no value of any kind: read as numbers or as microseconds they
# would price what the file never said.
_TAKES: dict[str | None, set[str]] = {
    NUMBER: {"number"}, STRING: {"number"}, DATETIME: {"date-time"}, DURATION: {"duration"}, REFERENCE: {"reference"},
    BOOLEAN: {"boolean"}, None: {"number", "date-time", "duration", "reference", "boolean"},
}
for _taken in _TAKES.values():
    _taken.update(("text", "null"))


def _family(t: "pa.DataType") -> str:
    pa = _pyarrow()
    types = pa.types
    if types.is_dictionary(t):
        t = t.value_type
    if types.is_null(t):
        return "null"
    if types.is_boolean(t):
        return "boolean"
    if types.is_string(t) or types.is_large_string(t) or types.is_string_view(t):
        return "text"
    if types.is_integer(t) or types.is_floating(t) or types.is_decimal(t):
        return "number"
    if types.is_timestamp(t) or types.is_date(t):
        return "date-time"
    if types.is_duration(t):
        return "duration"
    if types.is_struct(t):
        return "reference"
    return "other"


def check_columns(schema: "pa.Schema", plan: ColumnPlan, file: str | os.PathLike[str] = "") -> None:
    """Refuse a column whose type holds no value of what it feeds, naming it."""
    where = f"{file}: " if file else ""
    wanted: dict[str, str | None] = {plan.date: DATETIME}
    if plan.start_date is not None:
        wanted[plan.start_date] = DATETIME
    if plan.quantity is not None:
        wanted[plan.quantity] = NUMBER
    for name, kinds in plan.attrs.items():
        wanted[name] = next(iter(kinds)) if len(kinds) == 1 else None
    for name, kind in wanted.items():
        t = schema.field(name).type
        if _family(t) not in _TAKES[kind]:
            raise DemandFileError(f"{where}column {shown(name)}: expected {_kind_name(kind)}, got a column of {t}")


def _python_values(column: "pa.Array", kinds: frozenset[str], name: str, cells: bool = False) -> list[Any]:
    """A column's values as the module's demand attributes take them, in the declared kind;
    with `cells`, texts where the attribute has no one kind are read as the command line reads
    them. Repeated values share one Python object: a column is dictionary-encoded first, so a
    million rows of a few hundred articles make a few hundred objects."""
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
    if pa.types.is_struct(column.type):  # references: no dictionary kernel, and rarely repeated
        return [_module_value(v, kind, name, row) for row, v in enumerate(column.to_pylist())]
    encoded = column if pa.types.is_dictionary(column.type) else column.dictionary_encode()
    values = encoded.dictionary.to_pylist()
    # A reference or a duration has no Arrow type of its own here: its text is read as a TOML
    # value. A CSV cell of an attribute of no one kind is a TOML value where it is one.
    parse = kind in (REFERENCE, DURATION, BOOLEAN) or (cells and kind is None)
    indices = encoded.indices

    def first_row(k: int) -> int:
        return int(pc.index(indices, k).as_py())

    values = [_module_value(v, kind, name, k, parse, first_row) for k, v in enumerate(values)]
    return [None if i is None else values[i] for i in indices.to_pylist()]


def _module_value(value: Any, kind: str | None, name: str, k: int, parse: bool = False,
                  row_of: Callable[[int], int] = lambda k: k) -> Any:
    """`value` (the `k`th of its column's values, first found at `row_of(k)`) as the module takes it."""
    if value is None:
        return value
    try:
        if isinstance(value, str) and parse:
            value = parse_value(value, frozenset({kind}) if kind else frozenset())
        if kind == BOOLEAN and not isinstance(value, bool):
            raise ValueError(f"expected true or false, got {shown(value)}")
        if isinstance(value, (float, str, datetime)):
            return value
        if isinstance(value, int) and not isinstance(value, bool):
            return float(value)
        if isinstance(value, Mapping) and kind in (REFERENCE, None):
            ref = value.get("ref", value.get("name"))
            if isinstance(ref, str) and isinstance(value.get("id"), int):
                return (ref, value["id"])
        if isinstance(value, Reference):
            return (value.name, value.id)
        from ..values import to_typed_value

        return for_module(to_typed_value(value))
    except ValueError as error:
        raise _RowError(row_of(k), f"column {shown(name)}: {error}",
                        f"column {shown(name)}: not a value of the attribute") from None


NO_DATE = RowError('column "date": no date', 'column "date": a demand needs a date, and this row has none')


def normalized(batch: "pa.RecordBatch", plan: ColumnPlan) -> "pa.RecordBatch":
    """`batch` with its date columns as date-times (microseconds) and its quantity as numbers;
    a null date, and a date-time outside the years 1 to 9999 in any column read, are refused
    (`_RowError`): the description, Python and the service hold no other."""
    return _checked(_cast_demand_columns(batch, plan), plan)


def _cast_demand_columns(batch: "pa.RecordBatch", plan: ColumnPlan) -> "pa.RecordBatch":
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
    schema = pa.schema([pa.field(n, c.type) for n, c in zip(batch.schema.names, columns)])
    return pa.RecordBatch.from_arrays(columns, schema=schema)


def _checked(batch: "pa.RecordBatch", plan: ColumnPlan) -> "pa.RecordBatch":
    """A batch whose demand columns are cast, with no row a demand cannot be made of."""
    date = batch.column(plan.date)
    if date.null_count:
        import pyarrow.compute as pc

        raise _RowError(pc.index(pc.is_null(date), True).as_py(), NO_DATE.message, NO_DATE.kind)
    for name in (plan.date, plan.start_date, *plan.attrs):
        if name is not None:
            check_years(batch.column(name), name)
    return batch


# The years 1 to 9999 in microseconds from 1970 (what a timestamp[us] column stores, in UTC where it has a zone).
_MIN_MICROSECONDS = (datetime.min - datetime(1970, 1, 1)) // timedelta(microseconds=1)
_MAX_MICROSECONDS = (datetime.max - datetime(1970, 1, 1)) // timedelta(microseconds=1)


def check_years(column: "pa.Array | pa.ChunkedArray", name: str) -> None:
    """Refuse a date-time outside the years 1 to 9999 in `column` (of any type: only
    date-times and dates are looked at), with its row where it is known (`_RowError`)."""
    pa = _pyarrow()
    import pyarrow.compute as pc

    t = column.type.value_type if pa.types.is_dictionary(column.type) else column.type
    if not (pa.types.is_timestamp(t) or pa.types.is_date(t)):
        return
    try:
        stamps = column.cast(pa.timestamp("us", t.tz if pa.types.is_timestamp(t) else None))
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):  # past what microseconds hold: far outside
        stamps = None
    if stamps is not None:
        # One pass over the microseconds settles every column whose dates are all inside; only a
        # column with one outside is searched for its row. (A date-time scalar would also cost
        # pyarrow's import of pandas, half a second of every command.)
        extremes = pc.min_max(stamps.cast(pa.int64())).as_py()
        if extremes["min"] is None or (_MIN_MICROSECONDS <= extremes["min"] and extremes["max"] <= _MAX_MICROSECONDS):
            return
        low, high = pa.scalar(datetime.min, stamps.type), pa.scalar(datetime.max, stamps.type)
        outside = pc.or_(pc.less(stamps, low), pc.greater(stamps, high))
        if not pc.any(outside).as_py():
            return
        row = pc.index(outside, True).as_py()
        shown_value = stamps[row].cast(pa.string()).as_py()
    else:
        row, shown_value = None, "a date"
    message = f"column {shown(name)}: {shown_value} is outside the years 1 to 9999"
    raise DemandFileError(message) if row is None else _RowError(row, message, f"column {shown(name)}: outside "
                                                                                "the years 1 to 9999")


def demands_of(batch: "pa.RecordBatch", plan: ColumnPlan) -> list[UnitaryDemand]:
    """One demand per row of a `normalized` batch; a null quantity is 1, a null start date the
    date, a null attribute cell leaves the attribute unset."""
    n = batch.num_rows
    dates = _python_values(batch.column(plan.date), frozenset({DATETIME}), "date")
    quantities: list[Any] = [1.0] * n
    if plan.quantity is not None:
        quantities = _one_where_null(batch.column(plan.quantity)).to_pylist()
    starts = dates
    if plan.start_date is not None:
        starts = [s if s is not None else d for s, d in
                  zip(_python_values(batch.column(plan.start_date), frozenset({DATETIME}), "start_date"), dates)]
    names = list(plan.attrs)
    columns = [_python_values(batch.column(name), plan.attrs[name], name, plan.cells) for name in names]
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
               chunk_size: int = BATCH_ROWS, progress: Progress | None = None,
               null_values: Sequence[str] = (), raw_csv: bool = False, strict: bool = False) -> BatchResult:
    """Price every row of `demands` (CSV or Parquet) for `product` and write the rows, with
    `price` (empty where there is none) and `reason` (why not), to `out` (Parquet or CSV by
    suffix; `raw_csv` as for `outputs.destination`). The output replaces `out` only once complete.

    Columns: `date` (required), `quantity` (default 1), `start_date` (default: the date) and one
    per attribute, read as the description declares it; empty cells (and, in a CSV, cells that
    read as one of `null_values`) leave an attribute unset. Columns the product does not read
    are left out of the demands and listed in the result. A column given twice, or of a type
    that holds no value of its attribute's kind, is refused before anything is priced.

    A row that no demand can be made of (a cell that is not of its column's kind, no date, a
    value its attribute cannot take) is written without a price, and with an `error` column
    naming the column and the cell; the other rows are priced. With `strict` the first such
    row refuses the file instead (and there is no `error` column)."""
    pa = _pyarrow()
    compiled = catalog.product(product)
    target = destination(out, raw_csv=raw_csv)  # an output it cannot write is refused before anything is read
    schema, total, batches = open_demands(demands, compiled.inputs, chunk_size, null_values, dictionaries=True)
    plan = plan_columns(schema.names, compiled.inputs, str(demands))
    plan = dataclasses.replace(plan, cells=Path(demands).suffix.lower() == ".csv")
    check_columns(schema, plan, demands)
    if target.fmt in TEXT_STRUCTS:
        # The rows go out as they came in, and these formats hold text, numbers and dates only.
        for column in schema:
            if pa.types.is_nested(column.type):
                raise DemandFileError(f"{demands}: column {shown(column.name)}: a {column.type} column cannot be "
                                      f"written to {out}; write the priced rows to a .parquet file")
    stats = TableStats(product, {})
    if progress:
        progress.start(product, {}, total)  # type: ignore[arg-type]  # None: a CSV's rows are not known ahead
    began = time.perf_counter()

    result = BatchResult(stats, plan.ignored)
    tested = {name: values for name, values in compiled.tested.items() if name in plan.attrs}

    money = money_of(compiled.product)

    def priced() -> Iterator[Any]:
        for batch, out_batch in priced_batches(compiled, plan, batches, demands, schema=schema, strict=strict,
                                               refused=result.errors):
            # Counted once priced: pricing checks the batch's buffers, and nothing may read them
            # before; and the values counted are the converted ones, which a CSV's text is not yet.
            _count_untested(out_batch, plan, tested, result, compiled.tested_keys)
            out_batch = as_in_file(out_batch, schema)
            stats.rows += batch.num_rows
            stats.priced += batch.num_rows - out_batch.column(out_batch.num_columns - 2 - (not strict)).null_count
            if progress:
                progress.advance(batch.num_rows)
            yield as_written(out_batch, batch, plan, money, compiled.name, catalog.file, with_errors=not strict)

    write_batches(out, product, priced(), _output_schema(pa.schema([(n, pa.null()) for n in schema.names]), money,
                                                         with_errors=not strict),
                  raw_csv=raw_csv, version=catalog_hash(catalog))
    stats.seconds = time.perf_counter() - began
    if progress:
        progress.finish(stats)
    return result


def _count_untested(batch: "pa.RecordBatch", plan: ColumnPlan, tested: dict[str, list[Any]],
                    result: BatchResult, keys: Mapping[str, frozenset[tuple[str, Any]]]) -> None:
    """Adds the batch's values of the `tested` columns that no test compares with to `result`;
    `keys` are the compiled product's keys of its tested values."""
    import collections

    import pyarrow.compute as pc

    pa = _pyarrow()
    for name, values in tested.items():
        column, kinds = batch.column(name), plan.attrs[name]
        try:
            try:
                counted = pc.value_counts(column)
                found = list(zip(_counted_values(counted.field("values"), kinds, name, plan.cells),
                                 counted.field("counts").to_pylist()))
            except pa.ArrowNotImplementedError:  # values Arrow cannot count (references as structs)
                found = list(collections.Counter(_python_values(column, kinds, name, plan.cells)).items())
        except (DemandFileError, pa.ArrowInvalid):
            continue  # values of the wrong kind: pricing refuses them, naming their rows
        _add_untested(result, name, values, keys[name], ((from_module(v), n) for v, n in found if v is not None))


def _hashable(value: Any) -> bool:
    # A JSON list or object given to an attribute of any kind: never one of the tested values.
    try:
        hash(value)
    except TypeError:
        return False
    return True


def _add_untested(result: BatchResult, name: str, tested: list[Any], keys: "set[tuple[str, Any]] | frozenset[tuple[str, Any]]",
                  found: Iterator[tuple[Any, int]]) -> None:
    for value, count in found:
        if value_key(value) not in keys:
            seen = result.untested.setdefault(name, {})
            seen[value] = seen.get(value, 0) + count
            result.tested[name] = tested


def untested_in(compiled: CompiledProduct, demands: "pa.Table | Sequence[DemandData | None]") -> list[str]:
    """The sentences `price --demands` warns with about values no branch or matrix row compares
    with, for a batch of demands given as a table of demand columns or as demands' data (the
    service's batches); none where the table's columns do not map onto the product's demands."""
    tested = compiled.tested
    if not tested:
        return []
    result = BatchResult(TableStats(compiled.name, {}))
    if isinstance(demands, Sequence):
        for name, values in tested.items():
            counts = Counter(v for d in demands if d is not None and (v := d.attrs.get(name)) is not None
                             and _hashable(v))
            _add_untested(result, name, values, compiled.tested_keys[name], iter(counts.items()))
        return result.untested_warnings()
    try:
        plan = plan_columns(demands.column_names, compiled.inputs)
    except DemandFileError:
        return []
    tested = {name: values for name, values in tested.items() if name in plan.attrs}
    for batch in demands.to_batches():
        _count_untested(batch, plan, tested, result, compiled.tested_keys)
    return result.untested_warnings()


def _counted_values(values: "pa.Array", kinds: frozenset[str], name: str, cells: bool = False) -> list[Any]:
    """Distinct values of a column as the module takes them, each read as if it were the only
    one: how a float reads as text depends on the other values beside it (`_python_values`), so
    only texts and integers, which read alike either way, are converted together."""
    pa = _pyarrow()
    if pa.types.is_dictionary(values.type):
        values = values.dictionary_decode()
    t = values.type
    if pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_integer(t):
        return _python_values(values, kinds, name, cells)
    return [_python_values(values.slice(i, 1), kinds, name, cells)[0] for i in range(len(values))]




def priced_batches(compiled: CompiledProduct, plan: ColumnPlan, batches: Iterator["pa.RecordBatch"],
                   file: str | os.PathLike[str], *, reasons: bool = True, schema: "pa.Schema | None" = None,
                   strict: bool = True, refused: Counter[str] | None = None, header: bool = True
                   ) -> Iterator[tuple["pa.RecordBatch", "pa.RecordBatch"]]:
    """Each batch of demands as read, with the same rows normalized and followed by `price` and
    `reason` (all null without `reasons`): the one reading of demand columns that files and
    in-memory frames share. Errors name `file` and the rows. Text cells are converted to the
    types of `schema` (a CSV's: `open_demands`). Without `strict` a row that cannot be priced
    gets an `error` column instead of refusing the file, and its kind is counted in `refused`.
    Rows are numbered as a spreadsheet shows a file with a `header` (the first data row is
    row 2), from 1 without one (a frame's)."""
    rows = 0
    for batch in batches:
        out, errors = _price_batch(compiled, batch, plan, file, rows, schema, strict, reasons, header)
        if refused is not None:
            refused.update(error.kind for error in errors.values())
        yield batch, out
        rows += batch.num_rows


def _read(batches: Iterator["pa.RecordBatch"], file: str | os.PathLike[str], header: Sequence[str],
          null_values: Sequence[str] = ()) -> Iterator["pa.RecordBatch"]:
    pa = _pyarrow()
    while True:
        try:
            batch = next(batches)
        except StopIteration:
            return
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, OSError) as error:
            raise _unreadable(file, error, header, null_values) from None
        yield batch


def _worded(compiled: CompiledProduct, rows: "pa.RecordBatch", plan: ColumnPlan, reasons: "pa.Array") -> "pa.Array":
    """The reasons with each choice that found nothing worded from its row's values. Only the
    rows to word are converted, each column at once, and of those only the rows that differ in
    their title or in a value a reason can depend on (`worded`): a priced row costs one test of
    its reason, a million rows without a price a few thousand explanations."""
    pa, pc = _pyarrow(), _pc()
    chosen = pc.is_in(reasons, value_set=arrow_array(WORDED, pa.string()))
    if not pc.any(chosen).as_py():
        return reasons
    rows, titles = rows.filter(chosen), reasons.filter(chosen)
    # The key of a row: its title, and its values but those of attributes that only feed
    # arithmetic, of which only whether each is given.
    skip = compiled.arithmetic_only
    key = [titles, *(rows.column(name) for name in (plan.date, plan.quantity, plan.start_date) if name is not None),
           *(pc.is_valid(rows.column(name)) if name in skip else rows.column(name) for name in plan.attrs)]
    names = [f"k{k}" for k in range(len(key))]
    keyed = pa.RecordBatch.from_arrays([*key, arrow_range(rows.num_rows)], names=[*names, "row"])
    distinct, positions = distinct_rows(keyed, dict.fromkeys(names))
    if positions is not None:
        first = distinct.column("row")
        rows, titles = rows.take(first), titles.take(first)
    dates = _python_values(rows.column(plan.date), frozenset({DATETIME}), "date")
    quantities = (_one_where_null(rows.column(plan.quantity)).to_pylist() if plan.quantity is not None
                  else [1.0] * rows.num_rows)
    starts = (_python_values(rows.column(plan.start_date), frozenset({DATETIME}), "start_date")
              if plan.start_date is not None else [None] * rows.num_rows)
    # Read as `demands_of` read them for pricing: a CSV cell of an attribute of no one kind is a
    # TOML value where it is one (10, true), so the reason is the priced demand's.
    columns = {name: _python_values(rows.column(name), kinds, name, plan.cells) for name, kinds in plan.attrs.items()}

    def data(i: int) -> DemandData:
        return DemandData(dates[i], quantities[i], starts[i],
                          {name: value for name, values in columns.items() if (value := values[i]) is not None})

    texts = arrow_array(worded(compiled, titles.to_pylist(), data), pa.string())
    return pc.replace_with_mask(reasons, chosen, texts if positions is None else texts.take(positions))


def _unreadable(file: str | os.PathLike[str], error: BaseException, header: Sequence[str] = (),
                null_values: Sequence[str] = ()) -> DemandFileError:
    # Every CSV cell is read as text, so what the reader refuses is the file's shape (a row of
    # too many cells, bytes that are no UTF-8), never a cell's value: that has no row to name.
    return DemandFileError(f"{file}: cannot read the demands: {_arrow_message(error, header)}")


def as_written(priced: "pa.RecordBatch", given: "pa.RecordBatch", plan: ColumnPlan, money: Money | None,
               product: str, file: str | None, with_errors: bool = False) -> "pa.RecordBatch":
    """A priced batch in a file's types: prices as money where the product has places, and a
    quantity the file holds as whole numbers as it holds them. Frames keep the floats."""
    pa = _pyarrow()
    columns = priced.columns
    names = priced.schema.names
    if plan.quantity is not None and pa.types.is_integer(given.column(plan.quantity).type):
        at = names.index(plan.quantity)
        columns[at] = given.column(plan.quantity)
    tail = 3 if with_errors else 2  # price, reason and, for a tolerant file, error
    if money is not None and money.places is not None:
        columns[-tail] = to_decimals(columns[-tail], money.places, product, file)
    fields = [pa.field(name, column.type) for name, column in zip(names[:-tail], columns[:-tail])]
    schema = _output_schema(pa.schema(fields), money, with_errors)
    return pa.RecordBatch.from_arrays(columns, schema=schema)


def _output_schema(schema: "pa.Schema", money: Money | None = None, with_errors: bool = False) -> "pa.Schema":
    pa = _pyarrow()
    taken = set(schema.names)
    price = _free_name("price", taken)
    reason = _free_name("reason", taken | {price})
    schema = schema.append(price_field(price, money)).append(pa.field(reason, pa.string()))
    if with_errors:
        schema = schema.append(pa.field(_free_name("error", taken | {price, reason}), pa.string()))
    return schema


# Keys of distinct demands are built as one int64 from the columns' dictionary indices; a batch
# whose columns have more combinations than this is priced row by row instead.
_MAX_KEY = 2**62


def distinct_rows(batch: "pa.RecordBatch", columns: Mapping[str, list[Any] | None]
                  ) -> tuple["pa.RecordBatch", "pa.Array | None"]:
    """The rows of `batch` that differ in `columns`, and for each row of `batch` the position
    of its row among them; (batch, None) where that would not save work. A column given sorted
    edges (`class_edges`) compares only by them: values with the same edges at or below them
    count as one; other columns compare by value."""
    pa = _pyarrow()
    import pyarrow.compute as pc

    key: Any = None
    combinations = 1
    for name, edges in columns.items():
        column = batch.column(name)
        try:
            encoded = column if pa.types.is_dictionary(column.type) else column.dictionary_encode()
        except pa.ArrowNotImplementedError:  # a type without a dictionary (references): no classes
            return batch, None
        if edges is None:
            size = len(encoded.dictionary) + 1  # and null
            position = pc.add(encoded.indices.cast(pa.int64()).fill_null(arrow_scalar(-1, pa.int64())),
                              arrow_scalar(1, pa.int64()))
        else:
            size = len(edges) + 4  # and NaN, a value of another kind, null
            classes = arrow_array([_edge_class(edges, v) for v in encoded.dictionary.to_pylist()], pa.int64())
            position = classes.take(encoded.indices).fill_null(arrow_scalar(size - 1, pa.int64()))
        combinations *= size
        # Rows differ in at least as many ways as one column's values: a column of nearly all
        # distinct values (a random weight, an order number) settles it before any key is built.
        if combinations >= _MAX_KEY or (edges is None and len(encoded.dictionary) * 10 > batch.num_rows * 9):
            return batch, None
        key = position if key is None else pc.add(pc.multiply(key, arrow_scalar(size, pa.int64())), position)
    if batch.num_rows == 0:
        return batch, None
    if key is None:
        key = pa.repeat(arrow_scalar(0, pa.int64()), batch.num_rows)
    encoded = key.dictionary_encode()
    if len(encoded.dictionary) * 10 > batch.num_rows * 9:
        return batch, None
    return batch.take(first_rows(encoded.indices)), encoded.indices


def _edge_class(edges: list[Any], value: Any) -> int:
    """The class of `value` among the stretches that sorted `edges` cut the values into: how
    many edges are at or below it. A NaN is at or below no edge and not below any either: no
    test holds for it that holds for another value, so it is a class of its own."""
    if isinstance(value, float) and math.isnan(value):
        return len(edges) + 1
    try:
        return bisect.bisect_right(edges, value)
    except TypeError:
        return len(edges) + 2  # a value of another kind than the edges: never equal, never inside


def _price_batch(compiled: CompiledProduct, batch: "pa.RecordBatch", plan: ColumnPlan,
                 file: str | os.PathLike[str], first_row: int, schema: "pa.Schema | None" = None,
                 strict: bool = True, reasons: bool = True, header: bool = True
                 ) -> tuple["pa.RecordBatch", dict[int, RowError]]:
    """`batch` priced, with the rows (from 0 in the batch) that could not be: without `strict`
    such a row is written with no price and an `error` column saying why, and the others are
    priced as if it were not there; with `strict` the first of them refuses the file."""
    pa = _pyarrow()
    pc = _pc()
    number = sheet_row if header else (lambda index: index + 1)
    rows_read = f"rows {number(first_row)}-{number(first_row + batch.num_rows - 1)}"
    try:
        check_arrow(batch)  # the engine reads the file's buffers in place: they must hold what they claim
        batch, errors = read_cells(batch, schema) if schema is not None else (batch, {})
        batch = _cast_demand_columns(batch, plan)
    except (ArrowInputError, DemandFileError) as error:
        raise DemandFileError(f"{file}: {rows_read}: {error}") from None
    date = batch.column(plan.date)
    if date.null_count:
        for row in pc.indices_nonzero(pc.is_null(date)).to_pylist():
            errors.setdefault(row, NO_DATE)
    while True:
        if errors and strict:
            row = min(errors)
            raise DemandFileError(f"{file}: row {number(first_row + row)}: {errors[row].message}")
        good = None
        kept = batch
        if errors:
            good = pc.invert(pc.is_in(pa.array(range(batch.num_rows), pa.int64()),
                                      value_set=pa.array(list(errors), pa.int64())))
            kept = batch.filter(good)
        try:
            price_array, reason_array = _price_rows(compiled, _checked(kept, plan), plan, file, rows_read, reasons)
            break
        except _RowError as error:
            # Rows among those kept: back to rows of the batch, then tried again without them.
            rows = error.rows
            if good is not None:
                rows = pc.indices_nonzero(good).take(pa.array(rows, pa.int64())).to_pylist()
            for row in rows:
                errors[row] = RowError(error.kind, str(error))
    columns = [*batch.columns, price_array, reason_array]
    if good is not None:
        # Each kept row's place among the priced ones; a row with an error has none, so no price.
        place = pc.subtract(pc.cumulative_sum(good.cast(pa.int64())), 1)
        place = pc.if_else(good, place, arrow_scalar(None, pa.int64()))
        columns[-2:] = [price_array.take(place), reason_array.take(place)]
    out_schema = _output_schema(batch.schema, with_errors=not strict)
    if not strict:
        columns.append(pa.array([errors[k].message if k in errors else None for k in range(batch.num_rows)],
                                pa.string()) if errors else pa.nulls(batch.num_rows, pa.string()))
    return pa.RecordBatch.from_arrays(columns, schema=out_schema), errors


def _price_rows(compiled: CompiledProduct, batch: "pa.RecordBatch", plan: ColumnPlan,
                file: str | os.PathLike[str], rows_read: str, reasons: bool = True) -> tuple["pa.Array", "pa.Array"]:
    """The prices and reasons of a `normalized` batch's rows; a value that no demand can hold
    is a `_RowError` whose `rows` are every row of the batch that holds it."""
    pa = _pyarrow()
    # Equal demands have equal prices and reasons: each distinct one is priced (and, without a
    # price, explained) once. A product that never tests dates makes orders of the same article
    # on different days one demand.
    edges = compiled.inputs.edges
    read = {plan.date: edges.get("date")}
    if plan.quantity is not None:
        read[plan.quantity] = edges.get("quantity")
    if plan.start_date is not None:
        read[plan.start_date] = edges.get("start_date")
    read.update({name: None for name in plan.attrs})
    rows, positions = distinct_rows(batch, read)
    native = _native_demands(rows, plan)
    if native is not None:
        # Read as a stream: `pa.table` would first ask whether the prices are a pandas frame.
        priced = pa.RecordBatchReader.from_stream(compiled.program.execute_arrow(native, reasons=reasons)).read_all()
        price_array = priced.column("price").combine_chunks()
        reason_array = (priced.column("reason").combine_chunks() if reasons
                        else pa.nulls(len(price_array), pa.string()))
    else:
        try:
            demands = demands_of(rows, plan)
        except _RowError as error:
            # The row is counted among the distinct rows: every row of the batch like it holds the value.
            if positions is not None:
                error.rows = _pc().indices_nonzero(_pc().equal(positions, error.row)).to_pylist()
                error.row = error.rows[0]
            raise
        except (DemandFileError, TypeError, ValueError, OverflowError) as error:
            raise DemandFileError(f"{file}: {rows_read}: {error}") from None
        prices = compiled.program.execute_many(demands, None)
        # The reason is the undefined result's title, which only a traced execution keeps.
        titles = [undefined_title(compiled, demand) if price is None and reasons else None
                  for price, demand in zip(prices, demands)]
        price_array, reason_array = pa.array(prices, pa.float64()), pa.array(titles, pa.string())
    reason_array = _worded(compiled, rows, plan, reason_array)
    if positions is not None:
        price_array, reason_array = price_array.take(positions), reason_array.take(positions)
    return price_array, reason_array


__all__ = ["BatchResult", "ColumnPlan", "DemandFileError", "RowError", "check_columns", "check_years",
           "csv_convert_options", "demand_schema", "demands_of", "open_demands", "plan_columns", "price_file",
           "priced_batches", "read_cells", "sheet_row"]
