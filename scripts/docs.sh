#!/usr/bin/env bash
# Builds the documentation (docs/, Sphinx) into build/docs/html with warnings as errors, then runs
# every code example in it (the doctest builder). Needs the venv of `scripts/setup.sh dev` with the
# package installed, since the API reference documents the built module; test.sh calls it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$(dirname "${PYTHON:-$ROOT/.venv/bin/python}")"
cd "$ROOT"

echo "==> docs: HTML, warnings as errors" >&2
"$BIN/sphinx-build" -W --keep-going -q -b html docs build/docs/html
echo "==> docs: running the examples" >&2
"$BIN/sphinx-build" -W --keep-going -q -b doctest docs build/docs/doctest
tail -n 5 build/docs/doctest/output.txt
echo "documentation: build/docs/html/index.html" >&2
