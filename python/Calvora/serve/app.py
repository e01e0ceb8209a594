"""The HTTP application: the JSON and Arrow pricing API, the health and metrics endpoints, the
API's OpenAPI document with an offline docs page, and the workbench page, on Starlette.

Every handler takes the served snapshot once (`live.current`) and uses only it, so a reload in
the middle of a request, or of a table being streamed, never mixes two catalogues.
"""

from __future__ import annotations

import os
import time
from collections.abc import Awaitable, Callable
from typing import Any

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware
from starlette.requests import Request
from starlette.responses import HTMLResponse, Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import Receive, Scope, Send

from .api import HERE, Settings as Settings, Worker, json_response
from .draft_routes import DraftRoutes
from .guard import _Guard, _PriceFront, _Recorder, _endpoint, _product_path, authorized, check_token
from .live import LiveCatalog
from .metrics import Metrics
from .table_routes import TableRoutes

# What the tests and older callers import from here.
from .api import ARROW_STREAM as ARROW_STREAM, ApiError as ApiError, money_text as money_text  # noqa: F401

_OPENAPI = (HERE / "openapi.json").read_bytes()


class _Api(DraftRoutes, TableRoutes):
    """The API: the pricing, draft and product routes, with health, metrics and the documents."""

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
            if self.worker is not None:
                out["worker"] = {"index": self.worker.index, "of": self.worker.count, "pid": os.getpid()}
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



async def _not_found(request: Request, exc: Exception) -> Response:
    status = exc.status_code if isinstance(exc, HTTPException) else 500
    detail = exc.detail if isinstance(exc, HTTPException) else "internal error"
    return json_response({"error": detail}, status)


class _Service(Starlette):
    """The application, with POST /v1/price taken by `_PriceFront` before anything else where
    it is set."""

    price_front: _PriceFront | None = None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if (self.price_front is not None and scope["type"] == "http" and scope["method"] == "POST"
                and scope["path"] == "/v1/price"):
            await self.price_front(scope, receive, send)
            return
        await super().__call__(scope, receive, send)


def create_app(live: LiveCatalog, settings: Settings | None = None, worker: Worker | None = None) -> Starlette:
    """The application serving `live`'s catalogue with `settings`; in a worker process of
    `calvora serve --workers N`, `worker` says which (see `workers`)."""
    settings = settings or Settings()
    check_token(settings.token)
    api = _Api(live, settings, Metrics(worker.folder if worker is not None else None), worker)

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
        route("/v1/drafts/{draft}/impact", "drafts", api.draft_impact, ["POST"]),
        route("/v1/drafts/{draft}/impact/orders", "drafts", api.draft_impact_orders, ["POST"]),
        route("/v1/drafts/{draft}/expectations", "drafts", api.draft_expectations, ["POST"]),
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
    middleware.insert(0, Middleware(_Recorder, api=api))
    app = _Service(routes=routes, middleware=middleware, exception_handlers={HTTPException: _not_found})
    if not settings.cors_origins:
        app.price_front = _PriceFront(api)
    app.state.api = api
    return app
