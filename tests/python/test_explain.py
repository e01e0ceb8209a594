"""Explanations: `Program.explain` executes one demand with a trace (procedure, kind, depth,
outcome, branch taken, matrix row, backtracks caught) and prices exactly like `execute`; the
package names the steps after the description's sources and renders them as text."""

import threading
from datetime import datetime

import pytest

import Calvora
from Calvora import MatrixProcedure, MatrixRow, Program, UnitaryDemand

DAY = datetime(2027, 3, 1)


def demand(quantity=1, **attrs):
    return UnitaryDemand(DAY, quantity, DAY, attrs)


def typical_program():
    """The typical request: a quantity matrix tried under a backtracking date branch, the list
    price as the otherwise branch, the result rounded to cents."""
    matrix = MatrixProcedure()
    for low, high, price in [(0, 10, 4.8), (10, 20, 4.5)]:
        row = MatrixRow()
        row.add_condition_quantity_in_range(low, high)
        matrix.add_row(row, price)
    p = Program()
    p.add_matrix_procedure(1, matrix)
    p.add_constant_procedure(2, 9.99)
    p.add_branching_procedure_with_validity_pred(3, [(datetime(2027, 1, 1), datetime(2028, 1, 1), 1)], 2, True)
    p.add_round_procedure(4, 2, "HALF-UP", 3)
    return p


def test_typical_request_backtracks_from_the_matrix_to_the_otherwise_branch():
    price, steps, omitted = typical_program().explain(demand(50), None)
    assert omitted == 0
    assert price == 9.99
    assert steps == [
        (0, 4, "round", "value", 9.99, None, None, 0),
        (1, 3, "backtracking_branch", "value", 9.99, 1, None, 1),
        (2, 1, "matrix", "backtrack", None, None, None, 0),
        (2, 2, "constant", "value", 9.99, None, None, 0),
    ]


def test_matched_row_and_branch_are_recorded():
    price, steps, _ = typical_program().explain(demand(12), None)
    assert price == 4.5
    assert steps[1][5:] == (0, None, 0) and steps[2] == (2, 1, "matrix", "value", 4.5, None, 1, 0)


def undefined_title_programs():
    def build(*steps):
        p = Program()
        for name, *args in steps:
            getattr(p, name)(*args)
        return p

    empty = MatrixProcedure()
    return {
        "Missing attribute price": build(("add_getattr_procedure", 1, "price")),
        "Attribute zone had the wrong type": build(("add_getattr_procedure", 1, "zone")),
        "No branch matched": build(("add_constant_procedure", 1, 1.0),
                                   ("add_branching_procedure_with_quantity_pred", 2, [(100, None, 1)], None, False)),
        "No matching branch": build(("add_matrix_procedure", 1, empty),
                                    ("add_branching_procedure_with_quantity_pred", 2, [(None, None, 1)], None, True)),
        "Not matched row in matrix": build(("add_matrix_procedure", 1, empty)),
        "Varible x is missing": build(("add_formula_procedure", 1, "1 + x", [])),
        "IndexError 2": build(("add_constant_procedure", 1, 1.0), ("add_formula_procedure", 2, "#1 + #2", [1])),
        "closed on Sundays": build(("add_undefined_procedure", 1, "closed on Sundays"),
                                   ("add_ceil_procedure", 2, 1)),
        None: build(("add_undefined_procedure", 1, None)),
    }


@pytest.mark.parametrize("title, program", undefined_title_programs().items())
def test_each_undefined_title_reaches_the_explanation(title, program):
    marker = object()
    price, steps, _ = program.explain(demand(zone="eu"), marker)
    assert price is marker and program.execute(demand(zone="eu"), None) is None
    assert steps[0][3:5] == ("undefined", title)
    origin = [s for s in steps if s[3] == "undefined"][-1]
    assert origin[4] == title


def test_explain_prices_like_execute_and_leaves_execute_untraced():
    program = typical_program()
    for q in (1, 10, 15, 20, 50):
        assert program.explain(demand(q), None)[0] == program.execute(demand(q), None)
    assert program.execute_many([demand(q) for q in (1, 50)], None) == [4.8, 9.99]


def test_explain_refuses_what_execute_refuses():
    with pytest.raises(TypeError) as caught:
        typical_program().explain({}, None)
    assert caught.value.__notes__ == ["while processing 'demand'"]
    with pytest.raises(ValueError):
        Program().explain(demand(), None)


def test_a_program_too_deep_for_the_stack_explains_without_crashing():
    p = Program()
    p.add_constant_procedure(0, 1.0)
    for i in range(1, 200_000):
        p.add_identity_procedure(i, i - 1)
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("r", p.explain(demand(), None)))
    thread.start()
    thread.join()
    price, steps, _ = result["r"]
    assert price is None
    assert steps[0][3:5] == ("undefined", "Procedures nested too deeply to execute")
    assert [s[0] for s in steps[:3]] == [0, 1, 2]


PRICE_LIST = {"products": {"paper": {"entry": "unit_price", "sources": {
    "list_price": {"kind": "constant", "value": 42.9},
    "breaks": {"kind": "matrix", "rows": [{"attrs": {"format": "A4"}, "quantity": {"from": 10}, "result": 36.9}]},
    "by_validity": {"kind": "branch", "on": "date", "backtrack": True, "otherwise": "list_price",
                    "branches": [{"from": datetime(2027, 1, 1), "to": datetime(2027, 7, 1), "source": "breaks"}]},
    "unit_price": {"kind": "round", "source": "by_validity"},
}}}}


def test_package_explanation_names_sources_and_renders_as_indented_text():
    catalog = Calvora.load(PRICE_LIST)
    product = catalog.product("paper")
    explanation = Calvora.explain(product, Calvora.DemandData(DAY, 5, attrs={"format": "A3"}))
    assert [(s.depth, s.name, s.kind, s.outcome) for s in explanation.steps] == [
        (0, "unit_price", "round", "value"), (1, "by_validity", "branch", "value"),
        (2, "breaks", "matrix", "backtrack"), (2, "list_price", "constant", "value")]
    # The round reaches the sources under it as their decimal copies; the constant's copy
    # rounds the constant itself, one step with the constant's own value.
    assert Calvora.render_explanation(explanation, product) == "\n".join([
        "paper: price 42.9",
        "  unit_price (round) = 42.9",
        "    by_validity (branch) = 42.9; took otherwise; caught 1 backtrack; in decimal, rounded HALF-UP to 2 digits",
        "      breaks (matrix) no price here, backtrack; no row matched; in decimal, rounded HALF-UP to 2 digits",
        "      list_price (constant) = 42.9; in decimal, rounded HALF-UP to 2 digits from 42.9",
    ])


def test_package_explanation_of_an_undefined_price_gives_its_title():
    catalog = Calvora.load({"products": {"p": {"entry": "w", "sources": {"w": {"kind": "attribute", "attribute": "weight"}}}}})
    explanation = Calvora.explain(catalog.product("p"), Calvora.DemandData(DAY))
    assert (explanation.price, explanation.title) == (Calvora.Undefined, "Missing attribute weight")
    assert Calvora.render_explanation(explanation).splitlines() == [
        "p: no price (Missing attribute weight)", "  w (attribute) no price (Missing attribute weight)"]
