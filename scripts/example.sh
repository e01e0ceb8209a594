#!/usr/bin/env bash
# The main job on the shipped descriptions: check them, price a demand with its explanation, write
# every price table and chart the parcel tariff. Extra arguments go to both `calvora tables` runs
# (e.g. --chunk-size N). With CALVORA_CMD set (e.g. "python -m Calvora" against a staged build, as
# scripts/sanitize.sh does), that command runs instead of the installed `calvora`, without set-up.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -z "${CALVORA_CMD:-}" ]; then
    source "$ROOT/scripts/setup.sh" runtime
    CALVORA_CMD=calvora
fi
calvora() { command $CALVORA_CMD "$@"; }
cd "$ROOT"
calvora check examples/parcel.toml
calvora check examples/price_list.toml
calvora price examples/price_list.toml copy_paper --date 2027-09-01 --quantity 5 --attr format=A3 \
    --attr customer_group=retail --explain
calvora check examples/freight.toml
calvora price examples/freight.toml gross --date 2027-03-15 --quantity 2 --attr service=courier --attr country=AT \
    --attr weight=3.2 --explain
calvora check examples/orders.toml
calvora price examples/orders.toml envelopes --date 2027-03-01 --quantity 11 --explain
calvora test examples/price_list.toml examples/price_list.expected.csv
calvora check examples/freight_parcels.toml
calvora test examples/freight_parcels.toml examples/freight_parcels.expected.csv
calvora tables examples/parcel.toml --out out/parcel.parquet "$@"
calvora tables examples/price_list.toml --out out/price_list.csv "$@"
calvora chart examples/parcel.toml parcel --x date --series zone --fix service=standard --fix weight=2.5 \
    --fix quantity=5 --out out/parcel_by_date.png
