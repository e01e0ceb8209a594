"""Formula procedures: registration order of checks, parse error texts as ValueError messages,
argument conversion, and evaluation seen from Python."""

import math
import threading

import pytest

from Calvora import MatrixProcedure, MatrixRow, Program


def program_with_constants(**constants):
    """A program whose procedure i returns constants[f"p{i}"] (None registers an undefined one)."""
    p = Program()
    for name, value in constants.items():
        index = int(name[1:])
        if value is None:
            p.add_undefined_procedure(index, "untitled")
        else:
            p.add_constant_procedure(index, value)
    return p


@pytest.mark.parametrize("code, procedures, expected", [
    ("2 * 3", [], 6.0),
    ("#1 + $2", [1, 2], 5.0),
    ("#1 * #1 - #2 / 4", [1, 2], 3.25),
    ("-(#2 - 1) * -#1", [1, 2], 4.0),
    ("#2", [2, 1], 2.0),  # substep k names the k-th entry of the list, not procedure k
    ("1/0", [], math.inf),
    ("-1/0", [], -math.inf),
    ("1e400 - 1", [], math.inf),
])
def test_formulas_compute_over_substeps(code, procedures, expected, make_demand):
    p = program_with_constants(p1=2.0, p2=3.0)
    p.add_formula_procedure(10, code, procedures)
    assert p.procedure_index == 10
    assert p.execute(make_demand(), None) == expected


def test_zero_by_zero_is_nan_not_undefined(make_demand, undefined):
    p = Program()
    p.add_formula_procedure(1, "0/0", [])
    result = p.execute(make_demand(), undefined)
    assert result is not undefined and math.isnan(result)


@pytest.mark.parametrize("code, procedures", [
    ("#1 + #2", [1, 3]),     # an undefined sub-procedure
    ("#2", [1]),             # a substep beyond the list
    ("x * 2", []),           # an unbound variable
    ("#3 * 0 + #1", [1, 2, 3]),
])
def test_undefined_results_reach_python_as_the_callers_object(code, procedures, make_demand, undefined):
    p = program_with_constants(p1=2.0, p2=3.0, p3=None)
    p.add_formula_procedure(10, code, procedures)
    assert p.execute(make_demand(), undefined) is undefined


def test_variables_come_from_enclosing_environments(make_demand, undefined):
    p = Program()
    p.add_varname_procedure(1, "x", 0.0)
    p.add_formula_procedure(2, "x * 10 + #1 + 'unit price'", [1])
    p.add_setenv_procedure(3, {"x": 2.0, "unit price": 0.5}, 2)
    p.add_formula_procedure(4, "x + y", [])
    p.add_setfallback_procedure(5, {"x": 1.0, "y": 5.0}, 4)
    p.add_setenv_procedure(6, {"x": 2.0}, 5)
    assert p.execute(make_demand(), undefined) == 7.0
    p.add_identity_procedure(7, 3)
    assert p.execute(make_demand(), undefined) == 22.5
    p.add_identity_procedure(8, 2)
    assert p.execute(make_demand(), undefined) is undefined


def test_checks_run_in_the_order_parse_subprocedures_index(make_demand):
    p = Program()
    p.add_constant_procedure(5, 1.0)
    with pytest.raises(ValueError) as info:
        p.add_formula_procedure(5, "1 +", [7])
    assert str(info.value).startswith("UnrecognizedEof { location: 3, expected: [")
    with pytest.raises(ValueError, match=r"^Missing procedure index 7$"):
        p.add_formula_procedure(5, "#1", [7])
    with pytest.raises(ValueError, match=r"^Missing procedure index 9$"):
        p.add_formula_procedure(6, "#1", [5, 9, 8])
    p.add_constant_procedure(7, 2.0)
    with pytest.raises(ValueError, match=r"^Duplicated procedure index: 5$"):
        p.add_formula_procedure(5, "#1", [7])
    # None of the failures changed the program.
    assert p.procedure_index == 7
    assert p.execute(make_demand(), None) == 2.0
    p.add_formula_procedure(5 + 1, "#1 * 10", [7])
    assert p.execute(make_demand(), None) == 20.0


OPS = r'["\"*\"", "\"+\"", "\"-\"", "\"/\""]'


@pytest.mark.parametrize("code, message", [
    ("2 %", "InvalidToken { location: 2 }"),
    ("(1", r'UnrecognizedEof { location: 2, expected: ["\")\""] }'),
    ("1 2", f'UnrecognizedToken {{ token: (2, Token(5, "2"), 3), expected: {OPS} }}'),
    ("1 )", 'UnrecognizedToken { token: (2, Token(7, ")"), 3), expected: [] }'),
    ('"a"b', f'UnrecognizedToken {{ token: (3, Token(3, "b"), 4), expected: {OPS} }}'),
    ("", r'''UnrecognizedEof { location: 0, expected: ["\"(\"", "\"-\"", "r#\"\\\"[^\\\"]+\\\"\"#", '''
         r'''"r#\"#[1-9][0-9]*\"#", "r#\"'[^']+'\"#", "r#\"[a-zA-Z][a-zA-Z_0-9]*\"#", '''
         r'''"r#\"\\\\$[1-9][0-9]*\"#", "r#\"\\\\d+(\\\\.\\\\d+)?([eE][\\\\-\\\\+]?\\\\d+)?\"#"] }'''),
    # Positions count UTF-8 bytes, not characters.
    ("'prix unité' x", f'UnrecognizedToken {{ token: (14, Token(3, "x"), 15), expected: {OPS} }}'),
    ("'日本' 2 %", f'UnrecognizedToken {{ token: (9, Token(5, "2"), 10), expected: {OPS} }}'),
    ("1 'a\tb\u0301\u200b'", f'UnrecognizedToken {{ token: (2, Token(2, "\'a\\tb\\u{{301}}\\u{{200b}}\'"), 12), '
                             f'expected: {OPS} }}'),
    ("#18446744073709551616",
     'SubstepTooLarge { token: (0, Token(1, "#18446744073709551616"), 21), max: 18446744073709551615 }'),
])
def test_parse_errors_raise_value_error_with_the_exact_text(code, message):
    p = Program()
    with pytest.raises(ValueError) as info:
        p.add_formula_procedure(1, code, [])
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)
    assert p.procedure_index == 0


OPERATORS = ("Star", "Plus", "Minus", "Slash")
OPERANDS = ("OpenParen", "Minus", "DoubleQuotedName", "HashSubstep", "SingleQuotedName", "BareName",
            "DollarSubstep", "Number")


# The place of a parse error as attributes: (reason, position, end, token, token_kind, expected),
# positions in characters where the message counts UTF-8 bytes.
@pytest.mark.parametrize("code, place", [
    ("97,86", ("InvalidToken", 2, 3, ",", None, ())),
    ("'日本' + é", ("InvalidToken", 7, 8, "é", None, ())),
    ("(1", ("UnrecognizedEof", 2, 2, "", None, ("CloseParen",))),
    ("2 *", ("UnrecognizedEof", 3, 3, "", None, OPERANDS)),
    ("", ("UnrecognizedEof", 0, 0, "", None, OPERANDS)),
    ("'日本' 2 %", ("UnrecognizedToken", 5, 6, "2", "Number", OPERATORS)),
    ("(1 x", ("UnrecognizedToken", 3, 4, "x", "BareName", ("CloseParen", *OPERATORS))),
    ("1 )", ("UnrecognizedToken", 2, 3, ")", "CloseParen", ())),
    ("*2", ("UnrecognizedToken", 0, 1, "*", "Star", OPERANDS)),
    ("#18446744073709551616", ("SubstepTooLarge", 0, 21, "#18446744073709551616", "HashSubstep", ())),
])
@pytest.mark.parametrize("in_matrix", [False, True])
def test_parse_errors_carry_their_place_as_attributes(code, place, in_matrix):
    with pytest.raises(ValueError) as info:
        if in_matrix:
            MatrixProcedure().add_row(MatrixRow(), code)
        else:
            Program().add_formula_procedure(1, code, [])
    error = info.value
    assert (error.reason, error.position, error.end, error.token, error.token_kind, error.expected) == place
    assert str(error).startswith(place[0])  # the message is the parser's text, unchanged
    assert code[error.position:error.end] == error.token


@pytest.mark.parametrize("code, tokens", [
    ("'prix unité' * #2 + $1 - x_1 / 2.5e-3",
     [("SingleQuotedName", "'prix unité'", 0, 12), ("Star", "*", 13, 14), ("HashSubstep", "#2", 15, 17),
      ("Plus", "+", 18, 19), ("DollarSubstep", "$1", 20, 22), ("Minus", "-", 23, 24),
      ("BareName", "x_1", 25, 28), ("Slash", "/", 29, 30), ("Number", "2.5e-3", 31, 37)]),
    ('("日本")', [("OpenParen", "(", 0, 1), ("DoubleQuotedName", '"日本"', 1, 5), ("CloseParen", ")", 5, 6)]),
])
def test_formula_tokens_are_the_parsers_with_character_positions(code, tokens):
    assert Program.formula_tokens(code) == tokens
    assert Program().formula_tokens(code=code) == tokens
    for _, text, start, end in tokens:
        assert code[start:end] == text


def test_formula_tokens_refuse_what_the_parser_refuses():
    with pytest.raises(ValueError) as info:
        Program.formula_tokens("1 +")
    assert str(info.value).startswith("UnrecognizedEof { location: 3")
    assert info.value.position == 3


@pytest.mark.parametrize("kwargs, exc, parameter", [
    ({"index": -1}, OverflowError, "index"),
    ({"code": b"1"}, TypeError, "code"),
    ({"code": None}, TypeError, "code"),
    ({"code": "\udc80"}, UnicodeEncodeError, "code"),
    ({"procedures": "1"}, TypeError, "procedures"),
    ({"procedures": [1, -2]}, OverflowError, "procedures"),
    ({"procedures": [1.0]}, TypeError, "procedures"),
    ({"procedures": 1}, TypeError, "procedures"),
])
def test_conversion_failures_name_the_parameter(kwargs, exc, parameter):
    p = Program()
    p.add_constant_procedure(1, 1.0)
    arguments = {"index": 2, "code": "#1", "procedures": [1], **kwargs}
    with pytest.raises(exc) as info:
        p.add_formula_procedure(**arguments)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    assert p.procedure_index == 1


def test_arguments_bind_by_position_or_keyword(make_demand):
    p = Program()
    p.add_constant_procedure(1, 4.0)
    p.add_formula_procedure(2, "#1 + 1", (1,))
    p.add_formula_procedure(code="#1 * 2", procedures=[2], index=3)
    assert p.execute(make_demand(), None) == 10.0
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'procedures'"):
        p.add_formula_procedure(4, "1")
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'procs'"):
        p.add_formula_procedure(4, "1", procs=[])


def test_docstring_and_text_signature():
    m = Program.add_formula_procedure
    assert m.__text_signature__ == "(index: ProcedureIndex, code: str, procedures: List[ProcedureIndex])"
    assert m.__doc__ == (
        "Add a FormulaProcedure to the current program with the given `index`.\n\n"
        "All sub-procedures must have been already added to the program.\n"
        "Otherwise, raise a ValueError.")


@pytest.mark.parametrize("code, expected", [
    ("(" * 100_000 + "#1" + ")" * 100_000, 2.0),
    ("-" * 100_000 + "#1", 2.0),
    ("#1+" * 100_000 + "1", 200_001.0),
    ("1+(" * 100_000 + "#1" + ")" * 100_000, 100_002.0),
])
def test_deep_formulas_parse_and_run(code, expected, make_demand):
    p = program_with_constants(p1=2.0)
    p.add_formula_procedure(2, code, [1])
    assert p.execute(make_demand(), None) == expected
    assert p.copy().execute_many([make_demand()] * 3, None) == [expected] * 3


def test_threads_share_formulas(make_demand):
    p = program_with_constants(p1=2.0, p2=3.0)
    p.add_formula_procedure(3, "(#1 + #2) * q - -#1", [1, 2])
    p.add_setenv_procedure(4, {"q": 4.0}, 3)
    demands = [make_demand()] * 500
    results = []

    def work():
        results.append(p.execute_many(demands, None))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [[22.0] * 500] * 4
