"""A table's rows as the workbench asks for them: kept by a filter per column, sorted by one
column, numbered by their place in the table (from 1), and encoded as JSON, CSV, XLSX or
Parquet, batch by batch as the table stream prices them.

Nothing holds the table: a filter is applied to each batch as it comes, and rows past the ones
asked for are only counted. A sort reads the stream twice: once for the sort keys of the
matching rows, keeping the best `stop` of them, and once more for those rows alone, so it holds
at most the rows it answers with.
"""

from __future__ import annotations

import heapq
import io
import json
import math
import os
import tempfile
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any

import orjson

from ..tables.outputs import guarded_text
from ..values import shown
from .schema import to_json

# Comparisons a filter may open with, longest first so that ">=" is not read as ">".
_OPERATORS = (">=", "<=", "!=", ">", "<", "=")


class RowsError(ValueError):
    """A filter or sort that names no column or cannot be read; `place` is the query parameter."""

    def __init__(self, place: str, message: str) -> None:
        super().__init__(f"{place}: {message}")
        self.place, self.message = place, message


def cell_text(value: Any) -> str:
    """A cell as the page shows it, which is what a filter's text is matched against."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return f"{value:.10g}"
    if isinstance(value, dict):
        if set(value) == {"ref", "id"}:
            return f"{value['ref']} #{value['id']}"
        return orjson.dumps(value).decode()
    return str(value).replace("T00:00:00", "")


def _operand(text: str) -> Callable[[Any], Any]:
    """How a filter's operand compares with a cell: as a number where it reads as one and the
    cell is one, else as the cell's text (ISO date-times order as text does)."""
    try:
        number = float(text)
        numeric = math.isfinite(number)
    except ValueError:
        numeric = False

    def key(value: Any) -> Any:
        if numeric and isinstance(value, (int, float)) and not isinstance(value, bool):
            return (0, float(value), number)
        return (1, cell_text(value), text)

    return key


def column_filter(text: str) -> Callable[[Any], bool]:
    """A cell test from what the page's filter box holds: `>= 5`, `< 2027-07`, `!= eu`, `= 5`,
    `2 .. 5` (both ends included), or text found anywhere in the cell, in any case."""
    text = text.strip()
    if ".." in text:
        low, _, high = text.partition("..")
        above, below = column_filter(">=" + low.strip()), column_filter("<=" + high.strip())
        return lambda v: above(v) and below(v)
    for op in _OPERATORS:
        if text.startswith(op):
            operand = text[len(op):].strip()
            key = _operand(operand)

            def test(value: Any, op: str = op) -> bool:
                if value is None:
                    return op == "!="
                _, cell, wanted = key(value)
                return bool({">=": cell >= wanted, "<=": cell <= wanted, ">": cell > wanted, "<": cell < wanted,
                             "=": cell == wanted, "!=": cell != wanted}[op])

            return test
    wanted = text.casefold()
    return lambda value: wanted in cell_text(value).casefold()


def _sort_key(value: Any) -> tuple[int, Any]:
    # Empty cells last; numbers before texts; within a kind by value (texts as the page shows them).
    if value is None:
        return (2, 0)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return (0, value)
    return (1, cell_text(value))


@dataclass(frozen=True)
class RowQuery:
    """Which rows of a table, in which order: `filters` by column position, `sort` a column
    position (None: the table's order), `descending`, and the range `start`..`stop` of the rows
    kept (None: to the end)."""

    filters: Mapping[int, Callable[[Any], bool]]
    sort: int | None
    descending: bool
    start: int
    stop: int | None

    @classmethod
    def of(cls, names: list[str], params: Mapping[str, str], start: int, stop: int | None) -> "RowQuery":
        """From the query: `filter.COLUMN=TEXT` for each filtered column, `sort=COLUMN`,
        `order=asc|desc`."""
        filters = {}
        for key, text in params.items():
            if not key.startswith("filter.") or text.strip() == "":
                continue
            filters[_column(names, key[len("filter."):], key)] = column_filter(text)
        sort = params.get("sort") or None
        order = params.get("order", "asc")
        if order not in ("asc", "desc"):
            raise RowsError("order", f"expected asc or desc, got {shown(order)}")
        return cls(filters, _column(names, sort, "sort") if sort else None, order == "desc", start, stop)

    @property
    def plain(self) -> bool:
        return not self.filters and self.sort is None


def _column(names: list[str], name: str, place: str) -> int:
    if name in names:
        return names.index(name)
    raise RowsError(place, f"no column {shown(name)} (columns: {', '.join(names)})")


def _decoded(batch: Any) -> list[list[Any]]:
    return decoded_rows(batch)


def _mask(query: RowQuery, rows: list[list[Any]]) -> list[bool]:
    tests = list(query.filters.items())
    return [all(test(row[k]) for k, test in tests) for row in rows]


@dataclass
class Selected:
    """The rows a query answers with, as batches of the stream's own columns and the row
    numbers (from 1) of their rows; `matched` is filled once the stream has been read to its end
    (the count of all matching rows, None where the caller did not need it)."""

    batches: Iterator[tuple[Any, list[int]]]
    matched: list[int]


def select(read: Callable[[], Any], query: RowQuery, *, count: bool) -> Selected:
    """The rows of `query` from the batches `read()` streams (called once, or twice with a sort).
    With `count`, the stream is read to its end to count the matching rows."""
    matched: list[int] = []
    return Selected(_sorted(read, query, matched) if query.sort is not None else _filtered(read, query, count, matched),
                    matched)


def _filtered(read: Callable[[], Any], query: RowQuery, count: bool,
              matched: list[int]) -> Iterator[tuple[Any, list[int]]]:
    import pyarrow as pa

    seen = 0  # matching rows so far
    offset = 0  # the table's rows so far
    stop = query.stop
    for batch in read():
        rows = _decoded(batch) if query.filters else None
        mask = _mask(query, rows) if rows is not None else [True] * batch.num_rows
        take = []
        for i, kept in enumerate(mask):
            if kept:
                if query.start <= seen and (stop is None or seen < stop):
                    take.append(i)
                seen += 1
        if take:
            yield batch.take(pa.array(take, pa.int64())), [offset + i + 1 for i in take]
        offset += batch.num_rows
        if stop is not None and seen >= stop and not count:
            return
    matched.append(seen)


def _sorted(read: Callable[[], Any], query: RowQuery, matched: list[int]) -> Iterator[tuple[Any, list[int]]]:
    import pyarrow as pa

    assert query.sort is not None
    column = query.sort
    sign = -1 if query.descending else 1
    best: list[tuple[Any, int]] = []  # a heap of (the inverse of the order, row number): the worst kept on top
    keep = query.stop
    seen = 0
    offset = 0
    for batch in read():
        rows = _decoded(batch)
        mask = _mask(query, rows)
        for i, (row, kept) in enumerate(zip(rows, mask)):
            if not kept:
                continue
            seen += 1
            entry = (_Inverse(_sort_key(row[column]), sign, offset + i + 1), offset + i + 1)
            if keep is None or len(best) < keep:
                heapq.heappush(best, entry)
            elif entry[0] > best[0][0]:
                heapq.heapreplace(best, entry)
        offset += batch.num_rows
    matched.append(seen)
    order = [n for _, n in sorted(best, key=lambda e: e[0], reverse=True)][query.start:]
    if not order:
        return
    wanted = set(order)
    last = max(order)
    pieces = []
    numbers: list[int] = []
    offset = 0
    for batch in read():
        take = [i for i in range(batch.num_rows) if offset + i + 1 in wanted]
        if take:
            pieces.append(batch.take(pa.array(take, pa.int64())))
            numbers.extend(offset + i + 1 for i in take)
        offset += batch.num_rows
        if offset >= last:
            break
    table = pa.Table.from_batches(pieces).combine_chunks()
    at = {n: k for k, n in enumerate(numbers)}
    positions = [at[n] for n in order]
    for batch in table.take(pa.array(positions, pa.int64())).to_batches():
        yield batch, order[:batch.num_rows]
        order = order[batch.num_rows:]


class _Inverse:
    """A sort key in a min-heap that keeps the best rows: the row first in the order compares
    greatest, so the heap's top is the one to drop. Ties keep the table's order."""

    __slots__ = ("key", "sign", "n")

    def __init__(self, key: tuple[int, Any], sign: int, n: int) -> None:
        self.key, self.sign, self.n = key, sign, n

    def _rank(self, other: "_Inverse") -> int:
        if self.key[0] != other.key[0]:  # empty cells last in either order
            return -1 if self.key[0] < other.key[0] else 1
        if self.key[1] != other.key[1]:
            before = self.key[1] < other.key[1]
            return (-1 if before else 1) * self.sign
        return -1 if self.n < other.n else (1 if self.n > other.n else 0)

    def __lt__(self, other: "_Inverse") -> bool:
        return self._rank(other) > 0

    def __gt__(self, other: "_Inverse") -> bool:
        return self._rank(other) < 0


# ---- cells: the stream's values as JSON gives them -------------------------------------------------


def finite(value: Any) -> Any:
    """A price as JSON can carry it (JSON has no infinities or NaN: those become text)."""
    if type(value) is float and not math.isfinite(value):
        return str(value)
    return value



def decode_column(column: Any) -> list[Any]:
    """A table_stream column as JSON values: dictionaries decoded, one-field-set structs (mixed
    kinds) reduced to that field, references as {ref, id}."""
    import pyarrow as pa

    if pa.types.is_dictionary(column.type):
        samples = [json_sample(v) for v in column.dictionary.to_pylist()]
        return [None if i is None else samples[i] for i in column.indices.to_pylist()]
    return [json_sample(v) for v in column.to_pylist()]



def json_sample(value: Any) -> Any:
    if isinstance(value, dict):
        if set(value) == {"name", "id"}:
            return {"ref": value["name"], "id": value["id"]}
        for v in value.values():  # a mixed-kind struct: only the sample's own field is set
            if v is not None:
                return json_sample(v)
        return None
    return to_json(value)



def decoded_rows(batch: Any) -> list[list[Any]]:
    columns = [decode_column(batch.column(k)) for k in range(batch.num_columns)]
    return [list(row) for row in zip(*columns)]



def csv_cell(value: Any) -> Any:
    if isinstance(value, dict):
        if set(value) == {"ref", "id"}:
            return f"({value['ref']}, {value['id']})"
        return json.dumps(value)
    if isinstance(value, str):
        return guarded_text(value)  # a spreadsheet opening the download must not run it
    return "" if value is None else value




# ---- encodings: each turns the selected batches into byte chunks -----------------------------


def json_chunks(names: list[str], selected: Selected, head: dict[str, Any]) -> Iterator[bytes]:
    yield orjson.dumps({**head, "columns": names})[:-1] + b',"rows":['
    numbers: list[int] = []
    first = True
    for batch, batch_numbers in selected.batches:
        rows = _decoded(batch)
        numbers.extend(batch_numbers)
        text = orjson.dumps([[finite(v) for v in row] for row in rows])[1:-1]
        if text:
            yield (b"" if first else b",") + text
            first = False
    tail = {"numbers": numbers, "matched": selected.matched[0] if selected.matched else None}
    yield b"]," + orjson.dumps(tail)[1:]


def csv_chunks(names: list[str], selected: Selected) -> Iterator[bytes]:
    import csv

    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([guarded_text(name) for name in names])
    yield out.getvalue().encode("utf-8")
    for batch, _ in selected.batches:
        out.seek(0)
        out.truncate()
        writer.writerows([[csv_cell(v) for v in row] for row in _decoded(batch)])
        yield out.getvalue().encode("utf-8")


class _Tally(io.RawIOBase):
    """A write-only file that hands on what is written and knows its own length, which is all a
    Parquet writer asks of its file (it never seeks back)."""

    def __init__(self) -> None:
        self.parts: list[bytes] = []
        self.length = 0

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        chunk = bytes(data)
        self.parts.append(chunk)
        self.length += len(chunk)
        return len(chunk)

    def tell(self) -> int:
        return self.length

    def take(self) -> bytes:
        out = b"".join(self.parts)
        self.parts.clear()
        return out


def parquet_chunks(schema: Any, selected: Selected) -> Iterator[bytes]:
    import pyarrow.parquet as pq

    sink = _Tally()
    writer = pq.ParquetWriter(sink, schema)
    try:
        for batch, _ in selected.batches:
            writer.write_batch(batch)
            yield sink.take()
    finally:
        writer.close()
    yield sink.take()


def xlsx_chunks(names: list[str], selected: Selected, sheet_name: str) -> Iterator[bytes]:
    """A workbook of one sheet, written row by row in XlsxWriter's constant-memory mode to a
    scratch file, then sent from it. Cells are typed: numbers, date-times, text (never read as
    a formula or a link)."""
    from datetime import datetime

    from ..tables.outputs import _extra

    xlsxwriter = _extra("xlsxwriter", "writing .xlsx", "xlsx")

    with tempfile.TemporaryDirectory(prefix="calvora-xlsx-") as scratch:
        path = os.path.join(scratch, "table.xlsx")
        book = xlsxwriter.Workbook(path, {"constant_memory": True, "nan_inf_to_errors": True, "tmpdir": scratch,
                                          "strings_to_formulas": False, "strings_to_urls": False})
        sheet = book.add_worksheet(sheet_name)
        bold = book.add_format({"bold": True, "bottom": 1})
        dated = book.add_format({"num_format": "yyyy-mm-dd"})
        timed = book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
        for c, name in enumerate(names):
            sheet.write_string(0, c, name, bold)
        sheet.freeze_panes(1, 0)
        r = 1
        for batch, _ in selected.batches:
            for row in _decoded(batch):
                for c, value in enumerate(row):
                    if value is None:
                        continue
                    if isinstance(value, (int, float)) and not isinstance(value, bool):
                        sheet.write_number(r, c, value)
                    elif isinstance(value, str) and len(value) >= 19 and value[10:11] == "T":
                        try:
                            moment = datetime.fromisoformat(value)
                        except ValueError:
                            sheet.write_string(r, c, value)
                        else:
                            sheet.write_datetime(r, c, moment, dated if moment.time() == datetime.min.time() else timed)
                    else:
                        sheet.write_string(r, c, cell_text(value))
                r += 1
        sheet.autofilter(0, 0, max(r - 1, 1), max(len(names) - 1, 0))
        book.close()
        with open(path, "rb") as workbook:
            while chunk := workbook.read(1 << 16):
                yield chunk
