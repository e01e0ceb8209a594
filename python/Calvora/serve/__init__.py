"""`calvora serve`: the pricing service and the analyst's workbench page.

Needs the `serve` extra (`pip install 'Calvora[serve]'`): Starlette for the application,
uvicorn to run it, orjson and pyarrow for the JSON and Arrow bodies. `import Calvora` does not
load any of them, and neither does importing this package: only `create_app` and `run` do.
"""

from __future__ import annotations

import os
import socket
from typing import TYPE_CHECKING, Any

from ..errors import CalvoraError

if TYPE_CHECKING:
    from starlette.applications import Starlette

    from .app import Settings
    from .live import LiveCatalog

INSTALL_HINT = "calvora serve needs the serve extra: pip install 'Calvora[serve]'"
TOKEN_VARIABLE = "CALVORA_SERVE_TOKEN"


def _require() -> None:
    missing = []
    for module in ("starlette", "uvicorn", "orjson", "pyarrow"):
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if missing:
        raise CalvoraError(f"{INSTALL_HINT} (missing: {', '.join(missing)})")


def create_app(description: str | os.PathLike[str] | "LiveCatalog", settings: "Settings | None" = None) -> "Starlette":
    """The ASGI application serving a description file (or a `LiveCatalog` of one)."""
    _require()
    from .app import create_app as _create
    from .live import LiveCatalog

    live = description if isinstance(description, LiveCatalog) else LiveCatalog(description)
    return _create(live, settings)


def run(description: str | os.PathLike[str], *, host: str = "127.0.0.1", port: int = 8000, reload: bool = False,
        reload_interval: float = 1.0, settings: "Settings | None" = None, log_level: str = "info",
        ready: Any = None, header_timeout: float = 10.0, idle_timeout: float = 5.0, workers: int = 1) -> None:
    """Serve until interrupted. The description is loaded (and refused with its problems) before
    the port is opened; with `reload` the file is watched every `reload_interval` seconds. A
    connection is closed when its request's headers have not all arrived `header_timeout` seconds
    after it opened or after its last answer, and when it is kept alive `idle_timeout` seconds
    without a new request. With `workers` above 1, that many processes answer on the port (see
    `Calvora.serve.workers`)."""
    _require()
    from .app import Settings as _Settings, create_app as _create
    from .guard import check_token
    from .live import LiveCatalog

    live = LiveCatalog(description)
    if workers > 1:
        from .workers import serve

        check_token((settings or _Settings()).token)
        _raise_open_file_limit()  # the workers start with the supervisor's
        listening = _listen(host, port)
        try:
            serve(live, listening, workers=workers, reload=reload, reload_interval=reload_interval,
                  settings=settings or _Settings(), log_level=log_level, header_timeout=header_timeout,
                  idle_timeout=idle_timeout)
        finally:
            listening.close()
        return
    app = _create(live, settings)
    _raise_open_file_limit()
    server = _uvicorn(app, log_level, header_timeout, idle_timeout, host=host, port=port)
    listening = _listen(host, port)
    if reload:
        live.watch(reload_interval)
    _settle_heap()
    try:
        server.run(sockets=[listening])
    finally:
        live.stop()
        listening.close()
        if app.state.api.decisions is not None:
            app.state.api.decisions.close()


def _uvicorn(app: Any, log_level: str, header_timeout: float, idle_timeout: float, **where: Any) -> Any:
    """uvicorn's server of `app` as the service runs it: no access log (the application logs each
    request) and no server header, the request's headers timed (`_timed_protocol`), a kept-alive
    connection closed after `idle_timeout` seconds without a request."""
    import uvicorn

    config = uvicorn.Config(app, log_level=log_level, access_log=False, server_header=False, lifespan="off",
                            timeout_keep_alive=max(1, round(idle_timeout)), http=_timed_protocol(header_timeout),
                            **where)
    return uvicorn.Server(config)


def _settle_heap() -> None:
    """What was made before serving (the modules, the catalogue) is set aside from the cyclic
    garbage collector, which would otherwise walk all of it in each older-generation collection
    while the requests that came meanwhile wait: milliseconds, at the tail of the latencies.
    The price: what of the first catalogue only a reference cycle holds is never freed once a
    reload replaces it (once, whatever the number of reloads)."""
    import gc

    gc.collect()
    gc.freeze()


def _listen(host: str, port: int) -> socket.socket:
    """The listening socket, opened here so that a port in use or an unknown address is an
    error of the command (exit 1 with the reason) rather than of the server's start-up."""
    try:
        family = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][0]
        return socket.create_server((host, port), family=family, backlog=2048)
    except OSError as error:
        raise CalvoraError(f"cannot listen on {host}:{port}: {error.strerror or error}") from None


def _raise_open_file_limit() -> None:
    """Each client holds a socket for as long as it is connected: the soft limit on open files
    (often 1,024) is raised to the hard one, so that many slow clients do not crowd out the rest."""
    try:
        import resource
    except ImportError:  # not on this system
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = hard if hard != resource.RLIM_INFINITY else 1 << 20
    if soft != resource.RLIM_INFINITY and soft < target:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        except (ValueError, OSError):  # the system allows less: keep what there is
            pass


# The most bytes a request's headers may take (h11, uvicorn's other parser, allows 16 KiB).
MAX_HEADER_BYTES = 64 * 1024


class _Corked:
    """A connection's transport as a response's writes see it: uvicorn writes an answer's head
    and its body separately, each a system call and, on a socket with no delay, a packet of its
    own for the client to read. A write is held until the next one, which goes with it; what is
    held goes when the answer is complete, when the connection closes, or at the event loop's
    next turn (a streamed answer's last piece before a wait), whichever comes first."""

    __slots__ = ("_transport", "_loop", "_held", "_due")

    def __init__(self, transport: Any, loop: Any) -> None:
        self._transport, self._loop = transport, loop
        self._held: bytes | None = None
        self._due = False

    def write(self, data: bytes) -> None:
        held = self._held
        if held is None:
            self._held = data
            if not self._due:
                self._due = True
                self._loop.call_soon(self._turn)
            return
        self._held = None
        self._transport.writelines((held, data))  # one send, without copying the body onto the head

    def _turn(self) -> None:
        self._due = False
        self.flush()

    def flush(self) -> None:
        held = self._held
        if held is not None:
            self._held = None
            if not self._transport.is_closing():  # a client gone meanwhile reads nothing more
                self._transport.write(held)

    def close(self) -> None:
        self.flush()
        self._transport.close()

    def write_eof(self) -> None:
        self.flush()
        self._transport.write_eof()

    def is_closing(self) -> bool:
        return bool(self._transport.is_closing())

    def __getattr__(self, name: str) -> Any:
        return getattr(self._transport, name)


def _timed_protocol(header_timeout: float) -> Any:
    """uvicorn's HTTP protocol with a deadline and a size limit for the request's headers, which
    uvicorn itself does not have with httptools: a client that opens a connection (or keeps one
    after an answer) and sends its headers a byte at a time would otherwise hold its socket for
    ever, and one that sends them without end would fill the memory."""
    base: Any
    try:
        import httptools  # noqa: F401  (what uvicorn's "auto" takes when it is there)
        from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol as base
    except ImportError:
        from uvicorn.protocols.http.h11_impl import H11Protocol as base

    class HeaderTimed(base):  # type: ignore[misc]
        _header_timer: Any = None
        _header_bytes = 0
        _header_due = 0.0
        _corked: Any = None

        def _arm(self) -> None:
            # One timer per connection, moved on only when it fires: a timer made and cancelled
            # for every answer of a kept-alive connection costs as much as the check itself.
            self._header_due = self.loop.time() + header_timeout
            if self._header_timer is None:
                self._header_timer = self.loop.call_at(self._header_due, self._headers_late)
            self._header_bytes = 0

        def _busy(self) -> bool:
            # A request whose headers are complete has a cycle until it is answered; its body
            # has its own deadline in the application.
            return bool((self.cycle is not None and not self.cycle.response_complete) or getattr(self, "pipeline", None))

        def _headers_late(self) -> None:
            self._header_timer = None
            if self.loop.time() < self._header_due:  # armed again since it was set
                self._header_timer = self.loop.call_at(self._header_due, self._headers_late)
                return
            if not self._busy() and not self.transport.is_closing():
                self.transport.close()

        def data_received(self, data: bytes) -> None:
            super().data_received(data)
            if not self._busy():  # the headers are still incomplete after these bytes
                self._header_bytes += len(data)
                if self._header_bytes > MAX_HEADER_BYTES and not self.transport.is_closing():
                    self.transport.close()

        def connection_made(self, transport: Any) -> None:
            super().connection_made(transport)
            self._corked = _Corked(transport, self.loop)
            self._arm()

        def on_headers_complete(self) -> None:
            super().on_headers_complete()
            if self.cycle is not None:  # None where the connection was upgraded
                self.cycle.transport = self._corked

        def on_response_complete(self) -> None:
            self._corked.flush()
            super().on_response_complete()
            if not self.transport.is_closing():
                self._arm()

        def connection_lost(self, exc: Exception | None) -> None:
            if self._header_timer is not None:
                self._header_timer.cancel()
                self._header_timer = None
            super().connection_lost(exc)

    return HeaderTimed
