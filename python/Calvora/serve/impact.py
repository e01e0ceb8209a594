"""What a draft would change, before it is published: `calvora diff` over the product's tables
and over an order file sent in the request, and `calvora test` over the expected prices, each
run by the command line's own code (`jobs.diff`, `jobs.diff_orders`, `jobs.expectations`) with
the served catalogue as the old version and the draft's as the new one.

An uploaded file is hostile input: its size, its row count and what it unpacks to are checked
before it is read, it is read from a private temporary folder under a name of the server's
choosing (never the client's), and whatever it holds is refused with a 4xx that names the place;
messages name it by the name the client gave, never by the temporary path.
"""

from __future__ import annotations

import re
import tempfile
from collections.abc import Callable, Sequence
from decimal import Decimal
from pathlib import Path
from typing import Any, TypeVar

from ..catalog.compile import Catalog, CompiledProduct
from ..errors import CalvoraError
from ..jobs.diff import ProductDiff, diff_catalogs, exact_change
from ..jobs.diff_orders import PRODUCT, OrdersDiff, Revenue, diff_orders, money as plain_money
from ..jobs.expectations import FORMATS as _EXPECTATION_FILES, ExpectationReport, read_expectations, run_expectations
from ..money import Money, money_of
from ..tables.generate import table_ranges
from ..values import shown, value_text

ORDER_FORMATS = (".csv", ".parquet")
EXPECTATION_FORMATS = _EXPECTATION_FILES
# How many cases of an expectations run are listed one by one (the failures always are, up to
# this many as well); the counts cover them all.
CASES_LISTED = 1000
# A name as a message may show it: a file's own name, of letters, digits and a few signs.
_SAFE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._ -]{0,99}")

T = TypeVar("T")


class ImpactError(Exception):
    """A request for a draft's impact that cannot be answered: `status` says why, `place` where."""

    def __init__(self, status: int, message: str, place: str | None = None) -> None:
        super().__init__(message)
        self.status, self.message, self.place = status, message, place


# ---- money as the page shows it ----------------------------------------------------------------


def _money_of(products: Sequence[CompiledProduct]) -> Money | None:
    """The money the figures of `products` are written in: theirs where they all agree on it."""
    kinds = {money_of(p.product) for p in products}
    return kinds.pop() if len(kinds) == 1 else None


def amount(value: Decimal | float | None, money: Money | None, sign: bool = False) -> str | None:
    """An exact amount in the product's money: its places (more where the amount has more, never
    rounded away) and its currency; a float stands for its shortest decimal."""
    if value is None:
        return None
    exact = value if isinstance(value, Decimal) else Decimal(repr(value))
    places = money.places if money is not None and money.places is not None else 2
    exponent = exact.as_tuple().exponent
    if isinstance(exponent, int) and -exponent <= places:
        text = f"{exact.quantize(Decimal(1).scaleb(-places)):f}"
    else:
        text = plain_money(exact, places)
    if sign and exact > 0:
        text = "+" + text
    return f"{text} {money.currency}" if money is not None and money.currency else text


def _values(values: dict[str, Any]) -> dict[str, str]:
    return {k: value_text(v, digits=10) for k, v in values.items()}


# ---- the tables ------------------------------------------------------------------------------


def table_impact(old: Catalog, new: Catalog, products: list[str] | None, max_rows: int) -> dict[str, Any]:
    """The draft's tables against the served ones (`diff_catalogs`); refused with 413 where a
    product's tables hold more than `max_rows` rows, which is what the comparison reads."""
    names = products if products is not None else \
        [n for n in dict.fromkeys([*old.products, *new.products])
         if (old.products.get(n) or new.products.get(n)).table is not None]  # type: ignore[union-attr]
    for name in names:
        for catalog in (old, new):
            product = catalog.products.get(name)
            if product is None or product.table is None:
                continue
            rows = sum(r.stop - r.start for r in table_ranges(catalog, product))
            if rows > max_rows:
                raise ImpactError(413, f"product {shown(name)} has {rows:,} table rows; comparing them is limited to "
                                       f"{max_rows:,} (the server's --max-rows): use calvora diff", "product")
    report = diff_catalogs(old, new, names)
    return {"old_version": report.old_version, "new_version": report.new_version,
            "products": [_product_diff(p, old.products[p.product], new.products[p.product]) for p in report.products],
            "not_compared": report.not_compared}


def _product_diff(diff: ProductDiff, old: CompiledProduct, new: CompiledProduct) -> dict[str, Any]:
    money = _money_of([old, new])
    counted = {k: sum(getattr(t, k) for t in diff.tables) for k in ("up", "down", "newly_priced", "newly_undefined")}

    def change(c: Any) -> dict[str, Any]:
        return {"values": _values(c.values), "old": c.old, "new": c.new, "old_text": amount(c.old, money),
                "new_text": amount(c.new, money), "change_text": amount(exact_change(c.old, c.new), money, sign=True),
                "relative": c.relative if c.old else None}

    return {"product": diff.product, "compared": diff.compared, **counted,
            "unchanged": diff.compared - sum(counted.values()),
            "only_old": diff.only_old, "only_new": diff.only_new, "not_compared": diff.not_compared,
            "tables": [{"key": _values(t.key), "compared": t.compared, "up": t.up, "down": t.down,
                        "newly_priced": t.newly_priced, "newly_undefined": t.newly_undefined} for t in diff.tables],
            "largest": [change(c) for c in diff.largest],
            "largest_relative": [change(c) for c in diff.largest_relative],
            "histogram": diff.histogram}


# ---- uploaded files --------------------------------------------------------------------------


def upload_name(name: str | None, formats: Sequence[str], data: bytes) -> str:
    """The name an uploaded file goes by in messages, and whose suffix says its format: the
    client's name where it is a plain file name with a known suffix; else `upload` with the
    suffix its bytes show (Parquet's magic number, TOML for an expectations file's `[[cases]]`,
    CSV otherwise)."""
    if name:
        name = name.replace("\\", "/").rsplit("/", 1)[-1]
        if not _SAFE_NAME.fullmatch(name):
            raise ImpactError(400, f"name: expected a plain file name, got {shown(name[:80])}", "name")
        if Path(name).suffix.lower() not in formats:
            raise ImpactError(400, f"name: {shown(name)}: expected a file ending in {', '.join(formats)}", "name")
        return name
    if data[:4] == b"PAR1":
        return "upload.parquet"
    if ".toml" in formats and b"[[case" in data[:65536]:
        return "upload.toml"
    return "upload.csv"


def check_upload(data: bytes, name: str, max_rows: int, max_decoded: int) -> None:
    """Refuse a file whose rows, or what it unpacks to, pass the server's limits, before it is
    read: a CSV's rows are its lines at most; a Parquet file's are in its footer, with the
    unpacked size of each row group, and its columns once read are counted (`_decoded_size`)."""
    if not data:
        raise ImpactError(400, f"{name}: the file is empty; send it as the request's body", "body")
    if Path(name).suffix.lower() == ".parquet":
        import pyarrow as pa
        import pyarrow.parquet as pq

        try:
            meta = pq.ParquetFile(pa.BufferReader(data)).metadata
            rows, unpacked = meta.num_rows, sum(meta.row_group(k).total_byte_size for k in range(meta.num_row_groups))
        except (pa.ArrowException, OSError, ValueError) as error:
            raise ImpactError(400, f"{name}: not a Parquet file that can be read: {_first_line(error)}", "body") from None
        if rows <= max_rows:
            unpacked = max(unpacked, _decoded_size(data, name, max_decoded))
        if unpacked > max_decoded:
            raise ImpactError(413, f"{name}: unpacks to {unpacked:,} bytes or more; the limit is {max_decoded:,}",
                              "body")
    else:
        # A line ends at \n, \r or \r\n; the header is no row.
        rows = data.count(b"\n") + data.count(b"\r") - data.count(b"\r\n") + (not data.endswith((b"\n", b"\r"))) - 1
    if rows > max_rows:
        raise ImpactError(413, f"{name}: {rows:,} rows; the limit is {max_rows:,} demands per request", "body")


def _decoded_size(data: bytes, name: str, limit: int) -> int:
    """What the Parquet file's columns take once read, counted a small batch at a time and
    stopping past `limit`. A dictionary column is read as one, and its size counted from its
    values' lengths without expanding it: a value repeated a million times by its index costs a
    million copies to the reader that follows, not to this count."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    try:
        parquet = pq.ParquetFile(pa.BufferReader(data))
        texts = [f.name for f in parquet.schema_arrow
                 if pa.types.is_string(f.type) or pa.types.is_binary(f.type) or pa.types.is_large_string(f.type)]
        parquet = pq.ParquetFile(pa.BufferReader(data), read_dictionary=texts)
        size = 0
        for batch in parquet.iter_batches(batch_size=1024):
            for column in batch.columns:
                if pa.types.is_dictionary(column.type):
                    lengths = pc.binary_length(column.dictionary).take(column.indices)
                    size += int(pc.sum(lengths).as_py() or 0) + 8 * len(column)
                else:
                    size += column.nbytes
            if size > limit:
                break
        return size
    except (pa.ArrowException, OSError, ValueError) as error:
        raise ImpactError(400, f"{name}: not a Parquet file that can be read: {_first_line(error)}", "body") from None


def _first_line(error: BaseException) -> str:
    return (str(error).splitlines() or [type(error).__name__])[0][:300]


def with_upload(data: bytes, name: str, run: Callable[[Path], T]) -> T:
    """`run` on the upload written to a private temporary folder; every error it raises about the
    file names it as `name`, never by the temporary path."""
    import pyarrow as pa

    with tempfile.TemporaryDirectory(prefix="calvora-upload-") as folder:
        path = Path(folder) / ("upload" + Path(name).suffix.lower())
        path.write_bytes(data)
        try:
            return run(path)
        except CalvoraError as error:
            raise ImpactError(400, str(error).replace(str(path), name), "body") from None
        except (pa.ArrowException, OSError, ValueError, UnicodeDecodeError) as error:
            raise ImpactError(400, f"{name}: cannot be read: {_first_line(error).replace(str(path), name)}",
                              "body") from None


def _columns(path: Path) -> list[str]:
    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq

    if path.suffix == ".parquet":
        return list(pq.read_schema(path).names)
    return list(pcsv.open_csv(path).schema.names)


def orders_impact(old: Catalog, new: Catalog, path: Path, name: str, product: str | None,
                  by: Sequence[str]) -> dict[str, Any]:
    """An order file priced with both versions (`diff_orders`). `product` names the product of
    every row where the file has no product column."""
    if product is not None and PRODUCT in _columns(path):
        product = None  # the file says each row's product itself
    report = diff_orders(old, new, path, product=product, by=by)
    return orders_json(report, old, new, name)


def orders_json(report: OrdersDiff, old: Catalog, new: Catalog, name: str) -> dict[str, Any]:
    names = [r.label for r in report.by_product]
    money = _money_of([c.product(n) for c in (old, new) for n in names if n in c.products]) if names else None

    def revenue(r: Revenue) -> dict[str, Any]:
        return {"label": r.label, "rows": r.rows, "old": str(r.old), "new": str(r.new), "change": str(r.change),
                "old_text": amount(r.old, money), "new_text": amount(r.new, money),
                "change_text": amount(r.change, money, sign=True), "relative": r.relative}

    return {
        "file": name, "old_version": report.old_version, "new_version": report.new_version,
        "rows": report.total.rows, "up": report.up, "down": report.down, "unchanged": report.unchanged,
        "newly_priced": report.newly_priced, "newly_undefined": report.newly_undefined,
        "never_priced": report.never_priced,
        "not_read": sum(report.errors.values()), "errors": [{"kind": k, "rows": n} for k, n in report.errors.most_common()],
        "total": revenue(report.total), "by_product": [revenue(r) for r in report.by_product],
        "by_column": {k: [revenue(r) for r in rows] for k, rows in report.by_column.items()},
        "largest": [{"product": c.product, "old_text": amount(c.old, money), "new_text": amount(c.new, money),
                     "change_text": amount(c.change, money, sign=True), "rows": c.rows, "example": c.example}
                    for c in report.largest],
        "held": [{"product": h.product, "step": h.step, "rows": h.rows, "example": h.example} for h in report.held],
    }


# ---- expected prices -------------------------------------------------------------------------


def beside(description: Path) -> Path | None:
    """The description's own expected prices: `NAME.expected.csv` (or .parquet, .toml) beside
    `NAME.toml`, as `calvora test` is usually given them."""
    for suffix in _EXPECTATION_FILES:
        path = description.with_name(description.stem + ".expected" + suffix)
        if path.is_file():
            return path
    return None


def expectations_json(catalog: Catalog, path: Path, name: str) -> dict[str, Any]:
    cases = read_expectations(catalog, path)
    report: ExpectationReport = run_expectations(catalog, cases, name)
    failed = {f.case.row: f for f in report.failures}

    def price(product: str, value: float | None) -> str:
        return "undefined" if value is None else amount(value, money_of(catalog.product(product).product)) or ""

    return {
        "file": name, "cases": report.cases, "passed": report.passed, "failed": len(report.failures),
        "listed": [{"row": c.row, "product": c.product, "inputs": _values(c.inputs), "passed": c.row not in failed,
                    "expected_text": price(c.product, c.expected), "reason": c.reason} for c in cases[:CASES_LISTED]],
        "failures": [{"row": f.case.row, "product": f.case.product, "inputs": _values(f.case.inputs),
                      "expected": f.case.expected, "got": f.actual, "expected_text": price(f.case.product, f.case.expected),
                      "got_text": price(f.case.product, f.actual), "title": f.title, "reason": f.case.reason,
                      "steps": f.steps} for f in report.failures[:CASES_LISTED]],
    }
