#!/usr/bin/env bash
# Developer loop without pip: build the engine tests and the module into build/dev-$NAME, stage the
# package there, and run what is asked. Several developers can use it at once with different names.
#   scripts/dev.sh NAME core [ctest args...]     build + run the engine tests
#   scripts/dev.sh NAME py [pytest args...]      build + run pytest on the staged package
# Needs the venv made by `scripts/setup.sh dev` (run it once, or scripts/test.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NAME="$1"; WHAT="$2"; shift 2
BUILD="$ROOT/build/dev-$NAME"
PY="$ROOT/.venv/bin/python"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCALVORA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PY" >/dev/null
case "$WHAT" in
    core) cmake --build "$BUILD" -j 2 --target core_tests formula_parser_replay >&2
          ctest --test-dir "$BUILD" --output-on-failure "$@" ;;
    py)
        cmake --build "$BUILD" -j 2 --target _lowlevel >&2
        rm -rf "$BUILD/pkg" && mkdir -p "$BUILD/pkg"
        cp -r "$ROOT/python/Calvora" "$BUILD/pkg/"
        cp "$BUILD"/_lowlevel*.so "$BUILD/pkg/Calvora/"
        cd "$ROOT" && PYTHONPATH="$BUILD/pkg" "$PY" -m pytest -q -p no:cacheprovider "$@" ;;
    *) echo "usage: $0 NAME core|py [args]" >&2; exit 2 ;;
esac
