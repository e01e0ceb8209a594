#!/usr/bin/env bash
# The main job on the shipped example.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
python examples/price_table.py "$@"
