"""The fuzz targets' committed corpus, replayed: every input that once found new behaviour runs
again through its target, with every property checked. A short random run per target follows,
seeded, so that a change meets some inputs the corpus does not hold. Long runs: scripts/fuzz.sh."""

import random
import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))

from targets import TARGETS  # noqa: E402

pytest.importorskip("pyarrow")  # the stream target reads with it


def corpus(name):
    return sorted((FUZZ / "corpus" / name).glob("*"))


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_corpus_replays(name):
    inputs = corpus(name)
    assert inputs, f"no corpus for {name}"
    for path in inputs:
        try:
            TARGETS[name](path.read_bytes())
        except Exception as error:
            error.add_note(f"input: {path}")
            raise


@pytest.mark.parametrize("name", sorted(TARGETS))
def test_random_inputs(name):
    rng = random.Random(name)
    for _ in range(300):
        data = rng.randbytes(rng.randint(0, 300))
        try:
            TARGETS[name](data)
        except Exception as error:
            error.add_note(f"input: {data!r}")
            raise
