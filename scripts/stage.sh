#!/usr/bin/env bash
# Builds the module into a build directory and stages the package beside it in BUILD/pkg, for
# runs against that build without installing it (sanitizer builds, fuzzing):
#   bash scripts/stage.sh BUILD [cmake -D options...]
# Prints nothing on success but the build's progress (to stderr). Needs the venv of setup.sh.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$1"; shift
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$ROOT/.venv/bin/python" "$@" >/dev/null
cmake --build "$BUILD" -j 2 --target _lowlevel >&2
rm -rf "$BUILD/pkg" && mkdir -p "$BUILD/pkg"
cp -r "$ROOT/python/Calvora" "$BUILD/pkg/"
cp "$BUILD"/_lowlevel*.so "$BUILD/pkg/Calvora/"
