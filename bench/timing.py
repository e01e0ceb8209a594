"""Timing shared by the benchmark scripts. Importing it keeps numpy's and pyarrow's BLAS and
OpenMP pools to one thread: OpenBLAS otherwise starts a thread per core whose spinning after each
call takes a core from the timings. Scripts import it before numpy or pyarrow for that reason."""

import os
import time
from collections.abc import Callable

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"


def best_rate(fn: Callable[[], object], items: int, repeat: int) -> float:
    """Items per second of the fastest of `repeat` calls of `fn`. Freeing what `fn` returns is
    the caller's business, so it stays out of the timing."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        kept = fn()
        best = min(best, time.perf_counter() - t0)
        del kept
    return items / best


def best_rates(runs: "dict[str, tuple[Callable[[], object], int]]", repeat: int) -> "dict[str, float]":
    """best_rate of each (fn, items) of `runs`, the calls taking turns within each repeat, so that
    a change in the machine's load weighs on all of them alike."""
    best = {name: float("inf") for name in runs}
    for _ in range(repeat):
        for name, (fn, _items) in runs.items():
            t0 = time.perf_counter()
            kept = fn()
            best[name] = min(best[name], time.perf_counter() - t0)
            del kept
    return {name: items / best[name] for name, (_fn, items) in runs.items()}
