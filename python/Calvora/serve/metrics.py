"""The server's counters in the Prometheus text format, kept by hand: a few counters and one
latency histogram per route, updated from the event loop's thread only (the reload counters are
read from the catalogue when the metrics are asked for).

Worker processes (`calvora serve --workers N`) each keep their own and write them to a file of
their own in a folder they share (`dump`); each one's /metrics adds the others' files to its own
counters. A file is replaced whole (written beside it, then renamed), so a reader never sees half
of one; the file of a worker that died stays, so the sums never go back."""

from __future__ import annotations

import bisect
import os
from collections import defaultdict
from pathlib import Path
from typing import Any

import orjson

# Seconds; a priced demand takes tens of microseconds, a large batch or table range seconds.
BUCKETS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0)


class _Histogram:
    __slots__ = ("counts", "total", "count")

    def __init__(self) -> None:
        self.counts = [0] * (len(BUCKETS) + 1)
        self.total = 0.0
        self.count = 0

    def observe(self, seconds: float) -> None:
        self.counts[bisect.bisect_left(BUCKETS, seconds)] += 1
        self.total += seconds
        self.count += 1


class Metrics:
    def __init__(self, folder: str | None = None) -> None:
        self.requests: defaultdict[tuple[str, int], int] = defaultdict(int)
        self.latency: defaultdict[str, _Histogram] = defaultdict(_Histogram)
        self.demands_priced = 0
        self.demands_refused = 0
        self.rows_streamed = 0
        # The folder the workers share their counters in, and this one's file there.
        self.folder = None if folder is None else Path(folder)
        self._file = None if folder is None else Path(folder) / f"worker-{os.getpid()}.json"
        self._dumped: Any = None

    def observe(self, route: str, status: int, seconds: float) -> None:
        self.requests[route, status] += 1
        self.latency[route].observe(seconds)

    def state(self) -> dict[str, Any]:
        """The counters as JSON values. Called from another thread than the one that counts: each
        copy is one operation of the interpreter, so no container changes under it."""
        latency = list(self.latency.items())
        return {"requests": [[route, status, n] for (route, status), n in list(self.requests.items())],
                "latency": [[route, list(h.counts), h.total, h.count] for route, h in latency],
                "demands_priced": self.demands_priced, "demands_refused": self.demands_refused,
                "rows_streamed": self.rows_streamed}

    def add(self, state: dict[str, Any]) -> None:
        """Another worker's counters (`state`) added to these."""
        for route, status, n in state["requests"]:
            self.requests[route, int(status)] += int(n)
        for route, counts, total, count in state["latency"]:
            histogram = self.latency[route]
            for k, n in enumerate(counts[:len(histogram.counts)]):
                histogram.counts[k] += int(n)
            histogram.total += float(total)
            histogram.count += int(count)
        self.demands_priced += int(state["demands_priced"])
        self.demands_refused += int(state["demands_refused"])
        self.rows_streamed += int(state["rows_streamed"])

    def dump(self) -> None:
        """This worker's counters written to its file, when they changed since the last time."""
        if self._file is None:
            return
        state = self.state()
        if state == self._dumped:
            return
        part = self._file.with_suffix(".part")
        try:
            part.write_bytes(orjson.dumps(state))
            os.replace(part, self._file)
        except OSError:  # the folder is gone (the server is stopping): nothing to share
            return
        self._dumped = state

    def total(self) -> "Metrics":
        """These counters with the other workers' added (these alone without workers)."""
        if self.folder is None:
            return self
        total = Metrics()
        total.add(self.state())
        for file in sorted(self.folder.glob("worker-*.json")):
            if file != self._file:
                try:
                    total.add(orjson.loads(file.read_bytes()))
                except (OSError, orjson.JSONDecodeError, KeyError, TypeError, ValueError):
                    continue  # gone meanwhile, or not a worker's file
        return total

    def render(self, *, reloads: int, reload_failures: int, version: int, degraded: bool) -> str:
        if self.folder is not None:
            return self.total().render(reloads=reloads, reload_failures=reload_failures, version=version,
                                       degraded=degraded)
        out = [
            "# HELP calvora_requests_total Requests answered, by route and status.",
            "# TYPE calvora_requests_total counter",
        ]
        for (route, status), n in sorted(self.requests.items()):
            out.append(f'calvora_requests_total{{route="{route}",status="{status}"}} {n}')
        out += [
            "# HELP calvora_demands_priced_total Demands priced (defined or not).",
            "# TYPE calvora_demands_priced_total counter",
            f"calvora_demands_priced_total {self.demands_priced}",
            "# HELP calvora_demands_refused_total Demands refused as invalid, each with its place.",
            "# TYPE calvora_demands_refused_total counter",
            f"calvora_demands_refused_total {self.demands_refused}",
            "# HELP calvora_table_rows_streamed_total Table rows sent.",
            "# TYPE calvora_table_rows_streamed_total counter",
            f"calvora_table_rows_streamed_total {self.rows_streamed}",
            "# HELP calvora_request_duration_seconds Time from the request to the response's start.",
            "# TYPE calvora_request_duration_seconds histogram",
        ]
        for route, histogram in sorted(self.latency.items()):
            cumulative = 0
            for bound, n in zip((*BUCKETS, None), histogram.counts):
                cumulative += n
                le = "+Inf" if bound is None else repr(bound)
                out.append(f'calvora_request_duration_seconds_bucket{{route="{route}",le="{le}"}} {cumulative}')
            out.append(f'calvora_request_duration_seconds_sum{{route="{route}"}} {histogram.total!r}')
            out.append(f'calvora_request_duration_seconds_count{{route="{route}"}} {histogram.count}')
        out += [
            "# HELP calvora_reloads_total Description reloads swapped in.",
            "# TYPE calvora_reloads_total counter",
            f"calvora_reloads_total {reloads}",
            "# HELP calvora_reload_failures_total Reloads refused because the description did not compile.",
            "# TYPE calvora_reload_failures_total counter",
            f"calvora_reload_failures_total {reload_failures}",
            "# HELP calvora_catalogue_version The served catalogue's version (1 at start, one more per reload).",
            "# TYPE calvora_catalogue_version gauge",
            f"calvora_catalogue_version {version}",
            "# HELP calvora_degraded 1 while the last reload failed and an older catalogue serves.",
            "# TYPE calvora_degraded gauge",
            f"calvora_degraded {int(degraded)}",
        ]
        return "\n".join(out) + "\n"
