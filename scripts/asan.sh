#!/usr/bin/env bash
# Kept for existing callers: pytest on the module built with AddressSanitizer (and UBSan), by
# default on the fast subset; see scripts/sanitize.sh for every sanitizer run.
#   bash scripts/asan.sh [pytest args...]
exec bash "$(dirname "${BASH_SOURCE[0]}")/sanitize.sh" module "$@"
