"""Explanations as a tree for the terminal: the demand's own inputs with their types at the top,
then each procedure under its caller, by its source name and kind, with the branch taken, the
matrix row that matched and its conditions, each formula with the values it computed with, the
backtracks, and a pointer at the step where an undefined price came from.

Built on rich's Tree: colour where the terminal has it, the same text without colour where it
has not (a pipe, a file, NO_COLOR), since rich decides that from the console it prints to. Each
label is laid out here for the console's width, breaking only between phrases, so that a
condition such as `customer_group = trade` or a note such as `caught 1 backtrack` is never cut
in two; rich would break at any space.
"""

from __future__ import annotations

import decimal

from collections.abc import Iterator
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from typing import Any

from ..catalog import formulas
from ..catalog.compile import CompiledProduct
from ..description.schema import EnvironmentSource, FallbackSource, FormulaSource, MatrixSource, Range, Row
from .explain import Explanation, Step, _branch_label, _outcome, rounding_note
from ..money import money_of
from ..undefined import Undefined
from ..values import Reference, printable, value_text

_OUTCOME_STYLE = {"value": "green", "undefined": "bold red", "backtrack": "yellow"}
# Columns a rich Tree indents each level by ("├── ").
_GUIDE = 4
# Continuation lines of a label are indented by this much under its first line.
_HANG = "  "


def _value(value: Any) -> str:
    # Ten significant digits: a price's float noise (23.085000000000004) is not the reader's.
    return value_text(value, digits=10)


# The kinds of a demand's inputs, in the description's words; bool before int, which it is too.
_KINDS: tuple[tuple[type | tuple[type, ...], str], ...] = (
    (bool, "boolean"), ((int, float), "number"), (str, "text"), (datetime, "date-time"),
    (timedelta, "duration"), ((Reference, tuple), "reference"))


def _type(value: Any) -> str:
    return next((word for kinds, word in _KINDS if isinstance(value, kinds)), type(value).__name__)


def _condition(subject: str, condition: Any) -> str:
    if isinstance(condition, Range):
        return f"{subject} in {condition.band().text(_value)}"
    return f"{subject} = {_value(condition)}"


def _row_tests(row: Row) -> list[str]:
    tests = [_condition(name, c) for name, c in row.attrs.items()]
    tests += [_condition(name, getattr(row, name)) for name in ("quantity", "date", "start_date")
              if getattr(row, name) is not None]
    return tests


def row_conditions(row: Row) -> str:
    """A matrix row's conditions as one line, attributes first, then quantity and dates."""
    return ", ".join(_row_tests(row)) or "no conditions"


def _row_bindings(row: Row) -> list[str]:
    parts = [f"{k} = {_value(v)}" for k, v in row.vars.items()]
    parts += [f"default {k} = {_value(v)}" for k, v in row.defaults.items()]
    return parts


@dataclass
class _Label:
    """A label as lines of phrases: each phrase is kept whole on one line; the separator before
    it is dropped at a line break, its punctuation staying at the end of the line before."""

    lines: list[list[tuple[str, str, str]]] = field(default_factory=lambda: [[]])  # (separator, text, style)

    def add(self, text: str, style: str = "", sep: str = " ") -> None:
        # Names, values, titles and formulas come from a description or a demand: escaped here,
        # they cannot drive the terminal.
        self.lines[-1].append((sep, printable(text), style))

    def newline(self) -> None:
        self.lines.append([])

    def render(self, width: int | None) -> Any:
        from rich.cells import cell_len
        from rich.text import Text

        out = Text()
        for n, line in enumerate(self.lines):
            if n:
                out.append("\n")
            column = 0
            pieces = _split_long(line, width)
            for i, (sep, text, style) in enumerate(pieces):
                sep = sep if i else ""
                # The next phrase's punctuation must still fit on this line if it breaks there.
                after = pieces[i + 1][0].rstrip() if i + 1 < len(pieces) else ""
                if width is not None and column > 0 and column + cell_len(sep + text + after) > width:
                    out.append(sep.rstrip(), style)
                    out.append("\n" + _HANG)
                    column, sep = cell_len(_HANG), ""
                out.append(sep, style)
                out.append(text, style)
                column += cell_len(sep + text)
        return out


def _split_long(line: list[tuple[str, str, str]], width: int | None) -> list[tuple[str, str, str]]:
    """A phrase wider than a whole line can only be broken at its spaces."""
    if width is None:
        return line
    from rich.cells import cell_len

    out: list[tuple[str, str, str]] = []
    for sep, text, style in line:
        if cell_len(text) <= width - cell_len(_HANG):
            out.append((sep, text, style))
            continue
        for k, word in enumerate(text.split(" ")):
            out.append((sep if k == 0 else " ", word, style))
    return out


def _number(value: float) -> str:
    text = _value(value)
    return f"({text})" if text.startswith("-") else text


def _variables(path: list[Any]) -> dict[str, float]:
    """The variables bound for a step whose enclosing sources are `path` (outermost first):
    an environment overrides what is bound further out, a fallback fills only what nothing
    binds, the outermost fallback first."""
    bound: dict[str, float] = {}
    defaults: dict[str, float] = {}
    for source in path:
        if isinstance(source, EnvironmentSource):
            bound.update(source.variables)
        elif isinstance(source, FallbackSource):
            for name, value in source.variables.items():
                defaults.setdefault(name, value)
    return {**defaults, **bound}


def _add_exact(label: _Label, step: Step, formula: str, values: dict[str, float]) -> None:
    """A decimal step shows its rounded value; its formula's own value, before the rounding,
    ends the formula's line where the two differ."""
    exact = formulas.exact_value(formula, values) if step.decimal else None
    if exact is not None and step.value is not None and exact != decimal.Decimal(repr(step.value)):
        label.add(f"= {_exact_text(exact)}", "dim")


def _exact_text(value: decimal.Decimal) -> str:
    """An exact value as a plain decimal (917.875, never 9.17875E+2)."""
    text = format(value.normalize(), "f")
    return text if not text.startswith("-") else f"({text})"


def _substituted(formula: str, values: dict[str, float]) -> str | None:
    """The formula with the values it computed with in place of its names; None when it does
    not parse (a refused formula never runs) or no name has a value."""
    try:
        used = {name for name, _, _ in formulas.names(formula)}
    except ValueError:
        return None
    replacements = {name: _number(values[name]) for name in used if name in values}
    return formulas.substitute(formula, replacements) if replacements else None


def _input_values(steps: list[Step], i: int, source: FormulaSource, product: CompiledProduct | None = None,
                  variables: dict[str, float] | None = None) -> dict[str, float]:
    """The values of a formula step's inputs: the first value each input's source gave among
    the steps directly under it. A source of a used product names its inputs as that product
    does (`rate` for the step `net.rate`). An input that is itself a formula computed inside
    this one (a decimal formula takes its input formulas in, so that no step of theirs runs) is
    worked out from the same steps, exactly."""
    below: dict[str, float] = {}
    j = i + 1
    while j < len(steps) and steps[j].depth > steps[i].depth:
        child = steps[j]
        if child.depth == steps[i].depth + 1 and child.value is not None:
            below.setdefault(child.name, child.value)
        j += 1
    prefix = steps[i].name.rpartition(".")[0]
    return _formula_inputs(source, below, f"{prefix}." if prefix else "", product, variables or {}, 0)


# How deep formulas taken into another are worked out; deeper ones stay names.
_MAX_INLINED = 16


def _formula_inputs(source: FormulaSource, below: dict[str, float], prefix: str, product: CompiledProduct | None,
                    variables: dict[str, float], depth: int) -> dict[str, float]:
    found: dict[str, float] = {}
    for name, ref in source.inputs.items():
        for step_name in (ref, prefix + ref):
            if step_name in below:
                found[name] = below[step_name]
                break
        else:
            inner = product.sources.get(prefix + ref) if product is not None else None
            if isinstance(inner, FormulaSource) and depth < _MAX_INLINED:
                values = {**variables, **_formula_inputs(inner, below, prefix, product, variables, depth + 1)}
                exact = formulas.exact_value(inner.formula, values)
                if exact is not None:
                    found[name] = float(exact)
    return found


def _origins(steps: list[Step]) -> set[int]:
    """Positions of the undefined steps that made their undefined result themselves: no step
    directly under them is undefined too (a parent passing a child's undefined on is not)."""
    origins = set()
    for i, step in enumerate(steps):
        if step.outcome != "undefined":
            continue
        j = i + 1
        passed_on = False
        while j < len(steps) and steps[j].depth > step.depth:
            if steps[j].depth == step.depth + 1 and steps[j].outcome == "undefined":
                passed_on = True
            j += 1
        if not passed_on:
            origins.add(i)
    return origins


def _inputs_label(explanation: Explanation) -> _Label | None:
    demand = explanation.demand
    if demand is None:
        return None
    label = _Label()
    label.add("demand", "bold")
    inputs: list[tuple[str, Any]] = [("date", demand.date), ("start_date", demand.start_date or demand.date),
                                     ("quantity", float(demand.quantity)), *demand.attrs.items()]
    for k, (name, value) in enumerate(inputs):
        label.add(f"{name} = {_value(value)} ({_type(value)})", "", ": " if k == 0 else "; ")
    return label


def _step_label(explanation: Explanation, i: int, path: list[Any], product: CompiledProduct | None,
                origin: bool) -> _Label:
    step = explanation.steps[i]
    source = product.sources.get(step.name) if product is not None else None
    label = _Label()
    label.add(step.name, "bold")
    label.add(f"({step.kind})", "dim")
    # The value in full (39.23499999999999, not 39.235): a rounding that went the unexpected way
    # shows why. A whole number in the form the demand's line and the formulas give it (11, not 11.0).
    label.add(_outcome(step, value_text), _OUTCOME_STYLE.get(step.outcome, ""))
    notes: list[str] = []
    if step.branch is not None:
        notes.append(_branch_label(source, step.branch, _value))
    elif step.kind == "branch" and step.outcome != "value":
        notes.append("no branch gave a price")
    if step.row is None and step.kind == "matrix" and step.branch is None:
        notes.append("no row matched")
    if step.backtracks:
        notes.append(f"caught {step.backtracks} backtrack{'s' if step.backtracks > 1 else ''}")
    if (rounded := rounding_note(step)) is not None:
        notes.append(rounded)
    if step.row is not None and not (isinstance(source, MatrixSource) and step.row < len(source.rows)):
        notes.append(f"matched row {step.row + 1}")
    for note in notes:
        # "took branch 2 (zone = eu)": the test may go to the next line, whole.
        head, paren, test = note.partition(" (")
        label.add(head, "cyan", "; ")
        if paren:
            label.add("(" + test, "cyan")
    if origin:
        label.add("← the missing price comes from here", "bold red", "  ")
    variables = _variables(path)
    if isinstance(source, FormulaSource):
        values = {**variables, **_input_values(explanation.steps, i, source, product, variables)}
        label.newline()
        label.add("formula", "dim")
        label.add(source.formula, "dim")
        if (substituted := _substituted(source.formula, values)) is not None:
            label.add(f"= {substituted}", "dim")
            _add_exact(label, step, source.formula, values)
    if isinstance(source, MatrixSource) and step.row is not None and step.row < len(source.rows):
        row = source.rows[step.row]
        label.newline()
        label.add(f"matched row {step.row + 1}:", "cyan")
        for k, test in enumerate(_row_tests(row) or ["no conditions"]):
            label.add(test, "cyan", " " if k == 0 else ", ")
        label.newline()
        bindings = _row_bindings(row)
        for k, binding in enumerate(bindings):
            label.add(binding, "dim", "" if k == 0 else ", ")
        if isinstance(row.result, str):
            label.add(f"result {row.result}", "dim", "; " if bindings else "")
            row_values = {**{k: v for k, v in row.defaults.items()}, **variables, **row.vars}
            if (substituted := _substituted(row.result, row_values)) is not None:
                label.add(f"= {substituted}", "dim")
                _add_exact(label, step, row.result, row_values)
        else:
            label.add(f"result {_value(row.result)}", "dim", "; " if bindings else "")
    return label


def explanation_tree(explanation: Explanation, product: CompiledProduct | None = None, *,
                     width: int | None = None) -> Any:
    """The explanation as a rich `Tree` (print it with a rich Console). With `width`, the
    console's width in columns, each label is laid out to fit it, breaking only between phrases."""
    from rich.text import Text
    from rich.tree import Tree

    def fit(level: int) -> int | None:
        return None if width is None else max(width - _GUIDE * level, 20)

    if explanation.price is Undefined:
        head = Text.assemble((f"{explanation.product}: ", "bold"), ("no price", "bold red"),
                             f" ({printable(explanation.title)})" if explanation.title else "")
    else:
        shown_price = _value(explanation.price)
        money = money_of(product.product) if product is not None else None
        if money is not None and isinstance(explanation.price, float):
            # The price as `calvora price` prints it: with the product's places and currency.
            shown_price = money.text(explanation.price, explanation.product)
        head = Text.assemble((f"{explanation.product}: ", "bold"), (f"price {shown_price}", "bold green"))
    root = Tree(head, guide_style="dim")
    if (inputs := _inputs_label(explanation)) is not None:
        root.add(inputs.render(fit(1)))
    parents: list[Any] = [root]
    for step, label in zip(explanation.steps, _labels(explanation, product)):
        del parents[step.depth + 1:]
        # A trace skips no depth, but one cut short by the step limit may end anywhere.
        level = min(step.depth, len(parents) - 1)
        parents.append(parents[level].add(label.render(fit(level + 1))))
    if explanation.omitted:
        root.add(Text(f"... {explanation.omitted:,} more steps not recorded", "dim"))
    return root


def _labels(explanation: Explanation, product: CompiledProduct | None) -> Iterator[_Label]:
    """Each step's label, in the order of the steps."""
    path: list[Any] = []  # the sources enclosing the current step, outermost first
    origins = _origins(explanation.steps)
    for i, step in enumerate(explanation.steps):
        source = product.sources.get(step.name) if product is not None else None
        del path[step.depth:]
        yield _step_label(explanation, i, path, product, i in origins)
        path.append(source)


def explanation_lines(explanation: Explanation, product: CompiledProduct | None = None
                      ) -> dict[str, Any]:
    """The tree's labels as data, for a page to lay out: `demand`, the inputs' line, and per step
    its depth, outcome and lines, each line a list of `[text, style]` phrases (the separator in
    front of each phrase's text; styles as rich names them). The same words as the terminal's
    tree, without its layout."""

    def lines(label: _Label) -> list[list[list[str]]]:
        return [[[(sep if k else "") + text, style] for k, (sep, text, style) in enumerate(line)]
                for line in label.lines]

    inputs = _inputs_label(explanation)
    steps = [{"depth": step.depth, "outcome": step.outcome, "lines": lines(label)}
             for step, label in zip(explanation.steps, _labels(explanation, product))]
    return {"demand": lines(inputs) if inputs is not None else None, "steps": steps}


def step_texts(explanation: Explanation, product: CompiledProduct | None = None) -> list[list[str]]:
    """Each step's label as plain lines, in the words of the terminal's tree: the step's own
    line, then its formula with the values it computed with (and the exact value before a
    rounding), or the row it matched and that row's result."""
    return [["".join((sep if k else "") + text for k, (sep, text, _) in enumerate(line)) for line in label.lines]
            for label in _labels(explanation, product)]


def print_explanation(explanation: Explanation, product: CompiledProduct | None = None, console: Any = None) -> None:
    """Print the explanation's tree to `console` (default: standard output), laid out for its width."""
    from rich.console import Console

    console = console or Console(highlight=False)
    console.print(explanation_tree(explanation, product, width=console.width))


__all__ = ["explanation_lines", "explanation_tree", "print_explanation", "row_conditions", "step_texts"]
