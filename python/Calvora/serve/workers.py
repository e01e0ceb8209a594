"""`calvora serve --workers N`: N processes answering on one port.

The first process (the supervisor) loads the description, opens the listening socket and starts
the workers, each a fresh interpreter (never a fork: the engine's threads do not survive one)
that inherits the socket and compiles the description itself. The kernel hands each new
connection to whichever worker accepts it first.

The supervisor alone looks at the file. A version it compiled is sent, as the description's
bytes with its number and digest, to every worker, which compiles those same bytes and swaps them
in; a file that does not compile is reported to every worker, and every one keeps the version it
serves. A worker therefore never decides a version by itself, and a worker started later (one that
died is started again) starts from the served version's bytes, not from whatever the file holds
then. A draft published through one worker is sent to the supervisor, which passes it on.

Each worker writes its counters to a file of its own, at most every `_DUMP_SECONDS`, in a folder
the supervisor made for this server alone (`mkdtemp`, in /dev/shm where there is one: readable by
this user only); `/metrics` on
any worker adds its own counters to the others' files, the files of workers that died included,
so the sums never go back. The decision log is one file that every worker appends to under a
lock (see `DecisionLog`).

SIGINT or SIGTERM stop the supervisor, which asks every worker to finish its requests and stop,
and kills those that have not after `_STOP_SECONDS`; a worker whose supervisor is gone stops too.
"""

from __future__ import annotations

import logging
import multiprocessing
import os
import shutil
import signal
import socket
import tempfile
import threading
import time
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait
from typing import Any

from ..errors import CalvoraError
from .api import Worker as Worker
from .live import Failure, LiveCatalog

log = logging.getLogger("calvora.serve")

# How often a worker writes its counters for the others' /metrics.
_DUMP_SECONDS = 0.25
# How long workers have to finish their requests when the server stops.
_STOP_SECONDS = 10.0
# A worker that dies sooner than this after its start is started again only after a pause, so
# that one that cannot start does not spin.
_QUICK_DEATH = 2.0


@dataclass(frozen=True)
class Served:
    """The version every worker is to serve, and the reload state they all report."""

    data: bytes
    version: int
    digest: str
    reloads: int
    reload_failures: int
    failure: Failure | None


def _served(live: LiveCatalog) -> Served:
    return Served(live.data, live.current.version, live.current.digest, live.reloads, live.reload_failures,
                  live.failure)


def serve(live: LiveCatalog, listening: socket.socket, *, workers: int, reload: bool, reload_interval: float,
          settings: Any, log_level: str, header_timeout: float, idle_timeout: float) -> None:
    """Run `workers` worker processes on `listening` until SIGINT or SIGTERM."""
    # In memory where the system has it: the counters are rewritten a few times a second.
    shm = "/dev/shm"
    folder = tempfile.mkdtemp(prefix="calvora-serve-", dir=shm if os.path.isdir(shm) else None)
    context = multiprocessing.get_context("spawn")
    stopping = threading.Event()
    procs: list[Any] = [None] * workers
    conns: list[Connection | None] = [None] * workers
    started = [0.0] * workers
    state = _served(live)

    def start(i: int) -> None:
        here, there = context.Pipe()
        process = context.Process(
            target=_work, name=f"calvora-worker-{i + 1}",
            args=(str(live.path), settings, listening, there, Worker(i + 1, workers, folder), state, log_level,
                  header_timeout, idle_timeout))
        process.start()
        there.close()
        procs[i], conns[i], started[i] = process, here, time.monotonic()

    def send_all(message: Served) -> None:
        for conn in conns:
            if conn is not None:
                try:
                    conn.send(message)
                except OSError:  # that worker is dying; it is started again with the new state
                    pass

    def stop(signum: int, frame: Any) -> None:
        stopping.set()

    previous = {sig: signal.signal(sig, stop) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        for i in range(workers):
            start(i)
        next_look = time.monotonic() + reload_interval
        while not stopping.is_set():
            waiting = [c for c in conns if c is not None] + [p.sentinel for p in procs if p is not None]
            timeout = max(0.0, next_look - time.monotonic()) if reload else 0.5
            for ready in wait(waiting, timeout=min(timeout, 0.5)):
                if isinstance(ready, Connection):
                    _published(live, ready)
            if stopping.is_set():
                break
            for i, process in enumerate(procs):
                if process is not None and not process.is_alive():
                    process.join()
                    if conns[i] is not None:
                        conns[i].close()  # type: ignore[union-attr]
                    log.error("worker %d (pid %d) stopped with %s; starting it again", i + 1, process.pid,
                              _exit_text(process.exitcode))
                    if time.monotonic() - started[i] < _QUICK_DEATH:
                        stopping.wait(_QUICK_DEATH)
                        if stopping.is_set():
                            break
                    start(i)
            if reload and time.monotonic() >= next_look:
                next_look = time.monotonic() + reload_interval
                try:
                    live.check()
                except Exception:  # a watcher that died would silently stop reloading
                    log.exception("the description watcher failed; it keeps watching")
            now = _served(live)
            if (now.version, now.digest, now.reload_failures, now.failure) != (
                    state.version, state.digest, state.reload_failures, state.failure):
                state = now
                send_all(state)
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        _stop_all([p for p in procs if p is not None])
        for conn in conns:
            if conn is not None:
                conn.close()
        shutil.rmtree(folder, ignore_errors=True)


def _published(live: LiveCatalog, conn: Connection) -> None:
    """A worker published a draft: the supervisor serves the same bytes, and so every worker."""
    from ..catalog.compile import load_bytes

    try:
        data = conn.recv()
    except (EOFError, OSError):  # the worker died; its sentinel says so
        return
    if not isinstance(data, bytes):
        return
    try:
        live.adopt(data, load_bytes(data, live.path))
    except CalvoraError as error:  # the file is the worker's; the next look at it reports it
        log.error("a published draft did not compile in the supervisor: %s", error)


def _stop_all(processes: list[Any]) -> None:
    for process in processes:
        if process.is_alive():
            os.kill(process.pid, signal.SIGTERM)
    deadline = time.monotonic() + _STOP_SECONDS
    for process in processes:
        process.join(max(0.0, deadline - time.monotonic()))
        if process.is_alive():
            log.error("worker pid %d did not stop within %g s; killed", process.pid, _STOP_SECONDS)
            process.kill()
            process.join()


def _exit_text(code: int | None) -> str:
    if code is not None and code < 0:
        try:
            return f"signal {signal.Signals(-code).name}"
        except ValueError:
            return f"signal {-code}"
    return f"exit status {code}"


def _work(path: str, settings: Any, listening: socket.socket, conn: Connection, worker: Worker, state: Served,
          log_level: str, header_timeout: float, idle_timeout: float) -> None:
    """A worker process: the application on the inherited socket, following the supervisor."""
    from . import _raise_open_file_limit, _settle_heap, _uvicorn
    from .app import create_app

    logging.basicConfig(level=log_level.upper(),
                        format=f"%(asctime)s %(levelname)s %(name)s[{worker.index}]: %(message)s")
    # Ctrl-C reaches every process of the terminal's group, and the supervisor stops the workers
    # with SIGTERM: once uvicorn has finished its requests it raises again the signal it caught,
    # which must not end the process before its last counters are written.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    live = LiveCatalog(path, initial=state.data)
    follow(live, state)
    live.published = conn.send
    app = create_app(live, settings, worker)
    _raise_open_file_limit()
    server = _uvicorn(app, log_level, header_timeout, idle_timeout)
    metrics = app.state.api.metrics
    done = threading.Event()

    def listen() -> None:
        while True:
            try:
                message = conn.recv()
            except (EOFError, OSError):
                if not done.is_set():
                    log.error("the supervisor is gone; stopping")
                    server.should_exit = True
                return
            if isinstance(message, Served):
                try:
                    follow(live, message)
                except Exception:  # the worker keeps serving what it has
                    log.exception("worker %d could not take version %d", worker.index, message.version)

    def dump() -> None:
        while not done.wait(_DUMP_SECONDS):
            metrics.dump()

    threading.Thread(target=listen, name="calvora-follow", daemon=True).start()
    threading.Thread(target=dump, name="calvora-counters", daemon=True).start()
    _settle_heap()
    try:
        server.run(sockets=[listening])
    finally:
        done.set()
        metrics.dump()
        if app.state.api.decisions is not None:
            app.state.api.decisions.close()


def follow(live: LiveCatalog, state: Served) -> None:
    """Serve the supervisor's version and report its reload state."""
    if live.current.digest != state.digest or live.current.version != state.version:
        if not live.take(state.data, state.version, state.digest):
            log.error("the files the description reads changed under version %d; serving version %d until the "
                      "next one", state.version, live.current.version)
    live.reloads, live.reload_failures, live.failure = state.reloads, state.reload_failures, state.failure
