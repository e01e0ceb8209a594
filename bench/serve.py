"""Load on `calvora serve`, on the loopback only, bounded in time (about 45 s), against the goals:

- single-demand requests/s at a rate near saturation, and p50/p99 latency there and at half that
  rate (goals: at least 18,000 requests/s; p99 at most 5 ms at half rate);
- batch throughput in demands/s over JSON and over Arrow IPC, sent on as many connections at once
  as the server has workers (goals: 400,000/s and 2,000,000/s);
- latency during 20 reloads under load at half rate (goal: no failed request).

The single-demand load comes from wrk (Debian's `wrk`, which scripts/setup.sh installs), a
separate process with its own event loop; the half rate is paced by wrk's per-connection delay,
and the rate reached is reported as measured. Batches are sent by this process. The server is
`python -m Calvora serve --workers N` (N: the cores, unless --workers says otherwise) on a copy of
examples/parcel.toml, started and stopped here; its CPU time is the supervisor's and every
worker's.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from collections.abc import Sequence
from datetime import datetime, timedelta
from pathlib import Path

import timing  # noqa: F401  (first: one BLAS thread for numpy and pyarrow)

ROOT = Path(__file__).resolve().parent.parent
PARCEL = ROOT / "examples" / "parcel.toml"
GOAL_RPS, GOAL_P99_MS, GOAL_JSON, GOAL_ARROW = 18_000, 5.0, 400_000, 2_000_000
# A reload takes an edit once the file has held still for a second (see live.py): the edits are
# this far apart, so that each one is taken.
RELOAD_GAP = 1.6
DEMAND = {"date": "2027-03-01", "quantity": 5, "attrs": {"zone": "eu", "service": "express", "weight": 2.5}}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


# The server as the reload measurement needs it: watching its file closely.
RELOADING = ("--reload", "--reload-interval", "0.05")


def start_server(description: Path, port: int, workers: int, options: Sequence[str] = RELOADING,
                 quiet: bool = False) -> subprocess.Popen[bytes]:
    """`calvora serve` with `options`, once it answers its health check."""
    process = subprocess.Popen([sys.executable, "-m", "Calvora", "serve", str(description), "--port", str(port),
                                "--workers", str(workers), "--log-level", "warning", *options],
                               stderr=subprocess.DEVNULL if quiet else None)
    deadline = time.monotonic() + 60
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=5):
                return process
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                raise SystemExit("error: calvora serve did not start")
            time.sleep(0.1)


def floor_server(port: int, workers: int, body_file: str) -> int:
    """The floor (run as `serve.py --floor PORT WORKERS BODY`): a bare ASGI app answering every
    request with the bytes of the Calvora server's answer, on uvicorn as `calvora serve` runs it
    (its protocol and settings), in `workers` processes on one listening socket. What wrk gets
    from it is what the server and the client cost on these cores with no application at all."""
    import signal

    from Calvora.serve import _listen, _uvicorn

    body = Path(body_file).read_bytes()
    head = {"type": "http.response.start", "status": 200,
            "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]}
    answer = {"type": "http.response.body", "body": body}

    async def bare(scope: dict[str, object], receive: object, send: object) -> None:
        if scope["type"] != "http":
            return
        while (await receive())["more_body"]:  # type: ignore[operator]
            pass
        await send(head)  # type: ignore[operator]
        await send(answer)  # type: ignore[operator]

    listening = _listen("127.0.0.1", port)
    children = []
    for _ in range(workers):
        pid = os.fork()
        if pid == 0:
            _uvicorn(bare, "warning", 10.0, 5.0).run(sockets=[listening])
            os._exit(0)
        children.append(pid)

    def stop(*_: object) -> None:
        for child in children:
            os.kill(child, signal.SIGTERM)

    signal.signal(signal.SIGTERM, stop)
    for child in children:
        while True:
            try:
                os.waitpid(child, 0)
                break
            except ChildProcessError:
                break
            except InterruptedError:
                continue
    return 0


def floor_rate(port: int, workers: int, seconds: float, connections: int, pause: int
               ) -> tuple[dict[str, float], float, dict[str, float]]:
    """wrk's near-saturation run against the floor (`floor_server`), its server CPU per request
    (us), and a run paced as the service's half-rate run was (`connections`, `pause`); the floor
    answers what the Calvora server answers on `port`."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}/v1/price", method="POST",
                                     data=json.dumps({"product": "parcel", "demand": DEMAND}).encode(),
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        body = response.read()
    with tempfile.NamedTemporaryFile("wb", suffix=".json", delete=False) as file:
        file.write(body)
    floor_port = free_port()
    process = subprocess.Popen([sys.executable, __file__, "--floor", str(floor_port), str(workers), file.name])
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{floor_port}/", timeout=5):
                    break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("error: the floor server did not start")
                time.sleep(0.1)
        wrk(floor_port, 2, 16)  # warm up
        with Cpu(process.pid) as cpu:
            result = wrk(floor_port, seconds, 32)
        paced = wrk(floor_port, seconds, connections, pause)
        return result, cpu.used / max(result["requests"], 1.0) * 1e6, paced
    finally:
        process.terminate()
        process.wait(timeout=30)
        os.unlink(file.name)


def cpu_seconds(pid: int) -> float:
    """The CPU time a process has used (user and system): what a result costs the server,
    whatever else the machine's cores are doing meanwhile."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def family(pid: int) -> list[int]:
    """`pid` and every process under it (the server's workers)."""
    found, k = [pid], 0
    while k < len(found):
        for task in Path(f"/proc/{found[k]}/task").glob("*/children"):
            found += [int(child) for child in task.read_text().split()]
        k += 1
    return found


class Cpu:
    """CPU seconds the server (its supervisor and workers) used during a `with` block."""

    def __init__(self, pid: int) -> None:
        self.pid, self.used = pid, 0.0

    def __enter__(self) -> "Cpu":
        self.pids = family(self.pid)
        self.start = sum(cpu_seconds(pid) for pid in self.pids)
        return self

    def __exit__(self, *exc: object) -> None:
        self.used = sum(cpu_seconds(pid) for pid in self.pids) - self.start


def health(port: int) -> dict[str, object]:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=10) as response:
        data: dict[str, object] = json.loads(response.read())
        return data


WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [[%s]]
local pause = %d
function delay() return pause end
"""


def wrk(port: int, seconds: float, connections: int, pause_ms: int = 0) -> dict[str, float]:
    """One wrk run of single-demand requests; pause_ms paces each connection."""
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as script:
        script.write(WRK_SCRIPT % (json.dumps({"product": "parcel", "demand": DEMAND}), pause_ms))
    try:
        run = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds:.0f}s", "--latency", "--timeout", "5s",
                              "-s", script.name, f"http://127.0.0.1:{port}/v1/price"],
                             capture_output=True, text=True, check=True)
    finally:
        os.unlink(script.name)
    out = run.stdout

    def ms(label: str) -> float:
        match = re.search(rf"^\s*{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not match:
            return float("nan")
        value, unit = float(match.group(1)), match.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value

    requests = re.search(r"(\d+) requests in", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    failed = (sum(int(g) for g in errors.groups()) if errors else 0) + (int(non2xx.group(1)) if non2xx else 0)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return {"rps": float(rate.group(1)) if rate else float("nan"), "p50": ms("50"), "p99": ms("99"),
            "requests": float(requests.group(1)) if requests else 0.0, "failed": float(failed)}


def half_rate_pacing(port: int, target: float) -> tuple[int, int]:
    """Connections and a per-connection pause (ms) that make wrk send about `target` requests/s:
    each connection sends one request per pause plus its latency, so a short probe measures the
    latency at that pace and the pause is set again from it."""
    connections = 64
    pause = max(1, round(connections * 1000 / target))
    probe = wrk(port, 3, connections, pause)
    latency = max(0.0, connections * 1000 / max(probe["rps"], 1.0) - pause)
    return connections, max(1, round(connections * 1000 / target - latency))


def batch_json(port: int, size: int, seconds: float, senders: int = 1, days_of_rates: int = 365) -> tuple[float, int]:
    """`days_of_rates` below 180 keeps every demand within the rates' dates, all priced: no reason
    to word, which costs an explanation per demand."""
    import httpx2 as httpx

    days = [datetime(2027, 1, 1) + timedelta(days=d) for d in range(days_of_rates)]
    zones, services = ["domestic", "eu", "world"], ["economy", "standard", "express"]
    demands = [{"date": days[i % len(days)].isoformat(), "quantity": 1 + i % 60,
                "attrs": {"zone": zones[i % 3], "service": services[i // 3 % 3], "weight": 0.25 * (1 + i % 40)}}
               for i in range(size)]
    body = json.dumps({"product": "parcel", "demands": demands}).encode()
    return _send_batches(port, body, "application/json", size, seconds, "", httpx, senders)


def batch_arrow(port: int, size: int, seconds: float, senders: int = 1, days_of_rates: int = 365) -> tuple[float, int]:
    import httpx2 as httpx
    import pyarrow as pa

    days = [datetime(2027, 1, 1) + timedelta(days=d) for d in range(days_of_rates)]
    zones, services = ["domestic", "eu", "world"], ["economy", "standard", "express"]
    table = pa.table({
        "date": pa.array([days[i % len(days)] for i in range(size)], pa.timestamp("us")),
        "quantity": pa.array([float(1 + i % 60) for i in range(size)]),
        "zone": pa.array([zones[i % 3] for i in range(size)]).dictionary_encode(),
        "service": pa.array([services[i // 3 % 3] for i in range(size)]).dictionary_encode(),
        "weight": pa.array([0.25 * (1 + i % 40) for i in range(size)]),
    })
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return _send_batches(port, sink.getvalue().to_pybytes(), "application/vnd.apache.arrow.stream", size, seconds,
                         "?product=parcel", httpx, senders)


def _send_batches(port: int, body: bytes, kind: str, size: int, seconds: float, query: str, httpx: object,
                  senders: int) -> tuple[float, int]:
    """Demands per second, and demands sent in all (the warm-ups' too), from `senders` connections
    at once, each sending its next batch when the last one is answered."""
    url = f"http://127.0.0.1:{port}/v1/price{query}"
    counts = [0] * senders
    failures: list[BaseException] = []
    began: list[float] = []
    start = threading.Barrier(senders + 1, action=lambda: began.append(time.perf_counter()))

    def send(k: int) -> None:
        try:
            with httpx.Client(timeout=120) as client:  # type: ignore[attr-defined]
                client.post(url, content=body, headers={"content-type": kind}).raise_for_status()  # warm up
                counts[k] += size
                start.wait()
                while time.perf_counter() - began[0] < seconds:
                    client.post(url, content=body, headers={"content-type": kind}).raise_for_status()
                    counts[k] += size
        except BaseException as error:  # reported by the caller
            failures.append(error)
            start.abort()

    threads = [threading.Thread(target=send, args=(k,)) for k in range(senders)]
    for thread in threads:
        thread.start()
    try:
        start.wait()
    except threading.BrokenBarrierError:
        pass
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    elapsed = time.perf_counter() - began[0]
    sent = sum(counts) - senders * size
    return sent / elapsed, sum(counts)


def reload_under_load(port: int, description: Path, connections: int, pause_ms: int, reloads: int = 20
                      ) -> tuple[dict[str, float], int]:
    original = description.read_text()
    edited = original.replace("fuel = 1.08", "fuel = 1.09")
    before = int(health(port)["version"])  # type: ignore[call-overload]
    result: dict[str, float] = {}
    seconds = 2 + reloads * RELOAD_GAP + 2
    load = threading.Thread(target=lambda: result.update(wrk(port, seconds, connections, pause_ms)))
    load.start()
    time.sleep(2)
    for k in range(reloads):
        # Each write replaces the file whole, as an editor saving it does.
        text = edited if k % 2 == 0 else original
        tmp = description.with_suffix(".tmp")
        tmp.write_text(text)
        os.replace(tmp, description)
        time.sleep(RELOAD_GAP)
    load.join()
    swapped = int(health(port)["version"]) - before  # type: ignore[call-overload]
    return result, swapped


def mark(ok: bool) -> str:
    return "meets" if ok else "MISSES"


def report_single(workers: int, full: dict[str, float], cpu_used: float, half: dict[str, float],
                  floor: dict[str, float], floor_us: float, floor_half: dict[str, float]) -> None:
    load = os.getloadavg()[0]
    print(f"machine: {os.cpu_count()} cores, load average {load:.1f} at the end (other processes share the cores); "
          f"server: {workers} worker{'s' if workers != 1 else ''}")
    per_request = cpu_used / max(full["requests"], 1.0) * 1e6
    print(f"single demand, near saturation (32 connections): {full['rps']:,.0f} req/s, p50 {full['p50']:.2f} ms, "
          f"p99 {full['p99']:.2f} ms  [{mark(full['rps'] >= GOAL_RPS)} the goal of {GOAL_RPS:,} req/s]")
    print(f"  server CPU {per_request:.0f} us per request: {1e6 / per_request:,.0f} req/s for each core it has "
          f"to itself")
    print(f"  floor (a bare ASGI app answering the same bytes on the same server, {workers} workers, wrk on the "
          f"same cores): {floor['rps']:,.0f} req/s, server CPU {floor_us:.0f} us per request; the service reaches "
          f"{full['rps'] / max(floor['rps'], 1.0):.0%} of it")
    print(f"single demand, at half rate ({half['rps']:,.0f} req/s reached): p50 {half['p50']:.2f} ms, "
          f"p99 {half['p99']:.2f} ms  [{mark(half['p99'] <= GOAL_P99_MS)} the goal of p99 <= {GOAL_P99_MS:g} ms]")
    print(f"  the floor paced the same way ({floor_half['rps']:,.0f} req/s reached): p50 {floor_half['p50']:.2f} ms, "
          f"p99 {floor_half['p99']:.2f} ms")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=8.0, help="length of each single-demand run (default 8)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="the server's worker processes (default: the cores)")
    parser.add_argument("--single", action="store_true",
                        help="the single-demand runs and the floor only (no batches, no reloads)")
    parser.add_argument("--floor", nargs=3, metavar=("PORT", "WORKERS", "BODY"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.floor:
        return floor_server(int(args.floor[0]), int(args.floor[1]), args.floor[2])
    if shutil.which("wrk") is None:
        print("error: bench/serve.py needs wrk (apt-get install wrk; scripts/setup.sh installs it)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        description = Path(tmp) / "parcel.toml"
        shutil.copy(PARCEL, description)
        port = free_port()
        server = start_server(description, port, args.workers)
        try:
            wrk(port, 2, 16)  # warm up
            with Cpu(server.pid) as full_cpu:
                full = wrk(port, args.seconds, 32)
            connections, pause = half_rate_pacing(port, full["rps"] / 2)
            half = wrk(port, args.seconds, connections, pause)
            # One server at a time on the cores: the Calvora server is idle while the floor runs.
            floor, floor_us, floor_half = floor_rate(port, args.workers, args.seconds, connections, pause)
            if args.single:
                server.terminate()
                server.wait(timeout=60)
                report_single(args.workers, full, full_cpu.used, half, floor, floor_us, floor_half)
                return 0
            with Cpu(server.pid) as json_cpu:
                json_rate, json_demands = batch_json(port, 10_000, 6, args.workers)
            with Cpu(server.pid) as arrow_cpu:
                arrow_rate, arrow_demands = batch_arrow(port, 100_000, 6, args.workers)
            with Cpu(server.pid) as json_priced_cpu:
                json_priced_rate, json_priced = batch_json(port, 10_000, 4, args.workers, days_of_rates=180)
            with Cpu(server.pid) as arrow_priced_cpu:
                arrow_priced_rate, arrow_priced = batch_arrow(port, 100_000, 4, args.workers, days_of_rates=180)
            during, swapped = reload_under_load(port, description, connections, pause)
        finally:
            server.terminate()
            server.wait(timeout=60)

    report_single(args.workers, full, full_cpu.used, half, floor, floor_us, floor_half)
    print(f"batch over JSON (10,000 demands a request, {args.workers} at once): {json_rate:,.0f} demands/s  "
          f"[{mark(json_rate >= GOAL_JSON)} the goal of {GOAL_JSON:,}/s]")
    print(f"  server CPU {json_cpu.used / json_demands * 1e6:.2f} us per demand: "
          f"{json_demands / max(json_cpu.used, 1e-9):,.0f} demands/s for each core it has to itself")
    print(f"batch over Arrow IPC (100,000 demands a request, {args.workers} at once): {arrow_rate:,.0f} demands/s  "
          f"[{mark(arrow_rate >= GOAL_ARROW)} the goal of {GOAL_ARROW:,}/s]")
    print(f"  server CPU {arrow_cpu.used / arrow_demands * 1e6:.2f} us per demand: "
          f"{arrow_demands / max(arrow_cpu.used, 1e-9):,.0f} demands/s for each core it has to itself")
    print(f"the same batches with every demand priced (no reason to word): JSON {json_priced_rate:,.0f} demands/s, "
          f"{json_priced_cpu.used / json_priced * 1e6:.2f} us of server CPU per demand; Arrow IPC "
          f"{arrow_priced_rate:,.0f} demands/s, {arrow_priced_cpu.used / arrow_priced * 1e6:.2f} us")
    print(f"during {swapped} reloads under load ({during['rps']:,.0f} req/s, {during['requests']:,.0f} requests): "
          f"p50 {during['p50']:.2f} ms, p99 {during['p99']:.2f} ms, {during['failed']:,.0f} failed  "
          f"[{mark(during['failed'] == 0 and swapped == 20)} the goal of no failed request in 20 reloads]")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
