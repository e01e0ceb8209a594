"""Descriptions of every procedure kind compile to programs that price like hand-built ones, and
the compiler's refusals (unknown names, cycles, formulas, bounds) name their places."""

import itertools
from datetime import datetime, timedelta

import pytest

import Calvora
from Calvora import DescriptionError, MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = datetime


def program_of(sources, entry="out"):
    return Calvora.load({"products": {"p": {"entry": entry, "sources": sources}}}).product("p").program


def hand(*steps):
    """A program built by hand: each step is (method name, *arguments)."""
    p = Program()
    for name, *args in steps:
        getattr(p, name)(*args)
    return p


DEMANDS = [
    UnitaryDemand(date, quantity, start, attrs)
    for date, quantity, start, attrs in itertools.product(
        [D(2026, 6, 1), D(2027, 1, 1), D(2027, 3, 1), D(2027, 7, 1)],
        [1, 5, 10, 50],
        [D(2027, 1, 1), D(2027, 2, 1)],
        [{}, {"zone": "eu", "weight": 2.5, "ref": ("model", 7)}, {"zone": "world", "weight": "heavy",
                                                                 "wait": timedelta(hours=2)}],
    )
]


def tariff_matrix():
    m = MatrixProcedure()
    r = MatrixRow()
    r.add_condition_demand_date_in_range(D(2027, 1, 1), D(2027, 7, 1))
    r.add_condition_quantity_in_range(0, 10)
    r.add_condition_attr_is("zone", "eu")
    r.add_variable("base", 4.0)
    r.add_default("fuel", 1.5)
    m.add_row(r, "base * fuel")
    r = MatrixRow()
    r.add_condition_demand_date_is(D(2027, 3, 1))
    r.add_condition_quantity_is(50)
    m.add_row(r, 99)
    r = MatrixRow()
    r.add_condition_start_date_in_range(D(2027, 2, 1), D(2027, 3, 1))
    r.add_condition_attr_in_range("weight", 2, 3)
    r.add_condition_attr_is("ref", ("model", 7))
    m.add_row(r, 7)
    r = MatrixRow()
    r.add_condition_start_date_is(D(2027, 1, 1))
    r.add_condition_attr_in_range("wait", timedelta(hours=1), timedelta(days=1))
    r.add_condition_quantity_in_range(5, float("inf"))
    m.add_row(r, "x + 1")
    return m


TARIFF = {"kind": "matrix", "rows": [
    {"date": {"from": D(2027, 1, 1), "to": D(2027, 7, 1)}, "quantity": {"from": 0, "to": 10},
     "attrs": {"zone": "eu"}, "vars": {"base": 4}, "defaults": {"fuel": 1.5}, "result": "base * fuel"},
    {"date": D(2027, 3, 1), "quantity": 50, "result": 99},
    {"start_date": {"from": "2027-02-01T00:00:00", "to": "2027-03-01T00:00:00"},
     "attrs": {"weight": {"from": 2, "to": 3}, "ref": {"ref": "model", "id": 7}}, "result": 7},
    {"start_date": D(2027, 1, 1), "attrs": {"wait": {"from": {"hours": 1}, "to": {"days": 1}}},
     "quantity": {"from": 5}, "result": "x + 1"},
]}

CASES = {
    "constant": ({"out": {"kind": "constant", "value": 2.5}}, [("add_constant_procedure", 1, 2.5)]),
    "undefined": ({"out": {"kind": "undefined", "title": "why"}}, [("add_undefined_procedure", 1, "why")]),
    "attribute": ({"out": {"kind": "attribute", "attribute": "weight"}}, [("add_getattr_procedure", 1, "weight")]),
    "variable, environment, fallback and formula": (
        {"x": {"kind": "variable", "variable": "x", "default": 7},
         "y": {"kind": "formula", "formula": "x + y"},
         "fb": {"kind": "fallback", "variables": {"x": 1, "y": 5}, "source": "y"},
         "env": {"kind": "environment", "variables": {"x": 2}, "source": "fb"},
         "out": {"kind": "formula", "formula": "'first one' * 10 + second", "inputs": {
             "first one": "env", "second": "x"}},
         },
        [("add_varname_procedure", 1, "x", 7.0), ("add_formula_procedure", 2, "x + y", []),
         ("add_setfallback_procedure", 3, {"x": 1.0, "y": 5.0}, 2), ("add_setenv_procedure", 4, {"x": 2.0}, 3),
         ("add_formula_procedure", 5, "#1 * 10 + #2", [4, 1])]),
    "rounding and identity": (
        {"w": {"kind": "attribute", "attribute": "weight"},
         "f": {"kind": "formula", "formula": "w / 3", "inputs": {"w": "w"}},
         "r": {"kind": "round", "source": "f", "digits": 1, "method": "UP"},
         "c": {"kind": "ceil", "source": "f"}, "fl": {"kind": "floor", "source": "f"},
         "out": {"kind": "formula", "formula": "r + c * 10 + fl * 100 + i", "inputs": {
             "r": "r", "c": "c", "fl": "fl", "i": "i"}},
         "i": {"kind": "identity", "source": "r"}},
        [("add_getattr_procedure", 1, "weight"), ("add_formula_procedure", 2, "#1 / 3", [1]),
         ("add_round_procedure", 3, 1, "UP", 2), ("add_ceil_procedure", 4, 2), ("add_floor_procedure", 5, 2),
         ("add_identity_procedure", 6, 3), ("add_formula_procedure", 7, "#1 + #2 * 10 + #3 * 100 + #4", [3, 4, 5, 6])]),
    "matrix with every condition kind": ({"out": TARIFF}, [("add_matrix_procedure", 1, tariff_matrix())]),
    "backtracking date branch over a matrix": (
        {"t": TARIFF, "list": {"kind": "constant", "value": 9.99},
         "out": {"kind": "branch", "on": "date", "backtrack": True, "otherwise": "list",
                 "branches": [{"from": D(2027, 1, 1), "to": D(2027, 7, 1), "source": "t"}, {"from": D(2027, 1, 1), "source": "list"}]}},
        [("add_matrix_procedure", 1, tariff_matrix()), ("add_constant_procedure", 2, 9.99),
         ("add_branching_procedure_with_validity_pred", 3, [(D(2027, 1, 1), D(2027, 7, 1), 1), (D(2027, 1, 1), None, 2)], 2, True)]),
    "plain branches on start date, quantity and attributes": (
        {"a": {"kind": "constant", "value": 1}, "b": {"kind": "constant", "value": 2},
         "s": {"kind": "branch", "on": "start_date", "branches": [{"to": D(2027, 2, 1), "source": "a"}]},
         "q": {"kind": "branch", "on": "quantity", "branches": [{"from": 5, "to": 50, "source": "a"}], "otherwise": "b"},
         "m": {"kind": "branch", "on": "attribute", "attribute": "zone", "branches": [
             {"equals": "eu", "source": "a"}, {"attribute": "ref", "equals": {"ref": "model", "id": 7}, "source": "b"}]},
         "r": {"kind": "branch", "on": "attribute_range", "backtrack": True, "branches": [
             {"attribute": "weight", "from": 2, "source": "t"}, {"attribute": "wait", "to": {"days": 1}, "source": "b"}]},
         "t": TARIFF,
         "out": {"kind": "formula", "formula": "s + q * 10 + m * 100 + r * 1000",
                 "inputs": {"s": "s", "q": "q", "m": "m", "r": "r"}}},
        [("add_constant_procedure", 1, 1.0), ("add_constant_procedure", 2, 2.0),
         ("add_branching_procedure_with_execution_pred", 3, [(None, D(2027, 2, 1), 1)], None, False),
         ("add_branching_procedure_with_quantity_pred", 4, [(5, 50, 1)], 2, False),
         ("add_branching_procedure_with_match_attr_pred", 5, [("zone", "eu", 1), ("ref", ("model", 7), 2)], None, False),
         ("add_matrix_procedure", 6, tariff_matrix()),
         ("add_branching_procedure_with_attr_in_range_pred", 7, [("weight", 2, None, 6), ("wait", None, timedelta(days=1), 2)], None, True),
         ("add_formula_procedure", 8, "#1 + #2 * 10 + #3 * 100 + #4 * 1000", [3, 4, 5, 7])]),
}


@pytest.mark.parametrize("sources, steps", CASES.values(), ids=CASES.keys())
def test_description_prices_like_the_hand_built_program(sources, steps):
    compiled, built = program_of(sources), hand(*steps)
    undefined = object()
    got = [compiled.execute(d, undefined) for d in DEMANDS]
    assert got == [built.execute(d, undefined) for d in DEMANDS]
    # A case that never prices would compare nothing but undefined results.
    assert any(x is not undefined for x in got) or sources["out"]["kind"] == "undefined"


def test_the_entry_is_added_last_and_every_index_names_its_source():
    product = Calvora.load({"products": {"p": {"entry": "top", "sources": {
        "top": {"kind": "round", "source": "mid"}, "mid": {"kind": "identity", "source": "leaf"},
        "leaf": {"kind": "constant", "value": 1.234}, "unused": {"kind": "constant", "value": 5}}}}}).product("p")
    assert product.program.procedure_index == max(product.names)
    assert product.names[product.program.procedure_index] == "top"
    # The decimal round's copies of its sources carry the sources' names as well.
    assert sorted(set(product.names.values())) == ["leaf", "mid", "top", "unused"]
    assert {product.names[i] for i in product.decimal} == {"leaf", "mid"}
    assert product.program.execute(UnitaryDemand.default(), None) == 1.23


def test_sources_that_refer_to_the_entry_are_checked_but_not_built():
    # The entry must be added last, so what refers to it cannot follow it; the entry never
    # reaches such a source, so leaving it out changes no price.
    product = Calvora.load({"products": {"p": {"entry": "top", "sources": {
        "top": {"kind": "constant", "value": 2.5}, "wrap": {"kind": "fallback", "variables": {"x": 1}, "source": "top"},
        "twice": {"kind": "formula", "formula": "a * 2", "inputs": {"a": "wrap"}},
        "free": {"kind": "constant", "value": 7}}}}}).product("p")
    assert sorted(product.names.values()) == ["free", "top"]
    assert product.names[product.program.procedure_index] == "top"
    assert product.program.execute(UnitaryDemand.default(), None) == 2.5
    assert problems({"out": {"kind": "constant", "value": 1},
                     "bad": {"kind": "formula", "formula": "a +", "inputs": {"a": "out"}}})[0][0] == "sources.bad.formula"


def problems(sources, entry="out"):
    with pytest.raises(DescriptionError) as caught:
        program_of(sources, entry)
    return [(p.path.removeprefix("products.p."), p.message) for p in caught.value.problems]


@pytest.mark.parametrize("sources, place, message", [
    ({"out": {"kind": "identity", "source": "tarif"}, "tariff": {"kind": "constant", "value": 1}},
     "sources.out.source", 'unknown source "tarif"; did you mean "tariff"?'),
    ({"out": {"kind": "formula", "formula": "a", "inputs": {"a": "nowhere"}}},
     "sources.out.inputs.a", 'unknown source "nowhere"'),
    ({"out": {"kind": "identity", "source": "b"}, "b": {"kind": "identity", "source": "out"}},
     "sources.b", "sources refer to each other in a cycle: out -> b -> out"),
    ({"out": {"kind": "round", "source": "out"}}, "sources.out", "sources refer to each other in a cycle: out -> out"),
    ({"out": {"kind": "formula", "formula": "#1 + 2"}}, "sources.out.formula",
     '#1: name the formula\'s inputs instead of numbering them (inputs = { name = "source" })'),
    ({"out": {"kind": "formula", "formula": "2", "inputs": {"a": "c"}}, "c": {"kind": "constant", "value": 1}},
     "sources.out.inputs.a", 'input "a" is not used by the formula'),
    ({"out": {"kind": "branch", "on": "date", "branches": [{"from": 5, "source": "out2"}]}, "out2": {"kind": "constant", "value": 1}},
     "sources.out.branches[0].from", "expected a date-time, got 5.0"),
    ({"out": {"kind": "branch", "on": "quantity", "branches": [{"equals": 5, "source": "c"}]}, "c": {"kind": "constant", "value": 1}},
     "sources.out.branches[0].equals", 'not allowed: branches on "quantity" test a band of values (from or above, to or upto)'),
    ({"out": {"kind": "branch", "on": "attribute", "branches": [{"equals": 5, "source": "c"}]}, "c": {"kind": "constant", "value": 1}},
     "sources.out.branches[0].attribute", "required, but missing (give it here or on the branching)"),
    ({"out": {"kind": "matrix", "rows": [{"result": 1}, {"quantity": "ten", "result": 1}]}},
     "sources.out.rows[1].quantity", 'expected a number, got "ten"'),
    ({"out": {"kind": "matrix", "rows": [{"attrs": {"w": {"from": 1}}, "result": 1}]}},
     "sources.out.rows[0].attrs.w", "an attribute range in a matrix row needs a lower bound (from or above) and an upper bound (to or upto)"),
    ({"out": {"kind": "matrix", "rows": [{"result": "x + #1"}]}},
     "sources.out.rows[0].result", '"#1": a matrix row\'s result cannot refer to other sources; use the row\'s variables'),
])
def test_compile_refusals_name_their_place(sources, place, message):
    assert (place, message) in problems(sources)


C = {"kind": "constant", "value": 1}


@pytest.mark.parametrize("sources, place, message", [
    ({"out": {"kind": "branch", "on": "attribute", "attribute": "a", "branches": [{"source": "c"}]}, "c": C},
     "sources.out.branches[0].equals", 'required, but missing (branches on "attribute" compare it)'),
    ({"out": {"kind": "branch", "on": "attribute", "attribute": "a", "branches": [{"equals": 1, "to": 2, "source": "c"}]},
      "c": C},
     "sources.out.branches[0].to",
     'not allowed: branches on "attribute" compare with "equals"; use on = "attribute_range" for ranges'),
    ({"out": {"kind": "branch", "on": "date", "branches": [{"attribute": "a", "source": "c"}]}, "c": C},
     "sources.out.branches[0].attribute", 'not allowed: branches on "date" do not read an attribute'),
    ({"out": {"kind": "branch", "on": "quantity", "attribute": "a", "branches": [{"source": "c"}]}, "c": C},
     "sources.out.attribute", 'not allowed: branches on "quantity" do not read an attribute'),
    ({"out": {"kind": "branch", "on": "start_date", "branches": [{"to": "2027-13-01", "source": "c"}]}, "c": C},
     "sources.out.branches[0].to", 'expected a date-time, got "2027-13-01"'),
    ({"out": {"kind": "matrix", "rows": [{"date": "soon", "result": 1}]}},
     "sources.out.rows[0].date", 'expected a date-time or a {from, to} range, got "soon"'),
    ({"out": {"kind": "matrix", "rows": [{"start_date": {"from": 3}, "result": 1}]}},
     "sources.out.rows[0].start_date.from", "expected a date-time, got 3.0"),
])
def test_shape_refusals_are_validation_problems_with_every_other_one(sources, place, message):
    # Shapes are checked while validating: a wrong shape and a wrong value elsewhere are both found.
    sources = {**sources, "odd": {"kind": "constant", "value": "x"}}
    assert sorted(problems(sources)) == sorted([(place, message), ("sources.odd.value", 'expected a number, got "x"')])


@pytest.mark.parametrize("owner, name, sample, message", [
    ("demand", "date", "2027", 'a demand date sample must be a date-time, got "2027"'),
    ("request", "quantity", datetime(2027, 1, 1), "a request quantity sample must be a number, got 2027-01-01 00:00:00"),
    ("commodity", "start_date", 5, "a start date sample must be a date-time or left out, got 5.0"),
])
def test_samples_that_cannot_stand_for_their_attribute_are_refused(owner, name, sample, message):
    table = {"attributes": [{"name": "zone", "domains": ["eu"]},
                            {"owner": owner, "name": name, "domains": [{"sample": sample, "included": False}]}]}
    with pytest.raises(DescriptionError) as caught:
        Calvora.load({"products": {"p": {"entry": "c", "sources": {"c": C}, "table": table}}})
    assert [(p.path, p.message) for p in caught.value.problems] == [("products.p.table.attributes[1].domains[0]", message)]


def test_unknown_entry_and_every_other_problem_are_reported_together():
    found = problems({"a": {"kind": "identity", "source": "b"}, "c": {"kind": "identity", "source": "d"}}, entry="x")
    assert [place for place, _ in found] == ["entry", "sources.a.source", "sources.c.source"]


def test_formula_parse_error_is_worded_keeps_the_engines_text_and_shows_a_caret():
    with pytest.raises(DescriptionError) as caught:
        program_of({"out": {"kind": "formula", "formula": "(base - 1) * * fuel"}})
    error = caught.value
    with pytest.raises(ValueError) as engine:
        Program().add_formula_procedure(1, "(base - 1) * * fuel", [])
    problem = error.problems[0]
    assert problem.message == '"*" is not expected here; expected a number, a name, "(" or "-"'
    assert problem.column == 14
    assert problem.engine == str(engine.value)
    assert str(engine.value) not in str(error)
    assert error.__notes__ == ["    (base - 1) * * fuel\n                 ^"]


def test_caret_counts_characters_where_the_engine_counts_bytes():
    with pytest.raises(DescriptionError) as caught:
        program_of({"out": {"kind": "formula", "formula": "'prix unitaire é' % 2"}})
    assert caught.value.__notes__ == ["    'prix unitaire é' % 2\n                      ^"]
