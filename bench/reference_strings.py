"""Reference-string parsing against input length: `ExternalObject.from_reference_string` over the
long inputs of tests/python/test_external.py at N and 8N characters. A linear search takes about
8 times as long for 8 times the text, a quadratic one about 64 times; prints the ratio per input
(goal: under 16) from the fastest of R interleaved runs.

    python bench/reference_strings.py [--n N] [--repeat R]
"""

import argparse
import time

from Calvora import ExternalObject


def inputs(n: int) -> list[str]:
    return ["a" * n + ",", "a" * n + " " * n + ", x", "a-" * n + ", x", "a, " * n, "a " * n + ", 7"]


def parse(text: str) -> None:
    try:
        ExternalObject.from_reference_string(text)
    except ValueError:
        pass


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    short, long = inputs(args.n), inputs(8 * args.n)
    best = {(k, size): float("inf") for k in range(len(short)) for size in ("short", "long")}
    for _ in range(args.repeat):
        for k in range(len(short)):
            for size, texts in (("short", short), ("long", long)):
                t0 = time.perf_counter()
                parse(texts[k])
                best[k, size] = min(best[k, size], time.perf_counter() - t0)
    worst = 0.0
    for k, text in enumerate(short):
        ratio = best[k, "long"] / best[k, "short"]
        worst = max(worst, ratio)
        print(f"{text[:12]!r:>16}...  {best[k, 'short'] * 1e3:8.2f} ms -> {best[k, 'long'] * 1e3:8.2f} ms  x{ratio:.1f}")
    print(f"worst ratio for 8x the text: {worst:.1f} (goal: under 16) {'MET' if worst < 16 else 'MISSED'}")


if __name__ == "__main__":
    main()
