#!/usr/bin/env bash
# Builds the distributions and checks them as a user would get them:
#   1. the sdist (python -m build --sdist) and a wheel (pip wheel .), into dist/;
#   2. auditwheel repair: a manylinux wheel that bundles the libraries it links (oneTBB, PCRE2);
#   3. a fresh venv outside the source tree, the repaired wheel installed into it (its own
#      dependencies from the index, as a user's pip would fetch them), and
#      scripts/smoke_test.py run there in isolated mode;
#   4. the sdist built into a wheel from scratch, in an isolated build environment.
# Slow (two builds of the module); not part of test.sh. Needs the venv of scripts/setup.sh.
#   bash scripts/wheels.sh
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh" dev
cd "$ROOT"
DIST="$ROOT/dist"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
rm -rf "$DIST" && mkdir -p "$DIST"

say "building the sdist"
python -m build --sdist --outdir "$DIST" . >/dev/null

say "building the wheel (pip wheel .)"
# The project venv already holds the build requirements; the build tree of set-up is reused.
python -m pip wheel --quiet --disable-pip-version-check --no-deps --no-build-isolation \
    --wheel-dir "$WORK/raw" .

say "repairing it into a manylinux wheel"
auditwheel repair --wheel-dir "$DIST" "$WORK"/raw/*.whl
WHEEL="$(ls "$DIST"/*manylinux*.whl)"
auditwheel show "$WHEEL"
LISTING="$(python -m zipfile -l "$WHEEL")"
for lib in libtbb libpcre2-8; do
    grep -qi "calvora.libs/$lib" <<<"$LISTING" || die "$lib is not bundled in $WHEEL"
done

say "installing it into a fresh venv outside the source tree"
BASE_PYTHON="$(python -c 'import sys; print(sys._base_executable)')"
"$BASE_PYTHON" -m venv "$WORK/venv"
# The wheel file names the package, so no other Calvora can be picked up from the index.
"$WORK/venv/bin/python" -m pip install --quiet --disable-pip-version-check "$WHEEL"
cp "$ROOT/scripts/smoke_test.py" "$WORK/"
# -I: no current directory, no user site, no PYTHON* variables: only the venv's packages.
(cd "$WORK" && env -u PYTHONPATH "$WORK/venv/bin/python" -I smoke_test.py)

say "building the sdist into a wheel from scratch"
SDIST="$(ls "$DIST"/*.tar.gz)"
mkdir -p "$WORK/from-sdist"
(cd "$WORK" && python -m pip wheel --quiet --disable-pip-version-check --no-deps \
    --wheel-dir "$WORK/from-sdist" "$SDIST")
ls "$WORK"/from-sdist/*.whl >/dev/null || die "the sdist did not build"

say "done: $(basename "$SDIST") and $(basename "$WHEEL") in $DIST"
