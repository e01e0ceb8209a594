"""What stands before the routes: the bearer token, the request's id and its record (metrics and
log line), the fast path for small price requests, and bodies read within their limits and
times."""

from __future__ import annotations

import hmac
import time
from collections.abc import Awaitable, Callable
from typing import Any
from urllib.parse import parse_qs, unquote_to_bytes

from starlette.requests import Request
from starlette.responses import Response
from starlette.types import ASGIApp, Receive, Scope, Send

from ..errors import CalvoraError
from ..values import printable
from .decisions import request_id
from .api import _CLIENT_GONE, ApiError, _Disconnected, _receive_body, json_response, log
from .pricing import PricingRoutes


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

    def __init__(self, app: ASGIApp, api: PricingRoutes) -> None:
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

    def __init__(self, app: ASGIApp, api: PricingRoutes) -> None:
        self.app, self.api = app, api

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        started = time.perf_counter()
        state, id_header = _request_state(scope)
        status = 0

        def record(code: int) -> None:
            _record(self.api, scope, state, code, started)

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


def _endpoint(api: PricingRoutes, route: str, handler: Callable[[Request], Awaitable[Response]]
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
    times a second skips the routing, the request objects and the middleware of the rest of the
    application (the application calls it first, where no CORS is configured: with CORS, this
    request too goes the way of every other). It does what `_Recorder` does for the others (the
    request id, the count, the time and the log line, a failure answered 500, a client gone
    counted 499), and checks the token, the body limit and the errors with the application's own
    functions."""

    def __init__(self, api: PricingRoutes) -> None:
        self.api = api

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        started = time.perf_counter()
        api = self.api
        state, id_header = _request_state(scope)
        state["route"] = "price"
        try:
            try:
                if not authorized(scope, api.token):
                    raise ApiError(401, _TOKEN_REQUIRED)
                headers = dict(scope["headers"])
                body = await _receive_body(receive, api.settings.max_body_bytes, headers.get(b"content-length"),
                                           api.settings.body_timeout)
                query = parse_qs(scope["query_string"].decode("latin-1")) if scope["query_string"] else {}
                response, product, count = await api.price_body(
                    body, headers.get(b"content-type", b"application/json").decode("latin-1"),
                    query.get("product", [None])[0], state["request_id"])
                state["note"] = f"product={product} demands={count}"
            except (ApiError, CalvoraError) as error:
                response = api.failure(error)
        except _Disconnected:
            _record(api, scope, state, _CLIENT_GONE, started)
            return
        except Exception:
            log.exception("%s %s failed", scope["method"], printable(scope["path"]))
            response = json_response({"error": "internal error"}, 500)
        _record(api, scope, state, response.status_code, started)
        # The messages `Response` sends, with the request id among the headers.
        await send({"type": "http.response.start", "status": response.status_code,
                    "headers": [*response.raw_headers, id_header]})
        await send({"type": "http.response.body", "body": response.body})
        if response.background is not None:
            await response.background()


def _request_state(scope: Scope) -> tuple[dict[str, Any], tuple[bytes, bytes]]:
    """The request's state with its id (the client's where it sent a usable one), and the header
    that gives the id back."""
    state: dict[str, Any] = scope.setdefault("state", {})
    given = next((value for name, value in scope["headers"] if name == b"x-request-id"), None)
    state["request_id"] = request_id(given)
    return state, (b"x-request-id", state["request_id"].encode("ascii"))


def _record(api: PricingRoutes, scope: Scope, state: dict[str, Any], status: int, started: float) -> None:
    """The answer counted, timed and logged, under its route's name."""
    api.record(state.get("route") or _route_name(scope), scope["method"], printable(scope["path"]), status,
               time.perf_counter() - started, printable(state.get("note", "")))
