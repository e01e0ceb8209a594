#!/usr/bin/env bash
# Builds the module with AddressSanitizer into build/asan and runs pytest on it (default: the
# object-model tests, whose failure paths free values built before their objects).
#   bash scripts/asan.sh [pytest args...]
# Needs the venv made by scripts/setup.sh. Leaks the interpreter itself keeps at exit (interned
# strings) are suppressed; any leak, overflow or bad free in the module fails the run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/asan"
PY="$ROOT/.venv/bin/python"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer" \
    -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD" -j 2 --target _lowlevel >&2
rm -rf "$BUILD/pkg" && mkdir -p "$BUILD/pkg"
cp -r "$ROOT/python/Calvora" "$BUILD/pkg/"
cp "$BUILD"/_lowlevel*.so "$BUILD/pkg/Calvora/"
printf 'leak:PyUnicode_New\nleak:resize_compact\n' > "$BUILD/lsan.supp"
[ $# -gt 0 ] || set -- tests/python/test_object.py
cd "$ROOT"
# No quarantine: the object-model tests measure that failed copies give their memory back.
ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0 LSAN_OPTIONS="suppressions=$BUILD/lsan.supp" \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so)" PYTHONMALLOC=malloc PYTHONPATH="$BUILD/pkg" \
    "$PY" -m pytest -q -p no:cacheprovider "$@"
