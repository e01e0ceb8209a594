"""The package's words for formulas the module refuses, read from the module's error attributes,
and its use of the module's tokens (names, substitution)."""

import pytest

from Calvora import formulas

OPERAND = 'a number, a name, "(" or "-"'


@pytest.mark.parametrize("text, message, column, caret", [
    ("97,86", '"," is not part of a number; write decimals with a point', 3, "      ^"),
    ("2 % x", '"%" is not part of the formula language; write a percentage as a factor: 5% is 0.05', 3, "      ^"),
    ("2 × x", '"×" is not part of the formula language; multiply with "*"', 3, "      ^"),
    ("a, b", '"," is not part of the formula language', 2, "     ^"),
    ("(price * 2", 'the formula ends where ")" is expected', 10, "             ^"),
    ("1 +", f"the formula ends where {OPERAND} is expected", 3, "      ^"),
    ("  ", "the formula is empty", 1, "    ^"),
    ("1 2", "the number 2 is not expected here; expected an operator (+, -, *, /)", 3, "      ^"),
    ("(1 x", 'the name x is not expected here; expected an operator (+, -, *, /) or ")"', 4, "       ^"),
    ("1 )", '")" has no matching "("', 3, "      ^"),
    ("* 2", f'"*" is not expected here; expected {OPERAND}', 1, "    ^"),
    ("'unité' ++ 'prix é'", f'"+" is not expected here; expected {OPERAND}', 10, "             ^"),
    ("1 +\n  * 2", f'"*" is not expected here; expected {OPERAND}', 3, "      ^"),
    ("#18446744073709551616", "the reference #18446744073709551616 is too large", 1, "    " + "^" * 21),
])
def test_refusals_are_worded_at_their_column(text, message, column, caret):
    found = formulas.problem(text)
    assert found is not None
    assert (found.message, found.column) == (message, column)
    assert found.caret.splitlines()[1] == caret
    assert found.engine.split(" ")[0] in ("InvalidToken", "UnrecognizedEof", "UnrecognizedToken", "SubstepTooLarge")


def test_a_later_line_of_a_formula_gets_its_own_line_and_caret():
    found = formulas.problem("1 +\n  * 2")
    assert found is not None and found.line == 2
    assert found.caret == "      * 2\n      ^"


@pytest.mark.parametrize("text, in_matrix, refused", [
    ("x * 2", False, False), ("x * 2", True, False), ("#1 * 2", False, False), ("#1 * 2", True, True),
])
def test_matrix_results_may_not_name_substeps(text, in_matrix, refused):
    found = formulas.problem(text, in_matrix=in_matrix)
    assert (found is not None) == refused
    if found:
        assert found.engine == "Unexpected sub-procedures in Matrix result specification, found 1"


def test_names_come_from_the_modules_tokens_quotes_and_all():
    text = "base * 'unit price' + \"fuel\" - #1 / 2e3"
    assert formulas.names(text) == [("base", 0, 4), ("unit price", 7, 19), ("fuel", 22, 28)]
    assert formulas.substeps(text) == ["#1"]
    assert formulas.with_substeps(text, ["fuel", "base"]) == "#2 * 'unit price' + #1 - #1 / 2e3"
    # A name inside a quoted name, or a number that looks like one, is not a name.
    assert formulas.substitute("'a b' + a1 + a", {"a": "3"}) == "'a b' + a1 + 3"
