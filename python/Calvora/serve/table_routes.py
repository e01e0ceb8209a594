"""The product routes: products described, their tables streamed or downloaded a range of rows
at a time, and the chart of a demand along one attribute."""

from __future__ import annotations

import csv
import io
from collections.abc import AsyncIterator, Iterator
from typing import Any
from urllib.parse import quote

import orjson
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import Response, StreamingResponse

from ..tables.charts import ChartError, chart_data, value_axis
from ..catalog.compile import CompiledProduct, ProductTable
from ..errors import CalvoraError
from ..tables.generate import TableRange, table_ranges, table_rows
from ..tables.files import file_name
from ..tables.outputs import XLSX_MAX_ROWS, guarded_text
from ..values import for_module, shown
from .live import Snapshot
from .rows import csv_cell, decoded_rows, finite
from .schema import DemandProblem, loads_json, to_json
from .api import (_CHART_POINTS, _TABLES_LISTED, ARROW_STREAM, ApiBase, ApiError, _demand_data, _whole_number,
                  json_response)


class TableRoutes(ApiBase):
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
