#!/usr/bin/env bash
# Long fuzzing runs of the targets in tests/fuzz/targets.py against a fresh build of the module:
#   bash scripts/fuzz.sh [TARGET|all] [SECONDS]     (default: all targets, 60 s each)
# atheris drives each Python target, coverage-guided; without atheris a random loop does. The
# target `parser` is the engine's formula parser under libFuzzer with ASan and UBSan (needs
# clang). Runs start from the committed corpus (tests/fuzz/corpus/TARGET) and keep what they find
# in build/fuzz/corpus/TARGET; failing inputs are written as crash-* in the current directory.
# Each target prints "TARGET: N executions in S s"; the status is non-zero if any input failed.
# With FUZZ_MERGE=1 (libFuzzer only: atheris and parser), what a run found that adds coverage is
# merged into the committed corpus afterwards. Per commit, tests/python/test_fuzz_corpus.py and
# the engine test formula_parser_corpus replay the committed corpus instead.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TARGET="${1:-all}"; SECONDS_EACH="${2:-60}"
PY="$ROOT/.venv/bin/python"
BUILD="$ROOT/build/fuzz"
COMMITTED="$ROOT/tests/fuzz/corpus"

# The run's count (libFuzzer's "Done N runs" line or the random loop's own), or its failure.
report() {
    local log="$BUILD/$1.log"
    if grep -q "^Done" "$log"; then
        sed -n "s/^Done \([0-9]*\) runs in \([0-9]*\) second.*/$1: \1 executions in \2 s/p" "$log"
    elif grep -q "executions in" "$log"; then
        grep "executions in" "$log"
    else
        grep -E "^(==|SUMMARY|property failed|Traceback|AssertionError|.*Error)" "$log" | head -20 >&2 || true
        echo "$1: an input failed; see $log" >&2
        return 1
    fi
}

run_parser() {
    command -v clang++ >/dev/null || { echo "parser: clang++ not found (apt-get install clang)" >&2; return 1; }
    cmake -S "$ROOT" -B "$BUILD/parser" -G Ninja -DCALVORA_BUILD_MODULE=OFF -DCALVORA_BUILD_FUZZERS=ON \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD/parser" -j 2 --target formula_parser_fuzzer >&2
    local fuzzer="$BUILD/parser/formula_parser_fuzzer" work="$BUILD/corpus/parser"
    mkdir -p "$work"
    "$fuzzer" -max_total_time="$SECONDS_EACH" -max_len=512 "$work" "$COMMITTED/parser" >"$BUILD/parser.log" 2>&1 || true
    report parser
    if [ "${FUZZ_MERGE:-0}" = 1 ]; then "$fuzzer" -merge=1 "$COMMITTED/parser" "$work" >/dev/null 2>&1; fi
}

if [ "$TARGET" = parser ]; then
    TARGETS=""
else
    bash "$ROOT/scripts/stage.sh" "$BUILD/module" -DCMAKE_BUILD_TYPE=Release
    if [ "$TARGET" = all ]; then
        TARGETS=$(cd "$ROOT/tests/fuzz" && PYTHONPATH="$BUILD/module/pkg" "$PY" -c 'from targets import TARGETS; print(*TARGETS)')
    else
        TARGETS="$TARGET"
    fi
fi
status=0
for t in $TARGETS; do
    mkdir -p "$BUILD/corpus/$t"
    PYTHONPATH="$BUILD/module/pkg" "$PY" "$ROOT/tests/fuzz/run.py" "$t" --seconds "$SECONDS_EACH" \
        --corpus "$BUILD/corpus/$t" --seed-corpus "$COMMITTED/$t" >"$BUILD/$t.log" 2>&1 || status=1
    report "$t" || status=1
    if [ "${FUZZ_MERGE:-0}" = 1 ]; then
        PYTHONPATH="$BUILD/module/pkg" "$PY" "$ROOT/tests/fuzz/run.py" "$t" --merge \
            --corpus "$COMMITTED/$t" --seed-corpus "$BUILD/corpus/$t" >/dev/null 2>&1 || true
    fi
done
if [ "$TARGET" = all ] || [ "$TARGET" = parser ]; then
    run_parser || status=1
fi
exit $status
