"""Property: a random formula over numbers, substeps and variables evaluates to what Python's own
float arithmetic gives for the same expression tree (IEEE, left before right)."""

import math

from hypothesis import given, settings, strategies as st

from Calvora import Program, UnitaryDemand

SUBSTEP_VALUES = [2.5, -3.0, 1e-300, 7.0]          # procedures 1..4
VARIABLES = {"x": 0.1, "rate": -4.25, "big": 1e308}

numbers = st.floats(min_value=0.0, max_value=1e300, allow_nan=False, allow_infinity=False) | \
    st.integers(min_value=0, max_value=10**6).map(float)
leaves = st.one_of(
    numbers.map(lambda v: ("num", v)),
    st.integers(min_value=1, max_value=len(SUBSTEP_VALUES)).map(lambda n: ("sub", n)),
    st.sampled_from(sorted(VARIABLES)).map(lambda name: ("var", name)),
)
trees = st.recursive(
    leaves,
    lambda inner: st.one_of(
        st.tuples(st.sampled_from("+-*/"), inner, inner),
        st.tuples(st.just("neg"), inner),
    ),
    max_leaves=25,
)


def divide(a, b):
    if b != 0:
        return a / b
    if a == 0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def evaluate(tree):
    kind = tree[0]
    if kind == "num":
        return tree[1]
    if kind == "sub":
        return SUBSTEP_VALUES[tree[1] - 1]
    if kind == "var":
        return VARIABLES[tree[1]]
    if kind == "neg":
        return -evaluate(tree[1])
    a, b = evaluate(tree[1]), evaluate(tree[2])
    return {"+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b, "/": lambda: divide(a, b)}[kind]()


def render(tree):
    kind = tree[0]
    if kind == "num":
        return repr(tree[1])
    if kind == "sub":
        return f"#{tree[1]}" if tree[1] % 2 else f"${tree[1]}"
    if kind == "var":
        return tree[1] if tree[1] != "rate" else "'rate'"
    if kind == "neg":
        return f"-({render(tree[1])})"
    return f"({render(tree[1])} {kind} {render(tree[2])})"


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


@settings(max_examples=600, deadline=None)
@given(trees)
def test_formula_matches_python_arithmetic(tree):
    p = Program()
    for i, value in enumerate(SUBSTEP_VALUES, start=1):
        p.add_constant_procedure(i, value)
    p.add_formula_procedure(10, render(tree), list(range(1, len(SUBSTEP_VALUES) + 1)))
    p.add_setenv_procedure(11, VARIABLES, 10)
    got = p.execute(UnitaryDemand.default(), None)
    assert same(got, evaluate(tree)), (render(tree), got, evaluate(tree))
