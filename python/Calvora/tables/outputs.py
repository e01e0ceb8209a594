"""Where written tables go: a destination parsed from `--out`, and one sink per product that takes
the product's rows as Arrow record batches, table after table, and publishes them whole.

Files (Parquet, CSV, XLSX by suffix; `{product}` in the path stands for the product's name) are
written under a temporary name and renamed over the target. Databases (`duckdb:///FILE`,
`postgresql://...`) get one table per product, named after it: the rows go into a staging table
created inside a transaction, through the database's bulk path (DuckDB scans each table's Arrow
stream, ADBC's driver turns it into a binary COPY for PostgreSQL), and the same transaction drops
the old table and renames the staging one, so a reader sees the old table or the new one, never
half of it. A failure rolls back and leaves the old table as it was.

Each format that needs a library is an optional extra, imported only when used.
"""

from __future__ import annotations

import contextlib
import importlib
import itertools
import os
import re
import secrets
from abc import ABC, abstractmethod
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol
from urllib.parse import unquote, urlsplit

from ..errors import CalvoraError
from ..values import printable
from .files import atomic_output, file_name, refuse_collisions, report_leftovers, scratch_folder

if TYPE_CHECKING:
    import pyarrow as pa

FILE_FORMATS = (".parquet", ".csv", ".xlsx")
# The formats that hold no Arrow struct: a reference, or a sample of mixed kinds, goes as its text.
TEXT_STRUCTS = frozenset({"csv", "xlsx", "postgresql"})
# A sheet holds 1,048,576 rows; the header takes one of them.
XLSX_MAX_ROWS = 1_048_575
# PostgreSQL cuts longer names to this many bytes without a word, which could merge two names.
POSTGRES_MAX_NAME_BYTES = 63


class Sink(Protocol):
    """One product's rows on their way out, one `write_table` call per table: its key (the
    table attributes by value), its row count and its batches, which the sink reads to the end
    (a database reads them as one Arrow stream)."""

    def write_table(self, key: dict[str, Any], rows: int, batches: Iterable["pa.RecordBatch"]) -> None: ...


class Destination(ABC):
    """Where a run's tables go. `check` is called for every product before anything is written,
    so a run refuses what it cannot write before it changes anything; `open` gives the sink of
    one product and publishes its rows when the block ends without an error."""

    fmt: str  # parquet, csv, xlsx, duckdb or postgresql
    # The content hash of the description version the rows come from (`catalog.version.content_hash`):
    # in a Parquet file's metadata and a database table's comment, the formats that have a place for it.
    version: str | None = None

    def __enter__(self) -> "Destination":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def close(self) -> None:
        pass

    @abstractmethod
    def check(self, product: str, schema: "pa.Schema", rows_per_table: int) -> None: ...

    @abstractmethod
    def open(self, product: str, schema: "pa.Schema") -> Any:  # a context manager of a Sink
        ...


def destination(out: str | os.PathLike[str], products: int = 1, *, raw_csv: bool = False,
                version: str | None = None) -> Destination:
    """The destination that `out` names: a database URL, or else a file path whose suffix gives
    the format (`products` is how many products the run writes: several need `{product}` in a
    file path). CSV text cells that a spreadsheet would run as a formula are written with a
    leading `'` unless `raw_csv` (see `guard_formulas`). `version`: the description's content
    hash, recorded with the tables where the format can hold it."""
    target = _destination(out, products, raw_csv=raw_csv)
    target.version = version
    return target


def _destination(out: str | os.PathLike[str], products: int, *, raw_csv: bool) -> Destination:
    text = os.fspath(out)
    scheme = text.split("://", 1)[0].lower() if "://" in text else ""
    if scheme == "duckdb":
        return DuckDBDestination(text)
    if scheme in ("postgresql", "postgres"):
        return PostgresDestination(text)
    if scheme:
        raise CalvoraError(f"{shown_url(text)}: unknown output {scheme}://: expected a file (.parquet, .csv, .xlsx), "
                           "duckdb:///FILE or postgresql://...")
    suffix = Path(text).suffix.lower()
    if suffix not in FILE_FORMATS:
        raise CalvoraError(f"{text}: unknown table format {suffix or '(no suffix)'}: expected "
                           ".parquet, .csv or .xlsx, or a duckdb:/// or postgresql:// URL")
    if products > 1 and "{product}" not in text:
        raise CalvoraError(f"{text}: several products are written, so the output name needs "
                           "{product} in it (for example out/{product}.parquet)")
    return FileDestination(text, suffix[1:], raw_csv=raw_csv)


def _extra(module: str, what: str, extra: str, package: str | None = None) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError:
        raise CalvoraError(f"{what} needs {package or module}: pip install 'Calvora[{extra}]'") from None


def _pyarrow() -> Any:
    return _extra("pyarrow", "writing tables", "arrow")


def plain_column(pa: Any, column: "pa.Array") -> "pa.Array":
    """A dictionary-encoded column decoded to its values; any other column as it is."""
    return column.dictionary_decode() if pa.types.is_dictionary(column.type) else column


def plain_type(pa: Any, kind: "pa.DataType") -> "pa.DataType":
    return kind.value_type if pa.types.is_dictionary(kind) else kind


def plain_batch(pa: Any, batch: "pa.RecordBatch") -> "pa.RecordBatch":
    """A batch whose columns a database takes: dictionaries decoded."""
    return pa.RecordBatch.from_arrays([plain_column(pa, c) for c in batch.columns], names=batch.schema.names)


def quote_identifier(name: str) -> str:
    """A name as one SQL identifier, in double quotes with any double quote doubled (what
    PostgreSQL's and DuckDB's own quoting do). Names reach here checked: no control character."""
    return '"' + name.replace('"', '""') + '"'


# ---- Files -----------------------------------------------------------------------------------


class FileDestination(Destination):
    def __init__(self, out: str, fmt: str, *, raw_csv: bool = False) -> None:
        self.out = out
        self.fmt = fmt
        self.raw_csv = raw_csv
        self.checked: list[tuple[str, Path]] = []  # (product, path) of the products checked

    def path(self, product: str) -> Path:

        return output_path(self.out, product)

    def check(self, product: str, schema: "pa.Schema", rows_per_table: int) -> None:
        path = self.path(product)
        self.checked.append((product, path))
        refuse_collisions(self.checked)
        if path.parent not in {p.parent for _, p in self.checked[:-1]}:
            report_leftovers(path.parent)
        if self.fmt == "xlsx":
            _extra("xlsxwriter", "writing .xlsx", "xlsx")
            if rows_per_table > XLSX_MAX_ROWS:
                raise CalvoraError(
                    f"{self.path(product)}: product \"{product}\" has {rows_per_table:,} rows per table, more than "
                    f"a spreadsheet sheet holds ({XLSX_MAX_ROWS:,} rows under the header); write it as .parquet "
                    "or .csv, or make one of its attributes a table attribute so that each table is smaller")
        else:
            _pyarrow()

    @contextmanager
    def open(self, product: str, schema: "pa.Schema") -> Iterator[Sink]:
        path = self.path(product)
        try:
            with atomic_output(path) as temporary, contextlib.ExitStack() as stack:
                writer: _ParquetSink | _CsvSink | _XlsxSink
                if self.fmt == "csv":
                    writer = _CsvSink(temporary, schema, product, guard=not self.raw_csv)
                elif self.fmt == "xlsx":
                    writer = _XlsxSink(temporary, schema, product, scratch=stack.enter_context(scratch_folder(path)))
                else:
                    writer = _ParquetSink(temporary, schema, product, self.version)
                try:
                    yield writer
                finally:
                    writer.close()
        except OSError as error:
            raise CalvoraError(f"cannot write {path}: {error.strerror or error}") from error


# The key of a Parquet file's metadata that holds the description's content hash.
VERSION_KEY = "calvora.version_hash"


def version_comment(version: str) -> str:
    """A database table's comment naming the description version its rows come from, as an SQL
    string literal (quotes doubled, as both databases read them)."""
    return "'" + f"{VERSION_KEY}={version}".replace("'", "''") + "'"


class _ParquetSink:
    def __init__(self, path: Path, schema: "pa.Schema", product: str, version: str | None = None) -> None:
        import pyarrow.parquet as pq

        if version is not None:
            schema = schema.with_metadata({**(schema.metadata or {}), VERSION_KEY: version})
        self._writer = pq.ParquetWriter(path, schema)

    def write_table(self, key: dict[str, Any], rows: int, batches: Iterable["pa.RecordBatch"]) -> None:
        for batch in batches:
            self._writer.write_batch(batch)

    def close(self) -> None:
        self._writer.close()


class _CsvSink:
    """CSV through pyarrow, with date-times as people write them: a date alone where the time is
    midnight, seconds without a fraction where it is zero, microseconds only where there are any.
    With `guard`, text cells and column names that a spreadsheet would run as a formula are
    written with a leading `'` (`guard_formulas`)."""

    def __init__(self, path: Path, schema: "pa.Schema", product: str, *, guard: bool = True) -> None:
        import pyarrow.csv as pcsv

        self._pa = _pyarrow()
        pa = self._pa
        self._guard = guard
        fields = [pa.field(f.name, pa.string()) if self._is_text(f.type) else f for f in schema]
        if guard:
            fields = [f.with_name(guarded_text(f.name)) for f in fields]
        self._schema = pa.schema(fields)
        self._writer = pcsv.CSVWriter(path, self._schema)

    def _is_text(self, kind: "pa.DataType") -> bool:
        types = self._pa.types
        return bool(types.is_timestamp(kind) or types.is_dictionary(kind))

    def write_table(self, key: dict[str, Any], rows: int, batches: Iterable["pa.RecordBatch"]) -> None:
        pa = self._pa
        for batch in batches:
            columns = [csv_datetimes(c) if pa.types.is_timestamp(c.type) else plain_column(pa, c) for c in batch.columns]
            if self._guard:
                columns = [guard_formulas(c) for c in columns]
            self._writer.write_batch(pa.RecordBatch.from_arrays(columns, schema=self._schema))

    def close(self) -> None:
        self._writer.close()


# What makes a spreadsheet read a cell as a formula (or a command, by DDE): these at its start.
_FORMULA_START = "=+-@\t\r"


def guarded_text(text: str) -> str:
    """`text` with a `'` before it where a spreadsheet would run it as a formula (`guard_formulas`)."""
    return "'" + text if text[:1] and text[0] in _FORMULA_START else text


def guard_formulas(column: "pa.Array") -> "pa.Array":
    """A text column with a `'` before each value that begins with `=`, `+`, `-`, `@`, a tab or a
    carriage return, which spreadsheets show as text instead of running it; any other column (a
    number such as -5 is not text) as it is."""
    pa = _pyarrow()
    if not (pa.types.is_string(column.type) or pa.types.is_large_string(column.type)):
        return column
    import pyarrow.compute as pc

    return pc.replace_substring_regex(column, pattern=r"^([=+\-@\t\r])", replacement=r"'\1", max_replacements=1)


def csv_datetimes(column: "pa.Array") -> "pa.Array":
    """A timestamp column as text: `2027-01-01` at midnight, `2027-01-01 12:30:00` on a whole
    second, `2027-01-01 12:30:00.000250` otherwise (each value on its own)."""
    pa = _pyarrow()
    import pyarrow.compute as pc

    midnight = pc.equal(pc.floor_temporal(column, unit="day"), column)
    dates = pc.strftime(column, "%Y-%m-%d")
    if pc.all(midnight).as_py() is not False:  # all at midnight, or no value at all
        return dates
    # strftime's %S carries the unit's fraction, so whole seconds are printed from seconds.
    seconds = pc.strftime(column.cast(pa.timestamp("s"), safe=False), "%Y-%m-%d %H:%M:%S")
    whole = pc.equal(pc.floor_temporal(column, unit="second"), column)
    times = pc.if_else(whole, seconds, pc.strftime(column, "%Y-%m-%d %H:%M:%S"))
    return pc.if_else(midnight, dates, times)


class _XlsxSink:
    """A workbook with one sheet per table, written row by row in XlsxWriter's constant-memory
    mode (each row is flushed to a scratch file in `scratch` when the next begins). Cells are
    typed: numbers, text, date-times with a date format (a date alone at midnight; milliseconds
    where there is a fraction, the format's own precision); durations as text. Text is always
    written as text, never read as a formula or a link. A table of more rows than a sheet holds
    whose size was not known ahead (priced demands, changed rows) goes on over further sheets,
    "name (2)" and on; a cell the format cannot hold is refused, never cut or dropped."""

    def __init__(self, path: Path, schema: "pa.Schema", product: str, *, scratch: Path | None = None) -> None:
        xlsxwriter = _extra("xlsxwriter", "writing .xlsx", "xlsx")
        self._pa = _pyarrow()
        self._schema = schema
        self._product = product
        options = {"constant_memory": True, "nan_inf_to_errors": True}
        self._book = xlsxwriter.Workbook(str(path), options | ({"tmpdir": str(scratch)} if scratch else {}))
        self._header = self._book.add_format({"bold": True, "bottom": 1})
        self._date = self._book.add_format({"num_format": "yyyy-mm-dd"})
        self._datetime = self._book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
        self._fraction = self._book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss.000"})
        self._names: set[str] = set()
        self._writers = [self._cell_writer(f.type) for f in schema]

    def _cell_writer(self, kind: "pa.DataType") -> Any:
        types = self._pa.types
        if types.is_dictionary(kind):
            kind = kind.value_type
        if types.is_integer(kind) or types.is_floating(kind):
            return lambda sheet, r, c, v: sheet.write_number(r, c, v)
        if types.is_timestamp(kind):
            return self._write_datetime
        return lambda sheet, r, c, v: sheet.write_string(r, c, v if isinstance(v, str) else str(v))

    def _write_datetime(self, sheet: Any, r: int, c: int, value: datetime) -> int:
        if value.year < 1900:  # before the spreadsheet's calendar begins
            return sheet.write_string(r, c, value.isoformat(" "))  # type: ignore[no-any-return]
        if value.microsecond:
            return sheet.write_datetime(r, c, value, self._fraction)  # type: ignore[no-any-return]
        if value.hour == value.minute == value.second == 0:
            return sheet.write_datetime(r, c, value, self._date)  # type: ignore[no-any-return]
        return sheet.write_datetime(r, c, value, self._datetime)  # type: ignore[no-any-return]

    def write_table(self, key: dict[str, Any], rows: int, batches: Iterable["pa.RecordBatch"]) -> None:
        if rows > XLSX_MAX_ROWS:  # checked before the run began; a guard against a caller that did not
            raise CalvoraError(f"a table of {rows:,} rows is more than a sheet holds ({XLSX_MAX_ROWS:,})")
        label = ", ".join(_cell_text(v) for v in key.values()) if key else self._product
        # Read at each call, so that a test can make a sheet small.
        limit = XLSX_MAX_ROWS
        sheet, row, writers = self._sheet(label), 1, self._writers
        # Constant-memory mode flushes a row once a later one is written, so each batch is read
        # out column by column and written row by row.
        for batch in batches:
            for cells in zip(*(column.to_pylist() for column in batch.columns)):
                if row > limit:
                    self._filter(sheet, row - 1)
                    sheet, row = self._sheet(label), 1
                for c, value in enumerate(cells):
                    if value is not None and writers[c](sheet, row, c, value) < 0:
                        raise CalvoraError(f"sheet {printable(sheet.name)!r}, row {row + 1}, column "
                                           f"{printable(self._schema[c].name)!r}: the value does not fit in a "
                                           "spreadsheet cell (text is at most 32,767 characters); write .parquet "
                                           "or .csv")
                row += 1
        self._filter(sheet, max(row - 1, 1))

    def _sheet(self, label: str) -> Any:
        sheet = self._book.add_worksheet(self._sheet_name(label))
        for c, f in enumerate(self._schema):
            sheet.set_column(c, c, max(len(f.name) + 2, _WIDTHS.get(str(f.type), 10)))
            sheet.write_string(0, c, f.name, self._header)
        sheet.freeze_panes(1, 0)
        return sheet

    def _filter(self, sheet: Any, last_row: int) -> None:
        if self._schema:
            sheet.autofilter(0, 0, last_row, len(self._schema) - 1)

    def _sheet_name(self, label: str) -> str:
        """A name the format accepts: at most 31 characters, none of []:*?/\\ nor a control
        character, no apostrophe at either end, not "History", unique regardless of case."""
        base = re.sub(r"[\[\]:*?/\\\x00-\x1f\x7f]", "_", label).strip("'")[:31] or "table"
        if base.lower() == "history":
            base += "_"
        name, n = base, 1
        while name.lower() in self._names:
            n += 1
            suffix = f" ({n})"
            name = base[:31 - len(suffix)] + suffix
        self._names.add(name.lower())
        return name

    def close(self) -> None:
        exceptions = _extra("xlsxwriter.exceptions", "writing .xlsx", "xlsx", "xlsxwriter")
        try:
            self._book.close()
        except exceptions.FileCreateError as error:
            # The writer wraps the file system's error (a full disk, say): report that.
            cause = error.args[0] if error.args else None
            raise cause if isinstance(cause, OSError) else OSError(str(error)) from None
        except exceptions.FileSizeError:
            raise CalvoraError(f"the workbook of product \"{self._product}\" would be larger than a "
                               "spreadsheet file holds (4 GiB); write .parquet or .csv") from None


# Column widths in characters by Arrow type, so that dates and prices show whole.
_WIDTHS = {"timestamp[us]": 19, "timestamp[s]": 19, "double": 12, "string": 14}


def _cell_text(value: Any) -> str:
    if isinstance(value, datetime):
        return value.date().isoformat() if value == datetime.combine(value.date(), datetime.min.time()) \
            else value.isoformat(" ")
    return str(value)


# ---- Databases -------------------------------------------------------------------------------


def shown_url(url: str) -> str:
    """A database URL fit for a message: a password, in the user part or as a parameter,
    replaced by ***. The user part runs to the last `@`, so that a password holding `/`, `?`,
    `#` or `@` unencoded is hidden whole, however a driver would split it."""
    scheme, sep, rest = url.partition("://")
    if not sep:
        return url
    at = rest.rfind("@")
    if at >= 0 and ":" in rest[:at]:
        rest = rest[:at].split(":", 1)[0] + ":***" + rest[at:]
    return scheme + sep + re.sub(r"([?&]password=)[^&#]*", r"\1***", rest, flags=re.IGNORECASE)


def url_secrets(url: str) -> list[str]:
    """The passwords in a database URL as written and as decoded, longest first: what must not
    reach a message, whichever way a driver read and echoed the URL."""
    rest = url.partition("://")[2]
    found = []
    at = rest.rfind("@")
    if at >= 0 and ":" in rest[:at]:
        found.append(rest[:at].split(":", 1)[1])
    found += re.findall(r"[?&]password=([^&#]*)", rest, flags=re.IGNORECASE)
    found += [unquote(secret) for secret in found]
    return sorted({secret for secret in found if secret}, key=len, reverse=True)


def _malformed_password(url: str) -> str | None:
    """Why the URL's password would be misread (a driver splits it at a delimiter or refuses
    its escapes, and may echo a part of it), or None when it is well formed."""
    rest = url.partition("://")[2]
    at = rest.rfind("@")
    if at < 0 or ":" not in rest[:at]:
        return None
    password = rest[:at].split(":", 1)[1]
    for ch in "/?#@":
        if ch in password:
            return f"the password holds {ch!r}, which a URL writes as %{ord(ch):02X}"
    if re.search(r"%(?![0-9A-Fa-f]{2})", password):
        return "the password holds a % not followed by two hexadecimal digits (a % itself is written %25)"
    return None


def _check_names(where: str, product: str, schema: "pa.Schema", max_bytes: int | None) -> None:
    """A table and its columns need names a database keeps apart: no control character, no two
    alike, and (PostgreSQL) none cut short."""
    names = [("table", product)] + [("column", f.name) for f in schema]
    seen: set[str] = set()
    for what, name in names:
        if not name or re.search(r"[\x00-\x1f\x7f]", name):
            raise CalvoraError(f"{where}: product \"{product}\": {what} name {name!r} cannot be a database name")
        if max_bytes is not None and len(name.encode()) > max_bytes:
            raise CalvoraError(f"{where}: product \"{product}\": {what} name {name!r} is longer than the "
                               f"database's {max_bytes} bytes")
        if what == "column":
            if name.lower() in seen:
                raise CalvoraError(f"{where}: product \"{product}\": two columns are named {name!r}")
            seen.add(name.lower())


def _ascii_lower(name: str) -> str:
    return "".join(ch.lower() if ch.isascii() else ch for ch in name)


def _staging_name() -> str:
    # Unpredictable and unrelated to the product's name, so that it never collides with a table
    # a user made, nor with another run's staging table.
    return f"calvora_staging_{secrets.token_hex(8)}"


class _Database(Destination):
    """What both databases share: one connection for the run, names checked up front, and each
    product replaced in one transaction that commits only when its rows are all in."""

    shown: str  # the URL for messages
    secrets: list[str] = []  # what a message must never hold
    max_name_bytes: int | None = None
    _connection: Any = None

    def _message(self, error: Exception) -> str:
        """The driver's message with every secret of the URL masked (a driver may echo the URL)."""
        text = _db_message(error)
        for secret in self.secrets:
            text = text.replace(secret, "***")
        return text

    @abstractmethod
    def _open_connection(self) -> Any: ...

    @abstractmethod
    def _errors(self) -> type[Exception]: ...

    @abstractmethod
    def _replace(self, connection: Any, product: str, schema: "pa.Schema") -> Any:
        """A context manager that makes the staging table, gives its sink, then drops the old
        table and renames the staging one, all inside the open transaction."""

    def _connect(self) -> Any:
        if self._connection is None:
            try:
                self._connection = self._open_connection()
            except self._errors() as error:
                raise CalvoraError(f"{self.shown}: cannot connect: {self._message(error)}") from None
        return self._connection

    def check(self, product: str, schema: "pa.Schema", rows_per_table: int) -> None:
        # The library is needed now; the connection is made by the first `open`, so that a
        # refused name leaves no database file behind.
        _pyarrow()
        self._errors()
        _check_names(self.shown, product, schema, self.max_name_bytes)

    @contextmanager
    def open(self, product: str, schema: "pa.Schema") -> Iterator[Sink]:
        connection = self._connect()
        also = ""
        try:
            try:
                with self._replace(connection, product, schema) as sink:
                    yield sink
                connection.commit()
            except BaseException:
                try:
                    connection.rollback()
                except self._errors() as failed:
                    # A failure that broke the connection (a full disk, say) fails the rollback too;
                    # the first failure is the cause to report, so it goes on, the rollback's said after.
                    also = f" (the rollback failed too: {self._message(failed)})"
                raise
        except self._errors() as error:
            raise CalvoraError(f"{self.shown}: table \"{product}\": {self._message(error)}{also}") from None

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None


def _empty_table(schema: "pa.Schema") -> "pa.Table":
    """No rows, the columns typed as the database will get them (dictionaries as their values)."""
    pa = _pyarrow()
    return pa.table([pa.array([], plain_type(pa, f.type)) for f in schema], names=schema.names)


class DuckDBDestination(_Database):
    """`duckdb:///FILE`, as SQLAlchemy writes it: `duckdb:///prices.duckdb` is relative to the
    working directory, `duckdb:////srv/prices.duckdb` absolute. The file is created if missing."""

    fmt = "duckdb"

    def __init__(self, url: str) -> None:
        self.shown = url
        parts = urlsplit(url)
        if parts.netloc or not parts.path.startswith("/") or parts.path == "/" or parts.query:
            raise CalvoraError(f"{url}: expected duckdb:///FILE (duckdb:////FILE for an absolute path)")
        self.path = parts.path[1:]
        self._tables: dict[str, str] = {}  # product by its name in DuckDB's letter case

    def check(self, product: str, schema: "pa.Schema", rows_per_table: int) -> None:
        super().check(product, schema, rows_per_table)
        # DuckDB matches identifiers without regard to ASCII letter case, quoted or not, so
        # "Parcel" and "parcel" would be one table: the second product would replace the first.
        key = _ascii_lower(product)
        first = self._tables.setdefault(key, product)
        if first != product:
            raise CalvoraError(f"{self.shown}: the tables {printable(first)!r} and {printable(product)!r} would be one "
                               "table (DuckDB does not tell letter case apart in names); rename a product")

    def _open_connection(self) -> Any:
        return _extra("duckdb", "writing to DuckDB", "duckdb").connect(self.path)

    def _errors(self) -> type[Exception]:
        return _extra("duckdb", "writing to DuckDB", "duckdb").Error  # type: ignore[no-any-return]

    @contextmanager
    def _replace(self, connection: Any, product: str, schema: "pa.Schema") -> Iterator[Sink]:
        staging = quote_identifier(_staging_name())
        connection.begin()
        connection.register("calvora_empty", _empty_table(schema))
        try:
            connection.execute(f"CREATE TABLE {staging} AS SELECT * FROM calvora_empty")
        finally:
            connection.unregister("calvora_empty")

        def insert(stream: "pa.RecordBatchReader") -> None:
            # DuckDB scans the Arrow stream as it comes: one bulk insert per table.
            connection.register("calvora_stream", stream)
            try:
                connection.execute(f"INSERT INTO {staging} SELECT * FROM calvora_stream")
            finally:
                connection.unregister("calvora_stream")

        yield _StreamSink(schema, insert)
        connection.execute(f"DROP TABLE IF EXISTS {quote_identifier(product)}")
        connection.execute(f"ALTER TABLE {staging} RENAME TO {quote_identifier(product)}")
        if self.version is not None:
            # COMMENT takes no parameter: the text goes as an SQL literal.
            connection.execute(f"COMMENT ON TABLE {quote_identifier(product)} IS {version_comment(self.version)}")


class _StreamSink:
    """A database's sink: each table's batches handed to `load` as one Arrow stream,
    dictionaries decoded. The database reads the stream from native code, where an exception
    raised while a batch is made (a bad sample, an interrupt) would come back as the database's
    own error; that exception is raised instead."""

    def __init__(self, schema: "pa.Schema", load: Callable[["pa.RecordBatchReader"], None]) -> None:
        self._schema = _empty_table(schema).schema
        self._load = load

    def write_table(self, key: dict[str, Any], rows: int, batches: Iterable["pa.RecordBatch"]) -> None:
        arrow = _pyarrow()
        failed: list[BaseException] = []

        def produce() -> Iterator["pa.RecordBatch"]:
            try:
                for batch in batches:
                    yield plain_batch(arrow, batch)
            except BaseException as error:
                failed.append(error)
                raise

        try:
            self._load(arrow.RecordBatchReader.from_batches(self._schema, produce()))
        except BaseException:
            if failed:
                raise failed[0] from None
            raise


class PostgresDestination(_Database):
    """`postgresql://user:password@host:port/database?...`, any URL libpq takes. Tables go into
    the connection's current schema (the first of its search_path that exists). The rows travel
    through ADBC's PostgreSQL driver, which turns each table's Arrow stream into a binary COPY."""

    fmt = "postgresql"
    max_name_bytes = POSTGRES_MAX_NAME_BYTES

    def __init__(self, url: str) -> None:
        self.url = url
        self.shown = shown_url(url)
        self.secrets = url_secrets(url)
        malformed = _malformed_password(url)
        if malformed:
            raise CalvoraError(f"{self.shown}: {malformed}")

    def _open_connection(self) -> Any:
        dbapi = _extra("adbc_driver_postgresql.dbapi", "writing to PostgreSQL", "postgres", "adbc-driver-postgresql")
        return dbapi.connect(_utf8(self.url))

    def _errors(self) -> type[Exception]:
        return _extra("adbc_driver_manager", "writing to PostgreSQL", "postgres",  # type: ignore[no-any-return]
                      "adbc-driver-postgresql").Error

    @contextmanager
    def _replace(self, connection: Any, product: str, schema: "pa.Schema") -> Iterator[Sink]:
        # The driver keeps a transaction open (no autocommit): everything here is inside it.
        with connection.cursor() as cursor:
            cursor.execute("SELECT current_schema()")
            namespace = cursor.fetchone()[0]
            if namespace is None:
                raise CalvoraError(f"{self.shown}: no schema to create tables in (the search_path names none "
                                   "that exists)")
            # Unqualified, the staging table is made in that same current schema.
            staging = _staging_name()
            cursor.adbc_ingest(staging, _empty_table(schema), mode="create")
            # One binary COPY per table; the driver encodes the Arrow columns itself.
            yield _StreamSink(schema, lambda stream: cursor.adbc_ingest(staging, stream, mode="append"))
            cursor.execute(f"DROP TABLE IF EXISTS {quote_identifier(namespace)}.{quote_identifier(product)}")
            cursor.execute(f"ALTER TABLE {quote_identifier(namespace)}.{quote_identifier(staging)} "
                           f"RENAME TO {quote_identifier(product)}")
            if self.version is not None:
                cursor.execute(f"COMMENT ON TABLE {quote_identifier(namespace)}.{quote_identifier(product)} "
                               f"IS {version_comment(self.version)}")


def _utf8(url: str) -> str:
    """The URL with the client's encoding set to UTF-8 (what Arrow's text is), unless it sets one."""
    if "client_encoding" in urlsplit(url).query:
        return url
    return url + ("&" if "?" in url else "?") + "client_encoding=UTF8"


def _db_message(error: Exception) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def output_path(out: str | os.PathLike[str], product: str) -> Path:
    """Where a product's file goes: `out` with `{product}` standing for the product's name in
    its file-name form (`files.file_name`), which never leaves the folder `out` names."""
    return Path(str(out).replace("{product}", file_name(product)))


def write_batches(out: str | os.PathLike[str], name: str, batches: Iterable["pa.RecordBatch"],
                  empty: "pa.Schema | None" = None, *, raw_csv: bool = False, version: str | None = None) -> None:
    """Write record batches as one table called `name` to `out` (a file, Parquet, CSV or XLSX by
    suffix, or a database URL; see `outputs`), published only when complete. It takes the first
    batch's schema, or `empty` when there is no batch (without it, nothing is written then)."""
    rest = iter(batches)
    first = next(rest, None)
    schema = first.schema if first is not None else empty
    if schema is None:
        return
    with destination(out, raw_csv=raw_csv, version=version) as target:
        target.check(name, schema, 0)
        with target.open(name, schema) as sink:
            sink.write_table({}, 0, itertools.chain([] if first is None else [first], rest))
