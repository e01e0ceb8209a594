"""Formula text as the description writes it: names of a formula source's inputs become the
module's substep references, and a formula the module refuses is described in words, with a
caret under the offending token.

The module's parser is the one authority on the language: tokens come from
`Program.formula_tokens`, and the place of a parse error from the attributes of the ValueError
the module raises (`reason`, `position`, `end`, `token`, `token_kind`, `expected`). Nothing here
reads the module's error text; it is kept, unchanged, as the problem's technical detail."""

from __future__ import annotations

import decimal
from dataclasses import dataclass

from .._lowlevel import Program

Token = tuple[str, str, int, int]  # kind, text, start, end (characters)

_NAMES = ("BareName", "DoubleQuotedName", "SingleQuotedName")
_SUBSTEPS = ("HashSubstep", "DollarSubstep")
_OPERATORS = ("Star", "Plus", "Minus", "Slash")
_SYMBOLS = {"OpenParen": "(", "CloseParen": ")", "Star": "*", "Plus": "+", "Minus": "-", "Slash": "/"}
_OPERANDS = {"Number": "a number", **{k: "a name" for k in _NAMES}, **{k: "a reference" for k in _SUBSTEPS}}
# What a reader would write instead of a character the language lacks.
_INSTEAD = {"×": 'multiply with "*"', "·": 'multiply with "*"', "÷": 'divide with "/"', "−": 'subtract with "-"',
            "^": "the language has no powers; multiply instead", "%": 'write a percentage as a factor: 5% is 0.05',
            '"': "a quoted name is not closed", "'": "a quoted name is not closed",
            "#": "references are #1, #2, ...", "$": "references are $1, $2, ..."}


@dataclass(frozen=True)
class FormulaProblem:
    """Why the module refuses a formula, in words.

    `line` and `column` count from 1 within the formula's text; `caret` shows the formula's
    line with carets under the offending token; `engine` is the module's own message."""

    message: str
    line: int
    column: int
    caret: str
    engine: str


def _parse(text: str) -> tuple[list[Token], ValueError | None]:
    try:
        return Program.formula_tokens(text), None
    except ValueError as error:
        return [], error


def tokens(text: str) -> list[Token]:
    """The module's tokens of a formula it accepts (ValueError otherwise)."""
    found, error = _parse(text)
    if error is not None:
        raise error
    return found


def problem(text: str, *, in_matrix: bool = False) -> FormulaProblem | None:
    """Why the module refuses `text` as a formula (in a matrix row, where a formula may not name
    substeps), or None when it accepts it."""
    found, error = _parse(text)
    if error is not None:
        return _described(text, error)
    if in_matrix:
        for kind, token, start, end in found:
            if kind in _SUBSTEPS:
                engine = _matrix_refusal(text)
                return _at(text, start, end, f"{_quoted(token)}: a matrix row's result cannot refer to other "
                                             "sources; use the row's variables", engine)
    return None


def _matrix_refusal(text: str) -> str:
    from .._lowlevel import MatrixProcedure, MatrixRow

    try:
        MatrixProcedure().add_row(MatrixRow(), text)
    except ValueError as error:
        return str(error)
    return ""


def names(text: str) -> list[tuple[str, int, int]]:
    """Variable names of an accepted formula with their character spans (quotes included in the
    span, not in the name)."""
    out = []
    for kind, token, start, end in tokens(text):
        if kind == "BareName":
            out.append((token, start, end))
        elif kind in _NAMES:
            out.append((token[1:-1], start, end))
    return out


def substeps(text: str) -> list[str]:
    return [token for kind, token, _, _ in tokens(text) if kind in _SUBSTEPS]


def with_substeps(text: str, inputs: list[str]) -> str:
    """The formula with each name of `inputs` replaced by `#k`, k its 1-based position."""
    position = {name: k for k, name in enumerate(inputs, start=1)}
    return substitute(text, {name: f"#{k}" for name, k in position.items()})


def substitute(text: str, replacements: dict[str, str]) -> str:
    """The formula with each name that `replacements` maps replaced by its text."""
    out, last = [], 0
    for name, start, end in names(text):
        if name in replacements:
            out.append(text[last:start])
            out.append(replacements[name])
            last = end
    out.append(text[last:])
    return "".join(out)


def _quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _expected(kinds: tuple[str, ...]) -> str:
    """What the module expected, as a reader would say it."""
    words: list[str] = []
    if all(k in kinds for k in _OPERATORS):
        operators = "an operator (+, -, *, /)"
    else:
        operators = ""
    for kind in kinds:
        if kind in _SUBSTEPS:
            continue  # descriptions name a formula's inputs; numbering them is refused anyway
        if operators and kind in _OPERATORS:
            word = operators
        elif kind in _SYMBOLS:
            word = _quoted(_SYMBOLS[kind])
        else:
            word = _OPERANDS.get(kind, kind)
        if word not in words:
            words.append(word)
    # Operands first, then operators, then the symbols an operand may start with.
    order = ["a number", "a name", operators or "-", '")"']
    words.sort(key=lambda w: order.index(w) if w in order else len(order))
    if len(words) <= 1:
        return "".join(words) or "nothing more"
    return ", ".join(words[:-1]) + " or " + words[-1]


def _described(text: str, error: ValueError) -> FormulaProblem:
    reason = getattr(error, "reason", None)
    start, end = getattr(error, "position", 0), getattr(error, "end", 0)
    token, kind, expected = getattr(error, "token", ""), getattr(error, "token_kind", None), getattr(error, "expected", ())
    if reason == "InvalidToken":
        message = f"{_quoted(token)} is not part of the formula language"
        if token == "," and start > 0 and text[start - 1].isdigit():
            message = f"{_quoted(token)} is not part of a number; write decimals with a point"
        elif token in _INSTEAD:
            message += "; " + _INSTEAD[token]
    elif reason == "UnrecognizedEof":
        if not text.strip():
            message = "the formula is empty"
        else:
            message = f"the formula ends where {_expected(expected)} is expected"
        # The formula ends at its last character: point there.
        start, end = max(start - 1, 0), max(start, 1)
    elif reason == "UnrecognizedToken":
        if kind == "CloseParen" and not expected:
            message = f'{_quoted(token)} has no matching "("'
        else:
            what = _quoted(token) if kind in _SYMBOLS else f"the {_OPERANDS.get(kind or '', 'a token')[2:]} {token}"
            message = f"{what} is not expected here; expected {_expected(expected)}"
    elif reason == "SubstepTooLarge":
        message = f"the reference {token} is too large"
    else:  # a refusal that carries no place (none is known today)
        message, start, end = str(error), 0, 0
    return _at(text, start, end, message, str(error))


def _at(text: str, start: int, end: int, message: str, engine: str) -> FormulaProblem:
    line_start = text.rfind("\n", 0, start) + 1
    line_end = text.find("\n", start)
    line = text[line_start: line_end if line_end >= 0 else len(text)]
    width = max(min(end, line_start + len(line)) - start, 1)
    caret = f"    {line}\n    {' ' * (start - line_start)}{'^' * width}"
    return FormulaProblem(message, text.count("\n", 0, start) + 1, start - line_start + 1, caret, engine)


# Digits an exact value is shown with: more than any price has, few enough that an unending
# quotient (1 / 3) stays one line.
_SHOWN_DIGITS = 28


def exact_value(text: str, values: dict[str, float]) -> decimal.Decimal | None:
    """The formula's value in decimal on the shortest decimal forms of `values` (its names'
    values), as an exact description computes it: what an explanation shows before a rounding
    (917.875, where the price is 917.88). None when a name has no value, the formula names a
    substep, divides by zero or does not parse."""
    try:
        found = [(kind, token) for kind, token, _, _ in tokens(text)]
    except ValueError:
        return None
    context = decimal.Context(prec=_SHOWN_DIGITS, traps=[decimal.DivisionByZero, decimal.InvalidOperation])
    at = 0

    def operand() -> decimal.Decimal:
        nonlocal at
        kind, token = found[at]
        at += 1
        if kind == "Minus":
            return context.minus(operand())
        if kind == "Plus":
            return operand()
        if kind == "OpenParen":
            inner = expression()
            at += 1  # the closing parenthesis: the module's parser accepted the formula
            return inner
        if kind == "Number":
            return decimal.Decimal(token)
        name = token if kind == "BareName" else token[1:-1] if kind in _NAMES else None
        if name is None or name not in values:
            raise LookupError(token)
        return decimal.Decimal(repr(float(values[name])))

    def expression(lowest: int = 0) -> decimal.Decimal:
        nonlocal at
        left = operand()
        while at < len(found) and found[at][0] in _PRECEDENCE and _PRECEDENCE[found[at][0]] >= lowest:
            kind = found[at][0]
            at += 1
            right = expression(_PRECEDENCE[kind] + 1)
            left = _APPLY[kind](context, left, right)
        return left

    try:
        value = expression()
    except (LookupError, decimal.DecimalException, IndexError):
        return None
    return value if value.is_finite() else None


_PRECEDENCE = {"Plus": 1, "Minus": 1, "Star": 2, "Slash": 2}
_APPLY = {"Plus": decimal.Context.add, "Minus": decimal.Context.subtract, "Star": decimal.Context.multiply,
          "Slash": decimal.Context.divide}
