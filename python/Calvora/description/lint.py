"""Warnings about descriptions that are valid but almost certainly not what their author meant:
empty ranges, matrix rows and branches that can never be chosen, overlapping ranges where the
first one silently wins, sources nothing reaches, values no table domain holds, domains nothing
handles, rounding followed by more arithmetic, and formula names that nothing supplies.

Each finding is a `CheckWarning` with a code (to silence it), the place in the document, the
line where the text is TOML, and what to do. The analysis only reads the validated description;
it never prices. Source kinds it does not know are treated as opaque: their references are
found by name, and no other finding is made about them.
"""

from __future__ import annotations

import gc
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from difflib import get_close_matches
from typing import Any

from .problems import path_of
from .schema import (Band, BranchSource, Description, EnvironmentSource, FallbackSource, references, FormulaSource,
                     MatrixSource, Product, Range, RoundSource, Row, included_domains)
from .positions import locate_toml
from ..values import Reference, shown

# Every code, with what it finds: `--warn CODE=off` takes these, and the docs list them.
CODES: dict[str, str] = {
    "empty-range": "a range whose lower bound is not below its upper bound: nothing lies in it",
    "shadowed": "a matrix row or branch that an earlier one always wins over, so it is never chosen",
    "overlap": "ranges of two rows or branches that overlap: the first one wins where they do",
    "unreachable": "a source that the entry does not reach, so it never changes a price",
    "unknown-value": "a value that a branch or matrix row compares with, but no table domain holds",
    "unhandled-domain": "a table domain that no branch or matrix row testing its attribute accepts",
    "round-not-last": "a rounded value that a formula changes again before the entry",
    "unbound-name": "a name in a formula that no input, environment, fallback or matrix row supplies",
}

# Rows that can compete are compared pair by pair; past this many comparisons the rest of the
# matrix is skipped rather than making `check` slow on a price list whose rows all overlap.
_MAX_PAIRS = 2_000_000


@dataclass(frozen=True)
class CheckWarning:
    """One finding: `code` (a key of `CODES`), the place (`path`, and `line` where the text
    tells it), what looks wrong (`message`) and what to do (`hint`)."""

    code: str
    path: str
    message: str
    hint: str
    line: int | None = None
    loc: tuple[Any, ...] = field(default=(), compare=False, repr=False)

    def render(self, file: str | None = None) -> str:
        where = [part for part in (file, self.path) if part]
        if self.line is not None:
            where.append(f"line {self.line}")
        return ": ".join([*where, f"{self.message} [{self.code}]"])

    def __str__(self) -> str:
        return f"{self.render()}; fix: {self.hint}"


def check_description(description: Description, text: str | None = None) -> list[CheckWarning]:
    """Every warning about `description`, product by product, in document order; `text` (the
    TOML it was read from) gives them lines."""
    found: list[CheckWarning] = []
    parts = description.parts
    # The analysis makes a few objects per matrix row and no reference cycles: the collector's
    # passes over them as they are made would cost more than the analysis on a large grid.
    collecting = gc.isenabled()
    gc.disable()
    try:
        for name, product in description.products.items():
            found += _ProductLint(name, product, parts).run()
        if parts:
            # Each part once, at its own place; whether it is reached is a product's matter.
            found += _ProductLint(None, Product.model_construct(entry="", sources=dict(parts), table=None)).run()
    finally:
        if collecting:
            gc.enable()
    # A part that several products reach is warned about once, whatever each product makes of it;
    # a product's own place may hold several warnings of one kind (two names a formula lacks).
    once: dict[tuple[str, ...], CheckWarning] = {}
    for warning in found:
        part = warning.loc[:1] == ("parts",)
        once.setdefault((warning.code, warning.path) if part else (warning.code, warning.path, warning.message), warning)
    found = list(once.values())
    if text is not None:
        found = [CheckWarning(w.code, w.path, w.message, w.hint, locate_toml(text, w.loc), w.loc) for w in found]
    return found


def parse_switches(options: Iterable[str]) -> set[str]:
    """The codes that `CODE=off` options silence (`CODE=on` turns one back on). Raises
    ValueError naming the option for an unknown code or state."""
    off: set[str] = set()
    for option in options:
        code, sep, state = option.partition("=")
        code = code.strip()
        if code not in CODES:
            hint = get_close_matches(code, list(CODES), n=1)
            raise ValueError(f"unknown warning code {shown(code)}" +
                             (f'; did you mean "{hint[0]}"?' if hint else f" (codes: {', '.join(CODES)})"))
        if not sep or state not in ("off", "on"):
            raise ValueError(f"{option}: expected {code}=off or {code}=on")
        if state == "off":
            off.add(code)
        else:
            off.discard(code)
    return off


# ---- Conditions as intervals -----------------------------------------------------------------

_UNKNOWN = object()  # a comparison between values of kinds that have no order between them


def _less(a: Any, b: Any) -> Any:
    """a < b, or _UNKNOWN when the two cannot be ordered (different kinds, references)."""
    if type(a) is not type(b) or isinstance(a, Reference):
        return _UNKNOWN
    try:
        return a < b
    except TypeError:
        return _UNKNOWN


@dataclass(frozen=True)
class _Interval:
    """A condition: a point (`lo` == `hi`, `point` set) or a band from `lo` to `hi`, None an open
    side; `lo` is excluded when `lo_open` (`above`), `hi` included when `hi_closed` (`upto`)."""

    lo: Any
    hi: Any
    point: bool = False
    lo_open: bool = False
    hi_closed: bool = False

    @classmethod
    def of(cls, condition: Any) -> "_Interval":
        if isinstance(condition, Range):
            return cls.of_band(condition.band())
        return cls(condition, condition, True)

    @classmethod
    def of_band(cls, band: Band) -> "_Interval":
        return cls(band.lower, band.upper, False, band.lower_open and band.lower is not None,
                   band.upper_closed and band.upper is not None)

    def empty(self) -> bool:
        if self.point or self.lo is None or self.hi is None:
            return False
        return not _before(self.lo, not self.lo_open, self.hi, self.hi_closed)

    def contains(self, other: "_Interval") -> bool:
        """Whether every value `other` accepts is accepted here (False when it cannot be told)."""
        if self.point:
            return other.point and type(other.lo) is type(self.lo) and other.lo == self.lo
        if other.point:
            return self._holds(other.lo)
        low_ok = self.lo is None or (other.lo is not None and _less(other.lo, self.lo) is False and
                                     not (other.lo == self.lo and self.lo_open and not other.lo_open))
        high_ok = self.hi is None or (other.hi is not None and _less(self.hi, other.hi) is False and
                                      not (other.hi == self.hi and other.hi_closed and not self.hi_closed))
        return low_ok and high_ok and self._comparable(other)

    def _holds(self, value: Any) -> bool:
        above = self.lo is None or _before(self.lo, not self.lo_open, value, True)
        below = self.hi is None or _before(value, True, self.hi, self.hi_closed)
        return above and below

    def _comparable(self, other: "_Interval") -> bool:
        bounds = [b for b in (self.lo, self.hi, other.lo, other.hi) if b is not None]
        return all(type(b) is type(bounds[0]) and not isinstance(b, Reference) for b in bounds)

    def meets(self, other: "_Interval") -> bool:
        """Whether some value is accepted by both (False when it cannot be told)."""
        if self.point:
            return other.contains(self)
        if other.point:
            return self.contains(other)
        if not self._comparable(other):
            return False
        lower = self._later_lower(other)
        upper = self._earlier_upper(other)
        if lower is None or upper is None:
            return True
        return _before(lower[0], lower[1], upper[0], upper[1])

    def _later_lower(self, other: "_Interval") -> tuple[Any, bool] | None:
        """The higher of the two lower bounds, with whether it is included; None: both open."""
        found = [(b, not b_open) for b, b_open in ((self.lo, self.lo_open), (other.lo, other.lo_open))
                 if b is not None]
        if not found:
            return None
        return max(found, key=lambda bound: (bound[0], not bound[1]))

    def _earlier_upper(self, other: "_Interval") -> tuple[Any, bool] | None:
        found = [(b, closed) for b, closed in ((self.hi, self.hi_closed), (other.hi, other.hi_closed))
                 if b is not None]
        if not found:
            return None
        return min(found, key=lambda bound: (bound[0], bound[1]))

    def text(self) -> str:
        if self.point or (self.lo is not None and self.lo == self.hi and not self.lo_open and self.hi_closed):
            return _shown(self.lo)
        return (f"{'(' if self.lo_open else '['}{'…' if self.lo is None else _shown(self.lo)}, "
                f"{'…' if self.hi is None else _shown(self.hi)}{']' if self.hi_closed else ')'}")


def _before(low: Any, low_included: bool, high: Any, high_included: bool) -> bool:
    """Whether some value lies between `low` and `high` (each included or not): low < high, or
    low == high with both included. False when the two cannot be ordered."""
    less = _less(low, high)
    if less is _UNKNOWN:
        return False
    return bool(less) or (low_included and high_included and low == high)


def _gaps(bands: list[tuple[int, _Interval]]) -> Iterator[tuple[int, int, _Interval]]:
    """(i, j, gap) for each stretch of values that no band holds between the bands' lowest and
    highest values: `gap` lies just below band j, above band i, the band reaching furthest before
    it. Sorted by lower bound, so one pass finds every gap; bands of kinds with no order between
    them have none."""
    if len(bands) < 2 or not all(band._comparable(bands[0][1]) for _, band in bands):
        return
    ordered = sorted(bands, key=lambda item: (item[1].lo is not None, item[1].lo, item[1].lo_open, item[0]))
    reach: tuple[int, _Interval] | None = None  # the band whose upper bound reaches furthest so far
    for j, band in ordered:
        if reach is not None:
            i, before = reach
            if before.hi is None:
                return
            if band.lo is not None:
                gap = _Interval(before.hi, band.lo, False, before.hi_closed, band.lo_open)
                if not gap.empty():
                    yield i, j, gap
        if reach is None or band.hi is None or (band.hi, band.hi_closed) > (reach[1].hi, reach[1].hi_closed):
            reach = (j, band)


def _shown(value: Any) -> str:
    """A value as the description would write it: 50, not 50.0."""
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e16:
        return str(int(value))
    return shown(value)


def _row_conditions(row: Row) -> dict[Any, _Interval]:
    out: dict[Any, _Interval] = {}
    for name in ("date", "start_date", "quantity"):
        condition = getattr(row, name)
        if condition is not None:
            out[name] = _Interval.of(condition)
    for attr, condition in row.attrs.items():
        out[("attrs", attr)] = _Interval.of(condition)
    return out


def _point_key(c: _Interval) -> tuple[str, Any]:
    return (type(c.lo).__name__, c.lo)


_Shape = frozenset[tuple[Any, bool]]


def _shape_of(conditions: dict[Any, _Interval], orders: dict[_Shape, list[Any]]) -> tuple[_Shape, tuple[Any, ...]]:
    """Which conditions a row has and which of them compare with one value; and those values,
    in an order kept per shape in `orders`."""
    shape = frozenset([(k, c.point) for k, c in conditions.items()])
    order = orders.get(shape)
    if order is None:
        order = orders[shape] = sorted((k for k, point in shape if point), key=repr)
    return shape, tuple([_point_key(conditions[k]) for k in order])


def _competing(rows: list[tuple[int, dict[Any, _Interval]]], keys: list[Any]) -> set[int]:
    """The rows among `rows` (of one shape, equal in their values) that may match a demand
    together with another of them: their ranges on the first of `keys`, sorted, overlap another
    one's, or the rows that share a range there compete by the other keys. Where bounds cannot be
    ordered every row may compete."""
    if not keys:
        return {r for r, _ in rows} if len(rows) > 1 else set()
    key, rest = keys[0], keys[1:]
    by_range: dict[tuple[Any, Any, bool, bool], list[tuple[int, dict[Any, _Interval]]]] = {}
    for item in rows:
        c = item[1][key]
        by_range.setdefault((_point_key(_Interval(c.lo, c.lo, True)), _point_key(_Interval(c.hi, c.hi, True)),
                             c.lo_open, c.hi_closed), []).append(item)
    ranges = [(group[0][1][key], group) for group in by_range.values()]
    try:
        ranges.sort(key=lambda item: (item[0].lo is not None, item[0].lo))
    except TypeError:
        return {r for r, _ in rows}
    out: set[int] = set()
    # Runs of ranges each starting before the furthest end so far overlap; a run of one range
    # competes only within itself.
    run: list[list[tuple[int, dict[Any, _Interval]]]] = []
    furthest: Any = None
    furthest_closed = False  # the furthest end so far is included (`upto`)
    ends: list[tuple[_Interval | None, list[tuple[int, dict[Any, _Interval]]]]] = [*ranges, (None, [])]
    for cur, group in ends:
        # A range starting where the furthest end is reaches it only when both hold that value.
        starts_new = cur is None or not run or (furthest is not _OPEN and cur.lo is not None
                                              and _less(cur.lo, furthest) is False
                                              and not (cur.lo == furthest and furthest_closed and not cur.lo_open))
        if cur is not None and run and furthest is not _OPEN and cur.lo is not None \
                and _less(cur.lo, furthest) is _UNKNOWN:
            return {r for r, _ in rows}
        if starts_new and run:
            if len(run) > 1:
                out |= {r for g in run for r, _ in g}
            elif rest:
                out |= _competing(run[0], rest)
            elif len(run[0]) > 1:
                out |= {r for r, _ in run[0]}
            run, furthest, furthest_closed = [], None, False
        if cur is None:
            break
        run.append(group)
        if cur.hi is None or furthest is _OPEN:
            furthest = _OPEN
        elif furthest is None or _less(furthest, cur.hi) is True:
            furthest, furthest_closed = cur.hi, cur.hi_closed
        elif cur.hi == furthest:
            furthest_closed = furthest_closed or cur.hi_closed
    return out


_OPEN = object()  # a range without an upper bound: it reaches every later one


def _file_place(source: MatrixSource, r: int, rest: tuple[Any, ...]) -> str:
    """A matrix row read from a file, as the file numbers it, with the column of the condition."""
    label = f"{source.file}" + (f": sheet {source.sheet}" if source.sheet else "")
    place = f"{label}: row {r + 2:,}"
    wanted = ".".join(str(part) for part in rest)
    columns = [column for column, at in source.columns.items() if wanted and at.startswith(wanted)]
    return place + (f": column {columns[0]}" if columns else "")


def _subject(key: Any) -> str:
    return str(key[1] if isinstance(key, tuple) else key)


def _condition_loc(key: Any) -> tuple[Any, ...]:
    return key if isinstance(key, tuple) else (key,)


# ---- One product -----------------------------------------------------------------------------


class _ProductLint:
    """The warnings about one product (`name`), or, without a name, about the description's parts."""

    def __init__(self, name: str | None, product: Product, parts: Mapping[str, Any] | None = None) -> None:
        self.name, self.product = name, product
        self.found: list[CheckWarning] = []
        self.sources = {**(parts or {}), **product.sources}
        self.names = set(self.sources)

    def warn(self, code: str, loc: tuple[Any, ...], message: str, hint: str) -> None:
        own = self.name is not None and (loc[:1] != ("sources",) or loc[1] in self.product.sources)
        full = ("products", self.name, *loc) if own else ("parts", *loc[1:])
        path = path_of(full)
        source = self.sources.get(loc[1]) if len(loc) > 1 and loc[0] == "sources" else None
        if isinstance(source, MatrixSource) and source.file is not None and loc[2:3] == ("rows",):
            # A row read from a file is shown where the file has it, and the line is the file's key.
            path = _file_place(source, loc[3], loc[4:])
            full = (*full[:len(full) - len(loc) + 2], "file")
        self.found.append(CheckWarning(code, path, message, hint, loc=full))

    def row_name(self, source: MatrixSource, r: int) -> str:
        return f"rows[{r}]" if source.file is None else f"row {r + 2:,}"

    def run(self) -> list[CheckWarning]:
        reached = self.reached(self.product.entry)
        for name, source in self.product.sources.items():
            if name not in reached and self.product.entry in self.names and self.name is not None:
                self.warn("unreachable", ("sources", name),
                          f"source {shown(name)} is not reached from the entry {shown(self.product.entry)}",
                          "remove it, or refer to it from a source the entry reaches")
            if isinstance(source, BranchSource):
                self.branch(name, source)
            elif isinstance(source, MatrixSource):
                self.matrix(name, source)
        self.rounding(reached)
        self.unbound(reached)
        if self.product.table is not None:
            self.domains(reached)
        return self.found

    # ---- References ----

    def refs(self, source: Any) -> list[str]:
        known = [ref for _, ref in references(source)]
        if known or type(source).__name__ in _KNOWN_KINDS:
            return known
        # A kind this module does not know: any text naming a source may refer to it, so that
        # its sources are never reported unreachable by mistake.
        return [text for text in _texts(source.model_dump()) if text in self.names]

    def reached(self, start: str, through: Callable[[str], bool] = lambda name: True) -> set[str]:
        """The sources `start` reaches, itself included, passing on only through those that
        `through` lets."""
        seen: set[str] = set()
        todo = [start] if start in self.names else []
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            seen.add(name)
            if through(name):
                todo += [r for r in self.refs(self.sources[name]) if r in self.names and r not in seen]
        return seen

    # ---- Branches ----

    def branch(self, name: str, source: BranchSource) -> None:
        tests: list[tuple[int, Any, _Interval]] = []  # position, attribute tested (or None), test
        for i, branch in enumerate(source.branches):
            loc = ("sources", name, "branches", i)
            if source.on == "attribute":
                if branch.equals is None:
                    continue
                test = _Interval(branch.equals, branch.equals, True)
            else:
                test = _Interval.of_band(branch.band())
                if test.empty():
                    self.warn("empty-range", loc, f"the range {test.text()} is empty, so this branch is never taken",
                              "swap the bounds: `from` is included, `to` excluded")
                    continue
            attribute = (branch.attribute or source.attribute) if source.on.startswith("attribute") else None
            tests.append((i, attribute, test))
        if source.otherwise is None:
            subject = {"value": source.source, "attribute_range": None}.get(source.on, source.on)
            for attribute in {attribute for _, attribute, test in tests if not test.point}:
                bands = [(i, test) for i, a, test in tests if a == attribute and not test.point]
                for i, j, gap in _gaps(bands):
                    self.gap(("sources", name, "branches", j), "branch", i, str(subject or attribute), gap)
        if source.backtrack:
            # A later branch whose test also holds is how a backtracking branching falls through
            # when an earlier one finds no price: overlaps there are the point.
            return
        for k, (j, attribute, test) in enumerate(tests):
            for i, earlier_attribute, earlier in tests[:k]:
                if attribute != earlier_attribute:
                    continue
                loc = ("sources", name, "branches", j)
                if earlier.contains(test):
                    self.warn("shadowed", loc, f"branches[{i}] is taken for every value this branch tests "
                                               f"({test.text()}), so this branch is never taken",
                              f"remove it, or narrow branches[{i}]")
                    break
                if not test.point and not earlier.point and earlier.meets(test):
                    self.warn("overlap", loc, f"this branch's range {test.text()} overlaps branches[{i}]'s "
                                              f"{earlier.text()}: branches[{i}] is taken where they overlap",
                              "make each range start where the one before ends")
                    break

    # ---- Matrices ----

    def matrix(self, name: str, source: MatrixSource) -> None:
        rows: list[tuple[int, dict[Any, _Interval]]] = []
        for r, row in enumerate(source.rows):
            conditions = _row_conditions(row)
            empty = [key for key, c in conditions.items() if c.empty()]
            for key in empty:
                c = conditions[key]
                self.warn("empty-range", ("sources", name, "rows", r, *_condition_loc(key)),
                          f"the {_subject(key)} range {c.text()} is empty, so this row never matches",
                          "swap the bounds: `from` is included, `to` excluded")
            if not empty:
                rows.append((r, conditions))
        self.row_pairs(name, source, rows)
        self.row_gaps(name, rows)

    def row_gaps(self, name: str, rows: list[tuple[int, dict[Any, _Interval]]]) -> None:
        """Gaps between the bands of rows that agree on every other condition: the bands of one
        sequence (a zone's weight breaks, a period's quantity tiers)."""
        sequences: dict[tuple[Any, ...], list[tuple[int, _Interval]]] = {}
        for r, conditions in rows:
            for key, band in conditions.items():
                if not band.point:
                    others = tuple(sorted(((str(k), c) for k, c in conditions.items() if k != key),
                                          key=lambda item: item[0]))
                    sequences.setdefault((str(key), others), []).append((r, band))
        keys = {str(key): key for _, conditions in rows for key in conditions}
        for (key, _), bands in sequences.items():
            for i, j, gap in _gaps(bands):
                self.gap(("sources", name, "rows", j, *_condition_loc(keys[key])), "row", i, _subject(keys[key]), gap)

    def gap(self, loc: tuple[Any, ...], what: str, i: int, subject: str, gap: "_Interval") -> None:
        plural = "rows" if what == "row" else "branches"
        where = f"= {gap.text()}" if gap.lo == gap.hi else f"in {gap.text()}"
        self.warn("gap", loc, f"no {what} takes {subject} {where}, between {plural}[{i}] and this {what}",
                  f"start this band where {plural}[{i}]'s ends ("
                  + (f"above = {_shown(gap.lo)}" if gap.lo_open else f"from = {_shown(gap.lo)}")
                  + "), or add a band for the values between")

    def row_pairs(self, name: str, source: MatrixSource, rows: list[tuple[int, dict[Any, _Interval]]]) -> None:
        # Two rows compete only where every condition they share can hold at once: rows that
        # compare an attribute with different values never do. Rows are grouped by their shape
        # (which conditions they have, and which of them are values), and rows of one shape
        # with the same values by those; a group whose ranges sort into ones that do not
        # overlap holds no warning, and its rows are not compared with each other. What is left
        # is compared pair by pair: rows of other shapes that agree on the values both compare,
        # and the rows of groups whose ranges do overlap.
        shapes: dict[_Shape, dict[tuple[Any, ...], list[tuple[int, dict[Any, _Interval]]]]] = {}
        orders: dict[_Shape, list[Any]] = {}
        shape_of: dict[int, _Shape] = {}
        for item in rows:
            shape, values = _shape_of(item[1], orders)
            shape_of[item[0]] = shape
            shapes.setdefault(shape, {}).setdefault(values, []).append(item)
        competing: set[int] = set()
        for groups in shapes.values():
            for group in groups.values():
                competing |= _competing(group, sorted((k for k, c in group[0][1].items() if not c.point), key=repr))
        position: dict[int, tuple[list[tuple[int, dict[Any, _Interval]]], int]] = {}
        for groups in shapes.values():
            for group in groups.values():
                for p, (r, _) in enumerate(group):
                    position[r] = (group, p)
        # For each other shape and the keys both compare with values: its rows seen so far, by
        # those values, made on first use.
        seen: dict[tuple[frozenset[tuple[Any, bool]], tuple[Any, ...]], dict[tuple[Any, ...], list[int]]] = {}
        order: dict[int, tuple[int, dict[Any, _Interval]]] = {}

        def index_of(other: frozenset[tuple[Any, bool]], shared: tuple[Any, ...]) -> dict[tuple[Any, ...], list[int]]:
            if (other, shared) not in seen:
                index = seen[(other, shared)] = {}
                for i, c in order.values():
                    if shape_of[i] == other:
                        index.setdefault(tuple(_point_key(c[k]) for k in shared), []).append(i)
            return seen[(other, shared)]

        pairs = 0
        for r, conditions in rows:
            shape = shape_of[r]
            group, p = position[r]
            candidates = [i for i, _ in group[:p] if i in competing] if r in competing else []
            for other in shapes:
                if other != shape:
                    shared = tuple(sorted((k for k, point in other if point and (k, True) in shape), key=repr))
                    candidates += index_of(other, shared).get(tuple(_point_key(conditions[k]) for k in shared), [])
            pairs += len(candidates)
            if pairs > _MAX_PAIRS:
                return
            if candidates:
                self.row_against(name, source, r, conditions, [order[i] for i in sorted(candidates)])
            order[r] = (r, conditions)
            for (other, shared), index in seen.items():
                if other == shape:
                    index.setdefault(tuple(_point_key(conditions[k]) for k in shared), []).append(r)

    def row_against(self, name: str, source: MatrixSource, r: int, conditions: dict[Any, _Interval],
                    earlier: list[tuple[int, dict[Any, _Interval]]]) -> None:
        loc = ("sources", name, "rows", r)
        for i, other in earlier:
            if all(key in conditions and c.contains(conditions[key]) for key, c in other.items()):
                row = self.row_name(source, i)
                self.warn("shadowed", loc, f"{row} matches every demand this row matches, so this row never "
                                           "matches", f"remove it, or move it above {row} if it is an exception")
                return
        for i, other in earlier:
            shared = [key for key in other if key in conditions]
            if not all(other[key].meets(conditions[key]) for key in shared):
                continue
            ranges = [key for key in shared if not other[key].point and not conditions[key].point
                      and other[key] != conditions[key]]
            if ranges:
                key = ranges[0]
                row = self.row_name(source, i)
                self.warn("overlap", (*loc, *_condition_loc(key)),
                          f"this row's {_subject(key)} range {conditions[key].text()} overlaps {row}'s "
                          f"{other[key].text()}: {row} wins where they overlap",
                          "make each range start where the one before ends")
                return

    # ---- Rounding ----

    def rounding(self, reached: set[str]) -> None:
        sources = self.sources  # a product's formula may reach the parts
        # The formulas whose result reaches the price unrounded: a formula under a later round
        # (the entry itself, often) is rounded again, so a rounding inside it is no mistake.
        unrounded = self.reached(self.product.entry, through=lambda n: not isinstance(sources[n], RoundSource))
        for name in sources:
            source = sources[name]
            if name not in unrounded or not isinstance(source, FormulaSource):
                continue
            for inner in sorted(self.reached(name) - {name}):
                if isinstance(sources[inner], RoundSource) and not self._warned_round(inner):
                    self.warn("round-not-last", ("sources", inner),
                              f"the rounded value goes on into formula {shown(name)}, so the price is not "
                              f"rounded to {sources[inner].digits} digits",
                              "round the formula's result instead (make the round source the entry's last step), "
                              "or silence this with --warn round-not-last=off if the rounding is meant")

    def unbound(self, reached: set[str]) -> None:
        """Formula names that are no input of the formula and that nothing in the product binds:
        pricing finds no value for them ("Varible date is missing") on every demand."""
        from ..catalog import formulas

        bound: set[str] = set()
        for source in self.sources.values():
            if isinstance(source, (EnvironmentSource, FallbackSource)):
                bound |= set(source.variables)
            elif isinstance(source, MatrixSource):
                for row in source.rows:
                    bound |= set(row.vars) | set(row.defaults)
        for name in sorted(reached):
            source = self.sources[name]
            texts: list[tuple[tuple[Any, ...], str, set[str]]] = []
            if isinstance(source, FormulaSource):
                texts.append((("sources", name, "formula"), source.formula, set(source.inputs)))
            elif isinstance(source, MatrixSource):
                texts += [(("sources", name, "rows", i, "result"), row.result, set())
                          for i, row in enumerate(source.rows) if isinstance(row.result, str)]
            for loc, text, inputs in texts:
                for variable in dict.fromkeys(n for n, _, _ in formulas.names(text)):
                    if variable in inputs or variable in bound:
                        continue
                    hint = get_close_matches(variable, sorted(bound | inputs), n=1)
                    self.warn("unbound-name", loc,
                              f"the formula names {shown(variable)}, which no input, environment, fallback or "
                              f"matrix row of the product supplies, so it has no price",
                              (f'did you mean "{hint[0]}"? Otherwise ' if hint else "")
                              + f"add it to the formula's inputs ({variable} = \"source\") or bind it in an "
                                "environment around the formula")

    def _warned_round(self, name: str) -> bool:
        path = path_of(("products", self.name, "sources", name))
        return any(w.code == "round-not-last" and w.path == path for w in self.found)

    # ---- Table domains ----

    def domains(self, reached: set[str]) -> None:
        table = self.product.table
        assert table is not None
        samples: dict[str, set[tuple[str, Any]]] = {}
        position: dict[str, int] = {}
        for k, table_attribute in enumerate(table.attributes):
            if table_attribute.owner == "commodity" and table_attribute.name != "start_date":
                samples[table_attribute.name] = {_key(d.sample) for d in table_attribute.domain_list()
                                                 if d.sample is not None}
                position[table_attribute.name] = k
        testers: dict[str, list[tuple[str, Any]]] = {}  # attribute -> (source name, source)
        for name in sorted(reached):
            source = self.sources[name]
            for loc, attribute, value in _compared_values(source):
                testers.setdefault(attribute, [])
                if not testers[attribute] or testers[attribute][-1][0] != name:
                    testers[attribute].append((name, source))
                if attribute in samples and value is not None and not _in(value, samples[attribute]):
                    self.unknown_value(("sources", name, *loc), attribute, value, samples[attribute],
                                       position[attribute])
        for attribute, sources in testers.items():
            if attribute not in samples:
                continue
            k = position[attribute]
            acceptors = [_Acceptor.of(source, attribute) for _, source in sources]
            domains = table.attributes[k].domain_list()
            for d, sample in included_domains((domain.included, domain.sample) for domain in domains):
                if sample is None:
                    continue
                if not any(acceptor.accepts(sample) for acceptor in acceptors):
                    names = ", ".join(shown(n) for n, _ in sources)
                    self.warn("unhandled-domain", ("table", "attributes", k, "domains", d),
                              f"no branch or matrix row of {names} accepts {attribute} = {_shown(sample)}, "
                              "so its rows price as nothing matched",
                              "add a row or branch for it, an `otherwise`, or exclude the domain "
                              "({ sample = ..., included = false })")

    def unknown_value(self, loc: tuple[Any, ...], attribute: str, value: Any, samples: set[tuple[str, Any]],
                      k: int) -> None:
        texts = {str(s): s for _, s in samples}
        same_text = texts.get(str(value) if not isinstance(value, float) or not value.is_integer()
                              else str(int(value)))
        if same_text is not None:
            hint = f"the domains hold {shown(same_text)}, of another kind than {shown(value)}: write it as they do"
        else:
            close = get_close_matches(str(value), list(texts), n=1)
            add = f"add it to table.attributes[{k}].domains"
            hint = f"did you mean {shown(texts[close[0]])}? or {add}" if close else add
        self.warn("unknown-value", loc, f"{attribute} = {_shown(value)} is in no domain of the table attribute "
                                        f"{shown(attribute)}, so the table never reaches it", hint)


_KNOWN_KINDS = {"ConstantSource", "UndefinedSource", "AttributeSource", "VariableSource", "EnvironmentSource",
                "FallbackSource", "FormulaSource", "RoundSource", "CeilSource", "FloorSource", "IdentitySource",
                "BranchSource", "MatrixSource", "PeriodSource", "LookupSource", "PeriodsSource", "ProductSource"}


def _texts(data: Any) -> Iterator[str]:
    if isinstance(data, str):
        yield data
    elif isinstance(data, Mapping):
        for value in data.values():
            yield from _texts(value)
    elif isinstance(data, (list, tuple)):
        for value in data:
            yield from _texts(value)


def _compared_values(source: Any) -> Iterator[tuple[tuple[Any, ...], str, Any]]:
    """(place, attribute, value) for each value a source compares an attribute with by equality;
    ranges yield None as the value (they test the attribute, but hold no single value)."""
    if isinstance(source, BranchSource) and source.on in ("attribute", "attribute_range"):
        for i, branch in enumerate(source.branches):
            attribute = branch.attribute or source.attribute
            if attribute is not None:
                value = branch.equals if source.on == "attribute" else None
                yield ("branches", i, "equals"), attribute, value
    elif isinstance(source, MatrixSource):
        for r, row in enumerate(source.rows):
            for attribute, condition in row.attrs.items():
                yield ("rows", r, "attrs", attribute), attribute, None if isinstance(condition, Range) else condition


def _key(value: Any) -> tuple[str, Any]:
    return (type(value).__name__, value)


def _in(value: Any, samples: set[tuple[str, Any]]) -> bool:
    return _key(value) in samples


@dataclass
class _Acceptor:
    """The values a source that tests one attribute lets through: everything (`every`), the
    `points` compared by equality, or the `ranges`."""

    every: bool = False
    points: set[tuple[str, Any]] = field(default_factory=set)
    ranges: list[_Interval] = field(default_factory=list)

    @classmethod
    def of(cls, source: Any, attribute: str) -> "_Acceptor":
        out = cls()
        tests: list[_Interval] = []
        if isinstance(source, BranchSource):
            out.every = source.otherwise is not None
            for branch in source.branches:
                if (branch.attribute or source.attribute) != attribute:
                    out.every = True  # another attribute decides this branch: it may be taken
                elif source.on == "attribute":
                    tests.append(_Interval(branch.equals, branch.equals, True))
                else:
                    tests.append(_Interval.of_band(branch.band()))
        elif isinstance(source, MatrixSource):
            for row in source.rows:
                condition = row.attrs.get(attribute)
                if condition is None:
                    out.every = True
                else:
                    tests.append(_Interval.of(condition))
        else:
            out.every = True
        for test in tests:
            if test.point:
                out.points.add(_key(test.lo))
            else:
                out.ranges.append(test)
        return out

    def accepts(self, sample: Any) -> bool:
        if self.every or _key(sample) in self.points:
            return True
        point = _Interval(sample, sample, True)
        return any(test.contains(point) or not _decidable(test, sample) for test in self.ranges)


def _decidable(test: _Interval, sample: Any) -> bool:
    """Whether a test's answer for `sample` is known without pricing (equal kinds; references
    only by equality)."""
    if test.point:
        return True
    bounds = [b for b in (test.lo, test.hi) if b is not None]
    return all(type(b) is type(sample) and not isinstance(b, Reference) for b in bounds)


__all__ = ["CODES", "CheckWarning", "check_description", "parse_switches"]
