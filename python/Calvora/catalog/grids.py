"""Tables a description keeps in files beside it: matrix rows, lookup tables and periods read
from CSV (pyarrow's reader), XLSX (python-calamine, one named sheet) or Parquet, each column
mapped to a place in a row, the file's rows in the file's order.

A file's name comes from the description, so it is a path relative to the description's folder
that must stay inside it, also through links. A cell that cannot be read is reported at the file,
the row as a spreadsheet numbers it (the header is row 1) and the column by name:
`rates.xlsx: sheet courier: row 1,204: column weight_to: "2,5" is not a number`.
"""

from __future__ import annotations

import gc
import math
import ntpath
import os
import re
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import date, datetime, timezone
from pathlib import Path, PurePosixPath
from typing import Any, TypeVar

from pydantic import BaseModel

from . import formulas
from ..description.problems import path_of
from ..description.schema import (
    Description,
    LookupSource,
    MatrixSource,
    Period,
    PeriodsSource,
    Range,
    Row,
    Source,
    row_place,
)
from ..errors import Problem
from ..values import shown

# Past this many bad cells in one file the rest are summed up in one line: a column in the
# wrong format would otherwise report every row.
_MAX_CELL_PROBLEMS = 20

_NUMBER = re.compile(r"^\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*$")
_SUFFIXES = (".csv", ".xlsx", ".xlsm", ".parquet")
_EMPTY = object()  # a cell with nothing in it
_FAILED = object()  # a cell that could not be read, already reported


class FileProblem(Exception):
    """A file that cannot be used at all (missing, outside the folder, unreadable, no such sheet
    or column)."""


def resolve(base: Path, name: str) -> Path:
    """The file `name` (relative to the folder `base`) as an absolute path inside `base`. Raises
    `FileProblem` for an absolute name, a `..` step, or a path that leaves `base` through a link."""
    if not name or "\0" in name:
        raise FileProblem(f"{shown(name)}: expected a file name")
    if os.path.isabs(name) or ntpath.isabs(name) or ntpath.splitdrive(name)[0] or name.startswith(("/", "\\")):
        raise FileProblem(f"{shown(name)}: an absolute path; name the file relative to the description's folder")
    if any(part == ".." for part in re.split(r"[/\\]", name)):
        raise FileProblem(f"{shown(name)}: a path may not step out of the description's folder (..)")
    if not name.lower().endswith(_SUFFIXES):
        raise FileProblem(f"{shown(name)}: unknown file format; expected a .csv, .xlsx or .parquet file")
    root = base.resolve()
    full = (root / PurePosixPath(name.replace("\\", "/"))).resolve()
    if not full.is_relative_to(root):
        raise FileProblem(f"{shown(name)}: the path leads out of the description's folder (through a link)")
    if not full.is_file():
        raise FileProblem(f"{shown(name)}: no such file in {root}")
    return full


@dataclass
class Sheet:
    """A file's columns as Python values, by column name; `label` names the file (and sheet) in
    messages; `first_row` is the spreadsheet number of the first row of data."""

    label: str
    columns: dict[str, list[Any]]
    height: int
    first_row: int = 2
    # Columns the reader typed as numbers with no cell missing: read without looking at each cell.
    numeric: frozenset[str] = frozenset()


def read_sheet(path: Path, name: str, sheet: str | None, types: Mapping[str, str],
               separator: str | None = None) -> Sheet:
    """The table in `path`, named `name` in messages; `types` reads columns as text where the
    description says so (a CSV reader would make "01" the number 1)."""
    suffix = path.suffix.lower()
    if suffix in (".csv", ".parquet"):
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise FileProblem(f"{name}: reading CSV and Parquet files needs pyarrow: "
                              "pip install 'Calvora[grids]'") from None
    try:
        if suffix == ".csv":
            return _csv(path, name, types, separator or ",")
        if suffix == ".parquet":
            return _parquet(path, name)
        return _xlsx(path, name, sheet or "")
    except FileProblem:
        raise
    except (OSError, ValueError) as error:
        # pyarrow's ArrowInvalid is a ValueError; calamine's errors derive from it or from OSError.
        reason = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        raise FileProblem(f"{name}: cannot read the file: {reason}") from None
    except Exception as error:  # noqa: BLE001 - a reader's own error classes: report, never crash
        raise FileProblem(f"{name}: cannot read the file: {type(error).__name__}: {error}") from None


def _csv(path: Path, name: str, types: Mapping[str, str], separator: str) -> Sheet:
    import pyarrow as pa
    from pyarrow import csv

    text_columns = {column: pa.string() for column, kind in types.items() if kind in ("text", "date")}
    table = csv.read_csv(path, parse_options=csv.ParseOptions(delimiter=separator),
                         convert_options=csv.ConvertOptions(column_types=text_columns))
    return _of_table(table, name)


def _parquet(path: Path, name: str) -> Sheet:
    from pyarrow import parquet

    return _of_table(parquet.read_table(path), name)


def _of_table(table: Any, name: str) -> Sheet:
    import pyarrow as pa
    import pyarrow.compute as pc

    columns: dict[str, list[Any]] = {}
    numeric: set[str] = set()
    for c in _unique(table.column_names):
        column = table.column(c)
        if pa.types.is_decimal(column.type):
            column = column.cast(pa.float64())  # an ERP's money column; prices are floats here
        kind = column.type
        if (pa.types.is_floating(kind) or pa.types.is_integer(kind)) and column.null_count == 0 and (
                not pa.types.is_floating(kind) or not pc.any(pc.is_nan(column)).as_py()):
            column = column.cast(pa.float64())
            numeric.add(c)
        columns[c] = column.to_pylist()
    return Sheet(name, columns, table.num_rows, numeric=frozenset(numeric))


def _xlsx(path: Path, name: str, sheet: str) -> Sheet:
    """A workbook's sheet through python-calamine (compiled, several times faster), or openpyxl's
    read-only mode where only it is installed."""
    try:
        from python_calamine import CalamineWorkbook
    except ImportError:
        return _xlsx_openpyxl(path, name, sheet)
    book = CalamineWorkbook.from_path(str(path))
    if sheet not in book.sheet_names:
        known = ", ".join(book.sheet_names) or "none"
        raise FileProblem(f"{name}: no sheet {shown(sheet)} (sheets: {known})")
    return _of_cells(book.get_sheet_by_name(sheet).to_python(skip_empty_area=False), f"{name}: sheet {sheet}")


def _xlsx_openpyxl(path: Path, name: str, sheet: str) -> Sheet:
    try:
        from openpyxl import load_workbook
    except ImportError:
        raise FileProblem(f"{name}: reading a workbook needs python-calamine: pip install 'Calvora[grids]'") from None
    book = load_workbook(path, read_only=True, data_only=True)
    try:
        if sheet not in book.sheetnames:
            raise FileProblem(f"{name}: no sheet {shown(sheet)} (sheets: {', '.join(book.sheetnames) or 'none'})")
        page = book[sheet]
        # Rows as a spreadsheet numbers them: from row 1, with empty leading rows kept.
        first = page.min_row if isinstance(page.min_row, int) else 1
        cells: list[list[Any]] = [[] for _ in range(first - 1)]
        cells += [["" if v is None else v for v in row] for row in page.iter_rows(values_only=True)]
    finally:
        book.close()
    return _of_cells(cells, f"{name}: sheet {sheet}")


def _of_cells(cells: list[list[Any]], label: str) -> Sheet:
    """A sheet from its rows of cells, the first row the header."""
    if not cells:
        return Sheet(label, {}, 0)
    header = [str(h).strip() if h != "" else "" for h in cells[0]]
    width = len(header)
    rows = [row + [""] * (width - len(row)) for row in cells[1:]]
    columns: dict[str, list[Any]] = {}
    for j, column in enumerate(header):
        if column and column not in columns:
            columns[column] = [row[j] for row in rows]
    return Sheet(label, columns, len(rows))


def _unique(names: list[str]) -> list[str]:
    return list(dict.fromkeys(names))


# ---- Cells -----------------------------------------------------------------------------------


class _Bad(Exception):
    pass


def _empty(value: Any) -> bool:
    return value is None or (isinstance(value, str) and not value.strip()) or (
        isinstance(value, float) and math.isnan(value))


def number(value: Any) -> float:
    if isinstance(value, bool):
        raise _Bad(f"{shown(value)} is not a number")
    if isinstance(value, (int, float)):
        if math.isinf(value):
            raise _Bad(f"{value} is not a number")
        return float(value)
    if isinstance(value, str) and _NUMBER.match(value):
        return float(value)
    raise _Bad(f"{shown(_plain(value))} is not a number")


def date_time(value: Any) -> datetime:
    if isinstance(value, datetime):
        if value.tzinfo is not None:
            return value.astimezone(timezone.utc).replace(tzinfo=None)
        return value
    if isinstance(value, date):
        return datetime(value.year, value.month, value.day)
    if isinstance(value, str):
        try:
            found = datetime.fromisoformat(value.strip())
        except ValueError:
            pass
        else:
            return date_time(found)
    raise _Bad(f"{shown(_plain(value))} is not a date (write it as 2027-01-31 or 2027-01-31T08:00)")


def text(value: Any) -> str:
    if isinstance(value, str):
        return value.strip()
    if isinstance(value, float) and value.is_integer():
        return str(int(value))  # a workbook keeps the article number 10023 as 10023.0
    if isinstance(value, (int, float)):
        return str(value)
    raise _Bad(f"{shown(_plain(value))} is not text")


def typed(value: Any) -> Any:
    """A cell read as the kind the file gives it: text, a number or a date-time."""
    if isinstance(value, str):
        return value.strip()
    if isinstance(value, (date, datetime)):
        return date_time(value)
    return number(value)


def _column_kind(values: list[Any]) -> Callable[[Any], Any]:
    """How to read a column of range bounds: as numbers or dates where most of its cells are
    (a reader makes a column text for one cell written "2,5", which is then reported), else as
    text."""
    numbers = dates = texts = 0
    for value in values[:1000]:
        if _empty(value):
            continue
        if isinstance(value, (date, datetime)):
            dates += 1
        elif isinstance(value, (int, float)) or (isinstance(value, str) and _NUMBER.match(value)):
            numbers += 1
        else:
            try:
                date_time(value)
                dates += 1
            except _Bad:
                texts += 1
    if numbers >= max(dates, texts) and numbers:
        return number
    return date_time if dates >= texts and dates else text


def _plain(value: Any) -> Any:
    return value if isinstance(value, (str, int, float)) else str(value)


_READERS: dict[str, Callable[[Any], Any]] = {"text": text, "number": number, "date": date_time}


class _Cells:
    """Converts a sheet's cells column by column, keeping the problems found with their places."""

    def __init__(self, sheet: Sheet, types: Mapping[str, str]) -> None:
        self.sheet, self.types = sheet, types
        self.problems: list[Problem] = []
        self.bad = 0

    def column(self, name: str) -> list[Any]:
        try:
            return self.sheet.columns[name]
        except KeyError:
            known = ", ".join(self.sheet.columns) or "none"
            raise FileProblem(f"{self.sheet.label}: no column {shown(name)} (columns: {known})") from None

    def place(self, row: int, column: str) -> str:
        return f"{self.sheet.label}: row {row + self.sheet.first_row:,}: column {column}"

    def fail(self, row: int, column: str, message: str) -> None:
        self.bad += 1
        if self.bad <= _MAX_CELL_PROBLEMS:
            self.problems.append(Problem(self.place(row, column), message))

    def read(self, name: str, convert: Callable[[Any], Any], *, required: bool = False) -> list[Any]:
        """The column's cells converted (`_EMPTY` for an empty cell, `_FAILED` where one could not
        be read)."""
        convert = _READERS.get(self.types.get(name, ""), convert)
        if name in self.sheet.numeric and convert in (number, typed, _result):
            return self.column(name)
        out: list[Any] = []
        for r, cell in enumerate(self.column(name)):
            if _empty(cell):
                if required:
                    self.fail(r, name, "is empty: every row needs one")
                out.append(_EMPTY)
                continue
            try:
                out.append(convert(cell))
            except _Bad as error:
                self.fail(r, name, str(error))
                out.append(_FAILED)
        return out

    def finish(self) -> list[Problem]:
        if self.bad > _MAX_CELL_PROBLEMS:
            self.problems.append(Problem(self.sheet.label, f"and {self.bad - _MAX_CELL_PROBLEMS:,} more cells "
                                                           "that cannot be read"))
        return self.problems


def _result(value: Any) -> float | str:
    if isinstance(value, str) and not _NUMBER.match(value):
        return value.strip()  # a formula, checked once per distinct text
    return number(value)


# ---- Matrix rows -----------------------------------------------------------------------------


def matrix_rows(sheet: Sheet, source: MatrixSource) -> tuple[list[Row], list[Problem]]:
    """The rows of `source` from `sheet`, in the file's order, and the problems of its cells."""
    if "result" not in source.columns.values():
        return [], []  # no rows without their results: the source's own problem says which column is missing
    cells = _Cells(sheet, source.types)
    n = sheet.height
    results: list[Any] = []
    plain: dict[str, list[tuple[str, list[Any]]]] = {}  # row field -> (name, cells)
    bounds: dict[tuple[str, str | None], dict[str, tuple[str, list[Any]]]] = {}  # (field, name) -> bound -> cells
    # The bounds of one range are read as one kind, decided by the cells of all its columns.
    range_cells: dict[tuple[str, str | None], list[Any]] = {}
    for column, place in source.columns.items():
        field, name, bound = row_place(place)
        if field == "attrs" and bound is not None:
            range_cells.setdefault((field, name), []).extend(cells.column(column)[:1000])
    for column, place in source.columns.items():
        field, name, bound = row_place(place)
        if field == "result":
            results = cells.read(column, _result, required=True)
            continue
        convert: Callable[[Any], Any] = (number if field in ("quantity", "vars", "defaults")
                                         else date_time if field in ("date", "start_date")
                                         else typed if bound is None else _column_kind(range_cells[(field, name)]))
        values = cells.read(column, convert)
        if bound is None:
            plain.setdefault(field, []).append((name or "", values))
        else:
            bounds.setdefault((field, name), {})[bound] = (column, values)
    # A formula's problems are found once per distinct text, at its first row.
    checked: dict[str, bool] = {}
    result_column = next(c for c, p in source.columns.items() if p == "result")
    for r, value in enumerate(results):
        if isinstance(value, str) and value not in checked:
            found = formulas.problem(value, in_matrix=True)
            checked[value] = found is None
            if found is not None:
                cells.fail(r, result_column, f"{shown(value)}: {found.message}")
    rows: list[Row] = []
    failed = {r for values in [results, *(v for named in plain.values() for _, v in named),
                               *(v for given in bounds.values() for _, v in given.values())]
              for r, value in enumerate(values) if value is _FAILED}
    for r in range(n):
        if r in failed:
            continue  # reported: the description is refused
        fields: dict[str, Any] = {"attrs": {}, "vars": {}, "defaults": {}}
        for field, named in plain.items():
            for name, values in named:
                value = values[r]
                if value is _EMPTY:
                    continue
                if field in ("attrs", "vars", "defaults"):
                    fields[field][name] = value
                else:
                    fields[field] = value
        for (field, name), given in bounds.items():
            # Each side from whichever of its two columns has a cell in this row: `from` or
            # `above` below, `to` or `upto` above.
            sides: dict[str, Any] = {}
            for side in (("from", "above"), ("to", "upto")):
                present = [bound for bound in side if bound in given and given[bound][1][r] is not _EMPTY]
                if len(present) > 1:
                    cells.fail(r, given[present[1]][0], f"is a second bound on one side: {side[0]} and {side[1]} "
                                                        "cannot both hold a value in a row")
                if present:
                    sides[present[0]] = given[present[0]][1][r]
            if not sides:
                continue
            if field == "attrs" and len(sides) < 2:
                missing = [bound for side in (("from", "above"), ("to", "upto")) if not any(b in sides for b in side)
                           for bound in side if bound in given]
                if missing:
                    cells.fail(r, given[missing[0]][0], "is empty: an attribute's range needs both bounds")
                continue
            condition = _built(Range, {"from_": sides.get("from"), "above": sides.get("above"),
                                       "to": sides.get("to"), "upto": sides.get("upto")})
            if field == "attrs":
                fields["attrs"][name] = condition
            else:
                fields[field] = condition
        result = results[r] if r < len(results) else _EMPTY
        if result is _EMPTY or (isinstance(result, str) and not checked.get(result, True)):
            continue
        fields["result"] = result
        rows.append(_built(Row, fields))
    return rows, cells.finish()


_ModelT = TypeVar("_ModelT", bound=BaseModel)


def _built(model: type[_ModelT], given: dict[str, Any]) -> _ModelT:
    """A model from values already of their fields' types, the others at their defaults: what
    `model_construct` makes, without its per-call cost (a grid of 100,000 rows makes as many)."""
    known = _DEFAULTS.get(model)
    if known is None:
        defaults = {n: f.get_default(call_default_factory=True) for n, f in model.model_fields.items()
                    if not f.is_required()}
        known = _DEFAULTS[model] = ({n: v for n, v in defaults.items() if not isinstance(v, (dict, list))},
                                    {n: v for n, v in defaults.items() if isinstance(v, (dict, list))})
    plain, mutable = known
    values = {**plain, **given}
    for n, v in mutable.items():
        if n not in given:
            values[n] = type(v)(v)  # each model its own
    made = model.__new__(model)
    object.__setattr__(made, "__dict__", values)
    object.__setattr__(made, "__pydantic_fields_set__", set(given))
    object.__setattr__(made, "__pydantic_extra__", None)
    object.__setattr__(made, "__pydantic_private__", None)
    return made


_DEFAULTS: dict[type[BaseModel], tuple[dict[str, Any], dict[str, Any]]] = {}


# ---- Lookup tables and periods ---------------------------------------------------------------


def lookup_values(sheet: Sheet, source: LookupSource) -> tuple[dict[str, float | str], list[Problem]]:
    """The table of `source` from `sheet`: each key's value (the first row of a key wins, as a
    matrix's first row does; a later row with the same key is reported)."""
    assert source.key is not None and source.value is not None
    cells = _Cells(sheet, source.types)
    keys = cells.read(source.key, text, required=True)
    to_value: Callable[[Any], Any] = text if source.environments else number
    values = cells.read(source.value, to_value, required=True)
    table: dict[str, float | str] = {}
    for r, (key, value) in enumerate(zip(keys, values)):
        if key in (_EMPTY, _FAILED) or value in (_EMPTY, _FAILED):
            continue
        if key in table:
            cells.fail(r, source.key, f"{shown(key)} is already in the table, at an earlier row")
        elif isinstance(value, str) and value not in source.environments:
            cells.fail(r, source.value, f"unknown environment {shown(value)}")
        else:
            table[key] = value
    return table, cells.finish()


def periods(sheet: Sheet, source: PeriodsSource) -> tuple[list[Period], list[Problem]]:
    """The periods of `source` from `sheet`, which must start in increasing order."""
    assert source.from_ is not None and source.value is not None
    cells = _Cells(sheet, source.types)
    starts = cells.read(source.from_, date_time, required=True)
    values = cells.read(source.value, number, required=True)
    out: list[Period] = []
    for r, (start, value) in enumerate(zip(starts, values)):
        if start in (_EMPTY, _FAILED) or value in (_EMPTY, _FAILED):
            continue
        if out and start <= out[-1].from_:
            cells.fail(r, source.from_, f"{start.isoformat()} does not come after the period before it "
                                        f"({out[-1].from_.isoformat()}): periods start in increasing order")
            continue
        out.append(_built(Period, {"from_": start, "value": value}))
    return out, cells.finish()


@contextmanager
def collector_paused() -> Iterator[None]:
    """Making a grid's rows, an object or two per row and none of them in a reference cycle: the
    collector's passes over them as they are made would cost more than making them."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if collecting:
            gc.enable()


# ---- A description's files -------------------------------------------------------------------


def _file_sources(description: Description) -> Iterator[tuple[tuple[Any, ...], Source]]:
    for product_name, product in description.products.items():
        for name, source in product.sources.items():
            if getattr(source, "file", None) is not None:
                yield ("products", product_name, "sources", name), source
    for name, source in description.parts.items():
        if getattr(source, "file", None) is not None:
            yield ("parts", name), source


def files_read(description: Description, base: str | os.PathLike[str]) -> list[Path]:
    """Every file the description reads, resolved inside `base` (the description's folder), each
    once, in the order the description names them: the set that makes up one version of it.
    Raises `FileProblem` for a name that may not be read."""
    found: dict[Path, None] = {}
    for _, source in _file_sources(description):
        found[resolve(Path(base), source.file)] = None  # type: ignore[union-attr, arg-type]
    return list(found)


def read_files(description: Description, base: str | os.PathLike[str]) -> list[Problem]:
    """Reads every table the description keeps in a file into its source (matrix rows, lookup
    values, periods), in place; returns the problems found, each at the file's place or, for a
    file that cannot be read at all, at the source that names it."""
    problems: list[Problem] = []
    cache: dict[tuple[Path, str | None, str | None, tuple[tuple[str, str], ...]], Sheet] = {}
    for loc, source in _file_sources(description):
        assert isinstance(source, (MatrixSource, LookupSource, PeriodsSource)) and source.file is not None
        try:
            path = resolve(Path(base), source.file)
            key = (path, source.sheet, source.separator, tuple(sorted(source.types.items())))
            if key not in cache:
                cache[key] = read_sheet(path, source.file, source.sheet, source.types, source.separator)
            sheet = cache[key]
            with collector_paused():
                if isinstance(source, MatrixSource):
                    source.rows, found = matrix_rows(sheet, source)
                elif isinstance(source, LookupSource):
                    source.values, found = lookup_values(sheet, source)
                else:
                    source.periods, found = periods(sheet, source)
            problems += found
        except FileProblem as error:
            problems.append(Problem(path_of((*loc, "file")), str(error), loc=(*loc, "file")))
    return problems


__all__ = ["FileProblem", "files_read", "read_files", "resolve"]
