"""Matrix procedures: MatrixRow and MatrixProcedure builders, Program.add_matrix_procedure, row
matching, and matrices as price sources under backtracking branchings."""

from datetime import datetime, timedelta, timezone

import pytest

from Calvora import Program, UnitaryDemand
from Calvora._lowlevel import ExternalObject, MatrixProcedure, MatrixRow

JAN = datetime(2024, 1, 1)
FEB = datetime(2024, 2, 1)
MAR = datetime(2024, 3, 1)


def row(*conditions, variables=(), defaults=()):
    """A MatrixRow from ("method suffix", args...) tuples, then variables and defaults."""
    r = MatrixRow()
    for name, *args in conditions:
        getattr(r, f"add_condition_{name}")(*args)
    for name, value in variables:
        r.add_variable(name, value)
    for name, value in defaults:
        r.add_default(name, value)
    return r


def matrix(*rows):
    """A MatrixProcedure from (MatrixRow, code) pairs."""
    m = MatrixProcedure()
    for r, code in rows:
        m.add_row(r, code)
    return m


def program_of(m, index=1):
    p = Program()
    p.add_matrix_procedure(index, m)
    return p


@pytest.fixture
def by_quantity():
    """Quantity in [0, 10) costs 5, in [10, 20) costs 4."""
    return matrix((row(("quantity_in_range", 0, 10)), 5), (row(("quantity_in_range", 10, 20)), 4))


# ---- Matching ---------------------------------------------------------------------------------

@pytest.mark.parametrize("quantity, expected", [(0, 5.0), (9.99, 5.0), (10, 4.0), (19.5, 4.0), (20, None),
                                                (-1, None), (float("nan"), None)])
def test_rows_are_half_open_and_no_match_is_undefined_at_the_top(by_quantity, make_demand, undefined, quantity,
                                                                  expected):
    result = program_of(by_quantity).execute(make_demand(quantity=quantity), undefined)
    assert result == expected if expected is not None else result is undefined


@pytest.mark.parametrize("condition, demand, matches", [
    (("quantity_is", 2), dict(quantity=2 + 5e-10), True),
    (("quantity_is", 2), dict(quantity=2 + 2e-9), False),
    (("quantity_is", 2), dict(quantity=2 - 5e-10), True),
    (("demand_date_in_range", JAN, FEB), dict(date=JAN), True),
    (("demand_date_in_range", JAN, FEB), dict(date=FEB), False),
    (("demand_date_in_range", JAN, FEB), dict(date=MAR, start_date=JAN), False),
    (("start_date_in_range", JAN, FEB), dict(date=MAR, start_date=JAN), True),
    (("start_date_in_range", JAN, FEB), dict(date=JAN, start_date=FEB), False),
    (("demand_date_is", JAN), dict(date=JAN, start_date=MAR), True),
    (("demand_date_is", JAN), dict(date=JAN + timedelta(microseconds=1)), False),
    (("start_date_is", MAR), dict(date=JAN, start_date=MAR), True),
    (("start_date_is", MAR), dict(date=MAR, start_date=JAN), False),
    (("attr_is", "color", "red"), dict(attrs={}), False),
    (("attr_is", "color", "red"), dict(attrs={"color": "red"}), True),
    (("attr_is", "size", 3), dict(attrs={"size": "3"}), False),
    (("attr_is", "size", 3), dict(attrs={"size": 3.0}), True),
    (("attr_is", "model", ("m", 1)), dict(attrs={"model": ExternalObject("m", 1)}), True),
    (("attr_in_range", "color", "a", "z"), dict(attrs={}), False),
    (("attr_in_range", "size", 1, 10), dict(attrs={"size": "3"}), False),
    (("attr_in_range", "size", 1, 10), dict(attrs={"size": 3}), True),
    (("attr_in_range", "size", 1, 10), dict(attrs={"size": 10}), False),
    (("attr_in_range", "age", timedelta(0), timedelta(days=1)), dict(attrs={"age": timedelta(hours=5)}), True),
    (("quantity_in_range", 10, 0), dict(quantity=5), False),
])
def test_conditions(make_demand, condition, demand, matches):
    p = program_of(matrix((row(condition), 1)))
    assert p.execute(make_demand(**demand), None) == (1.0 if matches else None)


def test_every_condition_of_a_row_must_hold_and_the_first_matching_row_wins(make_demand):
    m = matrix(
        (row(("attr_is", "zone", "A"), ("quantity_in_range", 0, 10), ("demand_date_is", FEB)), 1),
        (row(("attr_is", "zone", "A"), ("quantity_in_range", 0, 10)), 2),
        (row(("attr_is", "zone", "A")), 3),
        (row(), 4),
    )
    p = program_of(m)
    assert p.execute(make_demand({"zone": "A"}, quantity=5, date=FEB), None) == 1.0
    assert p.execute(make_demand({"zone": "A"}, quantity=5, date=JAN), None) == 2.0
    assert p.execute(make_demand({"zone": "A"}, quantity=50), None) == 3.0
    assert p.execute(make_demand({"zone": "B"}), None) == 4.0
    assert p.execute(make_demand(), None) == 4.0


def test_a_matrix_without_rows_never_matches(make_demand, undefined):
    assert program_of(MatrixProcedure()).execute(make_demand(), undefined) is undefined


@pytest.fixture
def x_times_y():
    return matrix((row(variables=[("x", 2)], defaults=[("y", 4)]), "x * y"))


@pytest.mark.parametrize("environment, expected", [({"y": 1}, 2.0), ({}, 8.0), ({"x": 5}, 8.0), ({"x": 5, "y": 3}, 6.0)])
def test_row_variables_override_and_defaults_fill_in(x_times_y, make_demand, environment, expected):
    p = program_of(x_times_y)
    p.add_setenv_procedure(2, environment, 1)
    assert p.execute(make_demand(), None) == expected


def test_a_variable_beats_a_default_of_the_same_name(make_demand):
    m = matrix((row(variables=[("x", 1)], defaults=[("x", 9)]), "x"),)
    assert program_of(m).execute(make_demand(), None) == 1.0
    # Later bindings of one name replace earlier ones.
    m = matrix((row(variables=[("x", 1), ("x", 3)]), "x"),)
    assert program_of(m).execute(make_demand(), None) == 3.0


def test_an_undefined_formula_ends_the_search(make_demand, undefined):
    m = matrix((row(), "missing + 1"), (row(), 2))
    p = program_of(m)
    assert p.execute(make_demand(), undefined) is undefined
    p.add_setenv_procedure(2, {"missing": 1}, 1)
    assert p.execute(make_demand(), undefined) == 2.0


@pytest.mark.parametrize("code, expected", [(7, 7.0), (7.5, 7.5), ("7", 7.0), (True, 1.0), ("2 * (3 + 1)", 8.0),
                                            (2**70, float(2**70))])
def test_results_are_numbers_or_formulas(make_demand, code, expected):
    assert program_of(matrix((row(), code))).execute(make_demand(), None) == expected


# ---- Builders: errors -------------------------------------------------------------------------

@pytest.mark.parametrize("code, found", [("#1 + 1", 1), ("#2 * #5", 5), ("x + #3", 3)])
def test_formulas_with_substeps_are_refused(make_demand, code, found):
    m = MatrixProcedure()
    with pytest.raises(ValueError) as info:
        m.add_row(MatrixRow(), code)
    assert str(info.value) == f"Unexpected sub-procedures in Matrix result specification, found {found}"
    assert not getattr(info.value, "__notes__", None)
    # Nothing was appended: the next row is the first one.
    m.add_row(MatrixRow(), 3)
    assert program_of(m).execute(make_demand(), None) == 3.0


@pytest.mark.parametrize("r, code, error, parameter", [
    (MatrixRow(), "1 +", ValueError, "code"),
    (MatrixRow(), "", ValueError, "code"),
    (MatrixRow(), None, TypeError, "code"),
    (MatrixRow(), [1], TypeError, "code"),
    (MatrixRow(), "\ud800", UnicodeEncodeError, "code"),
    (None, 1, TypeError, "row"),
    ("row", "1 +", TypeError, "row"),
    (MatrixProcedure(), 1, TypeError, "row"),
])
def test_add_row_conversion_errors(make_demand, r, code, error, parameter):
    m = MatrixProcedure()
    with pytest.raises(error) as info:
        m.add_row(r, code)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    assert program_of(m).execute(make_demand(), None) is None


def test_add_row_refuses_what_is_not_a_row_with_the_class_name():
    with pytest.raises(TypeError) as info:
        MatrixProcedure().add_row({}, 1)
    assert str(info.value) == "'dict' object is not an instance of 'MatrixRow'"
    with pytest.raises(TypeError) as info:
        MatrixProcedure().add_row(None, 1)
    assert str(info.value) == "'None' is not an instance of 'MatrixRow'"


def test_add_row_parse_errors_carry_the_formula_error_text():
    with pytest.raises(ValueError) as mine:
        MatrixProcedure().add_row(MatrixRow(), "1 +")
    p = Program()
    with pytest.raises(ValueError) as formula:
        p.add_formula_procedure(1, "1 +", [])
    assert str(mine.value) == str(formula.value)


@pytest.mark.parametrize("method, args, error, parameter", [
    ("add_default", (1, 1.0), TypeError, "variable"),
    ("add_variable", ("x", "1"), TypeError, "value"),
    ("add_condition_attr_is", ("a", object()), TypeError, "value"),
    ("add_condition_attr_is", ("a", None), TypeError, "value"),
    ("add_condition_attr_is", ("a", ("m",)), ValueError, "value"),
    ("add_condition_quantity_is", ("1",), TypeError, "quantity"),
    ("add_condition_attr_in_range", ("a", 1, [2]), TypeError, "upper"),
    ("add_condition_start_date_is", (JAN.date(),), TypeError, "date"),
    ("add_condition_demand_date_is", (datetime(2024, 1, 1, tzinfo=timezone.utc),), ValueError, "date"),
    ("add_condition_quantity_in_range", (0, None), TypeError, "max"),
    ("add_condition_start_date_in_range", (JAN, datetime(2024, 1, 1, fold=1)), ValueError, "end"),
    ("add_condition_demand_date_in_range", ("2024-01-01", FEB), TypeError, "start"),
])
def test_row_methods_convert_their_arguments(make_demand, method, args, error, parameter):
    r = MatrixRow()
    with pytest.raises(error) as info:
        getattr(r, method)(*args)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    # Nothing was appended: the row still matches any demand and binds nothing.
    assert program_of(matrix((r, "1"))).execute(make_demand(), None) == 1.0


@pytest.mark.parametrize("method, kwargs", [
    ("add_default", dict(variable="x", value=1)),
    ("add_variable", dict(value=1, variable="x")),
    ("add_condition_attr_is", dict(attr="a", value=1)),
    ("add_condition_quantity_is", dict(quantity=1)),
    ("add_condition_attr_in_range", dict(attr="a", lower=1, upper=2)),
    ("add_condition_start_date_is", dict(date=JAN)),
    ("add_condition_demand_date_is", dict(date=JAN)),
    ("add_condition_quantity_in_range", dict(min=0, max=1)),
    ("add_condition_start_date_in_range", dict(start=JAN, end=FEB)),
    ("add_condition_demand_date_in_range", dict(start=JAN, end=FEB)),
])
def test_row_methods_take_keywords_and_return_none(method, kwargs):
    r = MatrixRow()
    assert getattr(r, method)(**kwargs) is None
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        getattr(r, method)(**dict(list(kwargs.items())[1:]))
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        getattr(r, method)(**kwargs, other=1)


def test_constructors_take_no_arguments():
    for cls in (MatrixRow, MatrixProcedure):
        with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
            cls(1)
        with pytest.raises(TypeError, match="unexpected keyword argument 'rows'"):
            cls(rows=[])


def test_add_matrix_procedure_registration(by_quantity, make_demand):
    p = Program()
    p.add_constant_procedure(1, 9.0)
    assert p.add_matrix_procedure(index=2, matrix=by_quantity) is None
    assert p.procedure_index == 2
    with pytest.raises(ValueError) as info:
        p.add_matrix_procedure(1, by_quantity)
    assert str(info.value) == "Duplicated procedure index: 1"
    with pytest.raises(TypeError) as info:
        p.add_matrix_procedure(3, MatrixRow())
    assert str(info.value) == "'MatrixRow' object is not an instance of 'MatrixProcedure'"
    assert info.value.__notes__ == ["while processing 'matrix'"]
    with pytest.raises(OverflowError) as info:
        p.add_matrix_procedure(-1, by_quantity)
    assert info.value.__notes__ == ["while processing 'index'"]
    assert p.procedure_index == 2
    assert p.execute(make_demand(quantity=12), None) == 4.0


# ---- Copies and holds -------------------------------------------------------------------------

def test_builders_are_copied_when_handed_on(make_demand):
    r = row(("quantity_in_range", 0, 10))
    m = MatrixProcedure()
    m.add_row(r, 1)
    r.add_condition_quantity_is(3)           # not seen by the row already added
    p = program_of(m)
    m.add_row(MatrixRow(), 2)                # not seen by the program
    assert p.execute(make_demand(quantity=5), None) == 1.0
    assert p.execute(make_demand(quantity=50), None) is None
    # The builders stay usable and see their own changes.
    m2 = matrix((r, 1))
    assert program_of(m2).execute(make_demand(quantity=5), None) is None
    assert program_of(m2).execute(make_demand(quantity=3), None) == 1.0
    assert program_of(m).execute(make_demand(quantity=50), None) == 2.0
    # Program.copy keeps a working matrix too.
    assert p.copy().execute(make_demand(quantity=5), None) == 1.0


def test_a_row_is_held_while_it_changes():
    r = MatrixRow()
    seen = {}

    class Reenters:
        def __float__(self):
            with pytest.raises(RuntimeError) as info:
                r.add_default("y", 1)
            seen["row"] = str(info.value)
            with pytest.raises(RuntimeError) as info:
                MatrixProcedure().add_row(r, 1)
            seen["add_row"] = str(info.value)
            return 1.0

    r.add_variable("x", Reenters())
    assert seen == {"row": "Already borrowed", "add_row": "Already mutably borrowed"}


def test_a_matrix_is_held_while_a_row_is_added_but_the_row_only_while_copied(make_demand):
    m = MatrixProcedure()
    r = MatrixRow()
    seen = {}

    class Reenters:
        def __float__(self):
            with pytest.raises(RuntimeError) as info:
                m.add_row(MatrixRow(), 1)
            seen["matrix"] = str(info.value)
            r.add_condition_quantity_is(99)   # the row was already copied
            return 5.0

    m.add_row(r, Reenters())
    assert seen == {"matrix": "Already borrowed"}
    assert program_of(m).execute(make_demand(quantity=1), None) == 5.0


# ---- Docstrings -------------------------------------------------------------------------------

ROW_METHODS = {
    "add_default": ("variable, value",
                    "Set the default value of the given variable.  This doesn't overrides\nthe value of the "
                    "variable, only sets the default. The scope of this\ndefault is just the row."),
    "add_variable": ("variable, value",
                     "Set the value of the given variable.  This overrides the value of the\nvariable.  The scope "
                     "of this binding is just the row."),
    "add_condition_attr_is": ("attr, value",
                              "Add a condition checking that the attribute named `attr` has the given\nvalue for all "
                              "the commodities in the demand."),
    "add_condition_quantity_is": ("quantity",
                                  "Add a condition checking the requests' quantities are all the given\nvalue."),
    "add_condition_attr_in_range": ("attr, lower, upper",
                                    "Add a condition checking that the attribute named `attr` has a value\nin the "
                                    "range `start`, `end` (excluded) for all the commodities in the\ndemand."),
    "add_condition_start_date_is": ("date",
                                    "Add a condition checking the commodities's date are all the given\nvalue."),
    "add_condition_demand_date_is": ("date", "Add a condition checking the demand's date is exactly a given value."),
    "add_condition_quantity_in_range": ("min, max",
                                        "Add a condition checking the requests' quantities are all in the range\n"
                                        "`start`, `end` (excluding `end`)."),
    "add_condition_start_date_in_range": ("start, end",
                                          "Add a condition checking the commodities's date are all in the range\n"
                                          "`start`, `end` (excluding `end`)."),
    "add_condition_demand_date_in_range": ("start, end",
                                           "Add a condition checking the demand's date is in the range `start`,\n"
                                           "`end` (excluding `end`)."),
}


@pytest.mark.parametrize("name", ROW_METHODS)
def test_row_method_docstrings(name):
    params, doc = ROW_METHODS[name]
    method = getattr(MatrixRow, name)
    assert method.__text_signature__ == f"($self, {params})"
    assert method.__doc__ == doc


def test_class_and_method_docstrings():
    assert MatrixRow.__text_signature__ == "()"
    assert MatrixRow.__doc__ == "The row of conditions, variables and defaults.\n"
    assert MatrixProcedure.__text_signature__ == "()"
    assert MatrixProcedure.__doc__ == (
        "A procedure which computes prices based on a matrix.\n\nEach row has many conditions, variables, "
        "defaults and a result.  All the\nconditions must match in order to get the result.  The first row for "
        "which\nthe demand matches all conditions returns.\n\nIf no row matches, signal a backtrack or return "
        "Undefined.\n")
    assert MatrixProcedure.add_row.__text_signature__ == "(self, row, code)"
    assert MatrixProcedure.add_row.__doc__ == (
        "Add a row to the matrix.\n\n:param row: The conditions, variables and defaults in a row\n"
        ":type row: `MatrixRow`:class:\n\n:param code: The result or formula code.  If `code` is a string, it\n"
        "             will be regarded as a formula.  If it is a number, then\n             it's a direct "
        "result.\n:type code: int | float | str")
    assert Program.add_matrix_procedure.__text_signature__ == "($self, index, matrix)"
    assert Program.add_matrix_procedure.__doc__ == "Add a matrix procedure to the program."
    for cls in (MatrixRow, MatrixProcedure):
        assert cls.__module__ == "Calvora"
    names = list(vars(Program))
    assert names.index("add_branching_procedure_with_attr_in_range_pred") < names.index("add_matrix_procedure") \
        < names.index("execute")


# ---- Matrices under branchings ----------------------------------------------------------------

def test_two_matrices_under_a_backtracking_branching(make_demand, undefined):
    p = Program()
    p.add_matrix_procedure(1, matrix((row(("quantity_in_range", 0, 10)), 1)))
    p.add_matrix_procedure(2, matrix((row(("quantity_in_range", 5, 20)), 2)))
    p.add_branching_procedure_with_quantity_pred(3, [(None, None, 1), (None, None, 2)], None, True)
    assert [p.execute(make_demand(quantity=q), undefined) for q in (1, 7, 15)] == [1.0, 1.0, 2.0]
    assert p.execute(make_demand(quantity=25), undefined) is undefined
    # Without backtracking the first matrix's own miss is the answer.
    p.add_branching_procedure_with_quantity_pred(4, [(None, None, 1), (None, None, 2)], None, False)
    assert p.execute(make_demand(quantity=15), undefined) is undefined
    assert p.execute(make_demand(quantity=7), undefined) == 1.0


def test_a_matrix_miss_falls_through_nested_branchings(make_demand):
    p = Program()
    p.add_matrix_procedure(1, matrix((row(("attr_is", "zone", "A")), 1)))
    p.add_constant_procedure(2, 2.0)
    p.add_constant_procedure(3, 3.0)
    # Inner: the matrix, then a constant for large quantities; outer: the inner one, then 3.
    p.add_branching_procedure_with_quantity_pred(4, [(None, None, 1), (10, None, 2)], None, True)
    p.add_branching_procedure_with_match_attr_pred(5, [("kind", "x", 4)], 3, True)
    cases = [({"kind": "x", "zone": "A"}, 1, 1.0), ({"kind": "x"}, 20, 2.0), ({"kind": "x"}, 1, 3.0),
             ({"kind": "y", "zone": "A"}, 1, 3.0)]
    for attrs, quantity, expected in cases:
        assert p.execute(make_demand(attrs, quantity=quantity), None) == expected
    assert p.execute_many([make_demand(a, quantity=q) for a, q, _ in cases], None) == [e for *_, e in cases]


@pytest.fixture
def typical_request():
    """A matrix whose rows price by quantity (1), a constant (2), a backtracking branching on the
    validity date over them (3), and its result rounded to two digits, HALF-UP (4)."""
    p = Program()
    m = MatrixProcedure()
    m.add_row(row(("quantity_in_range", 0, 10), variables=[("unit", 1.005)], defaults=[("discount", 0)]),
              "unit - discount")
    m.add_row(row(("quantity_in_range", 10, 100)), 0.9449)
    p.add_matrix_procedure(1, m)
    p.add_constant_procedure(2, 12.345)
    p.add_branching_procedure_with_validity_pred(3, [(JAN, MAR, 1)], 2, True)
    p.add_round_procedure(4, 2, "HALF-UP", 3)
    assert p.procedure_index == 4
    return p


@pytest.mark.parametrize("quantity, date, expected", [
    (1, JAN, 1.01),                      # valid, first row
    (50, FEB, 0.94),                     # valid, second row
    (500, FEB, 12.35),                   # valid, no row: the matrix signals, the constant answers
    (1, MAR, 12.35),                     # outside validity: the otherwise branch
    (1, datetime(2023, 12, 31), 12.35),
])
def test_typical_request_end_to_end(typical_request, quantity, date, expected):
    demand = UnitaryDemand(date, quantity, date, {})
    assert typical_request.execute(demand, None) == expected
    assert typical_request.execute_many([demand] * 3, None) == [expected] * 3


def test_typical_request_in_bulk(typical_request):
    demands = [UnitaryDemand(d, q, d, {"i": i}) for i, (q, d) in
               enumerate((q, d) for q in (1, 9.99, 10, 99, 100, 500) for d in (JAN, FEB, MAR))] * 500
    results = typical_request.execute_many(demands, None)
    assert results == [typical_request.execute(d, None) for d in demands]
    assert sorted(set(results)) == [0.94, 1.01, 12.35]


def test_typical_request_without_otherwise_is_undefined(make_demand, undefined):
    p = Program()
    p.add_matrix_procedure(1, matrix((row(("quantity_in_range", 0, 10)), 1.234)))
    p.add_branching_procedure_with_validity_pred(3, [(JAN, MAR, 1)], None, True)
    p.add_round_procedure(4, 2, "HALF-UP", 3)
    assert p.execute(make_demand(quantity=5, date=FEB), undefined) == 1.23
    assert p.execute(make_demand(quantity=50, date=FEB), undefined) is undefined
    assert p.execute_many([make_demand(quantity=50, date=FEB)] * 3, undefined) == [undefined] * 3
