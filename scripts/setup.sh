#!/usr/bin/env bash
# Shared set-up for the project's commands: system packages, a Python 3.13+ venv in .venv, and an
# up-to-date build of the package installed into it. Sourced with the set to install:
#   source scripts/setup.sh runtime   what pricing and the main job need (scripts/example.sh)
#   source scripts/setup.sh dev       that and every development tool (scripts/test.sh, the rest)
# Idempotent: it only installs what is missing, and the extension is rebuilt incrementally (build/
# keeps the CMake tree between runs), its progress shown as it goes.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
# A sourced script sees its caller's arguments when given none, so the set is required.
SETUP_SET="${1:-}"
case "$SETUP_SET" in
    runtime) REQUIREMENTS=("$ROOT/scripts/requirements.txt") ;;
    dev) REQUIREMENTS=("$ROOT/scripts/requirements.txt" "$ROOT/scripts/requirements-dev.txt") ;;
    *) printf 'usage: source scripts/setup.sh runtime|dev\n' >&2; return 2 2>/dev/null || exit 2 ;;
esac
# The compiler and the libraries the extension links.
APT_PACKAGES=(g++ pkg-config libtbb-dev libpcre2-dev)
# libgtest-dev: the engine's tests. postgresql: the server that the database output's tests start
# in a temporary folder. chromium and chromium-driver: the browser tests of the workbench page
# (tests/python/test_serve_page.py); wrk: the load generator of bench/serve.py.
if [ "$SETUP_SET" = dev ]; then APT_PACKAGES+=(libgtest-dev postgresql chromium chromium-driver wrk); fi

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
    # Reinstall a set only when its lists changed: a stamp per set in the venv keeps the hash of
    # its lists. The dev set includes the runtime one, so installing it stamps both.
    local stamp="$VENV/.calvora-requirements-$SETUP_SET" want
    want="$(cat "${REQUIREMENTS[@]}" | sha256sum | cut -d' ' -f1)"
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        say "installing the Python packages of the $SETUP_SET set into $VENV"
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "${REQUIREMENTS[-1]}"
        echo "$want" > "$stamp"
        if [ "$SETUP_SET" = dev ]; then
            cat "$ROOT/scripts/requirements.txt" | sha256sum | cut -d' ' -f1 > "$VENV/.calvora-requirements-runtime"
        fi
    fi
}

build_package() {
    say "building and installing Calvora into $VENV (the first build takes a few minutes)"
    # -v passes the build's own output through: CMake's configure steps and Ninja's [n/total]
    # progress, rather than minutes of silence. It goes to stderr, like the rest of set-up's talk.
    "$VENV/bin/python" -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps "$ROOT" >&2 \
        || die "building the package failed"
}

install_system_packages
setup_venv
build_package
export PATH="$VENV/bin:$PATH"
