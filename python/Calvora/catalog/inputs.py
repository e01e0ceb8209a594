"""What a product reads from a demand, and demand values typed as the description declares them.

A product reads an attribute when its table part lists it (as a commodity attribute), an
attribute source reads it, a branch tests it, or a matrix row compares it. Each of those places
also tells the attribute's kind: the kind of the samples, numbers for an attribute source, the
kind of the values compared with. A value given as text (`--attr article=10023`, a CSV cell, an
HTTP field) is read as that kind, so an article whose samples are strings stays a string. Where
the description gives no kind, or several, text is read as a TOML value when it is one and as
plain text otherwise.
"""

from __future__ import annotations

import math
import sys
import tomllib
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from datetime import date, datetime, timedelta
from difflib import get_close_matches
from typing import Any

from .bands import half_open
from .demand import DemandData
from ..description.schema import AttributeSource, BranchSource, LookupSource, MatrixSource, Product, Range
from ..errors import DemandError
from ..values import (
    NumberTooLongError,
    Reference,
    ValueFormError,
    shown,
    to_datetime,
    to_duration,
    to_number,
    to_boolean,
    to_reference,
    to_string,
    to_typed_value,
)

# The kinds of typed values, as messages name them.
NUMBER, STRING, DATETIME, DURATION, REFERENCE = "number", "string", "date-time", "duration", "reference"
BOOLEAN = "boolean"

# Demand fields that every product reads; they are not attributes.
DEMAND_FIELDS = ("date", "quantity", "start_date")


def kind_of(value: Any) -> str | None:
    if isinstance(value, bool):
        return BOOLEAN
    if isinstance(value, (int, float)):
        return NUMBER
    if isinstance(value, str):
        return STRING
    if isinstance(value, (datetime, date)):
        return DATETIME
    if isinstance(value, timedelta):
        return DURATION
    if isinstance(value, (Reference, tuple)):
        return REFERENCE
    return None


def _reads(product: Product) -> Iterator[tuple[str | None, str | None, tuple[Any, ...]]]:
    """Every place the product reads an attribute: the attribute's name, the source that reads
    it (None for the table part) and the values that place gives it, in description order."""
    if product.table is not None:
        for attribute in product.table.attributes:
            if attribute.owner == "commodity" and attribute.name != "start_date":
                yield attribute.name, None, tuple(d.sample for d in attribute.domain_list())
    for source_name, source in product.sources.items():
        if isinstance(source, AttributeSource):
            yield source.attribute, source_name, (0.0,)
        elif isinstance(source, BranchSource):
            if source.on in ("attribute", "attribute_range"):
                for branch in source.branches:
                    yield branch.attribute or source.attribute, source_name, (branch.equals, *branch.band_values())
        elif isinstance(source, MatrixSource):
            for row in source.rows:
                for name, condition in row.attrs.items():
                    values = condition.band_values() if isinstance(condition, Range) else (condition,)
                    yield name, source_name, values
        elif isinstance(source, LookupSource):
            if source.attribute is not None:
                # A table's keys are text: "10023" stays text where it names an article.
                yield source.attribute, source_name, tuple(source.values)[:1] or ("",)
        else:
            # A kind this module does not know: an `attribute` field names what it reads.
            read = getattr(source, "attribute", None)
            if isinstance(read, str):
                yield read, source_name, ()


def attributes_read(product: Product) -> dict[str, frozenset[str]]:
    """Every attribute the product reads, with the kinds the description gives it (empty where
    none is given), in the order the description first names them."""
    kinds: dict[str, set[str]] = {}
    for name, _, values in _reads(product):
        if name:
            kinds.setdefault(name, set()).update(kind for value in values if (kind := kind_of(value)) is not None)
    return {name: frozenset(found) for name, found in kinds.items()}


def attribute_readers(product: Product) -> dict[str, tuple[str, ...]]:
    """The sources that read each attribute, in description order (none for an attribute only
    the table part lists)."""
    readers: dict[str, list[str]] = {}
    for name, source, _ in _reads(product):
        if name:
            found = readers.setdefault(name, [])
            if source is not None and source not in found:
                found.append(source)
    return {name: tuple(found) for name, found in readers.items()}


# The kinds of source that only compute with the values they get: none of them chooses a branch
# or a row, or makes a price undefined from a value (arithmetic on any number gives a number).
_ARITHMETIC = frozenset({"formula", "round", "ceil", "floor", "min", "max", "identity", "environment", "fallback"})


def arithmetic_only(product: Product) -> frozenset[str]:
    """The attributes whose values reach nothing but arithmetic: each is read only by attribute
    sources, and everything those feed, up to the entry, is of a kind in `_ARITHMETIC`. Such a
    value changes a price but never which procedures run or how they end (a formula evaluates
    every input whatever the values), so demands that differ only in these attributes' values
    have explanations of one shape, ending at the same step with the same tested values."""
    sources = product.sources
    # Who uses each source: any text in a source's fields that names a source counts as a use,
    # which can only make fewer attributes arithmetic-only.
    users: dict[str, set[str]] = {name: set() for name in sources}
    for name, source in sources.items():
        for text in _texts(source.model_dump()):
            if text in users and text != name:
                users[text].add(name)
    found = set()
    for attribute, readers in attribute_readers(product).items():
        if not readers or any(getattr(sources.get(r), "kind", None) != "attribute" for r in readers):
            continue
        seen, todo, arithmetic = set(readers), [u for r in readers for u in users[r]], True
        while todo and arithmetic:
            name = todo.pop()
            if name not in seen:
                seen.add(name)
                arithmetic = getattr(sources[name], "kind", None) in _ARITHMETIC
                todo.extend(users[name])
        if arithmetic:
            found.add(attribute)
    return frozenset(found)


def _texts(value: Any) -> Iterator[str]:
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield from _texts(k)
            yield from _texts(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from _texts(v)


_KNOWN_KINDS = ("constant", "undefined", "attribute", "variable", "environment", "fallback", "formula", "round",
                "ceil", "floor", "identity", "branch", "matrix")


def compared_points(product: Product, fields: tuple[str, ...]) -> list[Any] | None:
    """Every bound and value that branches and matrix rows compare the demand fields `fields`
    (date, start_date, quantity) with, sorted; None when a source of a kind this module does not
    know might read them otherwise. `class_edges` makes them the edges of classes of values
    priced alike, which lets a file of orders be priced once per class of equivalent demands.
    A band's bounds are given as the engine tests them (`half_open`): `upto = 2` cuts just past 2."""
    points: set[Any] = set()
    for source in product.sources.values():
        if getattr(source, "kind", None) not in _KNOWN_KINDS:
            return None
        if isinstance(source, BranchSource) and source.on in fields:
            points.update(v for b in source.branches for v in half_open(b.band()) if v is not None)
        elif isinstance(source, MatrixSource):
            for row in source.rows:
                for name in fields:
                    condition = getattr(row, name)
                    if isinstance(condition, Range):
                        points.update(v for v in half_open(condition.band()) if v is not None)
                    elif condition is not None:
                        points.add(condition)
    try:
        return sorted(points)
    except TypeError:  # points of mixed kinds, which validation refuses for these fields
        return None


# A matrix row's `quantity = x` holds for a quantity q where abs(x - q) < QUANTITY_TOLERANCE, in
# binary floating point as the engine computes it; every other test of a date or a quantity is
# exact.
QUANTITY_TOLERANCE = 1e-9
# The finest step of a demand's date: files, JSON and Python carry microseconds.
DATE_STEP = timedelta(microseconds=1)


def quantity_window(point: float) -> tuple[float, float] | None:
    """The least and the greatest quantity that a row `quantity = point` holds for; None where
    it holds for none (an infinite or NaN point). The engine's test rounds, so the bounds are
    found by stepping float by float across them rather than by adding the tolerance."""
    def holds(q: float) -> bool:
        return abs(point - q) < QUANTITY_TOLERANCE

    if not holds(point):
        return None
    ends = []
    for outward in (-math.inf, math.inf):
        q = point + math.copysign(QUANTITY_TOLERANCE, outward)
        while holds(q):  # `abs` of a rounded difference is monotone in q: at most a few steps
            q = math.nextafter(q, outward)
        while not holds(q):
            q = math.nextafter(q, -outward)
        ends.append(q)
    return ends[0], ends[1]


def class_edges(name: str, points: list[Any] | None) -> list[Any] | None:
    """Sorted values that cut a demand field's values into classes which every test of the
    product treats alike, from the points the field is compared with (`compared_points`); None
    where every value may matter. Two values with the same edges at or below them are in one
    class: for each edge, both are at or past it or both are below it. Each range bound is an
    edge; an equality gets an edge where it starts to hold and one just past where it stops
    (for a quantity the whole tolerance window); open bounds count too, since matrices compile
    them to the extremes (datetime.min and datetime.max, -inf and inf). NaN is below no edge and
    at no edge: it is a class of its own, decided by no other value."""
    if points is None:
        return None
    edges: set[Any] = set()
    if name == "quantity":
        edges.update((-math.inf, math.inf))
        for point in points:
            if not isinstance(point, (int, float)) or isinstance(point, bool):
                return None  # not a number, which validation refuses: no classes then
            if not math.isnan(point):  # a NaN bound holds for no quantity: it cuts nothing
                point = float(point)
                edges.add(point)
                window = quantity_window(point)
                if window is not None:
                    edges.update((window[0], math.nextafter(window[1], math.inf)))
        return sorted(edges)
    edges.update((datetime.min, datetime.max))
    try:
        for point in points:
            edges.add(point)
            if point < datetime.max:
                edges.add(point + DATE_STEP)
        return sorted(edges)
    except TypeError:  # points of other kinds, which validation refuses for these fields
        return None


def _toml_value(text: str) -> Any:
    try:
        return tomllib.loads(f"v = {text}")["v"]
    except tomllib.TOMLDecodeError:
        return _NOT_TOML
    except ValueError:  # an integer longer than Python reads
        raise NumberTooLongError(f"a number of more than {sys.get_int_max_str_digits()} digits") from None


_NOT_TOML = object()


def parse_value(text: str, kinds: frozenset[str] | set[str]) -> Any:
    """`text` read as the one kind in `kinds`; with none or several, as a TOML value when it is
    one and as plain text otherwise. Raises ValueFormError ("expected ..., got ...")."""
    kind = next(iter(kinds)) if len(kinds) == 1 else None
    if kind == STRING:
        value = _toml_value(text)
        return value if isinstance(value, str) else text  # `"10"` and `10` are both the text 10
    if kind == NUMBER:
        value = _toml_value(text.strip())
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueFormError(f"expected a number, got {shown(text)}")
        return to_number(value)
    if kind == DATETIME:
        value = _toml_value(text.strip())
        return to_datetime(value if isinstance(value, (datetime, date)) else text.strip())
    if kind == BOOLEAN:
        # CSV writers and spreadsheets capitalise them; 1 and 0 stay numbers, never true or false.
        word = text.strip().lower()
        if word not in ("true", "false"):
            raise ValueFormError(f"expected true or false, got {shown(text)}")
        return word == "true"
    if kind == REFERENCE:
        value = _toml_value(text.strip())
        if value is _NOT_TOML:
            name, sep, ident = text.strip().strip("()").partition(",")
            if sep and ident.strip().isdigit():
                return Reference(name.strip(), int(ident))
            raise ValueFormError(f'expected a reference such as {{ref = "product.template", id = 42}} or '
                                 f"(product.template, 42), got {shown(text)}")
        return to_reference(value)
    value = _toml_value(text)
    return to_typed_value(text if value is _NOT_TOML else value)


def convert_value(value: Any, kinds: frozenset[str] | set[str]) -> Any:
    """A value that already has a Python type (JSON, a typed column) made the declared kind:
    text is parsed as `parse_value` does, a whole number becomes its digits where the kind is
    text, a date a midnight date-time."""
    if isinstance(value, str):
        return parse_value(value, kinds)
    kind = next(iter(kinds)) if len(kinds) == 1 else None
    if kind == STRING and kind_of(value) == NUMBER:
        number = float(value)
        return str(int(number)) if number.is_integer() else repr(number)
    typed = to_typed_value(value)
    if kind is not None and kind_of(typed) != kind:
        raise ValueFormError(f"expected {'true or false' if kind == BOOLEAN else 'a ' + kind}, got {shown(value)}")
    return typed


# A value JSON sends already has its type, so it is taken as sent: a number must be a number and
# text stays text. Only the kinds JSON has no type for come as forms of their own (ISO text or
# {datetime} for a date-time, {days, ...} for a duration, {ref, id} for a reference).
_JSON_CONVERTERS: dict[str, Callable[[Any], Any]] = {
    NUMBER: to_number, STRING: to_string, DATETIME: to_datetime, DURATION: to_duration, REFERENCE: to_reference,
    BOOLEAN: to_boolean,
}


def json_converter(kinds: frozenset[str] | set[str]) -> Callable[[Any], Any]:
    """How a value sent as JSON (or in a typed column) becomes the one kind in `kinds`; with
    none or several, any documented form is taken as its own kind. The function raises
    ValueFormError ("expected ..., got ...")."""
    if len(kinds) == 1:
        return _JSON_CONVERTERS[next(iter(kinds))]
    return to_typed_value


@dataclass(frozen=True)
class ProductInputs:
    """What one product reads, and demands built from outside values typed accordingly."""

    product: str
    attributes: Mapping[str, frozenset[str]]
    # The points each demand field is compared with (see `compared_points`); None: every value
    # may matter.
    points: Mapping[str, list[Any] | None] = field(default_factory=dict)
    # The sources that read each attribute (see `attribute_readers`).
    read_by: Mapping[str, tuple[str, ...]] = field(default_factory=dict)
    # The edges of each demand field's classes of values priced alike (see `class_edges`).
    edges: Mapping[str, list[Any] | None] = field(default_factory=dict)

    @classmethod
    def of(cls, name: str, product: Product) -> "ProductInputs":
        points = {
            # A start date left out is the date, so the date's classes split at both.
            "date": compared_points(product, ("date", "start_date")),
            "start_date": compared_points(product, ("start_date",)),
            "quantity": compared_points(product, ("quantity",)),
        }
        return cls(name, attributes_read(product), points, attribute_readers(product),
                   {demand_field: class_edges(demand_field, found) for demand_field, found in points.items()})

    def unknown(self, name: str) -> str:
        """The message for an attribute name that nothing in the product reads."""
        known = list(self.attributes)
        hint = get_close_matches(name, known, n=1)
        return (f"product {shown(self.product)} reads no attribute {shown(name)}" +
                (f'; did you mean "{hint[0]}"?' if hint else f" (attributes: {', '.join(known) or 'none'})"))

    def parse_attr(self, name: str, text: str) -> Any:
        """One attribute's value from text, as the attribute's declared kind. Raises
        DemandError for a name the product does not read and for a value of the wrong form."""
        if name not in self.attributes:
            raise DemandError(self.unknown(name))
        try:
            return parse_value(text, self.attributes[name])
        except ValueFormError as error:
            raise DemandError(f"{name}: {error}") from error

    def demand_from_mapping(self, data: Mapping[str, Any]) -> DemandData:
        """A demand from a mapping of fields (`date`, `quantity`, `start_date`) and attributes,
        as JSON or a form gives them: text or typed values, each made its declared kind. A
        missing date is refused; the quantity defaults to 1 and the start date to the date."""
        return self._demand(data, convert_value)

    def demand_from_json(self, data: Mapping[str, Any]) -> DemandData:
        """A demand as `demand_from_mapping` makes it, but with each attribute's value taken as
        the service's JSON and Arrow routes price it (`json_converter`): text stays text, where
        a form's field is read as TOML (`"eu"` with its quotes there is the text eu)."""
        return self._demand(data, lambda value, kinds: json_converter(kinds)(value))

    def _demand(self, data: Mapping[str, Any], convert: Callable[[Any, frozenset[str]], Any]) -> DemandData:
        fields = {k: v for k, v in data.items() if v is not None}
        if "date" not in fields:
            raise DemandError("date: required, but missing")
        try:
            when = to_datetime(fields["date"])
        except ValueFormError as error:
            raise DemandError(f"date: {error}") from None
        try:
            start = to_datetime(fields["start_date"]) if "start_date" in fields else None
        except ValueFormError as error:
            raise DemandError(f"start_date: {error}") from None
        quantity_value = fields.get("quantity", 1.0)
        try:
            quantity = (parse_value(quantity_value, {NUMBER}) if isinstance(quantity_value, str)
                        else to_number(quantity_value))
        except ValueFormError as error:
            raise DemandError(f"quantity: {error}") from None
        attrs = {}
        for name, value in fields.items():
            if name in DEMAND_FIELDS:
                continue
            if name not in self.attributes:
                raise DemandError(self.unknown(name))
            try:
                attrs[name] = convert(value, self.attributes[name])
            except ValueFormError as error:
                raise DemandError(f"{name}: {error}") from None
        return DemandData(when, quantity, start, attrs)


__all__ = ["BOOLEAN", "DEMAND_FIELDS", "QUANTITY_TOLERANCE", "ProductInputs", "arithmetic_only", "attribute_readers",
           "attributes_read", "class_edges", "compared_points", "convert_value", "json_converter", "kind_of", "parse_value",
           "quantity_window"]


def parse_attr(option: str) -> tuple[str, Any]:
    """`name=value` as the command line gives it. The value is read as a TOML value when it is
    one (numbers, quoted strings, date-times, `{ref = "model", id = 7}`, durations) and taken
    as a plain string otherwise, so `zone=eu` and `zone="10"` are strings, `weight=2.5` a number."""
    name, sep, text = option.partition("=")
    name = name.strip()
    if not sep or not name:
        raise DemandError(f"--attr {option}: expected name=value")
    try:
        return name, parse_value(text, frozenset())
    except ValueFormError as error:
        raise DemandError(f"--attr {name if isinstance(error, NumberTooLongError) else option}: {error}") from None


def demand_from_options(date: str, quantity: float = 1.0, start_date: str | None = None,
                        attrs: list[str] | tuple[str, ...] = (),
                        parse: Callable[[str, str], Any] | None = None) -> DemandData:
    """A demand from the command line's texts: ISO date-times (a date alone means midnight),
    a quantity and `name=value` attributes, each value read by `parse(name, text)` when given
    (a product's `parse_attr`, which knows the attribute's kind) and by `parse_attr` otherwise."""
    def when(option: str, text: str) -> datetime:
        try:
            return to_datetime(text)
        except ValueFormError as error:
            raise DemandError(f"{option} {text}: {error}") from None

    def attr(option: str) -> tuple[str, Any]:
        if parse is None:
            return parse_attr(option)
        name, sep, text = option.partition("=")
        if not sep or not name.strip():
            raise DemandError(f"--attr {option}: expected name=value")
        try:
            return name.strip(), parse(name.strip(), text)
        except DemandError as error:
            where = name.strip() if isinstance(error.__cause__, NumberTooLongError) else option
            raise DemandError(f"--attr {where}: {str(error).removeprefix(name.strip() + ': ')}") from None

    values = dict(attr(a) for a in attrs)
    return DemandData(when("--date", date), quantity, when("--start-date", start_date) if start_date else None, values)


def tested_values(product: Product) -> dict[str, list[Any]]:
    """The values that branches and matrix rows compare each attribute with by equality, for the
    attributes that nothing reads otherwise (a range, an attribute source, a source of a kind
    not known here): a demand value outside them is taken by no test."""
    tested: dict[str, list[Any]] = {}
    other: set[str] = set()
    for source in product.sources.values():
        if isinstance(source, BranchSource) and source.on == "attribute":
            for b in source.branches:
                name = b.attribute or source.attribute
                if name is not None and b.equals is not None:
                    tested.setdefault(name, []).append(b.equals)
        elif isinstance(source, BranchSource) and source.on == "attribute_range":
            other.update(n for b in source.branches if (n := b.attribute or source.attribute) is not None)
        elif isinstance(source, MatrixSource):
            for row in source.rows:
                for name, condition in row.attrs.items():
                    if isinstance(condition, Range):
                        other.add(name)
                    else:
                        tested.setdefault(name, []).append(condition)
        elif isinstance(attribute := getattr(source, "attribute", None), str):
            other.add(attribute)
    # True equals 1.0 as a dict key: values are told apart by their kind too.
    return {name: list({value_key(v): v for v in values}.values()) for name, values in tested.items()
            if name not in other}


def value_key(value: Any) -> tuple[str, Any]:
    """A value as a key that tells kinds apart: True and 1.0 are equal as dict keys."""
    return (type(value).__name__, value)
