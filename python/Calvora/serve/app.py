"""The HTTP application: the JSON and Arrow pricing API, the health and metrics endpoints, the
API's OpenAPI document with an offline docs page, and the workbench page, on Starlette.

Every handler takes the served snapshot once (`live.current`) and uses only it, so a reload in
the middle of a request, or of a table being streamed, never mixes two catalogues.
"""

from __future__ import annotations

import asyncio
import csv
import hmac
import io
import itertools
import json
import logging
import math
import time
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from dataclasses import dataclass, field
from datetime import datetime
from decimal import ROUND_HALF_UP, Decimal
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, quote, unquote_to_bytes

import orjson
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware
from starlette.requests import Request
from starlette.responses import HTMLResponse, Response, StreamingResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Receive, Scope, Send

from ..tables.charts import ChartError, chart_data, value_axis
from ..catalog.compile import CompiledProduct, ProductTable
from ..catalog.demand import DemandData
from ..errors import CalvoraError, UnknownProductError
from ..explanations.explain import Explanation, explain, step_notes
from ..explanations.tree import explanation_lines
from ..explanations.reasons import worded
from ..tables.arrow_input import ArrowInputError, check_arrow, unpacked_sizes
from ..tables.generate import TableRange, table_ranges, table_rows
from ..tables.files import file_name
from ..tables.outputs import XLSX_MAX_ROWS, guarded_text
from ..undefined import Undefined
from ..values import for_module, from_module, printable, shown, to_number, value_text
from .decisions import DecisionLog, decision_lines, request_id
from .drafts import Draft, DraftError, Drafts
from .live import LiveCatalog, Snapshot
from .rows import csv_cell, decoded_rows, finite
from .metrics import Metrics
from .schema import DemandProblem, DemandReader, demand_data, loads_json, to_json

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


class ApiError(Exception):
    def __init__(self, status: int, message: str, **extra: Any) -> None:
        super().__init__(message)
        self.status, self.message, self.extra = status, message, extra


def json_response(data: Any, status: int = 200) -> Response:
    return Response(orjson.dumps(data), status, media_type="application/json")


class _Api:
    def __init__(self, live: LiveCatalog, settings: Settings, metrics: Metrics) -> None:
        self.live, self.settings, self.metrics = live, settings, metrics
        # Compared with the header's bytes as sent (see `authorized`).
        self.token = settings.token.encode() if settings.token is not None else None
        self.max_decoded_bytes = settings.max_decoded_bytes or 4 * settings.max_body_bytes
        self.decisions = None if settings.decision_log is None else DecisionLog(
            settings.decision_log, max_bytes=settings.decision_log_max_bytes, keep=settings.decision_log_keep,
            fsync=settings.decision_log_fsync)
        self.drafts = Drafts(live)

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

    def reasons(self, product: CompiledProduct, demands: list[Any], prices: list[Any],
                sent: Callable[[int], Any]) -> list[str | None]:
        # Only a traced execution knows why a price is undefined, so the undefined ones are
        # priced again with a trace; a choice that found nothing is worded from the demand as
        # sent (`sent(i)`).
        reasons: list[str | None] = [None] * len(prices)
        explain_one = product.program.explain
        for i, price in enumerate(prices):
            if price is None and demands[i] is not None:
                # The title is the first step's detail, when it is a text (see explain()).
                _, trace, _ = explain_one(demands[i], None)
                title = trace[0][4] if trace else None
                reasons[i] = title if isinstance(title, str) else None
        return worded(product, reasons, lambda i: demand_data(product, sent(i)))

    def price_all(self, product: CompiledProduct, demands: list[Any]) -> list[Any]:
        valid = [d for d in demands if d is not None]
        if len(valid) == 1:
            priced = [product.program.execute(valid[0], None)]
        else:
            priced = product.program.execute_many(valid, None) if valid else []
        if len(valid) == len(demands):
            return priced
        it = iter(priced)
        return [None if d is None else next(it) for d in demands]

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

    # ---- pricing ---------------------------------------------------------------------------

    def price_json(self, snap: Snapshot, body: bytes, request: str) -> tuple[Response, str, int]:
        data = self.json_body(body)
        product = self.product(snap, data.get("product"))
        raw: Any = [data["demand"]] if "demand" in data and "demands" not in data else data.get("demands")
        if not isinstance(raw, list):
            raise ApiError(400, "demands: expected a list of demands {date, quantity, start_date, attrs}",
                           place="demands")
        self.check_demands(len(raw))
        strict = data.get("strict", False)
        unknown = set(data) - {"product", "demand", "demands", "strict"}
        if unknown:
            raise ApiError(400, f"{sorted(unknown)[0]}: unknown field; a request has product, demands and strict")
        if not isinstance(strict, bool):
            raise ApiError(400, "strict: expected true or false", place="strict")
        reader: DemandReader = snap.readers[product.name]
        columns = reader.columns(raw) if len(raw) >= _COLUMNS_FROM else None
        answer = self.price_json_columns(snap, product, raw, columns, request) if columns is not None else None
        if answer is not None:
            return answer
        demands: list[Any] = []
        errors: list[dict[str, Any]] = []
        for i, d in enumerate(raw):
            try:
                demands.append(reader.read(d, f"demands[{i}]"))
            except DemandProblem as problem:
                demands.append(None)
                errors.append({"demand": i, "place": problem.place, "message": problem.message})
        self.metrics.demands_refused += len(errors)
        if errors and strict is True:
            raise ApiError(422, f"{len(errors)} of {len(raw)} demands cannot be priced", errors=errors)
        prices = self.price_all(product, demands)
        self.metrics.demands_priced += len(demands) - len(errors)
        reasons = self.reasons(product, demands, prices, raw.__getitem__)
        shown_prices = [finite(p) for p in prices]
        if errors:
            why, refused = list(reasons), [False] * len(raw)
            for e in errors:
                why[e["demand"]], refused[e["demand"]] = f"{e['place']}: {e['message']}", True
            self.decided(snap, request, "price", product.name, raw, shown_prices, why, refused)
        else:
            self.decided(snap, request, "price", product.name, raw, shown_prices, reasons)
        out: dict[str, Any] = {"product": product.name, "version": snap.version, "version_hash": snap.hash,
                               "prices": shown_prices, "reasons": reasons}
        if errors:
            out["errors"] = errors
        return _versioned(json_response(out), snap), product.name, len(raw)

    def price_json_columns(self, snap: Snapshot, product: CompiledProduct, raw: list[Any],
                           columns: dict[str, tuple[list[Any], str]], request: str) -> tuple[Response, str, int] | None:
        """A JSON batch whose every demand reads without a conversion (`DemandReader.columns`),
        priced from Arrow columns: the same prices and reasons as demand by demand. None where
        a value has no Arrow form (a text that is not UTF-8): the caller then goes demand by
        demand, which says where."""
        import pyarrow as pa

        types = {"datetime": pa.timestamp("us"), "number": pa.float64(), "string": pa.string()}
        try:
            table = pa.table({name: pa.array(values, types[kind]) for name, (values, kind) in columns.items()})
        except (pa.ArrowException, ValueError, OverflowError):
            return None
        priced = pa.table(product.program.execute_arrow(table, reasons=True))
        prices = [finite(p) for p in priced.column("price").to_pylist()]
        self.metrics.demands_priced += len(raw)
        reasons = worded(product, priced.column("reason").to_pylist(), lambda i: demand_data(product, raw[i]))
        self.decided(snap, request, "price", product.name, raw, prices, reasons)
        out = {"product": product.name, "version": snap.version, "version_hash": snap.hash, "prices": prices,
               "reasons": reasons}
        return _versioned(json_response(out), snap), product.name, len(raw)

    def price_arrow(self, snap: Snapshot, body: bytes, product_name: Any, request: str) -> tuple[Response, str, int]:
        import pyarrow as pa

        product = self.product(snap, product_name)
        try:
            # What the body unpacks to is read from its messages' headers before any is unpacked:
            # a compressed body can claim far more bytes than it has.
            decoded = 0
            for size in unpacked_sizes(body):
                decoded += size
                if decoded > self.max_decoded_bytes:
                    raise ApiError(413, f"the Arrow body unpacks to more than {self.max_decoded_bytes:,} bytes "
                                        f"(its {len(body):,} bytes unpacked); send it in smaller requests")
            stream = pa.ipc.open_stream(body)
            batches, rows = [], 0
            for batch in stream:  # counted batch by batch: a compressed body can unpack to far more
                rows += batch.num_rows
                self.check_demands(rows)
                batches.append(batch)
            table = pa.Table.from_batches(batches, stream.schema)
            table.schema.names  # noqa: B018  (decoded here: a name need not be UTF-8)
        except (ValueError, OSError, pa.ArrowException) as error:  # UnicodeDecodeError among them
            raise ApiError(400, f"the body is not an Arrow IPC stream: {error}") from None
        try:
            check_arrow(table)
        except ArrowInputError as error:
            raise ApiError(400, str(error), place=error.column) from None
        reader = snap.readers[product.name]
        names = table.column_names
        for name, column in zip(names, table.columns):
            kind = column.type.value_type if pa.types.is_dictionary(column.type) else column.type
            if pa.types.is_float16(kind):
                # Neither the engine's reader nor the per-row path reads them.
                raise ApiError(400, f"column {shown(name)}: expected integers, float32 or float64 numbers, "
                                    f"got {kind}", place=name)
        if len(set(names)) != len(names):
            twice = next(n for n in names if names.count(n) > 1)
            raise ApiError(400, f"column {shown(twice)} is given twice", place=twice)
        if "date" not in names:
            raise ApiError(400, "the batch needs a date column (timestamp or ISO text)", place="date")
        for name in names:
            if name not in ("date", "quantity", "start_date") and name not in reader.converters:
                raise ApiError(400, f"column {shown(name)}: {reader.unknown(name)}", place=name)
        if _native_columns(table, reader):
            return self.price_arrow_natively(snap, product, table, request)
        # Whole columns are checked by their Arrow type where it settles the value's kind, so
        # that the per-row loop only assembles demands.
        try:
            columns = {name: _arrow_values(table.column(name), name, reader) for name in names}
        except (pa.ArrowInvalid, ValueError, OverflowError) as error:
            raise ApiError(400, f"the batch has values that cannot be read: {error}") from None
        dates, quantities = columns.pop("date")[0], columns.pop("quantity", (None,))[0]
        starts = columns.pop("start_date", (None,))[0]
        attr_columns = list(columns.items())
        demands: list[Any] = []
        errors: list[str | None] = []
        build = reader.build
        for i in range(table.num_rows):
            try:
                date = dates[i]
                if type(date) is not datetime:
                    if date is None:
                        raise DemandProblem(f"rows[{i}].date", "required, but missing")
                    date = reader.date(date, f"rows[{i}].date")
                start = starts[i] if starts is not None else None
                start_date = date if start is None else reader.date(start, f"rows[{i}].start_date")
                quantity = quantities[i] if quantities is not None else None
                if type(quantity) is not float:
                    quantity = 1.0 if quantity is None else _quantity(quantity, i)
                attrs = {}
                for name, (values, checked) in attr_columns:
                    value = values[i]
                    if value is not None:
                        attrs[name] = value if checked else reader.attr(name, value, f"rows[{i}].{name}")
                demands.append(build(date, quantity, start_date, attrs, f"rows[{i}]"))
                errors.append(None)
            except DemandProblem as problem:
                demands.append(None)
                errors.append(f"{problem.place}: {problem.message}")
        refused = sum(e is not None for e in errors)
        self.metrics.demands_refused += refused
        prices = self.price_all(product, demands)
        self.metrics.demands_priced += len(demands) - refused
        reasons = self.reasons(product, demands, prices, lambda i: table.slice(i, 1).to_pylist()[0])
        if self.settings.log_values or self.decisions is not None:
            why = [r if e is None else e for r, e in zip(reasons, errors)]
            self.decided(snap, request, "price", product.name, _arrow_rows(table), [finite(p) for p in prices], why,
                         [e is not None for e in errors])
        batch = pa.record_batch([pa.array(prices, pa.float64()), pa.array(reasons, pa.string()),
                                 pa.array(errors, pa.string())], names=["price", "reason", "error"])
        return _arrow_answer(batch, snap, request), product.name, len(demands)

    def price_arrow_natively(self, snap: Snapshot, product: CompiledProduct, table: Any, request: str
                             ) -> tuple[Response, str, int]:
        """A batch whose every column already holds its attribute's kind, priced from its Arrow
        columns without a demand object per row (see `_native_columns`)."""
        import pyarrow as pa

        try:
            priced = pa.table(product.program.execute_arrow(table, reasons=True))
        except ValueError as error:  # the engine's reader names the column (and the row)
            raise ApiError(400, str(error)) from None
        self.metrics.demands_priced += table.num_rows
        reasons = worded(product, priced.column("reason").to_pylist(),
                         lambda i: demand_data(product, table.slice(i, 1).to_pylist()[0]))
        batch = pa.record_batch([priced.column("price").combine_chunks(), pa.array(reasons, pa.string()),
                                 pa.nulls(table.num_rows, pa.string())], names=["price", "reason", "error"])
        if self.settings.log_values or self.decisions is not None:
            self.decided(snap, request, "price", product.name, _arrow_rows(table),
                         [finite(p) for p in _pylist(batch.column(0))], _pylist(batch.column(1)))
        return _arrow_answer(batch, snap, request), product.name, table.num_rows

    async def price_body(self, body: bytes, content_type: str, product: str | None, request: str
                         ) -> tuple[Response, str, int]:
        """The answer to a pricing request's body: JSON, or an Arrow stream for `product`;
        `request` is the request's id, for the decision log."""
        snap = self.live.current
        kind = content_type.split(";")[0].strip().lower()
        if kind == ARROW_STREAM:
            work: Callable[[], tuple[Response, str, int]] = lambda: self.price_arrow(  # noqa: E731
                snap, body, product, request)
        elif kind in ("application/json", ""):
            work = lambda: self.price_json(snap, body, request)  # noqa: E731
        else:
            raise ApiError(415, f"content type {kind!r}: send application/json or {ARROW_STREAM}")
        # A decision log that waits for the disk waits on a worker thread, never on the event loop.
        threaded = len(body) > _THREAD_BODY or self.settings.decision_log_fsync and self.decisions is not None
        return await run_in_threadpool(work) if threaded else work()

    async def price(self, request: Request) -> Response:
        body = await self.body(request)
        response, product, count = await self.price_body(
            body, request.headers.get("content-type", "application/json"), request.query_params.get("product"),
            request.scope["state"]["request_id"])
        request.state.note = f"product={product} demands={count}"
        return response

    def record(self, route: str, method: str, path: str, status: int, seconds: float, note: str) -> None:
        """A request counted, timed and logged (path and status, never a query string or a body:
        those can hold attribute values)."""
        self.metrics.observe(route, status, seconds)
        if log.isEnabledFor(logging.INFO):
            log.info("%s %s %d %.2fms%s", method, path, status, seconds * 1000, f" {note}" if note else "")

    async def explain(self, request: Request) -> Response:
        snap = self.live.current
        data = self.json_body(await self.body(request))
        product, explanation = self.explanation_of(request, snap, data, lambda r, d: r.read(d, "demand"))
        defined = explanation.price is not Undefined
        shown_price = finite(explanation.price) if defined else None
        record = (snap, request.scope["state"]["request_id"], "explain", product.name, [data.get("demand")],
                  [shown_price], [None if defined else explanation.title])
        if self.settings.decision_log_fsync:
            await run_in_threadpool(self.decided, *record)
        else:
            self.decided(*record)
        return _versioned(json_response({
            "product": product.name, "version": snap.version, "version_hash": snap.hash,
            "price": shown_price, "title": explanation.title,
            "steps": [{"depth": s.depth, "name": s.name, "kind": s.kind, "outcome": s.outcome,
                       "value": finite(s.value), "title": s.title, "branch": s.branch, "row": s.row,
                       "backtracks": s.backtracks, "notes": step_notes(s, product)} for s in explanation.steps],
            "omitted": explanation.omitted,
        }), snap)

    async def explanation(self, request: Request) -> Response:
        """The explanation as the command line's tree words it, for the page: formulas with their
        values substituted, matched rows, values in full, and the price in the product's money
        format where it declares one."""
        snap = self.live.current
        data = self.json_body(await self.body(request))
        response, price, title = self.explained(request, snap, data)
        # A price the page shows is a price quoted: recorded as the explain route's are. A draft's
        # explanations are not, since nothing of a draft is served until it is published.
        record = (snap, request.scope["state"]["request_id"], "explanation", str(data.get("product")),
                  [data.get("demand")], [price], [title])
        if self.settings.decision_log_fsync:
            await run_in_threadpool(self.decided, *record)
        else:
            self.decided(*record)
        return _versioned(response, snap)

    def explanation_of(self, request: Request, snap: Snapshot, data: dict[str, Any],
                       read: Callable[[DemandReader, Any], Any]) -> tuple[CompiledProduct, Explanation]:
        """The body's product and its demand (read by `read` from the product's reader) explained,
        and counted; a demand that cannot be read is a 400 at its place."""
        product = self.product(snap, data.get("product"))
        try:
            demand = read(snap.readers[product.name], data.get("demand"))
        except DemandProblem as problem:
            raise ApiError(400, f"{problem.place}: {problem.message}", place=problem.place) from None
        explanation = explain(product, demand)
        self.metrics.demands_priced += 1
        request.state.note = f"product={product.name}"
        return product, explanation

    def explained(self, request: Request, snap: Snapshot, data: dict[str, Any]) -> tuple[Response, Any, str | None]:
        """The explanation's answer, with the price it shows (None without one) and the reason."""
        product, explanation = self.explanation_of(request, snap, data,
                                                   lambda r, d: _demand_data(r, d, "demand"))
        defined = explanation.price is not Undefined
        shown_price = finite(explanation.price) if defined else None
        return json_response({
            "product": product.name, "version": snap.version,
            "price": shown_price, "title": explanation.title,
            "price_text": money_text(product, explanation.price) if defined else None,
            **explanation_lines(explanation, product), "omitted": explanation.omitted,
        }), shown_price, None if defined else explanation.title

    # ---- drafts --------------------------------------------------------------------------------

    def draft_failure(self, error: DraftError) -> ApiError:
        extra = dict(error.extra)
        if "problems" in extra:
            extra["problems"] = [{**p, "text": self.public(p["text"]), "message": self.public(p["message"])}
                                 for p in extra["problems"]]
        return ApiError(error.status, error.message, **extra)

    def draft_json(self, draft: Draft) -> dict[str, Any]:
        return {**draft.to_json(self.public), "version": self.live.current.version}

    async def drafts_take(self, request: Request) -> Response:
        try:
            draft = await run_in_threadpool(self.drafts.take)
        except DraftError as error:
            raise self.draft_failure(error) from None
        return json_response({**self.draft_json(draft), "text": draft.text}, 201)

    async def draft(self, request: Request) -> Response:
        draft_id = request.path_params["draft"]
        try:
            if request.method == "DELETE":
                self.drafts.drop(draft_id)
                return json_response({"id": draft_id, "dropped": True})
            if request.method == "GET":
                draft = self.drafts.get(draft_id)
                return json_response({**self.draft_json(draft), "text": draft.text})
            data = self.json_body(await self.body(request))
            text = data.get("text")
            if not isinstance(text, str):
                raise ApiError(400, f"text: expected the description's text, got {shown(text)[:80]}", place="text")
            draft = await run_in_threadpool(self.drafts.edit, draft_id, text)
        except DraftError as error:
            raise self.draft_failure(error) from None
        return json_response(self.draft_json(draft))

    async def draft_explanation(self, request: Request) -> Response:
        try:
            draft = self.drafts.get(request.path_params["draft"])
        except DraftError as error:
            raise self.draft_failure(error) from None
        if draft.snapshot is None:
            raise ApiError(409, "the draft does not compile, so it prices nothing; see its problems",
                           problems=draft.to_json(self.public)["problems"])
        return self.explained(request, draft.snapshot, self.json_body(await self.body(request)))[0]

    async def draft_publish(self, request: Request) -> Response:
        if self.token is None:
            raise ApiError(403, "publishing a draft writes the served file, so it needs the server started with "
                                "--token (or CALVORA_SERVE_TOKEN) and that token sent")
        try:
            version = await run_in_threadpool(self.drafts.publish, request.path_params["draft"])
        except DraftError as error:
            raise self.draft_failure(error) from None
        return json_response({"id": request.path_params["draft"], "version": version, "published": True})

    # ---- products and tables ---------------------------------------------------------------

    async def products(self, request: Request) -> Response:
        snap = self.live.current
        return json_response({"version": snap.version, "products": [
            {"name": name, "entry": p.product.entry, "table": p.table is not None,
             "attributes": list(snap.attributes[name])} for name, p in snap.catalog.products.items()]})

    async def product_detail(self, request: Request) -> Response:
        snap = self.live.current
        product = self.product(snap, request.path_params["product"])
        return json_response(describe_product(snap, product))

    def table_range(self, snap: Snapshot, product: CompiledProduct, n_text: str) -> tuple[ProductTable, TableRange]:
        if product.table is None:
            raise ApiError(404, f"product {shown(product.name)} has no table part")
        n = _whole_number(n_text, "n", "table number: expected a whole number")
        ranges = table_ranges(snap.catalog, product)
        if n >= len(ranges):
            raise ApiError(404, f"product {shown(product.name)} has {len(ranges)} table(s); there is no table {n}")
        return product.table, ranges[n]

    def row_range(self, request: Request, size: int, default_stop: int | None = None) -> tuple[int, int]:
        def number(name: str, default: int) -> int:
            text = request.query_params.get(name)
            if text is None or text == "":
                return default
            return _whole_number(text, name, f"{name}: expected a whole number of 0 or more")

        start = number("start", 0)
        stop = min(number("stop", size if default_stop is None else min(size, start + default_stop)), size)
        if start > size:
            raise ApiError(400, f"start: the table has {size:,} rows; start {start:,} is past its end", place="start")
        stop = max(stop, start)
        if stop - start > self.settings.max_rows:
            raise ApiError(413, f"{stop - start:,} rows asked for; the limit is {self.settings.max_rows:,} rows "
                                f"per request (ask with start and stop in parts)", place="stop")
        return start, stop

    async def table(self, request: Request) -> Response:
        import pyarrow as pa

        snap = self.live.current
        product = self.product(snap, request.path_params["product"])
        table, rows = self.table_range(snap, product, request.path_params["n"])
        size = rows.stop - rows.start
        params = request.query_params
        if any(k.startswith("filter.") for k in params) or params.get("sort") or params.get("format") in _DOWNLOADS:
            return await self.table_rows(request, snap, product, table, rows)
        start, stop = self.row_range(request, size)
        fmt = params.get("format", "json")
        if fmt not in ("json", "csv", "arrow"):
            raise ApiError(400, f"format: expected json, csv, arrow, xlsx or parquet, got {shown(fmt)}", place="format")
        # Every table of a product is a row range of the product's one stream (table attributes
        # first), so the rows carry their table's key too.
        stream = snap.catalog.stream_spec.table_stream(table.stream, table.seed.to_demand(), start=rows.start + start,
                                                      stop=rows.start + stop, chunk_size=self.settings.chunk_rows,
                                                      reasons=True)
        reader = pa.RecordBatchReader.from_stream(stream)
        request.state.note = f"product={product.name} table={rows.position} rows={stop - start}"
        head = {"product": product.name, "version": snap.version, "table": rows.position,
                "key": {k: to_json(v) for k, v in rows.key.items()}, "size": size, "start": start, "stop": stop}
        chunks = {"json": _json_chunks, "csv": _csv_chunks, "arrow": _arrow_chunks}[fmt](reader, head)
        media = {"json": "application/json", "csv": "text/csv; charset=utf-8", "arrow": ARROW_STREAM}[fmt]
        headers = {"x-calvora-table-size": str(size), "x-calvora-version": str(snap.version),
                   "x-calvora-version-hash": snap.hash}
        return StreamingResponse(self._counted(chunks, stop - start), media_type=media, headers=headers)

    async def table_rows(self, request: Request, snap: Snapshot, product: CompiledProduct, table: ProductTable,
                         rows: TableRange) -> Response:
        """A table's rows filtered, sorted and numbered, or downloaded as a spreadsheet or Parquet:
        `start` and `stop` count the rows kept, in their order."""
        import pyarrow as pa

        from .rows import RowQuery, RowsError, csv_chunks, json_chunks, parquet_chunks, select, xlsx_chunks

        params = request.query_params
        fmt = params.get("format", "json")
        if fmt not in ("json", "csv", "xlsx", "parquet"):
            raise ApiError(400, f"format: expected json, csv, xlsx or parquet where rows are filtered or sorted, "
                                f"got {shown(fmt)}", place="format")
        size = rows.stop - rows.start
        start, stop = self.row_range(request, size, self.settings.max_rows)
        if fmt == "xlsx" and stop - start > XLSX_MAX_ROWS:
            raise ApiError(413, f"{stop - start:,} rows asked for; a spreadsheet sheet holds {XLSX_MAX_ROWS:,}",
                           place="stop")

        def read() -> Any:
            stream = snap.catalog.stream_spec.table_stream(table.stream, table.seed.to_demand(), start=rows.start,
                                                          stop=rows.stop, chunk_size=self.settings.chunk_rows,
                                                          reasons=True)
            return pa.RecordBatchReader.from_stream(stream)

        reader = read()
        names = reader.schema.names
        try:
            query = RowQuery.of(names, params, start, stop)
        except RowsError as error:
            raise ApiError(400, str(error), place=error.place) from None
        selected = select(read, query, count=fmt == "json")
        request.state.note = f"product={product.name} table={rows.position} rows={stop - start}"
        key = {k: to_json(v) for k, v in rows.key.items()}
        headers = {"x-calvora-table-size": str(size), "x-calvora-version": str(snap.version)}
        if fmt == "json":
            head = {"product": product.name, "version": snap.version, "table": rows.position, "key": key,
                    "size": size, "start": start, "stop": stop}
            chunks = json_chunks(names, selected, head)
            return StreamingResponse(self._counted(chunks, stop - start), media_type="application/json",
                                     headers=headers)
        if fmt == "csv":
            chunks = csv_chunks(names, selected)
        elif fmt == "parquet":
            chunks = parquet_chunks(reader.schema, selected)
        else:
            label = ", ".join(str(v) for v in key.values()) or product.name
            chunks = xlsx_chunks(names, selected, _sheet_name(label))
        headers["content-disposition"] = _attachment(product.name, rows.position, fmt)
        return StreamingResponse(self._counted(chunks, stop - start), media_type=_DOWNLOADS[fmt], headers=headers)

    async def _counted(self, chunks: Iterator[bytes], rows: int) -> AsyncIterator[bytes]:
        """The chunks, each made on a worker thread (a batch is priced when the reader is
        advanced), off the event loop; the rows count as sent once the last chunk is."""
        sentinel = object()
        while True:
            chunk = await run_in_threadpool(next, chunks, sentinel)
            if chunk is sentinel:
                self.metrics.rows_streamed += rows
                return
            assert isinstance(chunk, bytes)
            yield chunk

    async def chart(self, request: Request) -> Response:
        snap = self.live.current
        product = self.product(snap, request.path_params["product"])
        params = request.query_params
        x = params.get("x")
        if not x:
            raise ApiError(400, "x: required: the attribute along the x axis", place="x")
        series = params.get("series") or None
        fix: dict[str, Any] = {}
        if params.get("fix"):
            try:
                raw = orjson.loads(params["fix"])
            except orjson.JSONDecodeError:
                raw = None
            if not isinstance(raw, dict):
                raise ApiError(400, 'fix: expected a JSON object of attribute values, such as {"zone": "eu"}',
                               place="fix")
            attributes = snap.attributes[product.name]
            for name, value in raw.items():
                attribute = attributes.get(name)
                try:
                    fix[name] = attribute.converter()(value) if attribute is not None else value
                except ValueError as error:
                    raise ApiError(400, f"fix.{name}: {error}", place=f"fix.{name}") from None
        held, seed, x_values = self.chart_demand(snap, product, x, params.get("demand"), params.get("points"))
        if product.table is not None:
            counts = {n: sum(inc for inc, _ in d) for _, n, d in product.table.attrs}
            along = len(x_values) if x_values is not None else counts.get(x, 0)
            points = along * (counts.get(series, 1) if series else 1)
            if points > self.settings.max_rows:
                raise ApiError(413, f"the chart has {points:,} points; the limit is {self.settings.max_rows:,}")
        try:
            data = await run_in_threadpool(lambda: chart_data(snap.catalog, product.name, x, series, fix, held=held,
                                                              seed=seed, x_values=x_values))
        except ChartError as error:
            raise ApiError(400, str(error)) from None
        request.state.note = f"product={product.name}"
        self.metrics.demands_priced += sum(len(s.x) for s in data.series)
        return json_response({
            "product": product.name, "version": snap.version, "x": data.x, "series_attr": data.series_attr,
            "fixed": {k: to_json(v) for k, v in data.fixed.items()}, "defaulted": data.defaulted,
            "reasons": data.reasons,
            "series": [{"label": s.label, "sample": to_json(s.sample), "x": [to_json(v) for v in s.x],
                        "prices": [finite(p) for p in s.prices], "reasons": s.reasons} for s in data.series],
        })

    def chart_demand(self, snap: Snapshot, product: CompiledProduct, x: str, text: str | None,
                     points_text: str | None) -> tuple[dict[str, Any] | None, Any, list[Any] | None]:
        """A chart of the page's demand: every table attribute held at the demand's value (any
        value, not only a sample), the demand as the rows' seed, and x values between the
        samples so that the steps fall where the price changes."""
        if not text:
            return None, None, None
        try:
            raw = loads_json(text.encode("utf-8", "surrogatepass"))
        except orjson.JSONDecodeError:
            raise ApiError(400, "demand: expected a JSON demand object {date, quantity, start_date, attrs}",
                           place="demand") from None
        except DemandProblem as problem:  # a key given twice
            raise ApiError(400, f"demand.{problem.place}: {problem.message}", place=f"demand.{problem.place}") from None
        try:
            data = _demand_data(snap.readers[product.name], raw, "demand")
            seed = data.to_demand()
            own = {("demand", "date"): data.date, ("request", "quantity"): data.quantity,
                   ("commodity", "start_date"): data.start_date or data.date}
            attrs = {name: for_module(value) for name, value in data.attrs.items()}
        except DemandProblem as problem:
            raise ApiError(400, f"{problem.place}: {problem.message}", place=problem.place) from None
        points = _whole_number(points_text, "points", "points: expected a whole number of 0 or more") \
            if points_text else _CHART_POINTS
        if points > self.settings.max_rows:
            raise ApiError(413, f"points: {points:,} asked for; the limit is {self.settings.max_rows:,}",
                           place="points")
        held: dict[str, Any] = {}
        x_values = None
        if product.table is not None:
            for owner, name, domains in product.table.attrs:
                value = own[(owner, name)] if (owner, name) in own else attrs.get(name)
                if name == x:
                    x_values = value_axis([s for inc, s in domains if inc], [value], points) if points else None
                elif value is not None:
                    held[name] = value
        return held, seed, x_values

    # ---- health, metrics, documents --------------------------------------------------------

    def health(self, detailed: bool) -> dict[str, Any]:
        snap = self.live.current
        failure = self.live.failure
        out: dict[str, Any] = {"status": "degraded" if failure else "ready", "version": snap.version}
        if detailed:
            out.update({
                "description": self.live.path.name, "version_hash": snap.hash,
                "loaded_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(snap.loaded_at)),
                "products": list(snap.catalog.products),
                "warnings": [self.public(w) for w in snap.warnings],
                "problems": [{**p, "text": self.public(p["text"]), "message": self.public(p["message"])}
                             for p in failure.problems] if failure else [],
                "failed_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(failure.at)) if failure else None,
                "reloads": self.live.reloads, "reload_failures": self.live.reload_failures,
            })
        return out

    async def healthz(self, request: Request) -> Response:
        return json_response(self.health(authorized(request.scope, self.token)))

    async def metrics_text(self, request: Request) -> Response:
        body = self.metrics.render(reloads=self.live.reloads, reload_failures=self.live.reload_failures,
                                   version=self.live.current.version, degraded=self.live.failure is not None)
        return Response(body, media_type="text/plain; version=0.0.4; charset=utf-8")

    async def openapi(self, request: Request) -> Response:
        return Response(_OPENAPI, media_type="application/json")

    async def docs(self, request: Request) -> Response:
        return HTMLResponse((HERE / "static" / "docs.html").read_text(encoding="utf-8"))

    async def page(self, request: Request) -> Response:
        from .page import LOCKED, render_page

        if not authorized(request.scope, self.token):
            # Nothing of the catalogue (not even the file's name) before the token: the page that
            # asks for it loads the whole page again with it.
            return HTMLResponse(LOCKED, 401, headers={"www-authenticate": "Bearer"})
        return HTMLResponse(render_page(self.live.current, self.health(True), request.query_params.get("product"),
                                        token_needed=self.settings.token is not None))


def _versioned(response: Response, snap: Snapshot) -> Response:
    """The answer with the content hash of the description version that gave it."""
    response.headers["x-calvora-version-hash"] = snap.hash
    return response


def _arrow_answer(batch: Any, snap: Snapshot, request: str) -> Response:
    """An Arrow answer: the stream of `batch`, whose schema carries the version's hash and the
    request id as the header does."""
    import pyarrow as pa

    batch = batch.replace_schema_metadata({"calvora.version_hash": snap.hash, "calvora.request_id": request})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return _versioned(Response(sink.getvalue().to_pybytes(), media_type=ARROW_STREAM), snap)


_DEMAND_COLUMNS = ("date", "quantity", "start_date")


def _arrow_rows(table: Any) -> list[dict[str, Any]]:
    """An Arrow batch's rows as demands for the decision log, in the JSON API's shape (date,
    quantity, start_date and attrs), so that the log is queried alike whichever way a demand came."""
    own = [name for name in _DEMAND_COLUMNS if name in table.column_names]
    attrs = [name for name in table.column_names if name not in _DEMAND_COLUMNS]
    fields = [_pylist(table.column(name)) for name in own]
    values = [_pylist(table.column(name)) for name in attrs]
    return [{**dict(zip(own, head)), "attrs": dict(zip(attrs, rest))}
            for head, rest in zip(zip(*fields), zip(*values) if values else itertools.repeat(()))]


def _pylist(column: Any) -> list[Any]:
    """A column's values as Python objects. pyarrow's own to_pylist makes a scalar object per
    value; through NumPy, columns without nulls convert in C (dictionaries by their indices)."""
    import pyarrow as pa

    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    if column.null_count == 0:
        kind = column.type
        if pa.types.is_dictionary(kind):
            samples = _pylist(column.dictionary)
            return [samples[i] for i in column.indices.to_numpy().tolist()]
        if pa.types.is_floating(kind) or pa.types.is_integer(kind) or pa.types.is_timestamp(kind):
            values: list[Any] = column.to_numpy().tolist()
            return values
        if pa.types.is_string(kind) or pa.types.is_large_string(kind):
            texts: list[Any] = column.to_numpy(zero_copy_only=False).tolist()
            return texts
    result: list[Any] = column.to_pylist()
    return result


def _native_columns(table: Any, reader: DemandReader) -> bool:
    """Whether `Program.execute_arrow` reads every column of `table` as the per-row path would:
    naive timestamps down to microseconds for the dates (the date never null), numbers for the quantity and for
    number attributes, texts (or a dictionary of texts) for text attributes. Anything else (ISO
    date texts, a number sent as text, attributes of several kinds) takes the per-row path,
    which converts by the description's kinds and reports each bad row."""
    import pyarrow as pa

    for name, column in zip(table.column_names, table.columns):
        kind = column.type
        if name in ("date", "start_date"):
            # Nanoseconds too: the per-row path refuses the ones a microsecond cannot hold.
            if not pa.types.is_timestamp(kind) or kind.tz is not None or kind.unit == "ns" or (
                    name == "date" and column.null_count):
                return False
        elif name == "quantity" or reader.plain.get(name) is float:
            if not (pa.types.is_integer(kind) or pa.types.is_floating(kind)):
                return False
        elif reader.plain.get(name) is str:
            if pa.types.is_dictionary(kind):
                if not pa.types.is_integer(kind.index_type):
                    return False
                kind = kind.value_type
            if not (pa.types.is_string(kind) or pa.types.is_large_string(kind)):
                return False
        else:
            return False
    return True


def _arrow_values(column: Any, name: str, reader: DemandReader) -> tuple[list[Any], bool]:
    """A batch column's values, and whether they are already of the attribute's kind (numbers
    as floats, texts as str, date-times naive): such values need no look per row."""
    import pyarrow as pa

    kind = column.type.value_type if pa.types.is_dictionary(column.type) else column.type
    if name in ("date", "start_date"):
        if pa.types.is_timestamp(kind):
            if kind.tz is not None:
                raise ApiError(400, f"column {name}: expected date-times without a time zone, got {kind}", place=name)
            return _pylist(column.cast(pa.timestamp("us"))), True
        return _pylist(column), False
    if name == "quantity" or reader.plain.get(name) is float:
        if pa.types.is_integer(kind) or pa.types.is_floating(kind):
            return _pylist(column.cast(pa.float64())), True
    elif reader.plain.get(name) is str and (pa.types.is_string(kind) or pa.types.is_large_string(kind)):
        return _pylist(column), True
    return _pylist(column), False


# Digits a row or table number may have: more than any table holds, and far fewer than the
# digits Python refuses to convert.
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
_OPENAPI = (HERE / "openapi.json").read_bytes()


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
_DOWNLOADS = {"csv": "text/csv; charset=utf-8", "parquet": "application/vnd.apache.parquet",
              "xlsx": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}


def _sheet_name(label: str) -> str:
    # A sheet's name is at most 31 characters, none of []:*?/\ and no control character.
    cleaned = "".join("_" if ch in "[]:*?/\\'" or not ch.isprintable() else ch for ch in label)[:31].strip()
    return cleaned or "table"


def _attachment(product: str, n: int, fmt: str) -> str:
    """A download's file name: the product's name in its file-name form, then the table's number."""
    try:
        name = f"{file_name(product)}-table-{n}.{fmt}"
    except CalvoraError:  # a name too long for a file
        name = f"table-{n}.{fmt}"
    return f"attachment; filename=\"table-{n}.{fmt}\"; filename*=UTF-8''{quote(name, safe='')}"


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


def describe_product(snap: Snapshot, product: CompiledProduct) -> dict[str, Any]:
    out: dict[str, Any] = {
        "name": product.name, "version": snap.version, "entry": product.product.entry,
        "sources": [{"name": name, "kind": source.kind} for name, source in product.product.sources.items()],
        "attributes": [a.to_json() for a in snap.attributes[product.name].values()],
        "table": None,
    }
    table = product.table
    if table is not None:
        ranges = table_ranges(snap.catalog, product)
        out["table"] = {
            "table_attributes": [table.attrs[i][1] for i in table.table_attrs],
            "row_attributes": [table.attrs[i][1] for i in table.row_attrs],
            "rows_per_table": table_rows(snap.catalog, table), "count": len(ranges),
            "seed": {"date": table.seed.date.isoformat(), "quantity": table.seed.quantity,
                     "start_date": table.seed.start_date.isoformat() if table.seed.start_date else None,
                     "attrs": {k: to_json(v) for k, v in table.seed.attrs.items()}},
            "tables": [{"n": r.position, "key": {k: to_json(v) for k, v in r.key.items()}}
                       for r in ranges[:_TABLES_LISTED]],
        }
    return out


# ---- table encodings: each turns record batches into byte chunks, one or more per batch -------


def _json_chunks(reader: Any, head: dict[str, Any]) -> Iterator[bytes]:
    names = reader.schema.names
    yield orjson.dumps({**head, "columns": names})[:-1] + b',"rows":['
    first = True
    for batch in reader:
        rows = decoded_rows(batch)
        if rows:
            text = orjson.dumps([[finite(v) for v in row] for row in rows])[1:-1]
            yield (b"" if first else b",") + text
            first = False
    yield b"]}"


def _csv_chunks(reader: Any, head: dict[str, Any]) -> Iterator[bytes]:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([guarded_text(name) for name in reader.schema.names])
    for batch in reader:
        writer.writerows([[csv_cell(v) for v in row] for row in decoded_rows(batch)])
        yield out.getvalue().encode("utf-8")
        out.seek(0)
        out.truncate()
    if out.tell():
        yield out.getvalue().encode("utf-8")


def _arrow_chunks(reader: Any, head: dict[str, Any]) -> Iterator[bytes]:
    import pyarrow as pa

    sink = io.BytesIO()
    with pa.ipc.new_stream(sink, reader.schema) as writer:
        for batch in reader:
            writer.write_batch(batch)
            yield sink.getvalue()
            sink.seek(0)
            sink.truncate()
    yield sink.getvalue()  # the end-of-stream marker


# ---- the application -------------------------------------------------------------------------


def authorized(scope: Scope, token: bytes | None) -> bool:
    """Whether the request carries the token, compared as bytes: a header is sent as bytes, and
    a token beyond ASCII matches only when the client sends its UTF-8 form."""
    if token is None:
        return True
    header = next((value for name, value in scope["headers"] if name == b"authorization"), b"")
    scheme, _, given = header.partition(b" ")
    return scheme.lower() == b"bearer" and hmac.compare_digest(given.strip(), token)


_TOKEN_REQUIRED = "a bearer token is required (Authorization: Bearer TOKEN)"


def check_token(token: str | None) -> None:
    """Refuses a token nobody could send: an empty one (an unset variable) would otherwise serve
    with no token at all."""
    if token is None:
        return
    if not token:
        raise CalvoraError("the token is empty: give a token (--token or $CALVORA_SERVE_TOKEN), "
                           "or neither to serve without one")
    if token != token.strip():
        raise CalvoraError("the token begins or ends with white space, which no header keeps")


class _Guard:
    """The bearer token on the API and the metrics (the health check, the docs and the assets stay
    open; the page asks for the token before it shows anything of the catalogue)."""

    def __init__(self, app: ASGIApp, api: _Api) -> None:
        self.app, self.api = app, api

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if self.api.token is not None and scope["type"] == "http" and scope["method"] != "OPTIONS":
            path: str = scope["path"]
            if (path.startswith("/v1/") or path == "/metrics") and not authorized(scope, self.api.token):
                await self.api.failure(ApiError(401, _TOKEN_REQUIRED))(scope, receive, send)
                return
        await self.app(scope, receive, send)


# Route names of the paths that are not the API's own (the products' are found by `_product_path`).
_ROUTES = {"/v1/price": "price", "/v1/explain": "explain", "/v1/explanation": "explanation",
           "/v1/products": "products", "/healthz": "healthz",
           "/metrics": "metrics", "/openapi.json": "openapi", "/docs": "docs", "/": "page"}
_PRODUCTS = b"/v1/products/"


def _product_path(scope: Scope) -> tuple[str, dict[str, str]] | None:
    """The route and the path parameters of a request under /v1/products/, read from the path as
    sent, each segment decoded on its own: a product named "a/b" is reached as a%2Fb."""
    raw: bytes = scope.get("raw_path") or scope["path"].encode()
    raw = raw.split(b"?", 1)[0]
    if not raw.startswith(_PRODUCTS):
        return None
    parts = [unquote_to_bytes(part).decode("utf-8", "replace") for part in raw[len(_PRODUCTS):].split(b"/")]
    if len(parts) == 1:
        return "product", {"product": parts[0]}
    if len(parts) == 3 and parts[1] == "tables":
        return "table", {"product": parts[0], "n": parts[2]}
    if len(parts) == 2 and parts[1] == "chart":
        return "chart", {"product": parts[0]}
    return None


def _route_name(scope: Scope) -> str:
    path: str = scope["path"]
    if path in _ROUTES:
        return _ROUTES[path]
    if path.startswith("/static/"):
        return "static"
    if path == "/v1/drafts" or path.startswith("/v1/drafts/"):
        return "drafts"
    found = _product_path(scope)
    return found[0] if found else "other"


class _Recorder:
    """Every answer counted, timed and logged, whoever gives it: a handler, the token guard, the
    router's 404, or a failure. A failure escaping a handler is logged with its cause and
    answered 500 without it; a client gone before its body was read gets no answer and counts
    as 499. The log line's path has its control characters escaped, as at the command line."""

    def __init__(self, app: ASGIApp, api: _Api) -> None:
        self.app, self.api = app, api

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        started = time.perf_counter()
        state = scope.setdefault("state", {})
        status = 0
        given = next((value for name, value in scope["headers"] if name == b"x-request-id"), None)
        state["request_id"] = request_id(given)
        id_header = (b"x-request-id", state["request_id"].encode("ascii"))

        def record(code: int) -> None:
            note = state.get("note", "")
            self.api.record(state.get("route") or _route_name(scope), scope["method"], printable(scope["path"]),
                            code, time.perf_counter() - started, printable(note))

        async def sending(message: Any) -> None:
            nonlocal status
            if message["type"] == "http.response.start":
                status = message["status"]
                record(status)
                message = {**message, "headers": [*message.get("headers", ()), id_header]}
            await send(message)

        try:
            await self.app(scope, receive, sending)
        except _Disconnected:
            if not status:
                record(_CLIENT_GONE)
        except Exception:
            if status:  # the answer has begun: the server closes the connection
                raise
            log.exception("%s %s failed", scope["method"], printable(scope["path"]))
            await json_response({"error": "internal error"}, 500)(scope, receive, sending)


def _endpoint(api: _Api, route: str, handler: Callable[[Request], Awaitable[Response]]
              ) -> Callable[[Request], Awaitable[Response]]:
    """The handler with the package's errors answered (`_Recorder` counts and logs the answer)."""

    async def run(request: Request) -> Response:
        request.state.route = route
        try:
            return await handler(request)
        except (ApiError, CalvoraError) as error:
            return api.failure(error)

    return run


class _PriceFront:
    """POST /v1/price answered straight from the ASGI messages: the request callers send many
    times a second skips the routing and request objects of the rest of the application, which
    every other request (and this one too, where CORS is configured) goes through. It checks the
    token, the body limit and the errors with the application's own functions."""

    def __init__(self, app: ASGIApp, api: _Api) -> None:
        self.app, self.api = app, api

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http" or scope["method"] != "POST" or scope["path"] != "/v1/price":
            await self.app(scope, receive, send)
            return
        api = self.api
        state = scope.setdefault("state", {})
        state["route"] = "price"
        try:
            if not authorized(scope, api.token):
                raise ApiError(401, _TOKEN_REQUIRED)
            headers = dict(scope["headers"])
            body = await _receive_body(receive, api.settings.max_body_bytes, headers.get(b"content-length"),
                                       api.settings.body_timeout)
            query = parse_qs(scope["query_string"].decode("latin-1")) if scope["query_string"] else {}
            response, product, count = await api.price_body(
                body, headers.get(b"content-type", b"application/json").decode("latin-1"), query.get("product", [None])[0],
                state["request_id"])
            state["note"] = f"product={product} demands={count}"
        except (ApiError, CalvoraError) as error:
            response = api.failure(error)
        await response(scope, receive, send)


class _Disconnected(Exception):
    """The client went away before its request's body was read."""


# The status counted for a request whose client left before it was read (no answer is sent).
_CLIENT_GONE = 499


async def _receive_body(receive: Receive, limit: int, length: bytes | None, timeout: float) -> bytes:
    if length is not None and length.isdigit() and int(length) > limit:
        raise ApiError(413, f"the request body is {int(length):,} bytes; the limit is {limit:,}")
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


async def _not_found(request: Request, exc: Exception) -> Response:
    status = exc.status_code if isinstance(exc, HTTPException) else 500
    detail = exc.detail if isinstance(exc, HTTPException) else "internal error"
    return json_response({"error": detail}, status)


def create_app(live: LiveCatalog, settings: Settings | None = None) -> Starlette:
    """The application serving `live`'s catalogue with `settings`."""
    settings = settings or Settings()
    check_token(settings.token)
    api = _Api(live, settings, Metrics())

    def route(path: str, name: str, handler: Callable[[Request], Awaitable[Response]], methods: list[str]) -> Route:
        return Route(path, _endpoint(api, name, handler), methods=methods)

    handlers = {"product": api.product_detail, "table": api.table, "chart": api.chart}

    async def under_product(request: Request) -> Response:
        found = _product_path(request.scope)
        if found is None:
            raise HTTPException(404)
        request.state.route, request.scope["path_params"] = found
        return await handlers[found[0]](request)

    routes = [
        route("/v1/price", "price", api.price, ["POST"]),
        route("/v1/explain", "explain", api.explain, ["POST"]),
        route("/v1/explanation", "explanation", api.explanation, ["POST"]),
        route("/v1/drafts", "drafts", api.drafts_take, ["POST"]),
        route("/v1/drafts/{draft}", "drafts", api.draft, ["GET", "PUT", "DELETE"]),
        route("/v1/drafts/{draft}/explanation", "drafts", api.draft_explanation, ["POST"]),
        route("/v1/drafts/{draft}/publish", "drafts", api.draft_publish, ["POST"]),
        route("/v1/products", "products", api.products, ["GET"]),
        # /v1/products/{product}, .../tables/{n} and .../chart, the product one segment as sent.
        route("/v1/products/{rest:path}", "product", under_product, ["GET"]),
        route("/healthz", "healthz", api.healthz, ["GET"]),
        route("/metrics", "metrics", api.metrics_text, ["GET"]),
        Route("/openapi.json", api.openapi, methods=["GET"]),
        Route("/docs", api.docs, methods=["GET"]),
        Route("/", api.page, methods=["GET"]),
        Mount("/static", StaticFiles(directory=HERE / "static"), name="static"),
    ]
    middleware = [Middleware(_Guard, api=api)]
    if settings.cors_origins:
        # Before the guard, so that preflight requests are answered before the token is asked for.
        middleware.insert(0, Middleware(CORSMiddleware, allow_origins=settings.cors_origins,
                                        allow_methods=["GET", "POST", "PUT", "DELETE"],
                                        allow_headers=["authorization", "content-type", "x-request-id"],
                                        expose_headers=["x-request-id", "x-calvora-version-hash"]))
    if not settings.cors_origins:
        middleware.insert(0, Middleware(_PriceFront, api=api))
    middleware.insert(0, Middleware(_Recorder, api=api))
    app = Starlette(routes=routes, middleware=middleware, exception_handlers={HTTPException: _not_found})
    app.state.api = api
    return app
