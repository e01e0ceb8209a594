"""Branching procedures: predicates, plain and backtracking branching, and their builders."""

from datetime import datetime, timedelta, timezone

import pytest

from Calvora import Program
from Calvora._lowlevel import ExternalObject

JAN = datetime(2024, 1, 1)
FEB = datetime(2024, 2, 1)
MAR = datetime(2024, 3, 1)

KINDS = ["validity", "execution", "quantity", "match_attr", "attr_in_range"]


def builder(program, kind):
    return getattr(program, f"add_branching_procedure_with_{kind}_pred")


@pytest.fixture
def program():
    """Constants 1.0, 2.0 and 3.0 under indices 1, 2 and 3."""
    p = Program()
    for i in (1, 2, 3):
        p.add_constant_procedure(i, float(i))
    return p


@pytest.mark.parametrize("backtrack", [False, True])
@pytest.mark.parametrize("quantity, expected", [
    (9.999, 1.0),
    (10, 2.0),
    (10.5, 2.0),
    (-1e300, 1.0),
    (float("nan"), None),
])
def test_quantity_bounds_include_lower_and_exclude_upper(program, make_demand, backtrack, quantity, expected):
    program.add_branching_procedure_with_quantity_pred(10, [(None, 10, 1), (10.0, None, 2)], None, backtrack)
    assert program.execute(make_demand(quantity=quantity), None) == expected


@pytest.mark.parametrize("date, start_date, validity, execution", [
    (JAN, JAN, 1.0, 1.0),
    (FEB, FEB, None, None),
    (FEB - timedelta(microseconds=1), JAN, 1.0, 1.0),
    (JAN, MAR, 1.0, None),
    (MAR, JAN, None, 1.0),
])
def test_validity_tests_the_date_and_execution_the_start_date(program, make_demand, date, start_date, validity,
                                                              execution):
    demand = make_demand(date=date, start_date=start_date)
    program.add_branching_procedure_with_validity_pred(10, [(JAN, FEB, 1)], None, False)
    assert program.execute(demand, None) == validity
    program.add_branching_procedure_with_execution_pred(11, [(JAN, FEB, 1)], None, False)
    assert program.execute(demand, None) == execution


@pytest.mark.parametrize("attrs, lower, upper, matches", [
    ({}, None, None, False),
    ({"other": 1}, None, None, False),
    ({"size": "anything"}, None, None, True),
    ({"size": 1}, 1, 10, True),
    ({"size": 10}, 1, 10, False),
    ({"size": "3"}, 1, 10, False),
    ({"size": "3"}, None, 1e300, False),
    ({"size": "3"}, 1e300, None, True),
    ({"size": "b"}, "a", "c", True),
    ({"size": JAN}, JAN, FEB, True),
    ({"size": timedelta(days=1)}, timedelta(hours=1), timedelta(days=1), False),
    ({"size": ("m", 2)}, ExternalObject("m", 1), ("m", 3), True),
])
def test_attr_in_range_uses_the_typed_order(program, make_demand, attrs, lower, upper, matches):
    program.add_branching_procedure_with_attr_in_range_pred(10, [("size", lower, upper, 1)], 2, False)
    assert program.execute(make_demand(attrs), None) == (1.0 if matches else 2.0)


@pytest.mark.parametrize("attrs, matches", [
    ({"n": 5.0}, True),
    ({"n": 5}, True),
    ({"n": float("nan")}, True),
    ({"n": "5"}, False),
    ({"n": 5.5}, False),
    ({}, False),
    ({"m": 5}, False),
])
def test_match_attr_compares_without_conversion(program, make_demand, attrs, matches):
    program.add_branching_procedure_with_match_attr_pred(10, [("n", 5, 1)], 2, False)
    assert program.execute(make_demand(attrs), None) == (1.0 if matches else 2.0)


def test_match_attr_on_references_and_strings(program, make_demand):
    program.add_branching_procedure_with_match_attr_pred(
        10, [("ref", ("model", 7), 1), ("ref", "model", 2)], None, False)
    assert program.execute(make_demand({"ref": ExternalObject("model", 7)}), None) == 1.0
    assert program.execute(make_demand({"ref": ("model", 7)}), None) == 1.0
    assert program.execute(make_demand({"ref": "model"}), None) == 2.0
    assert program.execute(make_demand({"ref": ("model", 8)}), None) is None


@pytest.mark.parametrize("backtrack", [False, True])
def test_no_match_without_otherwise_returns_the_callers_undefined(program, make_demand, undefined, backtrack):
    program.add_branching_procedure_with_quantity_pred(10, [(None, 1, 1)], None, backtrack)
    assert program.execute(make_demand(quantity=5), undefined) is undefined
    program.add_branching_procedure_with_quantity_pred(11, [], None, backtrack)
    assert program.execute(make_demand(), undefined) is undefined


@pytest.mark.parametrize("backtrack", [False, True])
def test_otherwise_runs_only_when_no_branch_matches(program, make_demand, backtrack):
    program.add_branching_procedure_with_quantity_pred(10, [(None, 5, 1), (None, 10, 2)], 3, backtrack)
    assert [program.execute(make_demand(quantity=q), None) for q in (4, 5, 9, 10, 1e9)] == [1.0, 2.0, 2.0, 3.0, 3.0]


def test_otherwise_comes_after_every_given_branch(program, make_demand):
    # The first given branch matches every demand: the otherwise procedure is never reached.
    program.add_branching_procedure_with_quantity_pred(10, [(None, None, 1)], 2, False)
    assert program.execute(make_demand(quantity=float("nan")), None) == 1.0


@pytest.fixture
def signalling(program):
    """Procedure 20 signals backtracking whenever it runs under a backtracking branching: an
    empty backtracking branching is exhausted, and at a nested level that is a signal."""
    program.add_branching_procedure_with_quantity_pred(20, [], None, True)
    return program


def test_backtracking_tries_the_next_matching_branch(signalling, make_demand):
    p = signalling
    p.add_branching_procedure_with_quantity_pred(30, [(None, None, 20), (None, 5, 1), (None, None, 20)], 2, True)
    assert p.execute(make_demand(quantity=4), None) == 1.0
    assert p.execute(make_demand(quantity=6), None) == 2.0


def test_backtracking_exhausted_at_the_top_is_undefined(signalling, make_demand, undefined):
    signalling.add_branching_procedure_with_quantity_pred(30, [(None, None, 20), (None, None, 20)], None, True)
    assert signalling.execute(make_demand(), undefined) is undefined


def test_without_backtracking_the_first_match_is_final(signalling, make_demand, undefined):
    # Plain: the inner branching runs at level 0 and answers undefined; the next branch is not tried.
    signalling.add_branching_procedure_with_quantity_pred(30, [(None, None, 20), (None, None, 1)], None, False)
    assert signalling.execute(make_demand(), undefined) is undefined


def test_an_undefined_answer_stops_backtracking(program, make_demand, undefined):
    program.add_undefined_procedure(9, "no price")
    program.add_branching_procedure_with_quantity_pred(30, [(None, None, 9), (None, None, 1)], None, True)
    assert program.execute(make_demand(), undefined) is undefined


def test_nested_backtracking_falls_through_to_the_outer_alternatives(signalling, make_demand):
    p = signalling
    # Inner: a failing source, then a price for small quantities only.
    p.add_branching_procedure_with_quantity_pred(30, [(None, None, 20), (None, 5, 1)], None, True)
    # A plain branching and an environment between the two keep the signal travelling.
    p.add_branching_procedure_with_quantity_pred(31, [(None, None, 30)], None, False)
    p.add_setenv_procedure(32, {"x": 1.0}, 31)
    p.add_branching_procedure_with_validity_pred(40, [(None, None, 32), (JAN, None, 3)], 2, True)
    assert p.execute(make_demand(quantity=4), None) == 1.0
    assert p.execute(make_demand(quantity=6, date=FEB), None) == 3.0
    assert p.execute(make_demand(quantity=6, date=datetime(2023, 1, 1)), None) == 2.0
    assert p.execute_many([make_demand(quantity=q, date=FEB) for q in range(10)], None) == [1.0] * 5 + [3.0] * 5


def nest(program, depth, leaf, first):
    inner = leaf
    for index in range(first, first + depth):
        program.add_branching_procedure_with_quantity_pred(index, [], inner, True)
        inner = index
    return inner


def test_deep_backtracking_nesting_is_refused_without_a_crash(program, make_demand, undefined):
    nest(program, 255, 1, 1000)
    assert program.execute(make_demand(), undefined) == 1.0
    nest(program, 256, 1, 2000)
    assert program.execute(make_demand(), undefined) is undefined
    assert program.execute_many([make_demand()] * 8, undefined) == [undefined] * 8
    # Even much deeper nesting, with an outer alternative that is not tried.
    program.add_branching_procedure_with_quantity_pred(9000, [(None, None, nest(program, 5000, 1, 3000))], 2, True)
    assert program.execute(make_demand(), undefined) is undefined


# ---- Builders ---------------------------------------------------------------------------------

BODY = ("If `backtrack` is True we create a BacktrackingBranchingProcedure\n"
        "instead of the BranchingProcedure.")
ATTR_NOTE = ("\n\nIn this implementation, the type AttrId is just a string (we assume\n"
             "these attributes are always from the commodity).  The type CustomValue\n"
             "can be numbers (float, and int), strings, datetime, timedelta and\n"
             "`ExternalObject`:class:\n")


@pytest.mark.parametrize("kind, element, doc", [
    ("quantity", "Tuple[float, float, ProcedureIndex]",
     "Add a branching procedure with branches using QuantityPredicate.\n\n" + BODY),
    ("validity", "Tuple[datetime, datetime, ProcedureIndex]",
     "Add a branching procedure with branches using ValidityPredicate.\n\n" + BODY),
    ("execution", "Tuple[datetime, datetime, ProcedureIndex]",
     "Add a branching procedure with branches using ExecutionPredicate.\n\n" + BODY),
    ("match_attr", "Tuple[AttrId, CustomValue, ProcedureIndex]",
     "Add a branching procedure with branches using MatchesAttributePredicate\n\n" + BODY + ATTR_NOTE),
    ("attr_in_range", "Tuple[AttrId, CustomValue, CustomValue, ProcedureIndex]",
     "Add a branching procedure with branches using AttributeInRangePredicate\n\n" + BODY + ATTR_NOTE),
])
def test_docstrings_and_text_signatures(kind, element, doc):
    method = builder(Program, kind)
    assert method.__text_signature__ == (
        f"(index: ProcedureIndex, branches: Sequence[{element}], "
        "otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)")
    assert method.__doc__ == doc


def test_builders_follow_setfallback_in_member_order():
    names = list(vars(Program))
    positions = [names.index(f"add_branching_procedure_with_{k}_pred") for k in KINDS]
    assert positions == sorted(positions)
    assert names.index("add_setfallback_procedure") < positions[0]
    assert positions[-1] < names.index("execute")


def valid_branch(kind):
    return {
        "validity": (JAN, FEB, 1),
        "execution": (None, FEB, 1),
        "quantity": (0, None, 1),
        "match_attr": ("a", 1, 1),
        "attr_in_range": ("a", None, 2, 1),
    }[kind]


@pytest.mark.parametrize("kind", KINDS)
def test_all_parameters_are_positional_only_and_required(program, kind):
    add = builder(program, kind)
    with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments: 'backtrack'"):
        add(10, [valid_branch(kind)], None, backtrack=False)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'backtrack'"):
        add(10, [valid_branch(kind)], None)
    add(10, (valid_branch(kind),), None, False)
    assert program.procedure_index == 10


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("backtrack", [0, 1, None, "True"])
def test_backtrack_must_be_a_bool(program, kind, backtrack):
    with pytest.raises(TypeError) as info:
        builder(program, kind)(10, [valid_branch(kind)], None, backtrack)
    assert info.value.__notes__ == ["while processing 'backtrack'"]
    assert program.procedure_index == 3


@pytest.mark.parametrize("kind", KINDS)
def test_branch_elements_must_be_tuples_of_the_exact_length(program, kind):
    good = valid_branch(kind)
    add = builder(program, kind)
    with pytest.raises(TypeError) as info:
        add(10, [good, list(good)], None, False)
    assert str(info.value) == "'list' object is not an instance of 'tuple'"
    assert info.value.__notes__ == ["while processing 'branches'"]
    for wrong in (good[:-1], good + (1,), ()):
        with pytest.raises(ValueError) as info:
            add(10, [wrong], None, False)
        assert str(info.value) == f"expected tuple of length {len(good)}, but got tuple of length {len(wrong)}"
        assert info.value.__notes__ == ["while processing 'branches'"]
    with pytest.raises(TypeError) as info:
        add(10, "abc", None, False)
    assert info.value.__notes__ == ["while processing 'branches'"]
    with pytest.raises(TypeError) as info:
        add(10, 5, None, False)
    assert str(info.value) == "'int' object is not an instance of 'Sequence'"
    assert program.procedure_index == 3


@pytest.mark.parametrize("kind, branch, error", [
    ("quantity", ("1", None, 1), TypeError),
    ("quantity", (None, None, -1), OverflowError),
    ("quantity", (None, None, 2**64), OverflowError),
    ("quantity", (None, None, 1.0), TypeError),
    ("validity", (datetime(2024, 1, 1, tzinfo=timezone.utc), None, 1), ValueError),
    ("validity", (datetime(2024, 1, 1, fold=1), None, 1), ValueError),
    ("execution", (None, "2024-01-01", 1), TypeError),
    ("execution", (None, JAN.date(), 1), TypeError),
    ("match_attr", (1, 1, 1), TypeError),
    ("match_attr", ("a", None, 1), TypeError),
    ("match_attr", ("a", [1], 1), TypeError),
    ("match_attr", ("\ud800", 1, 1), UnicodeEncodeError),
    ("attr_in_range", ("a", ("m",), None, 1), ValueError),
    ("attr_in_range", ("a", None, object(), 1), TypeError),
])
def test_conversion_errors_name_the_branches(program, kind, branch, error):
    with pytest.raises(error) as info:
        builder(program, kind)(10, [valid_branch(kind), branch], None, False)
    assert info.value.__notes__ == ["while processing 'branches'"]
    assert program.procedure_index == 3


@pytest.mark.parametrize("args, parameter, error", [
    ((-1, [], None, False), "index", OverflowError),
    (("1", [], None, False), "index", TypeError),
    ((10, [], "1", False), "otherwise_procedure", TypeError),
    ((10, [], -1, False), "otherwise_procedure", OverflowError),
])
def test_conversion_errors_name_their_parameter(program, args, parameter, error):
    with pytest.raises(error) as info:
        program.add_branching_procedure_with_quantity_pred(*args)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_registry_errors_report_the_first_missing_index_then_duplicates(program, make_demand):
    add = program.add_branching_procedure_with_quantity_pred
    with pytest.raises(ValueError) as info:
        add(10, [(None, None, 1), (None, None, 7), (None, None, 8)], 9, False)
    assert str(info.value) == "Missing procedure index 7"
    with pytest.raises(ValueError) as info:
        add(10, [(None, None, 1)], 9, True)
    assert str(info.value) == "Missing procedure index 9"
    # Both faults: the missing index is the one reported.
    with pytest.raises(ValueError) as info:
        add(1, [(None, None, 7)], None, True)
    assert str(info.value) == "Missing procedure index 7"
    with pytest.raises(ValueError) as info:
        add(1, [(None, None, 2)], None, True)
    assert str(info.value) == "Duplicated procedure index: 1"
    assert program.procedure_index == 3
    assert program.execute(make_demand(), None) == 3.0


def test_unchecked_branches_are_stored_as_given(program, make_demand, undefined):
    # Lower above upper never matches; a duplicate predicate is shadowed by the first one.
    program.add_branching_procedure_with_quantity_pred(10, [(5, 1, 1), (None, None, 2), (None, None, 3)], None, False)
    assert program.execute(make_demand(quantity=3), undefined) == 2.0


def test_a_sequence_changed_during_conversion_does_not_crash(program, make_demand):
    branches = []

    class Shrinks:
        def __float__(self):
            branches.clear()
            return 0.0

    branches.extend([(Shrinks(), None, 1)] + [(None, None, 2)] * 100)
    program.add_branching_procedure_with_quantity_pred(10, branches, None, False)
    assert program.execute(make_demand(), None) == 1.0
