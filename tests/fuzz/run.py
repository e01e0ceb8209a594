"""Runs one fuzz target for a while and reports how many inputs it executed.

    python tests/fuzz/run.py TARGET [--seconds N] [--random] [--seed S] [--corpus DIR] [--seed-corpus DIR]
    python tests/fuzz/run.py TARGET --merge --corpus INTO --seed-corpus FROM

With atheris installed (and without --random), libFuzzer drives the target, coverage-guided over
the package's Python code and the target itself, starting from the inputs of both directories,
adding what it finds to the corpus directory (by default tests/fuzz/corpus/TARGET) and writing
any failing input to crash-*. Otherwise a plain loop feeds the target random inputs and
mutations of the directories' inputs. Either way the last line printed is
"TARGET: N executions in S s"; the exit status is non-zero when an input failed. --merge adds to
the first directory those inputs of the second that reach new coverage (atheris only).
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile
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


def random_loop(name: str, seconds: float, seed: int, corpora: list[Path]) -> int:
    from targets import TARGETS

    target = TARGETS[name]
    rng = random.Random(seed)
    seeds = [p.read_bytes() for corpus in corpora if corpus.is_dir() for p in sorted(corpus.glob("*"))]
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


def atheris_run(name: str, corpora: list[Path], options: list[str], child: bool = False) -> int:
    import atheris

    from targets import TARGETS

    # Coverage of every Python function loaded so far: the targets, the package, its validators.
    atheris.instrument_all()
    target = TARGETS[name]
    if child:  # started by libFuzzer itself (a merge's inner run): its arguments as they are
        atheris.Setup(sys.argv[:1] + options, target)
    else:
        for corpus in corpora:
            corpus.mkdir(parents=True, exist_ok=True)
        # libFuzzer starts its inner runs (merges) as argv[0] with its own arguments: a script
        # that comes back here with the same interpreter and target.
        launcher = Path(tempfile.mkdtemp()) / f"fuzz-{name}"
        launcher.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{Path(__file__).resolve()}" {name} --child "$@"\n')
        launcher.chmod(0o755)
        atheris.Setup([str(launcher), *map(str, corpora), "-rss_limit_mb=4096", "-max_len=1024", *options], target)
    atheris.Fuzz()  # libFuzzer ends the process itself, after its line "Done N runs in S second(s)"
    return 0


def main() -> int:
    if len(sys.argv) > 2 and sys.argv[2] == "--child":
        return atheris_run(sys.argv[1], [], sys.argv[3:], child=True)
    from targets import TARGETS

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("target", choices=sorted(TARGETS))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--random", action="store_true", help="a plain random loop, without atheris")
    parser.add_argument("--seed", type=int, default=int.from_bytes(os.urandom(4)))
    parser.add_argument("--corpus", type=Path)
    parser.add_argument("--seed-corpus", type=Path)
    parser.add_argument("--merge", action="store_true")
    args, extra = parser.parse_known_args()
    corpora = [args.corpus or HERE / "corpus" / args.target] + ([args.seed_corpus] if args.seed_corpus else [])
    if args.merge:
        extra.append("-merge=1")
    else:
        extra.append(f"-max_total_time={int(args.seconds)}")
    if not args.random:
        try:
            import atheris  # noqa: F401
        except ImportError:
            print("atheris is not installed: a plain random loop instead", file=sys.stderr)
            args.random = True
    if args.random:
        return random_loop(args.target, args.seconds, args.seed, corpora)
    return atheris_run(args.target, corpora, extra)


if __name__ == "__main__":
    sys.exit(main())
