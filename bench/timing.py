"""Timing shared by the benchmark scripts."""

import time
from collections.abc import Callable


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
