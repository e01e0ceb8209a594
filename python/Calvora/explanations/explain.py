"""Explanations: one demand priced with a trace, the trace's procedure indices mapped back to
the description's source names, and a plain-text rendering.

Building an explanation (`explain`) and rendering it (`render_explanation`) are kept apart, so
that other renderings (a coloured tree) can take the same `Explanation`."""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from typing import Any, Literal

from .._lowlevel import UnitaryDemand
from ..catalog.compile import CompiledProduct, missing_title
from ..catalog.demand import DemandData
from ..description.schema import BranchSource, LookupSource, MatrixSource
from ..typing import RoundingMethod
from ..undefined import Undefined
from ..values import shown

# The procedure kinds the module's trace names, as the description calls them (a step of a
# compiled description takes its source's own kind).
KIND_NAMES = {"backtracking_branch": "branch", "value_branch": "branch", "decimal_formula": "formula",
              "decimal_matrix": "matrix"}


@dataclass(frozen=True)
class Step:
    """One procedure visited. `outcome` is "value", "undefined" or "backtrack"; `branch` is
    the position of the branch that gave the outcome (None: no branch held or all backtracked),
    the otherwise branch coming after the listed ones; `row` the matrix row that matched;
    `backtracks` how many backtracking signals this branching caught; `decimal` whether it
    computed in decimal under a `round`, and `rounding` the digits and method it rounded its
    result to (None for an input of a decimal formula, passed on unrounded)."""

    depth: int
    index: int
    name: str
    kind: str
    outcome: str
    value: float | None
    title: str | None
    branch: int | None
    row: int | None
    backtracks: int
    rounding: tuple[int, RoundingMethod | Literal["CEILING", "FLOOR"]] | None = None
    decimal: bool = False
    unrounded: float | None = None  # a source that computes nothing: its own value, before rounding


@dataclass(frozen=True)
class Explanation:
    product: str
    price: Any  # a float, or `Undefined`
    title: str | None  # why there is no price, when the price is undefined
    steps: list[Step]
    omitted: int = 0  # steps executed but not recorded (the trace keeps at most 2**20)
    demand: DemandData | None = None  # the demand priced, when it was given as data
    # The product explained, for its formulas and matrix rows in renderings.
    compiled: CompiledProduct | None = field(default=None, compare=False, repr=False)

    def _repr_html_(self) -> str | None:
        """The tree `calvora price --explain` prints, for notebooks (None: IPython shows the text)."""
        return None if html_renderer is None else html_renderer(self, self.compiled)


# How a notebook shows an explanation: `explanations.html` builds it on the terminal's tree (a
# module that builds on this one) and puts its function here when imported, which importing
# the package does.
html_renderer: "Callable[[Explanation, CompiledProduct | None], str] | None" = None


def explain(product: CompiledProduct, demand: Any) -> Explanation:
    """Price one demand (a `UnitaryDemand` or `DemandData`) with a trace of every procedure
    visited, named after the description's sources."""
    data = demand if isinstance(demand, DemandData) else None
    if isinstance(demand, DemandData):
        demand = demand.to_demand()
    price, trace, omitted = product.program.explain(demand, Undefined)
    steps = []
    # A lookup's reason for a key it does not hold carries through every source above it.
    missing = {missing_title(name.rpartition(".")[2], source.attribute): source.attribute
               for name, source in product.sources.items()
               if isinstance(source, LookupSource) and source.attribute is not None}
    for depth, index, kind, outcome, detail, branch, row, backtracks in trace:
        value = detail if isinstance(detail, float) else None
        title = detail if isinstance(detail, str) else None
        name = product.names.get(index)
        source = product.sources.get(name) if name is not None else None
        shown_kind = source.kind if source is not None else KIND_NAMES.get(kind, kind)
        if title is not None and title in missing:
            title = _missing_key(title, missing[title], demand)
        if row is not None and index in product.row_maps:
            row = product.row_maps[index][row]
        steps.append(Step(depth, index, name or f"#{index}", shown_kind, outcome, value, title, branch, row,
                          backtracks, product.decimal.get(index), index in product.decimal))
    steps = _merged_roundings(steps)
    reason = steps[0].title if steps and price is Undefined else None
    return Explanation(product.name, price, reason, steps, omitted, data, product)


def undefined_title(product: CompiledProduct, demand: UnitaryDemand) -> str | None:
    """The engine's own title of `demand`'s undefined price, before any wording: only a traced
    execution keeps it, as the detail of the entry's step (the first)."""
    _, trace, _ = product.program.explain(demand, None)
    detail = trace[0][4] if trace else None
    return detail if isinstance(detail, str) else None


def _merged_roundings(steps: list[Step]) -> list[Step]:
    """The steps with each rounded copy of a source that computes nothing (a constant, an
    attribute) made one step with the source it rounds: the copy's only child is that source,
    under the same name, which would otherwise show as nested under itself."""
    out: list[Step] = []
    k = 0
    while k < len(steps):
        step = steps[k]
        child = steps[k + 1] if k + 1 < len(steps) else None
        if (step.decimal and child is not None and child.depth == step.depth + 1 and child.name == step.name
                and not child.decimal and (k + 2 == len(steps) or steps[k + 2].depth <= step.depth)):
            out.append(replace(step, unrounded=child.value))
            k += 2
            continue
        out.append(step)
        k += 1
    return out


def _missing_key(title: str, attribute: str, demand: Any) -> str:
    """A lookup's reason for a key it does not hold, naming the demand's value."""
    value = demand.attr(attribute)
    return title.replace(attribute, f"{attribute} {shown(value) if value is not None else '(not given)'}", 1)


def _number(value: float) -> str:
    return repr(value) if value != int(value) or abs(value) >= 1e16 else f"{value:.1f}"


def _finite_number(value: float) -> str:
    return _number(value) if math.isfinite(value) else str(value)


def _outcome(step: Step, number: Callable[[float], str] = _finite_number) -> str:
    if step.outcome == "value" and step.value is not None:
        return f"= {number(step.value)}"
    if step.outcome == "undefined":
        return "no price" + (f" ({step.title})" if step.title else "")
    return "no price here, backtrack"


def rounding_note(step: Step) -> str | None:
    """How a step computed and rounded for a decimal `round`, if it did."""
    if not step.decimal:
        return None
    if step.rounding is None:
        return "in decimal"
    digits, method = step.rounding
    if method == "CEILING" or method == "FLOOR":
        return f"in decimal, then {method.lower() if method == 'FLOOR' else 'ceil'}"
    note = f"in decimal, rounded {method} to {digits} digit{'' if digits == 1 else 's'}"
    return note if step.unrounded is None else f"{note} from {_finite_number(step.unrounded)}"


def _branch_label(source: Any, branch: int, show: Callable[[Any], str] = shown) -> str:
    if not isinstance(source, BranchSource):
        return f"branch {branch + 1}"
    if branch >= len(source.branches):
        return "took otherwise"
    b = source.branches[branch]
    if source.on == "attribute":
        test = f"{b.attribute or source.attribute} = {show(b.equals)}"
    else:
        if source.on == "attribute_range":
            subject = b.attribute or source.attribute
        else:
            subject = f"price of {source.source}" if source.on == "value" else source.on
        test = f"{subject} in {b.band().text(show)}"
    return f"took branch {branch + 1} ({test})"


def step_notes(step: Step, product: CompiledProduct | None = None) -> list[str]:
    """What a step did besides its outcome: the branch taken, the matrix row that matched, the
    backtracks caught."""
    source = product.sources.get(step.name) if product is not None else None
    notes = []
    if step.branch is not None:
        notes.append(_branch_label(source, step.branch))
    elif step.kind == "branch" and step.outcome != "value":
        notes.append("no branch gave a price")
    if step.row is not None:
        notes.append(f"matched row {step.row + 1}" if isinstance(source, MatrixSource) or source is None
                     else f"row {step.row + 1}")
    elif step.kind == "matrix":
        notes.append("no row matched")
    if step.backtracks:
        notes.append(f"caught {step.backtracks} backtrack{'s' if step.backtracks > 1 else ''}")
    if (rounded := rounding_note(step)) is not None:
        notes.append(rounded)
    return notes


def render_explanation(explanation: Explanation, product: CompiledProduct | None = None) -> str:
    """The explanation as indented text: one line per procedure visited, children under their
    parent, each with its kind, outcome, branch or row, and the backtracks it caught."""
    if explanation.price is Undefined:
        head = "no price" + (f" ({explanation.title})" if explanation.title else "")
    else:
        head = f"price {_number(explanation.price)}"
    lines = [f"{explanation.product}: {head}"]
    for step in explanation.steps:
        notes = step_notes(step, product)
        extra = f"; {'; '.join(notes)}" if notes else ""
        lines.append(f"{'  ' * (step.depth + 1)}{step.name} ({step.kind}) {_outcome(step)}{extra}")
    if explanation.omitted:
        lines.append(f"  ... {explanation.omitted:,} more steps not recorded")
    return "\n".join(lines)
