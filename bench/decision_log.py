"""What the decision log costs `calvora serve`: batch throughput over JSON (10,000 demands a
request) and Arrow IPC (100,000), with no log, with `--decision-log` and with `--log-values`
(the plain lines it had before), against the goal that the log costs the JSON batch at most 10%.

Each configuration gets a server of its own on a copy of examples/parcel.toml; the rounds go
off, on, off, on... so that a change in the machine's load falls on both alike. Throughput is
what the client measured; server CPU per demand is steadier on a shared machine and is given too.
"""

from __future__ import annotations

import argparse
import shutil
import tempfile
from pathlib import Path

import timing  # noqa: F401  (first: one BLAS thread for numpy and pyarrow)
from serve import PARCEL, Cpu, batch_arrow, batch_json, free_port, start_server

GOAL_LOSS = 0.10


def measure(description: Path, extra: list[str], seconds: float) -> dict[str, float]:
    port = free_port()
    server = start_server(description, port, 1, extra, quiet=True)
    try:
        with Cpu(server.pid) as json_cpu:
            json_rate, json_demands = batch_json(port, 10_000, seconds)
        with Cpu(server.pid) as arrow_cpu:
            arrow_rate, arrow_demands = batch_arrow(port, 100_000, seconds)
    finally:
        server.terminate()
        server.wait(30)
    return {"json": json_rate, "json_us": json_cpu.used / json_demands * 1e6,
            "arrow": arrow_rate, "arrow_us": arrow_cpu.used / arrow_demands * 1e6}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=5.0, help="per configuration, format and round")
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="calvora-decisions-"))
    try:
        description = folder / "parcel.toml"
        shutil.copy(PARCEL, description)
        log = folder / "decisions.jsonl"
        configurations = {"off": [], "--decision-log": ["--decision-log", str(log)],
                          "--log-values": ["--log-values", "--log-level", "info"]}
        results: dict[str, list[dict[str, float]]] = {name: [] for name in configurations}
        for _ in range(args.rounds):
            for name, extra in configurations.items():
                results[name].append(measure(description, extra, args.seconds))
        lines = sum(1 for path in folder.glob("decisions*.jsonl") for _ in path.open("rb"))
    finally:
        shutil.rmtree(folder)

    def best(name: str, key: str) -> float:
        values = [r[key] for r in results[name]]
        return min(values) if key.endswith("_us") else max(values)

    print(f"best of {args.rounds} rounds of {args.seconds:g} s each; the decision log kept {lines:,} lines")
    for name in configurations:
        print(f"{name:>15}: JSON {best(name, 'json'):>9,.0f} demands/s ({best(name, 'json_us'):.2f} us CPU a demand)"
              f"   Arrow {best(name, 'arrow'):>10,.0f} demands/s ({best(name, 'arrow_us'):.2f} us CPU a demand)")
    loss = 1 - best("--decision-log", "json") / best("off", "json")
    print(f"the decision log costs the JSON batch {loss:.1%} of its throughput "
          f"[{'meets' if loss <= GOAL_LOSS else 'misses'} the goal of at most {GOAL_LOSS:.0%}]")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
