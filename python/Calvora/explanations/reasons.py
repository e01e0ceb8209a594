"""Why a demand has no price, as a sentence that names the value: the engine says only "No
branch matched" or "Not matched row in matrix"; the reason names the source that decided, what
it tests and the value the demand gave it (`by_tail_lift: no branch takes tail_lift = true`).

The deciding step is the undefined step of the explanation that made its undefined result
itself (nothing under it passed one on). Every other title (a missing attribute, an undefined
source's own title) is the reason as the engine gives it. The command line, `calvora test`, the
service and files of priced demands all word their reasons here.
"""

from __future__ import annotations

from collections.abc import Callable
from datetime import datetime
from typing import Any

from ..catalog.compile import CompiledProduct
from ..catalog.demand import DemandData
from ..description.schema import BranchSource, MatrixSource
from ..arrow_values import arrow_array, arrow_scalar, first_rows
from ..errors import CalvoraError
from ..values import Reference, from_module, shown
from ..values import value_text as _plain_text
from .explain import Explanation, Step, explain

# The engine's titles for a choice that found nothing; kept byte for byte in the engine.
NO_BRANCH = "No branch matched"
NO_ROW = "Not matched row in matrix"
NO_MATCHING = "No matching branch"  # a backtracking branching whose every branch found nothing
WORDED = (NO_BRANCH, NO_ROW, NO_MATCHING)  # the titles `reason` words from the demand


def no_price_reason(product: CompiledProduct, demand: DemandData) -> str | None:
    """Why `demand` has no price for `product` (None when it has one)."""
    return reason(explain(product, demand), product)


def worded(product: CompiledProduct, titles: list[str | None], demand: Callable[[int], DemandData | None]
           ) -> list[str | None]:
    """The engine's titles of undefined prices with each choice that found nothing worded by
    `reason`, from `demand(i)`, the data of the i-th demand (None: left as the title).

    A demand is explained only when no earlier one of the call had the same title and the same
    values of everything but the attributes that only feed arithmetic
    (`CompiledProduct.arithmetic_only`): an explanation costs as much as pricing a few dozen
    demands, and a file of orders without a price mostly repeats a few reasons with a different
    weight each."""
    out = list(titles)
    skip = product.arithmetic_only
    known: dict[Any, str | None] = {}
    for i, title in enumerate(titles):
        if title not in WORDED or (data := demand(i)) is None:
            continue
        key = _reason_key(title, data, skip)
        try:
            text = known[key]
        except KeyError:
            text = known[key] = no_price_reason(product, data)
        except TypeError:  # a value that cannot be a key (none of the module's kinds is one)
            text = no_price_reason(product, data)
        out[i] = text
    return out


# How the reason of a row is made once the engine has said which procedures decided it
# (`Program.execute_arrow(..., deciders=True)`): the reason itself, a head to which the values
# the deciding test reads are added, or None where that test reads a computed value (a value
# branching tests another source's price), which only the full explanation holds.
Plan = str | tuple[str, list["Subject"]] | None


def decided_plan(product: CompiledProduct, title: str, decider: int | None, tried: int | None) -> Plan:
    """What `reason` makes of an explanation whose deciding step is procedure `decider` and whose
    last backtracking child there is procedure `tried`, without the explanation."""
    if title not in WORDED or decider is None:
        return title
    last = None if tried is None else product.names.get(tried) or f"#{tried}"
    plan = _plan(product, title, product.names.get(decider) or f"#{decider}", last)
    if isinstance(plan, tuple) and any(kind == "source" for kind, _ in plan[1]):
        return None
    return plan


def _plan(product: CompiledProduct, title: str, name: str, last: str | None) -> str | tuple[str, list["Subject"]]:
    """The reason of a choice `name` that found nothing (`title`), where `last` is the branch it
    tried last (None: it took none): the reason itself, or a head to which the values of its
    subjects are added."""
    source = product.product.sources.get(name)
    if isinstance(source, BranchSource) and title in (NO_BRANCH, NO_MATCHING):
        if last is None:
            return f"{name}: no branch takes ", _branch_subjects(source)
        # Branches were taken and found nothing: the last one tried says why, where it is a matrix.
        inner = product.product.sources.get(last)
        why = f"{name}: no branch gives a price"
        if isinstance(inner, MatrixSource) and (subjects := matrix_subjects(inner)):
            return f"{why}: {last}: no row takes ", subjects
        return f"{why}: {last} had none"
    if isinstance(source, MatrixSource) and title == NO_ROW:
        subjects = matrix_subjects(source)
        return (f"{name}: no row takes ", subjects) if subjects else title
    return title


def worded_decided(product: CompiledProduct, titles: list[str | None], deciders: list[int | None],
                   tried: list[int | None], cells: "Callable[[Subject], list[Any]]",
                   demand: Callable[[int], DemandData | None], ordinary: list[bool] | None = None
                   ) -> list[str | None]:
    """`worded` for rows whose deciding procedures the engine gave (`deciders`, `tried`: the
    columns of `Program.execute_arrow(..., deciders=True)`), the same sentences without
    explaining a row: a reason names only what its deciding test reads, each value written as
    the row's data makes it.

    `cells(subject)` is a subject's cells, one per row (None: not given), as the rows were sent;
    `demand(i)` the data of the i-th row (None: it does not read, and the row keeps its title),
    asked only for a row whose test reads a computed value (a value branching), whose tested
    cells do not read as themselves, or whose data may not read (`ordinary[i]` False: a NaN in
    any number column); `worded` explains those that have data."""
    out = list(titles)
    plans: dict[tuple[str, int | None, int | None], Plan] = {}
    columns: dict[Subject, list[Any]] = {}
    explained: list[int] = []
    for i, title in enumerate(titles):
        if title not in WORDED:
            continue
        assert title is not None
        at = (title, deciders[i], tried[i])
        try:
            plan = plans[at]
        except KeyError:
            plan = plans[at] = decided_plan(product, *at)
        if plan is None:
            explained.append(i)
            continue
        if ordinary is not None and not ordinary[i] and demand(i) is None:
            continue  # left as the title
        if isinstance(plan, str):
            out[i] = plan
            continue
        parts = []
        for subject in plan[1]:
            column = columns.get(subject)
            if column is None:
                column = columns[subject] = _subject_cells(subject, cells)
            part = _piece(product, subject, column[i])
            if part is None or part is _EXPLAIN:
                # A cell that does not read, or reads as another value: the row's data, where
                # it has any, says what the reason is (a demand file's rows always have theirs).
                if demand(i) is not None:
                    explained.append(i)
                break
            parts.append(part)
        else:
            out[i] = plan[0] + _joined(parts)
    if explained:
        again = worded(product, [titles[i] for i in explained], lambda k: demand(explained[k]))
        for i, text in zip(explained, again):
            out[i] = text
    return out


def worded_columns(product: CompiledProduct, titles: Any, deciders: Any, tried: Any, table: Any,
                   demand: Callable[[int], DemandData | None]) -> Any:
    """`worded_decided` on Arrow columns: the reason column `titles` (of `execute_arrow` with
    reasons and deciders, beside `deciders` and `tried`) with each choice that found nothing
    worded from its row of `table`, the demands as sent (`demand(i)`: the data of row i, asked
    only where `worded_decided` asks it). A reason is put together from each tested column's
    parts, one per distinct cell, by Arrow; only rows that lack a value, or whose cells do
    not read as themselves, go through `worded_decided` one by one."""
    import pyarrow as pa
    import pyarrow.compute as pc

    titles, deciders, tried = _array(titles), _array(deciders), _array(tried)
    mask = pc.is_in(titles, value_set=arrow_array(WORDED, pa.string()))
    rows = pc.indices_nonzero(mask)
    if not len(rows):
        return titles
    n = len(rows)
    names = table.column_names
    taken: dict[str, Any] = {}

    def chosen(name: str) -> Any:
        # Only the columns a test reads are taken at the rows to word.
        if name not in taken:
            taken[name] = _array(table.column(name)).take(rows)
        return taken[name]

    # A NaN cell is refused by the demand's data (and by nothing else a column of the engine's
    # kinds can hold): its row keeps its title, as worded_decided finds one by one.
    nan: Any = None
    for name, column in zip(names, table.columns):
        if pa.types.is_floating(column.type) and pc.any(pc.is_nan(column)).as_py():
            flags = pc.is_nan(chosen(name)).fill_null(arrow_scalar(False, pa.bool_()))
            nan = flags if nan is None else pc.or_(nan, flags)
    titles_at, deciders_at, tried_at = titles.take(rows), deciders.take(rows), tried.take(rows)
    # The rows by their (title, decider, tried): few of them, each a plan.
    codes = [c.dictionary_encode() if not pa.types.is_dictionary(c.type) else c
             for c in (titles_at, deciders_at, tried_at)]
    group: Any = None
    for code in codes:
        # Python numbers made Arrow scalars by pyarrow would import pandas.
        index = pc.add(code.indices.cast(pa.int64()).fill_null(arrow_scalar(-1, pa.int64())),
                       arrow_scalar(1, pa.int64()))
        group = index if group is None else pc.add(
            pc.multiply(group, arrow_scalar(len(code.dictionary) + 1, pa.int64())), index)
    grouped = group.dictionary_encode()
    firsts = first_rows(grouped.indices).to_pylist()
    group_of = grouped.indices.cast(pa.int64())
    one_by_one = []  # positions among the chosen rows worded by worded_decided
    positions, texts = [], []
    if nan is not None:
        one_by_one.extend(pc.indices_nonzero(nan).to_pylist())
        usual = pc.invert(nan)
    for g, first in enumerate(firsts):
        title, decider, tried_one = (titles_at[first].as_py(), deciders_at[first].as_py(), tried_at[first].as_py())
        members = pc.equal(group_of, arrow_scalar(g, pa.int64()))
        if nan is not None:
            members = pc.and_(members, usual)
        where = pc.indices_nonzero(members)
        if not len(where):
            continue
        plan = decided_plan(product, title, decider, tried_one)
        if isinstance(plan, str):
            positions.append(where)
            texts.append(pa.repeat(arrow_scalar(plan, pa.string()), len(where)))
            continue
        if plan is None or any(name == "start_date" for _, name in plan[1]):
            one_by_one.extend(where.to_pylist())
            continue
        parts = []
        for subject in plan[1]:
            name = subject[1]
            if name not in names:
                column = pa.nulls(len(where), pa.string())
            else:
                column = chosen(name) if len(where) == n else chosen(name).take(where)
            encoded = column if pa.types.is_dictionary(column.type) else column.dictionary_encode()
            # A null cell is a missing attribute (worded apart) or a quantity of 1.
            cells = encoded.dictionary.to_pylist() + [None]
            pieces = [_given(product, subject, cell) for cell in cells]
            index = encoded.indices.cast(pa.int64()).fill_null(arrow_scalar(len(cells) - 1, pa.int64()))
            parts.append(arrow_array(pieces, pa.string()).take(index))
        joined = pc.binary_join_element_wise(*parts, arrow_scalar(", ", pa.string())) if parts else pa.repeat(arrow_scalar("", pa.string()),
                                                                                   len(where))
        made = pc.binary_join_element_wise(arrow_scalar(plan[0], pa.string()), joined, arrow_scalar("", pa.string()))
        whole = pc.is_valid(made)
        positions.append(where.filter(whole))
        texts.append(made.filter(whole))
        one_by_one.extend(where.filter(pc.invert(whole)).to_pylist())
    if one_by_one:
        one_by_one.sort()
        picked = arrow_array(one_by_one, pa.int64())
        at = rows.take(picked).to_pylist()
        flags = None
        if nan is not None:
            nan_rows = set(pc.indices_nonzero(nan).to_pylist())
            flags = [k not in nan_rows for k in one_by_one]

        def cells_of(subject: "Subject") -> list[Any]:
            name = subject[1]
            return chosen(name).take(picked).to_pylist() if name in names else [None] * len(one_by_one)

        again = worded_decided(product, titles_at.take(picked).to_pylist(), deciders_at.take(picked).to_pylist(),
                               tried_at.take(picked).to_pylist(), cells_of, lambda k: demand(at[k]), flags)
        positions.append(picked)
        texts.append(arrow_array(again, pa.string()))
    order = pa.concat_arrays([p.cast(pa.int64()) for p in positions])
    made_texts = pa.concat_arrays(texts)
    placed = made_texts.take(pc.sort_indices(order))
    assert len(placed) == n
    return pc.replace_with_mask(titles, mask, placed)


def _array(column: Any) -> Any:
    import pyarrow as pa

    return column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column


def _given(product: CompiledProduct, subject: "Subject", cell: Any) -> str | None:
    """The text of a subject's piece from a cell where it names a value the cell reads as; None
    otherwise (a missing attribute, a cell that does not read or reads as another value)."""
    part = _piece(product, subject, (type(cell), cell))
    return part[0] if isinstance(part, tuple) else None


def _piece(product: CompiledProduct, subject: "Subject", cell: Any) -> Any:
    """`_cell_piece`, kept on the product for the next batch; the pieces kept are let go all at
    once when there are too many."""
    pieces = product.reason_pieces
    key = (subject, cell)
    part = pieces.get(key, _UNREAD)
    if part is _UNREAD:
        if len(pieces) >= _PIECES_KEPT:
            pieces.clear()
        part = pieces[key] = _cell_piece(product, subject, cell)
    return part


# Pieces kept per product at most: a client sending ever new values only costs writing them again.
_PIECES_KEPT = 1 << 16
_UNREAD: Any = object()
# The piece of a cell that the row's data reads as another value than the engine priced (a whole
# number in a column of a text attribute): only explaining the row's data says what its reason is.
_EXPLAIN: Any = object()
# Any date: an attribute's or the quantity's piece is made from a demand of that one cell.
_ANY_DATE = datetime(2000, 1, 1)


def _subject_cells(subject: "Subject", cells: "Callable[[Subject], list[Any]]") -> list[Any]:
    # Cells as keys: each with its type (True, 1 and 1.0 are equal keys but different values);
    # a start date that is not given is the date, so the date is part of its key.
    values = cells(subject)
    own = list(zip(map(type, values), values))
    if subject == ("field", "start_date"):
        return list(zip(own, _subject_cells(("field", "date"), cells)))
    return own


def _cell_piece(product: CompiledProduct, subject: "Subject", cell: Any) -> Any:
    """A subject's piece from its cell alone, made its kind as the row's data makes each of its
    values (on its own: no value's reading depends on another's); None where it does not read,
    `_EXPLAIN` where it reads as another value."""
    kind, name = subject
    if name == "start_date":
        (_, start), (_, when) = cell
        fields = {"date": when, "start_date": start}
    else:
        value = cell[1]
        if kind == "attr" and value is None:
            return None, name
        fields = {"date": value} if name == "date" else {"date": _ANY_DATE, name: value}
    try:
        data = product.demand_from_json(fields)
    except CalvoraError:
        return None
    if kind == "attr" and data.attrs.get(name) != value:
        return _EXPLAIN
    return _Values(data, [], 0).piece(subject)


def _reason_key(title: str, data: DemandData, skip: frozenset[str]) -> tuple[Any, ...]:
    # Each value with its type: True, 1 and 1.0 are equal keys but different reasons. Of an
    # attribute that only feeds arithmetic, whether it is given and its kind are kept.
    attrs = tuple((name, value.__class__, value) for name, value in data.attrs.items() if name not in skip)
    present = tuple((name, value.__class__) for name, value in data.attrs.items() if name in skip)
    return (title, data.date, data.start_date, data.quantity.__class__, data.quantity, attrs, present)


def reason(explanation: Explanation, product: CompiledProduct) -> str | None:
    """The reason of an explanation without a price, worded from its deciding step; the engine's
    title where that step is not a branching or matrix that found nothing, or where the
    explanation holds no demand data to name values from."""
    title = explanation.title
    if title not in WORDED or explanation.demand is None:
        return title
    found = _deciding(explanation.steps, title)
    if found is None:
        return title
    i, step = found
    values = _Values(explanation.demand, explanation.steps, i)
    tried = [k for k in values.children() if explanation.steps[k].outcome == "backtrack"]
    plan = _plan(product, title, step.name, explanation.steps[tried[-1]].name if tried else None)
    if isinstance(plan, str):
        return plan
    # A matrix's subjects are the demand's own values, read alike from any step.
    head, subjects = plan
    return head + values.text(subjects)


def _deciding(steps: list[Step], title: str) -> tuple[int, Step] | None:
    """The first undefined step with `title` that passed on no undefined result of a step under it."""
    for i, step in enumerate(steps):
        if step.outcome != "undefined" or step.title != title:
            continue
        j = i + 1
        passed_on = False
        while j < len(steps) and steps[j].depth > step.depth:
            passed_on |= steps[j].depth == step.depth + 1 and steps[j].outcome == "undefined"
            j += 1
        if not passed_on:
            return i, step
    return None


# A subject is what a test reads: ("attr", name), ("field", date|start_date|quantity), or
# ("source", name) for the price a value branching tests.
Subject = tuple[str, str]


def _branch_subjects(source: BranchSource) -> list[Subject]:
    if source.on == "value":
        return [("source", source.source or "")]
    if source.on in ("date", "start_date", "quantity"):
        return [("field", source.on)]
    names = [b.attribute or source.attribute for b in source.branches]
    return [("attr", name) for name in dict.fromkeys(n for n in names if n is not None)]


def matrix_subjects(source: MatrixSource) -> list[Subject]:
    """What a matrix's rows test: their attributes in order of first appearance, then the
    quantity and the dates where a row tests them."""
    attrs = dict.fromkeys(name for row in source.rows for name in row.attrs)
    fields = [name for name in ("quantity", "date", "start_date") if any(getattr(r, name) is not None
                                                                          for r in source.rows)]
    return [("attr", name) for name in attrs] + [("field", name) for name in fields]


# A subject's part of a reason: the value it was given as text, or the attribute's name where the
# demand lacks it.
Piece = tuple[str | None, str | None]


def _joined(pieces: list[Piece]) -> str:
    given = [text for text, _ in pieces if text is not None]
    missing = [name for _, name in pieces if name is not None]
    text = ", ".join(given)
    if missing:
        without = f"without {', '.join(missing)}"
        text = f"{text} {without}" if given else f"a demand {without}"
    return text


class _Values:
    """The values a demand gave the subjects of a step's tests."""

    def __init__(self, demand: DemandData, steps: list[Step], at: int) -> None:
        self.demand, self.steps, self.at = demand, steps, at

    def text(self, subjects: list[Subject]) -> str:
        """`zone = "de", kg = 2`, with `without tail_lift` for attributes the demand lacks."""
        return _joined([self.piece(subject) for subject in subjects])

    def piece(self, subject: Subject) -> Piece:
        """One subject's part of `text`."""
        kind, name = subject
        if kind == "attr" and name not in self.demand.attrs:
            return None, name
        if kind == "source":
            price = self._source_value(name)
            return (f"{name} = {value_text(price)}" if price is not None else f"{name} without a price"), None
        return f"{name} = {value_text(self._value(kind, name))}", None

    def _value(self, kind: str, name: str) -> Any:
        d = self.demand
        if kind == "attr":
            return d.attrs[name]
        return {"date": d.date, "start_date": d.start_date or d.date, "quantity": float(d.quantity)}[name]

    def children(self) -> list[int]:
        """Positions of the steps directly under the step."""
        depth, out = self.steps[self.at].depth, []
        for k in range(self.at + 1, len(self.steps)):
            if self.steps[k].depth <= depth:
                break
            if self.steps[k].depth == depth + 1:
                out.append(k)
        return out

    def _source_value(self, name: str) -> float | None:
        return next((self.steps[k].value for k in self.children() if self.steps[k].name == name), None)


def value_text(value: Any) -> str:
    """A demand's value as a reason writes it: true, 2 (not 2.0), "DE" (quoted, so that case and
    spaces show), a date-time at midnight as its date."""
    value = from_module(value)
    if isinstance(value, (bool, float, datetime, Reference)):
        return _plain_text(value)
    return shown(value)



__all__ = ["NO_BRANCH", "NO_MATCHING", "NO_ROW", "WORDED", "decided_plan", "matrix_subjects", "no_price_reason",
           "reason", "value_text", "worded", "worded_columns", "worded_decided"]
