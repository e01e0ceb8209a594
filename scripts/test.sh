#!/usr/bin/env bash
# Runs every test: the engine's GoogleTest suite through CTest, the type checks (scripts/check_types.sh),
# the documentation build with its examples (scripts/docs.sh), the Python suite with pytest, then
# the short sanitizer run (scripts/sanitize.sh short: the module under ASan+UBSan on a fast subset).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" dev

say "building the engine tests"
cmake -S "$ROOT" -B "$ROOT/build/core-tests" -G Ninja -DCALVORA_BUILD_MODULE=OFF -DCALVORA_BUILD_TESTS=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$ROOT/build/core-tests" -j "$(nproc)"
say "running the engine tests"
ctest --test-dir "$ROOT/build/core-tests" --output-on-failure -j "$(nproc)"
bash "$ROOT/scripts/check_types.sh"
bash "$ROOT/scripts/docs.sh"
say "running the Python tests"
cd "$ROOT"
python -m pytest -q tests/python "$@"
bash "$ROOT/scripts/sanitize.sh" short
