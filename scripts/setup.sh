#!/usr/bin/env bash
# Shared set-up for the project's commands: system packages, a Python 3.13+ venv in .venv, and an
# up-to-date build of the package installed into it. Idempotent: it only installs what is missing,
# and the extension is rebuilt incrementally (build/ keeps the CMake tree between runs).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
# postgresql: the server that the database output's tests start in a temporary folder.
# chromium and chromium-driver: the browser tests of the workbench page (tests/python/test_serve_page.py);
# wrk: the load generator of bench/serve.py.
APT_PACKAGES=(g++ pkg-config libtbb-dev libpcre2-dev libgtest-dev postgresql chromium chromium-driver wrk)

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

install_system_packages() {
    local missing=()
    for pkg in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    command -v apt-get >/dev/null || die "missing system packages (${missing[*]}) and no apt-get to install them"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || die "missing system packages (${missing[*]}); run as root or install sudo"
        sudo="sudo"
    fi
    say "installing system packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

find_python() {
    local candidates=("${CALVORA_PYTHON:-}" python3.13 python3.14 python3)
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    for p in "$pyenv_root"/versions/3.1[3-9]*/bin/python3; do [ -x "$p" ] && candidates+=("$p"); done
    for c in "${candidates[@]}"; do
        [ -n "$c" ] || continue
        command -v "$c" >/dev/null 2>&1 || continue
        if "$c" -c 'import sys, venv; sys.exit(0 if sys.version_info >= (3, 13) else 1)' 2>/dev/null; then
            command -v "$c"
            return 0
        fi
    done
    return 1
}

setup_venv() {
    if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)'; then
        local python
        python="$(find_python)" || die "no Python 3.13 or later found (set CALVORA_PYTHON to one)"
        say "creating $VENV with $python"
        rm -rf "$VENV"
        "$python" -m venv "$VENV"
    fi
    # Reinstall the tool list only when it changed: a stamp in the venv keeps the list's hash.
    local stamp="$VENV/.calvora-requirements" want
    want="$(sha256sum "$ROOT/scripts/requirements-dev.txt" | cut -d' ' -f1)"
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        say "installing Python build and test tools into $VENV"
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/scripts/requirements-dev.txt"
        echo "$want" > "$stamp"
    fi
}

build_package() {
    say "building and installing Calvora into $VENV"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps "$ROOT" \
        || die "building the package failed"
}

install_system_packages
setup_venv
build_package
export PATH="$VENV/bin:$PATH"
