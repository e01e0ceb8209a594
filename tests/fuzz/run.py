"""Runs one fuzz target for a while and reports how many inputs it executed.

    python tests/fuzz/run.py TARGET [--seconds N] [--random] [--seed S] [--corpus DIR]

With atheris installed (and without --random), libFuzzer drives the target, coverage-guided over
the package's Python code and the target itself, growing the corpus directory (by default
tests/fuzz/corpus/TARGET) and writing any failing input to crash-*. Otherwise a plain loop feeds
the target random inputs and mutations of the corpus's inputs. Either way the last line printed
is "TARGET: N executions in S s"; the exit status is non-zero when an input failed.
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def mutate(rng: random.Random, data: bytes) -> bytes:
    out = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        op = rng.randrange(4)
        at = rng.randint(0, len(out))
        if op == 0 or not out:
            out[at:at] = rng.randbytes(rng.randint(1, 8))
        elif op == 1:
            del out[at:at + rng.randint(1, 8)]
        elif op == 2 and at < len(out):
            out[at] = rng.randrange(256)
        else:
            out[at:at] = bytes([rng.choice([0, 1, 0x7F, 0x80, 0xFF])]) * rng.randint(1, 4)
    return bytes(out)


def random_loop(name: str, seconds: float, seed: int, corpus: Path) -> int:
    from targets import TARGETS

    target = TARGETS[name]
    rng = random.Random(seed)
    seeds = [p.read_bytes() for p in sorted(corpus.glob("*"))] if corpus.is_dir() else []
    runs, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        data = mutate(rng, rng.choice(seeds)) if seeds and rng.random() < 0.5 else rng.randbytes(rng.randint(0, 256))
        runs += 1
        try:
            target(data)
        except Exception:
            crash = Path(f"crash-{name}-{runs}")
            crash.write_bytes(data)
            traceback.print_exc()
            print(f"{name}: failed on input {runs}, written to {crash}", file=sys.stderr)
            return 1
    print(f"{name}: {runs} executions in {time.monotonic() - start:.0f} s")
    return 0


def atheris_run(name: str, seconds: float, corpus: Path, extra: list[str]) -> int:
    import atheris

    with atheris.instrument_imports(include=["Calvora", "targets"]):
        from targets import TARGETS
    target = TARGETS[name]
    corpus.mkdir(parents=True, exist_ok=True)
    runs = 0

    def one(data: bytes) -> None:
        nonlocal runs
        runs += 1
        target(data)

    start = time.monotonic()
    args = [sys.argv[0], str(corpus), f"-max_total_time={int(seconds)}", "-rss_limit_mb=4096", "-max_len=1024",
            *extra]
    atheris.Setup(args, one)
    try:
        atheris.Fuzz()
    except SystemExit as done:  # libFuzzer exits when the time is up or an input failed
        print(f"{name}: {runs} executions in {time.monotonic() - start:.0f} s")
        return int(done.code or 0)
    return 0


def main() -> int:
    from targets import TARGETS

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("target", choices=sorted(TARGETS))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--random", action="store_true", help="a plain random loop, without atheris")
    parser.add_argument("--seed", type=int, default=int.from_bytes(os.urandom(4)))
    parser.add_argument("--corpus", type=Path)
    args, extra = parser.parse_known_args()
    corpus = args.corpus or HERE / "corpus" / args.target
    if not args.random:
        try:
            import atheris  # noqa: F401
        except ImportError:
            print("atheris is not installed: a plain random loop instead", file=sys.stderr)
            args.random = True
    if args.random:
        return random_loop(args.target, args.seconds, args.seed, corpus)
    return atheris_run(args.target, args.seconds, corpus, extra)


if __name__ == "__main__":
    sys.exit(main())
