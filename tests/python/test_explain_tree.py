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
from Calvora.explanations.tree import print_explanation

PARCEL = str(Path(__file__).resolve().parents[2] / "examples" / "parcel.toml")


PRICE_LIST = str(Path(__file__).resolve().parents[2] / "examples" / "price_list.toml")


def rendered(demand, width=200, path=PARCEL, name="parcel", **console):
    catalog = Calvora.load(path)
    product = catalog.product(name)
    out = io.StringIO()
    print_explanation(Calvora.explain(product, demand), product, Console(file=out, width=width, **console))
    return out.getvalue()


def parcel_demand(date, quantity=5, **attrs):
    return Calvora.DemandData(date, quantity, attrs={"zone": "eu", "service": "express", "weight": 2.5, **attrs})


def test_a_priced_demand_shows_each_procedure_under_its_caller_with_the_matched_row():
    lines = rendered(parcel_demand(datetime(2027, 3, 1))).splitlines()
    assert lines[0] == "parcel: price 23.09"
    # The demand's own inputs with their types come first.
    assert lines[1] == ("├── demand: date = 2027-03-01 (date-time); start_date = 2027-03-01 (date-time); "
                        "quantity = 5 (number); zone = eu (text); service = express (text); weight = 2.5 (number)")
    assert lines[2] == "└── price (round) = 23.09"
    # (17.6 - 0.5) * 1.08 * (1 + 2.5 / 10) = 23.085 in decimal, rounded by the formula itself.
    assert lines[3].strip(" │├└─") == "scaled (formula) = 23.09; in decimal, rounded HALF-UP to 2 digits"
    # The formula with the values it computed with: an input's price and an environment's variable.
    assert lines[4].strip(" │") == "formula tariff * (1 + kg / 10) = 18.468 * (1 + 2.5 / 10) = 23.085"
    assert any("by_half_year (branch) = 18.468; took branch 1 (date in [2027-01-01, 2027-07-01))" in line
               for line in lines)
    tariff = lines.index(next(line for line in lines if "tariff_h1 (matrix)" in line))
    # The row and its conditions sit under the matrix's own line, at the same guide depth; the
    # row's formula shows the environment's fuel, which overrides the row's default.
    assert "matched row 22: zone = eu, service = express, quantity in [5, 20), date in [2027-01-01, 2027-07-01)" \
        in lines[tariff + 1]
    assert ("base = 17.6, discount = 0.5, default fuel = 1; result (base - discount) * fuel = (17.6 - 0.5) * 1.08"
            in lines[tariff + 2])
    assert "missing price" not in "".join(lines)


# Phrases that a narrow terminal must not cut in two, with the narrowest width each fits at.
PHRASES = [("customer_group = trade (text)", 40), ("caught 1 backtrack", 40), ("took otherwise", 40),
           ("no row matched", 40), ("zone = world (text)", 40), ("(date in [2027-01-01, 2027-07-01))", 80)]


@pytest.mark.parametrize("width", [80, 64, 52, 40])
def test_the_tree_fits_the_terminal_without_cutting_a_phrase(width):
    text = rendered(parcel_demand(datetime(2027, 8, 1), zone="world"), width) + rendered(
        Calvora.DemandData(datetime(2027, 3, 1), 60, attrs={"format": "A4", "customer_group": "trade"}), width,
        PRICE_LIST, "copy_paper")
    assert max(len(line) for line in text.splitlines()) <= width
    for phrase, narrowest in PHRASES:
        if width >= narrowest:
            assert phrase in text, (phrase, text)
    # A continuation keeps the punctuation at the end of the line it leaves.
    assert not any(line.lstrip(" │├└─").startswith((";", ",")) for line in text.splitlines())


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
    lines = run.stdout.splitlines()
    assert lines[0] == "parcel: price 23.09" and "└── price (round) = 23.09" in lines
    assert "matched row 22: zone = eu, service = express" in run.stdout
    assert max(len(line) for line in lines) <= 80  # a pipe is laid out for 80 columns


@pytest.mark.parametrize("base", [{"kind": "constant", "value": 2.345}, {"kind": "attribute", "attribute": "net"}])
def test_a_rounded_source_that_computes_nothing_shows_once_with_its_own_value(base, tmp_path):
    description = {"products": {"p": {"entry": "price", "sources": {
        "base": base, "price": {"kind": "round", "source": "base"}}}}}
    product = Calvora.load(description).product("p")
    out = io.StringIO()
    demand = Calvora.DemandData(datetime(2027, 1, 1), attrs={"net": 2.345})
    print_explanation(Calvora.explain(product, demand), product, Console(file=out, width=200))
    lines = out.getvalue().splitlines()
    assert [line for line in lines if "base" in line] == [
        f"    └── base ({base['kind']}) = 2.35; in decimal, rounded HALF-UP to 2 digits from 2.345"]
    assert "in decimal, rounded HALF-UP to 2 digits from 2.345" in Calvora.render_explanation(
        Calvora.explain(product, demand), product)


@pytest.mark.parametrize("formula, net, shown", [
    # The step shows the rounded price; the formula's line ends in the value before the rounding.
    ("b * 1.25", 734.3, "formula b * 1.25 = 734.3 * 1.25 = 917.875"),
    # A division that does not end is shown to 28 digits, on one line.
    ("b / 3", 1.0, "formula b / 3 = 1 / 3 = 0.3333333333333333333333333333"),
    ("-(b - 5) * 0.5", 0.01, "formula -(b - 5) * 0.5 = -(0.01 - 5) * 0.5 = 2.495"),
    # Where the rounding changes nothing, the value is not repeated.
    ("b * 2", 1.5, "formula b * 2 = 1.5 * 2"),
])
def test_a_formula_under_a_rounding_shows_its_exact_value_before_it(formula, net, shown):
    description = {"products": {"p": {"entry": "price", "sources": {
        "base": {"kind": "attribute", "attribute": "net"},
        "gross": {"kind": "formula", "formula": formula, "inputs": {"b": "base"}},
        "price": {"kind": "round", "source": "gross"}}}}}
    product = Calvora.load(description).product("p")
    out = io.StringIO()
    demand = Calvora.DemandData(datetime(2027, 1, 1), attrs={"net": net})
    print_explanation(Calvora.explain(product, demand), product, Console(file=out, width=200))
    assert [line.strip() for line in out.getvalue().splitlines() if "formula " in line] == [shown]


@pytest.mark.parametrize("money, head", [({}, "p: price 12.5"), ({"places": 2}, "p: price 12.50"),
                                         ({"places": 2, "currency": "EUR"}, "p: price 12.50 EUR")])
def test_the_tree_shows_the_price_as_calvora_price_prints_it(money, head):
    description = {"products": {"p": {"entry": "price", **money, "sources": {
        "base": {"kind": "constant", "value": 12.5}, "price": {"kind": "formula", "formula": "b", "inputs": {"b": "base"}}}}}}
    product = Calvora.load(description).product("p")
    out = io.StringIO()
    print_explanation(Calvora.explain(product, Calvora.DemandData(datetime(2027, 1, 1))), product, Console(file=out, width=200))
    assert out.getvalue().splitlines()[0] == head


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize("file, name, demand, shown", [
    # A decimal formula takes `goods` in, so no step of its own gives goods' value.
    ("orders.toml", "envelopes", Calvora.DemandData(datetime(2027, 3, 1), 11), "formula goods + 5.00 = 46.2 + 5.00"),
    # A source of a used product names its inputs as that product does.
    ("freight.toml", "gross", Calvora.DemandData(datetime(2027, 3, 15), 2, attrs={
        "service": "courier", "country": "AT", "weight": 3.2}),
     "formula rate * count * (1 + fuel) = 14.28 * 2 * (1 + 0.125)"),
    # A matched row's result formula ends in its value before the matrix's rounding.
    ("price_list.toml", "copy_paper", Calvora.DemandData(datetime(2027, 3, 1), 60, attrs={
        "format": "A4", "customer_group": "retail"}),
     "unit = 33.4; result unit * (1 + surcharge) = 33.4 * (1 + 0.12) = 37.408"),
])
def test_every_input_of_a_formula_line_shows_its_value(file, name, demand, shown):
    lines = [line.strip(" │├└─") for line in rendered(demand, 300, str(EXAMPLES / file), name).splitlines()]
    assert shown in lines
    # A whole number in one form: the demand's line, the formulas and the steps write 11, not 11.0.
    assert not [line for line in lines if ".0;" in line or line.endswith(".0")]
