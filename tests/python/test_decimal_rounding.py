"""Decimal-faithful rounding in descriptions: a `round` source gives what Python's decimal gives
on the inputs' shortest decimal forms, through chains of formulas, environments, branches and
matrices; `arithmetic = "float"` keeps the engine's rounding of the float; explanations show
values in full. The generated price lists are those of scripts/decimal_property.py, in a
sample small enough for every commit (the script runs a million cases)."""

import importlib.util
import sys
from datetime import datetime
from pathlib import Path

import pytest

import Calvora
from Calvora import DemandData, Program, UnitaryDemand

DAY = datetime(2027, 1, 1)
ROOT = Path(__file__).resolve().parents[2]


def _property_script():
    spec = importlib.util.spec_from_file_location("decimal_property", ROOT / "scripts" / "decimal_property.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def catalog(arithmetic="decimal", method="HALF-UP", digits=2):
    sources = {
        "list": {"kind": "attribute", "attribute": "list"},
        "rate": {"kind": "variable", "variable": "rate"},
        "discount": {"kind": "formula", "formula": "1 - off", "inputs": {"off": "off"}},
        "off": {"kind": "attribute", "attribute": "off"},
        "net": {"kind": "formula", "formula": "list * discount", "inputs": {"list": "list", "discount": "discount"}},
        "by_rate": {"kind": "matrix", "rows": [{"vars": {"unit": 41.30}, "result": "unit * rate"}]},
        "bound": {"kind": "environment", "variables": {"rate": 0.95}, "source": "by_rate"},
        "which": {"kind": "branch", "on": "attribute", "attribute": "use", "otherwise": "net",
                  "branches": [{"equals": "matrix", "source": "bound"}]},
        "price": {"kind": "round", "source": "which", "digits": digits, "method": method, "arithmetic": arithmetic},
    }
    return Calvora.load({"products": {"p": {"entry": "price", "sources": sources}}})


@pytest.mark.parametrize("attrs, decimal, binary", [
    ({"list": 41.30, "off": 0.05}, 39.24, 39.23),   # 39.235 in decimal, 39.23499999999999 in float
    ({"list": 4.60, "off": 0.025}, 4.49, 4.48),     # 4.485 and 4.484999999999999
    ({"list": 41.30, "off": 0.05, "use": "matrix"}, 39.24, 39.23),
    ({"list": 10.0, "off": 0.5}, 5.0, 5.0),
])
def test_half_cent_ties_price_as_decimal_gives(attrs, decimal, binary):
    demand = DemandData(DAY, 1, attrs=attrs)
    assert catalog().price("p", demand) == decimal
    assert catalog("float").price("p", demand) == binary


def test_a_decimal_round_under_a_decimal_round_rounds_twice():
    sources = {"x": {"kind": "constant", "value": 1.0049},
               "inner": {"kind": "round", "source": "x", "digits": 3},
               "outer": {"kind": "round", "source": "inner", "digits": 2}}
    assert Calvora.load({"products": {"p": {"entry": "outer", "sources": sources}}}).price(
        "p", DemandData(DAY, 1)) == 1.01


def test_module_decimal_procedures_round_on_the_decimal(make_demand):
    program = Program()
    program.add_constant_procedure(1, 41.3)
    program.add_decimal_formula_procedure(2, "#1 * 0.95", [1], 2, "HALF-UP")
    assert program.execute(make_demand(), None) == 39.24
    program.add_decimal_formula_procedure(3, "#1 * 0.95", [1])
    assert program.execute(make_demand(), None) == 39.235
    with pytest.raises(ValueError, match="Invalid rounding method half-up") as info:
        program.add_decimal_formula_procedure(4, "#1", [1], 2, "half-up")
    assert program.procedure_index == 3
    with pytest.raises(ValueError, match="UnrecognizedToken"):
        program.add_decimal_formula_procedure(4, "#1 +* 2", [1])
    with pytest.raises(OverflowError) as info:
        program.add_decimal_formula_procedure(4, "#1", [1], digits=256)
    assert info.value.__notes__ == ["while processing 'digits'"]


def test_explanations_show_values_in_full():
    product = catalog("float").product("p")
    explanation = Calvora.explain(product, DemandData(DAY, 1, attrs={"list": 41.30, "off": 0.05}))
    values = {step.name: step.value for step in explanation.steps}
    assert values["net"] == 41.30 * 0.95
    text = Calvora.render_explanation(explanation, product)
    assert "net (formula) = 39.23499999999999" in text
    decimal = catalog().product("p")
    text = Calvora.render_explanation(Calvora.explain(decimal, DemandData(DAY, 1, attrs={"list": 41.30, "off": 0.05})),
                                      decimal)
    assert "net (formula) = 39.24; in decimal, rounded HALF-UP to 2 digits" in text
    assert "price (round) = 39.24" in text


def test_generated_price_lists_match_decimal():
    done, differences = _property_script().check(cases=30_000, seed=7, demands=20)
    assert done >= 30_000
    assert differences == []
