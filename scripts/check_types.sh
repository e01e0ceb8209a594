#!/usr/bin/env bash
# Type checks of the package: mypy --strict on the package, the benchmarks and the typed tests;
# stubtest of the stubs against the built module; and the tests under tests/typing (the stubs'
# parameters against the runtime's binding, and a file of misuses that mypy must reject).
# Needs the venv of scripts/setup.sh with the package installed; test.sh calls it after set-up.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PYTHON:-$ROOT/.venv/bin/python}"
cd "$ROOT"

echo "==> mypy --strict: package, benchmarks, typed tests" >&2
"$PY" -m mypy --strict python/Calvora bench tests/typing/test_typed_api.py tests/typing/test_stubs.py

echo "==> stubtest: the stubs against the built module" >&2
"$PY" -m mypy.stubtest Calvora --mypy-config-file pyproject.toml \
    --allowlist scripts/stubtest-allowlist.txt

echo "==> stub tests: parameters against the runtime, misuses rejected" >&2
"$PY" -m pytest -q -p no:cacheprovider tests/typing
