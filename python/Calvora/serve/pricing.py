"""The pricing routes: JSON and Arrow batches, the explain route and the page's explanation;
and the conversions between Arrow batches and demands they share."""

from __future__ import annotations

import itertools
import re
from collections.abc import Callable
from datetime import datetime
from typing import Any

import orjson
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response

from ..catalog.compile import CompiledProduct
from ..catalog.demand import DemandData
from ..catalog.inputs import json_converter, value_key
from ..errors import UnknownProductError
from ..explanations.explain import Explanation, explain, step_notes
from ..explanations.tree import explanation_lines
from ..explanations.reasons import worded, worded_columns
from ..jobs.price_file import untested_in
from ..tables.arrow_input import ArrowInputError, check_arrow, unpacked_sizes
from ..undefined import Undefined
from ..values import shown
from .live import Snapshot
from .rows import finite
from .schema import _FIELDS as _DEMAND_KEYS, DemandProblem, DemandReader, demand_data, loads_json
from .api import (_COLUMNS_FROM, _THREAD_BODY, ARROW_STREAM, ApiBase, ApiError, _demand_data, _quantity,
                  json_response, money_text)


# JSON bodies from this size are first tried with Arrow's JSON reader (`price_json_arrow`): below
# it, a request of a few demands costs more in the reader's set-up than it spares.
_ARROW_JSON_FROM = 4096
# The request's product, found before the body is read, to know the columns to read it into
# (checked against what the reader then finds at the top of the body).
_PRODUCT = re.compile(rb'"product"\s*:\s*"([^"\\]*)"')


class PricingRoutes(ApiBase):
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

    # ---- pricing ---------------------------------------------------------------------------

    def price_json(self, snap: Snapshot, body: bytes, request: str) -> tuple[Response, str, int]:
        if len(body) >= _ARROW_JSON_FROM and self.decisions is None and not self.settings.log_values:
            answer = self.price_json_arrow(snap, body)
            if answer is not None:
                return answer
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
        _warn(out, _untested(product, demands, raw))
        return _versioned(json_response(out), snap), product.name, len(raw)

    def price_json_arrow(self, snap: Snapshot, body: bytes) -> tuple[Response, str, int] | None:
        """A JSON batch read by Arrow's JSON reader into columns and priced from them, with no
        Python object per demand (`DemandReader.batch_from_json`); None where the reader does
        not take the body, which then goes the way of any other. Demands are read from the body
        as Python values only for wording a reason, and only once there is one to word."""
        import pyarrow as pa

        found = _PRODUCT.search(body)
        if found is None:
            return None
        try:
            name = found.group(1).decode("utf-8")
            product = snap.catalog.product(name)
        except (UnicodeDecodeError, UnknownProductError):
            return None
        batch = snap.readers[product.name].batch_from_json(body)
        if batch is None or batch.product != name:  # the first "product" found was not the request's
            return None
        self.check_demands(batch.count)
        if batch.strict is not None and not isinstance(batch.strict, bool):
            return None
        priced = pa.table(product.program.execute_arrow(batch.table, reasons=True, deciders=True))
        prices = [finite(p) for p in priced.column("price").to_pylist()]
        self.metrics.demands_priced += batch.count
        raw: list[Any] = []

        def sent(i: int) -> Any:
            if not raw:
                raw.extend(loads_json(body)["demands"])
            return demand_data(product, raw[i])

        reasons = _decided_reasons(product, priced, batch.table, sent).to_pylist()
        out = {"product": product.name, "version": snap.version, "version_hash": snap.hash, "prices": prices,
               "reasons": reasons}
        _warn(out, untested_in(product, batch.table))
        return _versioned(json_response(out), snap), product.name, batch.count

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
        priced = pa.table(product.program.execute_arrow(table, reasons=True, deciders=True))
        prices = [finite(p) for p in priced.column("price").to_pylist()]
        self.metrics.demands_priced += len(raw)
        reasons = _decided_reasons(product, priced, table, lambda i: demand_data(product, raw[i])).to_pylist()
        self.decided(snap, request, "price", product.name, raw, prices, reasons)
        out = {"product": product.name, "version": snap.version, "version_hash": snap.hash, "prices": prices,
               "reasons": reasons}
        _warn(out, untested_in(product, table))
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
        # Rows refused with an error were priced with no value at all: none of theirs is untested.
        read = table if refused == 0 else table.filter(pa.array([e is None for e in errors]))
        return _arrow_answer(batch, snap, request, untested_in(product, read)), product.name, len(demands)

    def price_arrow_natively(self, snap: Snapshot, product: CompiledProduct, table: Any, request: str
                             ) -> tuple[Response, str, int]:
        """A batch whose every column already holds its attribute's kind, priced from its Arrow
        columns without a demand object per row (see `_native_columns`): the answer's columns
        are the engine's, with only the reasons that name a demand's values worded in Python."""
        import pyarrow as pa

        try:
            priced = pa.table(product.program.execute_arrow(table, reasons=True, deciders=True))
        except ValueError as error:  # the engine's reader names the column (and the row)
            raise ApiError(400, str(error)) from None
        self.metrics.demands_priced += table.num_rows
        reasons = _decided_reasons(product, priced, table,
                                   lambda i: demand_data(product, table.slice(i, 1).to_pylist()[0]))
        answer = pa.table([priced.column("price"), reasons, pa.nulls(table.num_rows, pa.string())],
                          names=["price", "reason", "error"])
        if self.settings.log_values or self.decisions is not None:
            self.decided(snap, request, "price", product.name, _arrow_rows(table),
                         [finite(p) for p in _pylist(answer.column(0))], _pylist(answer.column(1)))
        return _arrow_answer(answer, snap, request, untested_in(product, table)), product.name, table.num_rows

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


def _versioned(response: Response, snap: Snapshot) -> Response:
    """The answer with the content hash of the description version that gave it."""
    raw = response.raw_headers
    if any(name == b"x-calvora-version-hash" for name, _ in raw):
        response.headers["x-calvora-version-hash"] = snap.hash
    else:  # what the headers' setter does for a new name, without building the mutable view
        raw.append((b"x-calvora-version-hash", snap.hash.encode("latin-1")))
    return response


# Values sent remembered at most, per product: a client sending ever new values only costs
# this many conversions again.
_SENT_KEPT = 4096


def _untested(product: CompiledProduct, demands: list[Any], raw: list[Any]) -> list[str]:
    """`untested_in` for the demands sent as JSON (`raw`; those that did not read are None in
    `demands`). Where every value of a tested attribute is made, as `demand_data` makes it, a
    value that is tested (nearly every request), none is untested and nothing more is looked at;
    otherwise the demands' data go to `untested_in`. Finding the tested values, or making each
    demand's data, costs more than pricing a demand."""
    keys, sent = product.tested_keys, product.tested_as_sent
    if keys and not all(_all_tested(product, keys, sent, r) for d, r in zip(demands, raw) if d is not None):
        return untested_in(product, [None if d is None else demand_data(product, r) for d, r in zip(demands, raw)])
    return []


def _all_tested(product: CompiledProduct, keys: dict[str, frozenset[tuple[str, Any]]],
                sent: dict[tuple[str, type, Any], bool], demand: Any) -> bool:
    """Whether each tested attribute of `demand` (as `demand_data` reads a demand) is made a
    tested value; False also where that is not known here (a value of no simple kind)."""
    if not isinstance(demand, dict):
        return True  # no data, so no value
    attrs = demand.get("attrs") if "attrs" in demand else demand
    if not isinstance(attrs, dict):
        return True
    for name, known in keys.items():
        value = attrs.get(name)
        if value is None or name in _DEMAND_KEYS:
            continue
        if not isinstance(value, (str, int, float)):
            return False
        key = (name, type(value), value)
        ok = sent.get(key)
        if ok is None:
            kinds = product.inputs.attributes.get(name)
            try:
                made = json_converter(kinds)(value) if kinds is not None else None
            except Exception:  # noqa: BLE001  (`untested_in` takes it from here)
                return False
            ok = made is not None and value_key(made) in known
            if len(sent) >= _SENT_KEPT:
                sent.clear()
            sent[key] = ok
        if not ok:
            return False
    return True


def _warn(out: dict[str, Any], warnings: list[str]) -> None:
    # Only where there is one, so that a batch without odd values answers as it always did.
    if warnings:
        out["warnings"] = warnings


def _arrow_answer(batch: Any, snap: Snapshot, request: str, warnings: list[str] | None = None) -> Response:
    """An Arrow answer: the stream of `batch` (a record batch or a table), whose schema carries
    the version's hash and the request id as the header does, and the JSON answer's warnings
    (a JSON list) where there are any."""
    import pyarrow as pa

    metadata = {"calvora.version_hash": snap.hash, "calvora.request_id": request}
    if warnings:
        metadata["calvora.warnings"] = orjson.dumps(warnings).decode()
    batch = batch.replace_schema_metadata(metadata)
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write(batch)
    return _versioned(Response(sink.getvalue().to_pybytes(), media_type=ARROW_STREAM), snap)


def _decided_reasons(product: CompiledProduct, priced: Any, table: Any,
                     sent: Callable[[int], DemandData | None]) -> Any:
    """The reason column of `priced` (`execute_arrow` with reasons and deciders) with each choice
    that found nothing worded from the cells of its row of `table` that its deciding test reads
    (`worded_columns`); `sent(i)` is the data of row i, for the rows explained."""
    return worded_columns(product, priced.column("reason"), priced.column("decider"), priced.column("tried"),
                          table, sent)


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
