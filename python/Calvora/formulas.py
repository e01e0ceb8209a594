"""Formula text as the description writes it: names of a formula source's inputs become the
module's substep references, and a parse error is shown with a caret under the offending token.

The module's parser is the one authority on the language; this file only finds name tokens in
texts the module has already accepted, and reads the positions out of its error texts."""

from __future__ import annotations

import re

from ._lowlevel import MatrixProcedure, MatrixRow, Program

_TOKEN = re.compile(
    r"""(?P<space>\s+)|"(?P<dq>[^"]+)"|'(?P<sq>[^']+)'|(?P<substep>[#$][0-9]+)"""
    r"""|(?P<name>[a-zA-Z][a-zA-Z_0-9]*)|(?P<number>[0-9]+(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?)|(?P<op>.)""",
    re.DOTALL,
)
_SPAN = re.compile(r"token: \((\d+), Token\(\d+, .*\), (\d+)\)")
_LOCATION = re.compile(r"location: (\d+)")


def parse_error(text: str, *, in_matrix: bool = False) -> str | None:
    """The module's error text for a formula, or None when it parses (in a matrix row, a
    formula may not name substeps)."""
    try:
        if in_matrix:
            MatrixProcedure().add_row(MatrixRow(), text)
        else:
            Program().add_formula_procedure(1, text, [])
    except ValueError as error:
        return str(error)
    return None


def names(text: str) -> list[tuple[str, int, int]]:
    """Variable names of a parsed formula with their character spans (quotes included)."""
    out = []
    for match in _TOKEN.finditer(text):
        kind = match.lastgroup
        if kind in ("name", "dq", "sq"):
            out.append((match[kind], match.start(), match.end()))
    return out


def substeps(text: str) -> list[str]:
    return [m["substep"] for m in _TOKEN.finditer(text) if m.lastgroup == "substep"]


def with_substeps(text: str, inputs: list[str]) -> str:
    """The formula with each name of `inputs` replaced by `#k`, k its 1-based position."""
    return substitute(text, {name: f"#{k}" for k, name in enumerate(inputs, start=1)})


def substitute(text: str, replacements: dict[str, str]) -> str:
    """The formula with each name that `replacements` holds replaced by its text."""
    out, last = [], 0
    for name, start, end in names(text):
        if name in replacements:
            out.append(text[last:start])
            out.append(replacements[name])
            last = end
    out.append(text[last:])
    return "".join(out)


def caret(text: str, error: str) -> str | None:
    """The formula's line with carets under the token that an error text names."""
    span = _SPAN.search(error)
    if span:
        start, end = int(span[1]), int(span[2])
    else:
        location = _LOCATION.search(error)
        if not location:
            return None
        start = int(location[1])
        end = start + (0 if error.startswith("UnrecognizedEof") else 1)
    raw = text.encode("utf-8")
    # Error positions count UTF-8 bytes; the display counts characters.
    first = len(raw[:start].decode("utf-8", errors="ignore"))
    last = max(first + 1, len(raw[:end].decode("utf-8", errors="ignore")))
    line_start = text.rfind("\n", 0, first) + 1
    line_end = text.find("\n", first)
    line = text[line_start: line_end if line_end >= 0 else len(text)]
    width = min(last, line_start + len(line) + 1) - first
    return f"    {line}\n    {' ' * (first - line_start)}{'^' * max(width, 1)}"
