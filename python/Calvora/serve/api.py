"""What every route of the service shares: its settings, its refusals (`ApiError`), and the
base of the API object: the body read within its limits, the product looked up, messages made
public, and each answered demand recorded in the decision log."""

from __future__ import annotations

import asyncio
import logging
import math
from dataclasses import dataclass, field
from decimal import ROUND_HALF_UP, Decimal
from pathlib import Path
from typing import Any

import orjson
from starlette.requests import Request
from starlette.responses import Response
from starlette.types import Receive

from ..catalog.compile import CompiledProduct
from ..catalog.demand import DemandData
from ..errors import CalvoraError, UnknownProductError
from ..values import from_module, shown, to_number, value_text
from .decisions import DecisionLog, decision_lines
from .drafts import Drafts
from .live import LiveCatalog, Snapshot
from .metrics import Metrics
from .schema import DemandProblem, DemandReader, loads_json


log = logging.getLogger("calvora.serve")
decisions = logging.getLogger("calvora.serve.decisions")

ARROW_STREAM = "application/vnd.apache.arrow.stream"
HERE = Path(__file__).parent
# Batches above this many body bytes are read and priced on a worker thread, so that small
# requests keep being answered meanwhile.
_THREAD_BODY = 256 * 1024
# JSON batches from this many demands are priced from columns where they can be: below it, the
# Arrow arrays cost more than the demand objects they spare.
_COLUMNS_FROM = 64
# Tables a product description lists at most; a product can have very many.
_TABLES_LISTED = 1000
# The x values a chart of the page's demand draws between its samples, where none are asked for.
_CHART_POINTS = 200


@dataclass
class Settings:
    """Limits and switches. The defaults are the safe ones: no token is needed only because the
    server binds the loopback interface unless told otherwise."""

    max_body_bytes: int = 64 * 1024 * 1024
    # What an Arrow body may unpack to (compressed buffers, dictionaries); None: 4 x max_body_bytes.
    max_decoded_bytes: int | None = None
    # Seconds a request's body may take to arrive, from the end of its headers.
    body_timeout: float = 60.0
    max_demands: int = 1_000_000
    max_rows: int = 1_000_000
    token: str | None = None
    cors_origins: list[str] = field(default_factory=list)
    # Each demand and its price as a plain line of the server's log (the older form of the record).
    log_values: bool = False
    chunk_rows: int = 65_536
    # The decision log (see `decisions`): its file, the size at which it is rotated, how many
    # rotated files are kept, and whether each answer waits for its lines to reach the disk.
    decision_log: str | None = None
    decision_log_max_bytes: int = 64 * 1024 * 1024
    decision_log_keep: int = 5
    decision_log_fsync: bool = False


@dataclass(frozen=True)
class Worker:
    """What a worker process knows of its place: its number (from 1), how many there are, and the
    folder where they share their counters."""

    index: int
    count: int
    folder: str


class ApiError(Exception):
    def __init__(self, status: int, message: str, **extra: Any) -> None:
        super().__init__(message)
        self.status, self.message, self.extra = status, message, extra


def json_response(data: Any, status: int = 200) -> Response:
    return Response(orjson.dumps(data), status, media_type="application/json")


class ApiBase:
    def __init__(self, live: LiveCatalog, settings: Settings, metrics: Metrics, worker: Worker | None = None) -> None:
        self.live, self.settings, self.metrics = live, settings, metrics
        # The worker process this is, None where the server is one process.
        self.worker = worker
        # Compared with the header's bytes as sent (see `authorized`).
        self.token = settings.token.encode() if settings.token is not None else None
        self.max_decoded_bytes = settings.max_decoded_bytes or 4 * settings.max_body_bytes
        self.decisions = None if settings.decision_log is None else DecisionLog(
            settings.decision_log, max_bytes=settings.decision_log_max_bytes, keep=settings.decision_log_keep,
            fsync=settings.decision_log_fsync, shared=worker is not None)
        self.drafts = Drafts(live, None if worker is None else worker.folder)

    # ---- helpers ---------------------------------------------------------------------------

    async def body(self, request: Request) -> bytes:
        length = request.headers.get("content-length")
        return await _receive_body(request.receive, self.settings.max_body_bytes,
                                   length.encode("latin-1") if length is not None else None,
                                   self.settings.body_timeout)

    def product(self, snap: Snapshot, name: Any) -> CompiledProduct:
        if not isinstance(name, str):
            raise ApiError(400, f"product: expected a product name, got {shown(name)}", place="product")
        try:
            return snap.catalog.product(name)
        except UnknownProductError as error:
            raise ApiError(404, self.public(str(error)), place="product") from None

    def public(self, message: str) -> str:
        """`message` as a client may read it: the description's folder is the server's own
        business, so its path becomes its file name."""
        path = self.live.path
        for form in sorted({str(path.resolve()), str(path.absolute()), str(path)}, key=len, reverse=True):
            message = message.replace(form, path.name)
        return message

    def failure(self, error: ApiError | CalvoraError) -> Response:
        """The answer to a refused request, the same on every route."""
        if not isinstance(error, ApiError):
            error = ApiError(400, str(error))
        response = json_response({"error": self.public(error.message), **error.extra}, error.status)
        if error.status == 401:
            response.headers["www-authenticate"] = "Bearer"
        return response

    @staticmethod
    def json_body(body: bytes) -> dict[str, Any]:
        try:
            data = loads_json(body)
        except orjson.JSONDecodeError as error:
            raise ApiError(400, f"the body is not JSON: {error}") from None
        except DemandProblem as problem:
            raise ApiError(400, str(problem), place=problem.place) from None
        if not isinstance(data, dict):
            raise ApiError(400, f"expected a JSON object, got {shown(data)[:80]}")
        return data

    def check_demands(self, count: int) -> None:
        if count > self.settings.max_demands:
            raise ApiError(413, f"{count:,} demands in one request; the limit is {self.settings.max_demands:,}")

    def record(self, route: str, method: str, path: str, status: int, seconds: float, note: str) -> None:
        """A request counted, timed and logged (path and status, never a query string or a body:
        those can hold attribute values)."""
        self.metrics.observe(route, status, seconds)
        if log.isEnabledFor(logging.INFO):
            log.info("%s %s %d %.2fms%s", method, path, status, seconds * 1000, f" {note}" if note else "")

    def decided(self, snap: Snapshot, request: str, route: str, product: str, demands: list[Any], prices: list[Any],
                reasons: list[str | None], refused: list[bool] | None = None) -> None:
        """The answered demands recorded, before the answer goes: in the decision log, and as
        plain lines of the server's log with `log_values`. A decision log that cannot be written
        refuses the answer (503): a price that was quoted is a price that was recorded."""
        if self.settings.log_values:
            for d, p in zip(demands, prices):
                decisions.info("%s version %d demand %s: %s", product, snap.version,
                               orjson.dumps(d, default=str).decode(), "no price" if p is None else p)
        if self.decisions is not None:
            try:
                self.decisions.write(decision_lines(request, route, product, snap.hash, demands, prices, reasons,
                                                    refused))
            except (OSError, CalvoraError) as error:
                log.error("the decision log cannot be written: %s", getattr(error, "strerror", None) or error)
                raise ApiError(503, "the decision log cannot be written; nothing was priced") from None


def money_text(product: CompiledProduct, price: Any) -> str:
    """A price as the page shows it: with the product's decimal places where it declares them
    (85.00), with its currency after; else in full, as the command line writes it (432.5)."""
    places = getattr(product.product, "places", None)
    currency = getattr(product.product, "currency", None)
    if isinstance(places, int) and isinstance(price, (int, float)) and math.isfinite(price):
        text = f"{Decimal(repr(float(price))).quantize(Decimal(1).scaleb(-places), ROUND_HALF_UP):f}"
    else:
        text = value_text(price, digits=10)
    return f"{text} {currency}" if isinstance(currency, str) and currency else text


_NUMBER_DIGITS = 18


def _whole_number(text: str, place: str, expected: str) -> int:
    """`text` as a count, or a 400 at `place` saying `expected` (ASCII digits only: `str.isdigit`
    also takes superscripts, which `int` refuses)."""
    if not (text.isascii() and text.isdigit()):
        raise ApiError(400, f"{expected}, got {shown(text[:40])}{'...' if len(text) > 40 else ''}", place=place)
    if len(text) > _NUMBER_DIGITS:
        raise ApiError(400, f"{expected} of at most {_NUMBER_DIGITS} digits, got {len(text):,} digits", place=place)
    return int(text)


def _quantity(value: Any, row: int) -> float:
    try:
        return to_number(value)
    except ValueError as error:
        raise DemandProblem(f"rows[{row}].quantity", str(error)) from None


# The API document, shipped as package data and served as it is.


def _demand_data(reader: DemandReader, raw: Any, place: str) -> DemandData:
    """A demand as `DemandReader.read` takes it, as data: what the page shows of it (and the
    chart holds) rather than what the engine is given. Raises DemandProblem."""
    reader.read(raw, place)  # every check, in the words of the pricing routes
    date = reader.date(raw["date"], f"{place}.date")
    start = raw.get("start_date")
    attrs = {name: from_module(reader.attr(name, value, f"{place}.attrs.{name}"))
             for name, value in (raw.get("attrs") or {}).items()}
    return DemandData(date, float(to_number(raw.get("quantity", 1.0))),
                      None if start is None else reader.date(start, f"{place}.start_date"), attrs)


# The formats a table is downloaded in, beside the API's own (json, csv, arrow).


class _Disconnected(Exception):
    """The client went away before its request's body was read."""


# The status counted for a request whose client left before it was read (no answer is sent).
_CLIENT_GONE = 499


async def _receive_body(receive: Receive, limit: int, length: bytes | None, timeout: float) -> bytes:
    if length is not None and length.isdigit() and int(length) > limit:
        raise ApiError(413, f"the request body is {int(length):,} bytes; the limit is {limit:,}")
    if getattr(getattr(receive, "__self__", None), "more_body", True) is False:
        # uvicorn has the whole body already (the usual small request, sent with its headers):
        # reading it cannot wait, so it needs no deadline.
        message = await receive()
        if message["type"] == "http.disconnect":
            raise _Disconnected()
        body: bytes = message.get("body", b"")
        if len(body) > limit:
            raise ApiError(413, f"the request body is over the limit of {limit:,} bytes")
        if not message.get("more_body", False):
            return body
        chunks, size = [body], len(body)
    else:
        chunks, size = [], 0
    try:
        async with asyncio.timeout(timeout):  # a client that sends its body slowly holds a connection
            while True:
                message = await receive()
                if message["type"] == "http.disconnect":
                    raise _Disconnected()
                chunk = message.get("body", b"")
                size += len(chunk)
                if size > limit:
                    raise ApiError(413, f"the request body is over the limit of {limit:,} bytes")
                chunks.append(chunk)
                if not message.get("more_body", False):
                    return b"".join(chunks)
    except TimeoutError:
        raise ApiError(408, f"the request body did not arrive within {timeout:g} seconds") from None
