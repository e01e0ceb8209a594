"""The procedures for the rules every price list has: the demand's quantity, the smallest or
largest of several prices, and branching on a computed price; from the module, from
descriptions, and in explanations."""

from datetime import datetime
from pathlib import Path

import pytest

import Calvora
from Calvora import DemandData, Program

DAY = datetime(2027, 1, 1)


@pytest.fixture
def program():
    """1: the quantity, 2: 50.0, 3: undefined "A", 4: 5.0."""
    p = Program()
    p.add_quantity_procedure(1)
    p.add_constant_procedure(2, 50.0)
    p.add_undefined_procedure(3, "A")
    p.add_constant_procedure(4, 5.0)
    return p


@pytest.mark.parametrize("method, procs, quantity, expected", [
    ("add_min_procedure", [1, 2], 7, 7.0),
    ("add_min_procedure", [1, 2], 70, 50.0),
    ("add_max_procedure", [1, 2], 7, 50.0),
    ("add_max_procedure", [2, 1, 4], 70.5, 70.5),
    ("add_min_procedure", [1, 3], 7, None),  # an undefined input leaves no price
])
def test_min_and_max_of_prices(program, make_demand, method, procs, quantity, expected):
    getattr(program, method)(10, procs)
    assert program.execute(make_demand(quantity=quantity), None) == expected


@pytest.mark.parametrize("backtracking", [False, True])
@pytest.mark.parametrize("quantity, expected", [(4, 9.0), (4.99, 9.99), (5, 5.0), (60, 60.0), (float("nan"), 5.0)])
def test_value_branches_are_half_open_on_the_sources_value(program, make_demand, backtracking, quantity, expected):
    program.add_formula_procedure(5, "#1 + 5", [1])
    program.add_branching_procedure_with_value_pred(10, 1, [(None, 5, 5), (5.0, 50, 4)], 1, backtracking)
    got = program.execute(make_demand(quantity=quantity), None)
    assert got == expected or (quantity != quantity and got != got)  # NaN falls to otherwise, the quantity


def test_value_branching_on_an_undefined_source_has_no_price(program, make_demand):
    program.add_branching_procedure_with_value_pred(10, 3, [(None, None, 2)], 2, False)
    assert program.execute(make_demand(), None) is None


def test_value_branching_takes_keywords(program, make_demand):
    program.add_branching_procedure_with_value_pred(index=10, proc=1, branches=[(1, None, 2)], otherwise=None,
                                                    backtracking=False)
    assert program.execute(make_demand(quantity=0), None) is None


@pytest.mark.parametrize("call, error, message, note", [
    (lambda p: p.add_min_procedure(10, [1, 9]), ValueError, "Missing procedure index 9", None),
    (lambda p: p.add_max_procedure(2, [1]), ValueError, "Duplicated procedure index: 2", None),
    (lambda p: p.add_quantity_procedure(1), ValueError, "Duplicated procedure index: 1", None),
    (lambda p: p.add_min_procedure(10, []), ValueError, "expected at least one procedure, but got an empty list",
     "while processing 'procs'"),
    (lambda p: p.add_max_procedure(10, 1), TypeError, None, "while processing 'procs'"),
    (lambda p: p.add_quantity_procedure(-1), OverflowError, None, "while processing 'index'"),
    (lambda p: p.add_branching_procedure_with_value_pred(10, 9, [], None, False), ValueError,
     "Missing procedure index 9", None),
    (lambda p: p.add_branching_procedure_with_value_pred(10, 1, [(1, 2)], None, False), ValueError,
     "expected tuple of length 3, but got tuple of length 2", "while processing 'branches'"),
    (lambda p: p.add_branching_procedure_with_value_pred(10, 1, [("1", 2, 2)], None, False), TypeError, None,
     "while processing 'branches'"),
    (lambda p: p.add_branching_procedure_with_value_pred(10, 1, [(1, 2, 2)], 9, False), ValueError,
     "Missing procedure index 9", None),
    (lambda p: p.add_branching_procedure_with_value_pred(10, 1, [], None, 1), TypeError, None,
     "while processing 'backtracking'"),
])
def test_bad_arguments_are_refused_like_the_other_builders(program, make_demand, call, error, message, note):
    entry = program.procedure_index
    with pytest.raises(error) as info:
        call(program)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", [None]) == [note]
    assert program.procedure_index == entry


MINIMUM_ORDER = {"products": {"p": {"entry": "total", "sources": {
    "unit": {"kind": "constant", "value": 4.20},
    "quantity": {"kind": "quantity"},
    "goods": {"kind": "formula", "formula": "quantity * unit", "inputs": {"quantity": "quantity", "unit": "unit"}},
    "with_handling": {"kind": "formula", "formula": "goods + 5", "inputs": {"goods": "goods"}},
    "order": {"kind": "branch", "on": "value", "source": "goods",
              "branches": [{"to": 50.0, "source": "with_handling"}], "otherwise": "goods"},
    "floor": {"kind": "constant", "value": 20.0},
    "cap": {"kind": "constant", "value": 200.0},
    "bounded": {"kind": "max", "sources": ["order", "floor"]},
    "capped": {"kind": "min", "sources": ["bounded", "cap"]},
    "total": {"kind": "round", "source": "capped"},
}}}}


@pytest.mark.parametrize("quantity, expected", [(1, 20.0), (10, 47.0), (11, 51.2), (12, 50.4), (100, 200.0)])
def test_minimum_order_floor_and_cap_from_a_description(quantity, expected):
    catalog = Calvora.load(MINIMUM_ORDER)
    assert catalog.price("p", DemandData(DAY, quantity)) == expected


@pytest.mark.parametrize("quantity, expected", [(10, 47.0), (11, 51.2), (12, 50.4), (1.5, 11.3)])
def test_the_shipped_minimum_order_example(quantity, expected):
    catalog = Calvora.load(Path(__file__).resolve().parents[2] / "examples" / "orders.toml")
    assert catalog.price("envelopes", DemandData(DAY, quantity)) == expected


def test_new_kinds_round_trip_through_the_canonical_form():
    description = Calvora.load(MINIMUM_ORDER).description
    assert Calvora.load(Calvora.loads(Calvora.dumps(description))).description == description


@pytest.mark.parametrize("source, place, message", [
    ({"kind": "branch", "on": "value", "branches": []}, "products.p.sources.bad.source",
     'required, but missing (branches on "value" test the price of a source)'),
    ({"kind": "branch", "on": "quantity", "source": "unit", "branches": []}, "products.p.sources.bad.source",
     'not allowed: branches on "quantity" do not read a source; use on = "value" to branch on a price'),
    ({"kind": "branch", "on": "value", "source": "unit", "branches": [{"from": "x", "source": "unit"}]},
     "products.p.sources.bad.branches[0].from", 'expected a number, got "x"'),
    ({"kind": "min", "sources": []}, "products.p.sources.bad.sources", "expected at least one source, got none"),
    ({"kind": "max", "sources": ["unit", "qantity"]}, "products.p.sources.bad.sources[1]",
     'unknown source "qantity"; did you mean "quantity"?'),
    ({"kind": "quantity", "source": "unit"}, "products.p.sources.bad.source", "unknown field"),
    ({"kind": "round", "source": "unit", "arithmetic": "binary"}, "products.p.sources.bad.arithmetic",
     "expected 'decimal' or 'float', got \"binary\""),
])
def test_description_problems_name_their_place(source, place, message):
    data = {"products": {"p": {"entry": "bad", "sources": {**MINIMUM_ORDER["products"]["p"]["sources"], "bad": source}}}}
    with pytest.raises(Calvora.DescriptionError) as info:
        Calvora.load(data)
    assert (place, message) in [(p.path, p.message) for p in info.value.problems]


def test_explanations_name_the_new_kinds():
    catalog = Calvora.load(MINIMUM_ORDER)
    product = catalog.product("p")
    explanation = Calvora.explain(product, DemandData(DAY, 11))
    kinds = {step.name: step.kind for step in explanation.steps}
    assert {kinds["quantity"], kinds["order"], kinds["bounded"], kinds["capped"]} == {"quantity", "branch", "max", "min"}
    text = Calvora.render_explanation(explanation, product)
    assert "order (branch) = 51.2; took branch 1 (price of goods in [\u2026, 50.0))" in text
    assert "quantity (quantity) = 11.0" in text
