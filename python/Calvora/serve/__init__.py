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
        ready: Any = None) -> None:
    """Serve until interrupted. The description is loaded (and refused with its problems) before
    the port is opened; with `reload` the file is watched every `reload_interval` seconds."""
    _require()
    import uvicorn

    from .app import create_app as _create
    from .live import LiveCatalog

    live = LiveCatalog(description)
    app = _create(live, settings)
    config = uvicorn.Config(app, host=host, port=port, log_level=log_level, access_log=False,
                            server_header=False, lifespan="off")
    server = uvicorn.Server(config)
    listening = _listen(host, port)
    if reload:
        live.watch(reload_interval)
    try:
        server.run(sockets=[listening])
    finally:
        live.stop()
        listening.close()


def _listen(host: str, port: int) -> socket.socket:
    """The listening socket, opened here so that a port in use or an unknown address is an
    error of the command (exit 1 with the reason) rather than of the server's start-up."""
    try:
        family = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][0]
        return socket.create_server((host, port), family=family, backlog=2048)
    except OSError as error:
        raise CalvoraError(f"cannot listen on {host}:{port}: {error.strerror or error}") from None
