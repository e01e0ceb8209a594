"""Explanations as a tree for the terminal: each procedure under its caller, by its source name
and kind, with the branch taken, the matrix row that matched and its conditions, the backtracks,
and a pointer at the step where an undefined price came from.

Built on rich's Tree: colour where the terminal has it, the same text without colour where it
has not (a pipe, a file, NO_COLOR), since rich decides that from the console it prints to.
"""

from __future__ import annotations

from datetime import datetime
from typing import Any

from .compile import CompiledProduct
from .schema import MatrixSource, Range, Row
from .explain import Explanation, Step, _branch_label, _outcome
from .undefined import Undefined
from .values import Reference

_OUTCOME_STYLE = {"value": "green", "undefined": "bold red", "backtrack": "yellow"}


def _value(value: Any) -> str:
    """A value as a reader of prices writes it: 5 not 5.0, 23.085 not 23.085000000000004, a
    date-time at midnight as its date, strings without quotes."""
    if isinstance(value, datetime):
        return value.date().isoformat() if value.time() == datetime.min.time() else value.isoformat(sep=" ")
    if isinstance(value, float):
        return f"{value:.10g}"
    if isinstance(value, tuple) and len(value) == 2:
        return str(Reference(*value))
    return str(value)


def _in_range(subject: str, low: Any, high: Any) -> str:
    return f"{subject} in [{'…' if low is None else _value(low)}, {'…' if high is None else _value(high)})"


def _condition(subject: str, condition: Any) -> str:
    if isinstance(condition, Range):
        return _in_range(subject, condition.from_, condition.to)
    return f"{subject} = {_value(condition)}"


def row_conditions(row: Row) -> str:
    """A matrix row's conditions as one line, attributes first, then quantity and dates."""
    tests = [_condition(name, c) for name, c in row.attrs.items()]
    tests += [_condition(name, getattr(row, name)) for name in ("quantity", "date", "start_date")
              if getattr(row, name) is not None]
    return ", ".join(tests) or "no conditions"


def row_result(row: Row) -> str:
    parts = []
    if row.vars:
        parts.append(", ".join(f"{k} = {_value(v)}" for k, v in row.vars.items()))
    if row.defaults:
        parts.append("defaults " + ", ".join(f"{k} = {_value(v)}" for k, v in row.defaults.items()))
    result = row.result if isinstance(row.result, str) else _value(row.result)
    return "; ".join([*parts, f"result {result}"])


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


def explanation_tree(explanation: Explanation, product: CompiledProduct | None = None) -> Any:
    """The explanation as a rich `Tree` (print it with a rich Console)."""
    from rich.text import Text
    from rich.tree import Tree

    if explanation.price is Undefined:
        head = Text.assemble((f"{explanation.product}: ", "bold"), ("no price", "bold red"),
                             f" ({explanation.title})" if explanation.title else "")
    else:
        head = Text.assemble((f"{explanation.product}: ", "bold"), (f"price {_value(explanation.price)}", "bold green"))
    root = Tree(head, guide_style="dim")
    parents: list[Any] = [root]
    origins = _origins(explanation.steps)
    for i, step in enumerate(explanation.steps):
        source = product.product.sources.get(step.name) if product is not None else None
        label = Text.assemble((step.name, "bold"), (f" ({step.kind}) ", "dim"),
                              (_outcome(step, _value), _OUTCOME_STYLE.get(step.outcome, "")))
        notes = []
        if step.branch is not None:
            notes.append(_branch_label(source, step.branch, _value))
        elif step.kind == "branch" and step.outcome != "value":
            notes.append("no branch gave a price")
        if step.row is None and step.kind == "matrix":
            notes.append("no row matched")
        if step.backtracks:
            notes.append(f"caught {step.backtracks} backtrack{'s' if step.backtracks > 1 else ''}")
        if notes:
            label.append("; " + "; ".join(notes), "cyan")
        if i in origins:
            label.append("  ← the missing price comes from here", "bold red")
        if step.row is not None:
            if isinstance(source, MatrixSource) and step.row < len(source.rows):
                row = source.rows[step.row]
                label.append(f"\nmatched row {step.row + 1}: {row_conditions(row)}", "cyan")
                label.append(f"\n{row_result(row)}", "dim")
            else:
                label.append(f"; matched row {step.row + 1}", "cyan")
        del parents[step.depth + 1:]
        # A trace skips no depth, but one cut short by the step limit may end anywhere.
        parent = parents[min(step.depth, len(parents) - 1)]
        parents.append(parent.add(label))
    if explanation.omitted:
        root.add(Text(f"... {explanation.omitted:,} more steps not recorded", "dim"))
    return root


def print_explanation(explanation: Explanation, product: CompiledProduct | None = None, console: Any = None) -> None:
    """Print the explanation's tree to `console` (default: standard output)."""
    from rich.console import Console

    (console or Console(highlight=False)).print(explanation_tree(explanation, product))


__all__ = ["explanation_tree", "print_explanation", "row_conditions"]
