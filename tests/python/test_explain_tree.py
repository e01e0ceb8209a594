"""Explanations as a tree: the matched row with its conditions, the branch taken, backtracks, the
step an undefined price came from; colour only where the console has it."""

import io
import os
import subprocess
import sys
from datetime import datetime
from pathlib import Path

import pytest
from rich.console import Console

import Calvora
from Calvora.explain_tree import explanation_tree

PARCEL = str(Path(__file__).resolve().parents[2] / "examples" / "parcel.toml")


def rendered(demand, **console):
    catalog = Calvora.load(PARCEL)
    product = catalog.product("parcel")
    out = io.StringIO()
    Console(file=out, width=200, **console).print(explanation_tree(Calvora.explain(product, demand), product))
    return out.getvalue()


def parcel_demand(date, quantity=5, **attrs):
    return Calvora.DemandData(date, quantity, attrs={"zone": "eu", "service": "express", "weight": 2.5, **attrs})


def test_a_priced_demand_shows_each_procedure_under_its_caller_with_the_matched_row():
    lines = rendered(parcel_demand(datetime(2027, 3, 1))).splitlines()
    assert lines[0] == "parcel: price 23.09"
    assert lines[1] == "└── price (round) = 23.09"
    # (17.6 - 0.5) * 1.08 * (1 + 2.5 / 10) = 23.085 in decimal, rounded by the formula itself.
    assert lines[2].strip(" │├└─") == "scaled (formula) = 23.09; in decimal, rounded HALF-UP to 2 digits"
    assert "by_half_year (branch) = 18.468; took branch 1 (date in [2027-01-01, 2027-07-01))" in lines[4]
    tariff = lines.index(next(line for line in lines if "tariff_h1 (matrix)" in line))
    # The row and its conditions sit under the matrix's own line, at the same guide depth.
    assert "matched row 22: zone = eu, service = express, quantity in [5, 20), date in [2027-01-01, 2027-07-01)" \
        in lines[tariff + 1]
    assert "base = 17.6, discount = 0.5; defaults fuel = 1; result (base - discount) * fuel" in lines[tariff + 2]
    assert "missing price" not in "".join(lines)


def test_an_undefined_price_points_at_the_step_it_came_from():
    # The world zone has no tariff from July: the matrix backtracks, the branching has no branch left.
    lines = rendered(parcel_demand(datetime(2027, 8, 1), zone="world")).splitlines()
    assert lines[0].startswith("parcel: no price (")
    origin = [line for line in lines if "the missing price comes from here" in line]
    assert len(origin) == 1 and "by_half_year (branch) no price" in origin[0]
    assert "caught 1 backtrack" in origin[0]
    assert any("tariff_h2 (matrix) no price here, backtrack; no row matched" in line for line in lines)


@pytest.mark.parametrize("console, coloured", [({"force_terminal": True, "color_system": "standard"}, True),
                                               ({"force_terminal": False}, False),
                                               ({"force_terminal": True, "no_color": True}, False)])
def test_colour_only_where_the_console_has_it(console, coloured):
    text = rendered(parcel_demand(datetime(2027, 8, 1), zone="world"), **console)
    assert ("\x1b[31" in text or "\x1b[1;31" in text) == coloured
    assert "by_half_year" in text


def test_price_explain_prints_the_tree_as_plain_text_into_a_pipe():
    env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "TTY_COMPATIBLE")}
    env["PYTHONPATH"] = os.pathsep.join([str(Path(Calvora.__file__).parents[1]), os.environ.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, "-m", "Calvora", "price", PARCEL, "parcel", "--date", "2027-03-01",
                          "--quantity", "5", "--attr", "zone=eu", "--attr", "service=express", "--attr", "weight=2.5",
                          "--explain"], capture_output=True, text=True, env=env, timeout=120)
    assert (run.returncode, run.stderr) == (0, "")
    assert "\x1b" not in run.stdout
    assert run.stdout.splitlines()[:2] == ["parcel: price 23.09", "└── price (round) = 23.09"]
    assert "matched row 22: zone = eu, service = express" in run.stdout
