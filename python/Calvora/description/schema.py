"""The schema of a pricing description: pydantic models of its products, sources (one per
procedure of the engine, told apart by `kind`) and table part.

Each leaf type has one validator, so a wrong value reads "expected ..., got ..."; union
members carry tags that start with `TAG_PREFIX`, which places in the document leave out.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass
from datetime import datetime
from typing import TYPE_CHECKING, Annotated, Any, Literal, Self, TypeVar, Union

from pydantic import (
    BaseModel,
    ConfigDict,
    Discriminator,
    Field,
    PlainSerializer,
    PlainValidator,
    SerializationInfo,
    SerializerFunctionWrapHandler,
    Tag,
    ValidationError,
    ValidationInfo,
    model_serializer,
    model_validator,
)
from pydantic_core import InitErrorDetails, PydanticCustomError

from ..money import CURRENCIES, MAX_PLACES
from ..values import (
    ValueFormError,
    printable_name,
    render_datetime,
    render_value,
    shown,
    to_datetime,
    to_number,
    to_string,
    to_text,
    to_typed_value,
)

# A union member's tag: a place in the document never holds a key starting with it.
TAG_PREFIX = "="

# The error type of a wrong shape, and the validation context that reads a description with
# its wrong shapes left in (so that compiling can still check its names and formulas).
SHAPE = "shape"
SHAPES_LATER = {"shapes": "later"}

# ---- Leaf types: one validator each, so messages read "expected ..., got ..." ------------------


def _leaf(convert: Callable[[Any], Any]) -> PlainValidator:
    def validate(value: Any) -> Any:
        try:
            return convert(value)
        except ValueFormError as error:
            raise PydanticCustomError("value_form", "{message}", {"message": str(error)}) from None

    return PlainValidator(validate)


def _name(value: Any) -> str:
    if not isinstance(value, str) or not value:
        raise ValueFormError(f"expected a non-empty name, got {shown(value)}")
    if not printable_name(value):
        raise ValueFormError(f"expected a name without control characters, got {shown(value)}")
    return to_text(value)


def _flag(value: Any) -> bool:
    if not isinstance(value, bool):
        raise ValueFormError(f"expected true or false, got {shown(value)}")
    return value


def _digits(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 255:
        raise ValueFormError(f"expected a whole number of digits from 0 to 255, got {shown(value)}")
    return value


def _currency(value: Any) -> str:
    if not isinstance(value, str) or len(value) != 3 or not (value.isascii() and value.isalpha() and value.isupper()):
        raise ValueFormError(f'expected an ISO 4217 currency code of three capital letters such as "EUR", '
                             f"got {shown(value)}")
    if value not in CURRENCIES:
        raise ValueFormError(f"expected an ISO 4217 currency code, got {shown(value)}, which is none")
    return value


def _places(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= MAX_PLACES:
        raise ValueFormError(f"expected a whole number of decimal places from 0 to {MAX_PLACES}, got {shown(value)}")
    return value


def _result(value: Any) -> float | str:
    if isinstance(value, str):
        return to_text(value)
    try:
        return to_number(value)
    except ValueFormError:
        raise ValueFormError(f"expected a number or a formula, got {shown(value)}") from None


def _native(info: SerializationInfo) -> bool:
    return bool((info.context or {}).get("native_datetimes", True))


def _render_value(value: Any, info: SerializationInfo) -> Any:
    if type(value) is str or type(value) is float:  # most values, the same in every format
        return value
    return render_value(value, native_datetimes=_native(info))


Number = Annotated[float, _leaf(to_number)]
Text = Annotated[str, _leaf(to_string)]
Name = Annotated[str, _leaf(_name)]
Flag = Annotated[bool, _leaf(_flag)]
Digits = Annotated[int, _leaf(_digits)]
Currency = Annotated[str, _leaf(_currency)]
Places = Annotated[int, _leaf(_places)]
Result = Annotated[Union[float, str], _leaf(_result)]
DateTime = Annotated[
    datetime,
    _leaf(to_datetime),
    PlainSerializer(lambda v, info: render_datetime(v, native_datetimes=_native(info))),
]
Value = Annotated[
    Any,
    _leaf(to_typed_value),
    PlainSerializer(_render_value),
]
Variables = dict[Name, Number]


class Model(BaseModel):
    model_config = ConfigDict(extra="forbid", populate_by_name=True, arbitrary_types_allowed=True)


# ---- Sources ---------------------------------------------------------------------------------


class ConstantSource(Model):
    """A fixed price."""

    kind: Literal["constant"]
    value: Number


class UndefinedSource(Model):
    """No price, with an optional title saying why."""

    kind: Literal["undefined"]
    title: Text | None = None


class AttributeSource(Model):
    """The demand's attribute, which must hold a number."""

    kind: Literal["attribute"]
    attribute: Name


class VariableSource(Model):
    """A variable bound by an enclosing environment, or `default`."""

    kind: Literal["variable"]
    variable: Name
    default: Number = 0.0


class EnvironmentSource(Model):
    """`source` with `variables` bound, overriding bindings made further out."""

    kind: Literal["environment"]
    variables: Variables
    source: Name


class FallbackSource(Model):
    """`source` with `variables` bound only where nothing further out binds them."""

    kind: Literal["fallback"]
    variables: Variables
    source: Name


class FormulaSource(Model):
    """Arithmetic over named inputs (other sources) and variables: names of `inputs` in the
    formula stand for those sources' prices, other names for variables."""

    kind: Literal["formula"]
    formula: Text
    inputs: dict[Name, Name] = {}


class RoundSource(Model):
    """`source` rounded to `digits` decimal digits by `method`. With `arithmetic = "decimal"`
    (the default) the rounding acts on the exact decimal value of what lies under it; `"float"`
    rounds the float nearest to that value, as the engine's round procedure does (in a product
    whose own `arithmetic` is "float", the float the sources compute)."""

    kind: Literal["round"]
    source: Name
    digits: Digits = 2
    method: Literal["UP", "DOWN", "HALF-UP"] = "HALF-UP"
    arithmetic: Literal["decimal", "float"] = "decimal"


class QuantitySource(Model):
    """The demand's quantity, as a number."""

    kind: Literal["quantity"]


def _period_end(value: Any) -> Any:
    if isinstance(value, str) and value in ("date", "start_date"):
        return value
    try:
        return to_datetime(value)
    except ValueFormError:
        raise ValueFormError(f'expected "date", "start_date" or a date-time, got {shown(value)}') from None


# One end of a period: the demand's date, its start date, or a fixed date-time.
PeriodEnd = Annotated[
    Any,
    _leaf(_period_end),
    PlainSerializer(lambda v, info: v if isinstance(v, str) else render_datetime(v, native_datetimes=_native(info))),
]


class PeriodSource(Model):
    """The whole days between the calendar dates (`kind = "days"`) or the whole calendar months
    (`"months"`: a month counts once its day and time of day come round again) from `from` to
    `to`, each "date" (the demand's), "start_date" or a date-time; negative when `to` comes
    first."""

    kind: Literal["days", "months"]
    from_: PeriodEnd = Field(default="start_date", alias="from")
    to: PeriodEnd = "date"


class _Selection(Model):
    """A choice among the `sources`' prices; the first of them without a price makes it have none."""

    kind: str  # each kind's own literal; declared here so that it comes first in the canonical form
    sources: list[Name]

    @model_validator(mode="after")
    def _shape(self, info: ValidationInfo) -> Self:
        found = _Shape()
        if not self.sources:
            found.add(("sources",), "expected at least one source, got none", [])
        found.raise_any(type(self).__name__, info)
        return self


class MinSource(_Selection):
    """The smallest of the `sources`' prices."""

    kind: Literal["min"]


class MaxSource(_Selection):
    """The largest of the `sources`' prices."""

    kind: Literal["max"]


class CeilSource(Model):
    kind: Literal["ceil"]
    source: Name


class FloorSource(Model):
    kind: Literal["floor"]
    source: Name


class IdentitySource(Model):
    """Another source under a second name."""

    kind: Literal["identity"]
    source: Name


@dataclass(frozen=True)
class Band:
    """A band's bounds as written: `lower` excluded when `lower_open` (`above`), included when not
    (`from`); `upper` included when `upper_closed` (`upto`), excluded when not (`to`). None leaves
    that side open."""

    lower: Any = None
    upper: Any = None
    lower_open: bool = False
    upper_closed: bool = False

    def text(self, show: Callable[[Any], str]) -> str:
        """In interval notation, `[1, 2)` or `(1, 2]`, each bound as `show` writes it."""
        return (f"{'(' if self.lower_open else '['}{'…' if self.lower is None else show(self.lower)}, "
                f"{'…' if self.upper is None else show(self.upper)}{']' if self.upper_closed else ')'}")


# The bounds a band may give, in the order the canonical form writes them: one of `from`
# (included) and `above` (excluded) below, one of `to` (excluded) and `upto` (included) above.
# Every pairing is allowed: [from, to) and (above, upto] are the usual bands, [from, upto] and
# (above, to) read as they say.
BOUND_KEYS = ("from", "above", "to", "upto")


class _Bounded:
    """The `band()` of a model with the four bound fields."""

    if TYPE_CHECKING:  # the fields themselves are the model's, declared there in its order
        from_: Any
        above: Any
        to: Any
        upto: Any

    def band(self) -> Band:
        lower_open, upper_closed = self.above is not None, self.upto is not None
        return Band(self.above if lower_open else self.from_, self.upto if upper_closed else self.to,
                    lower_open, upper_closed)

    def band_values(self) -> tuple[Any, Any]:
        band = self.band()
        return band.lower, band.upper

    def given_bounds(self) -> list[tuple[str, Any]]:
        return [(key, value) for key, value in zip(BOUND_KEYS, (self.from_, self.above, self.to, self.upto))
                if value is not None]

    def _dates_in_text(self) -> None:
        self.from_, self.above = _date_or_same(self.from_), _date_or_same(self.above)
        self.to, self.upto = _date_or_same(self.to), _date_or_same(self.upto)


class Branch(_Bounded, Model):
    """One branch: taken when the demand's value lies in its band (`from`/`above` below,
    `to`/`upto` above; either side may be left out), or, for `on = "attribute"`, when the
    attribute equals `equals`."""

    source: Name
    from_: Value | None = Field(default=None, alias="from")
    above: Value | None = None
    to: Value | None = None
    upto: Value | None = None
    attribute: Name | None = None
    equals: Value | None = None


# What each test of a branching reads: the type and name of its bounds (None: it compares with
# `equals` instead), and whether it reads an attribute.
_BRANCH_TESTS: dict[str, tuple[tuple[type, str] | None, bool]] = {
    "date": ((datetime, "a date-time"), False),
    "start_date": ((datetime, "a date-time"), False),
    "quantity": ((float, "a number"), False),
    "attribute": (None, True),
    "attribute_range": ((object, "a value"), True),  # any typed value; the engine compares like with like
    "value": ((float, "a number"), False),  # the price of `source`
}


class BranchSource(Model):
    """The first branch whose test holds. With `backtrack`, a branch that finds no price (a
    matrix without a matching row) passes on to the next branch that holds."""

    kind: Literal["branch"]
    on: Literal["date", "start_date", "quantity", "attribute", "attribute_range", "value"]
    backtrack: Flag = False
    attribute: Name | None = None
    source: Name | None = None  # on = "value": the source whose price the branches test
    branches: list[Branch]
    otherwise: Name | None = None

    @model_validator(mode="after")
    def _shape(self, info: ValidationInfo) -> "BranchSource":
        bounds, reads_attribute = _BRANCH_TESTS[self.on]
        if bounds is not None and bounds[0] is datetime:
            # JSON has no date-times: bounds of date tests may be ISO text.
            for branch in self.branches:
                branch._dates_in_text()
        found = _Shape()
        for i, branch in enumerate(self.branches):
            at = ("branches", i)
            if bounds is None:
                if branch.equals is None:
                    found.add((*at, "equals"), f'required, but missing (branches on "{self.on}" compare it)')
                for bound, value in branch.given_bounds():
                    found.add((*at, bound), f'not allowed: branches on "{self.on}" compare with "equals"; '
                                            'use on = "attribute_range" for ranges', value)
            elif branch.equals is not None:
                found.add((*at, "equals"), f'not allowed: branches on "{self.on}" test a band of values '
                                           '(from or above, to or upto)', branch.equals)
            if reads_attribute:
                if branch.attribute is None and self.attribute is None:
                    found.add((*at, "attribute"), "required, but missing (give it here or on the branching)")
            elif branch.attribute is not None:
                found.add((*at, "attribute"), f'not allowed: branches on "{self.on}" do not read an attribute',
                          branch.attribute)
            if bounds is not None:
                found.bounds(at, branch, *bounds)
        if not reads_attribute and self.attribute is not None:
            found.add(("attribute",), f'not allowed: branches on "{self.on}" do not read an attribute',
                      self.attribute)
        if self.on == "value" and self.source is None:
            found.add(("source",), 'required, but missing (branches on "value" test the price of a source)')
        elif self.on != "value" and self.source is not None:
            found.add(("source",), f'not allowed: branches on "{self.on}" do not read a source; '
                                   'use on = "value" to branch on a price', self.source)
        found.raise_any("BranchSource", info)
        return self


class _Shape:
    """Problems of one model's shape, each at its place inside the model, raised together as
    validation errors so that they reach the document's places like any other."""

    def __init__(self) -> None:
        self.errors: list[InitErrorDetails] = []

    def add(self, loc: tuple[str | int, ...], message: str, value: Any = None) -> None:
        error = PydanticCustomError(SHAPE, "{message}", {"message": message})
        self.errors.append(InitErrorDetails(type=error, loc=loc, input=value))

    def bounds(self, at: tuple[str | int, ...], band: _Bounded, kind: type, what: str) -> None:
        for bound, value in band.given_bounds():
            if isinstance(value, bool) and kind is object:
                self.add((*at, bound), f"expected {what} with an order, got {shown(value)}: true and false "
                                       "are compared with equals, not in bands", value)
            elif not isinstance(value, kind) or isinstance(value, bool):
                self.add((*at, bound), f"expected {what}, got {shown(value)}", value)
        # One bound each side: which of two would hold is anyone's guess.
        if band.from_ is not None and band.above is not None:
            self.add((*at, "above"), 'not allowed together with "from": a band has one lower bound, '
                                     '"from" (included) or "above" (excluded)', band.above)
        if band.to is not None and band.upto is not None:
            self.add((*at, "upto"), 'not allowed together with "to": a band has one upper bound, '
                                    '"to" (excluded) or "upto" (included)', band.upto)

    def raise_any(self, title: str, info: ValidationInfo) -> None:
        if self.errors and info.context != SHAPES_LATER:
            raise ValidationError.from_exception_data(title, self.errors)


def _date_or_same(value: Any) -> Any:
    if isinstance(value, str):
        try:
            return to_datetime(value)
        except ValueFormError:
            pass
    return value


class Range(_Bounded, Model):
    """A band of values: `from` included or `above` excluded below, `to` excluded or `upto`
    included above; a side left out is open."""

    from_: Value | None = Field(default=None, alias="from")
    above: Value | None = None
    to: Value | None = None
    upto: Value | None = None


def _is_table(value: Any) -> bool:
    return isinstance(value, (Mapping, BaseModel))


def _tag_range(value: Any) -> str:
    if type(value) is str or type(value) is float:
        return "=value"
    if isinstance(value, Range) or (isinstance(value, Mapping) and set(value) <= {*BOUND_KEYS, "from_"}):
        return "=range"
    return "=value"


Condition = Annotated[
    Union[Annotated[Range, Tag("=range")], Annotated[Value, Tag("=value")]],
    Discriminator(_tag_range),
]


class Row(Model):
    """One matrix row: every condition given must hold. A single value means equality, a table
    of bounds a band (`{from, to}` half-open, `{above, upto}` closed at the top)."""

    date: Condition | None = None
    start_date: Condition | None = None
    quantity: Condition | None = None
    attrs: dict[Name, Condition] = {}
    vars: Variables = {}
    defaults: Variables = {}
    result: Result

    @model_validator(mode="after")
    def _shape(self, info: ValidationInfo) -> "Row":
        found = _Shape()
        for name in ("date", "start_date"):
            condition = getattr(self, name)
            if isinstance(condition, Range):
                condition._dates_in_text()
                found.bounds((name,), condition, datetime, "a date-time")
            elif condition is not None:
                condition = _date_or_same(condition)
                setattr(self, name, condition)
                if condition is not None and not isinstance(condition, datetime):
                    found.add((name,), f"expected a date-time or a {{from, to}} range, got {shown(condition)}",
                              condition)
        if isinstance(self.quantity, Range):
            found.bounds(("quantity",), self.quantity, float, "a number")
        elif self.quantity is not None and not isinstance(self.quantity, float):
            found.add(("quantity",), f"expected a number, got {shown(self.quantity)}", self.quantity)
        for attr, condition in self.attrs.items():
            if isinstance(condition, Range):
                band = condition.band()
                if band.lower is None or band.upper is None:
                    found.add(("attrs", attr), "an attribute range in a matrix row needs a lower bound (from or "
                                               "above) and an upper bound (to or upto)")
                found.bounds(("attrs", attr), condition, object, "a value")
        found.raise_any("Row", info)
        return self


# The places in a row that a column of a file can fill: the row's result, an equality on a
# demand field or attribute, a bound of a range on one, a variable or a default.
_ROW_FIELD = re.compile(r"^(?:result|(?:date|start_date|quantity)(?:\.(?:from|to|above|upto))?"
                        r"|attrs\..+|vars\..+|defaults\..+)$")
BOUNDS = ("from", "to", "above", "upto")


def row_place(place: str) -> tuple[str, str | None, str | None]:
    """A column's place in a row as (field, name, bound): `attrs.weight.to` is
    ("attrs", "weight", "to"), `quantity` is ("quantity", None, None), `vars.base` is
    ("vars", "base", None)."""
    head, _, rest = place.partition(".")
    if head in ("attrs", "vars", "defaults"):
        name, dot, bound = rest.rpartition(".")
        if head == "attrs" and dot and bound in BOUNDS and name:
            return head, name, bound
        return head, rest, None
    return head, None, rest or None


def _column_place(value: Any) -> str:
    if not isinstance(value, str) or not _ROW_FIELD.match(value):
        raise ValueFormError('expected a place in a row ("result", "quantity", "quantity.from", "date.to", '
                             f'"attrs.NAME", "attrs.NAME.from", "attrs.NAME.upto", "vars.NAME", "defaults.NAME"), got {shown(value)}')
    field_, name, bound = row_place(value)
    if name is not None and not printable_name(name):
        raise ValueFormError(f"expected a name without control characters, got {shown(name)}")
    return value


ColumnPlace = Annotated[str, _leaf(_column_place)]
CellType = Literal["text", "number", "date"]


class _FromFile(Model):
    """Rows read from a file beside the description (CSV, XLSX or Parquet, by suffix): `file` is
    a path relative to the description's folder, `sheet` the XLSX sheet, `separator` a CSV file's
    separator between cells (`;` where spreadsheets write decimals with a comma; `,` by default),
    and `types` reads a column's cells as text, numbers or dates instead of the kinds the file
    gives them."""

    kind: str  # each kind's own literal; declared here so that it comes first in the canonical form
    file: Text | None = None
    sheet: Text | None = None
    separator: Text | None = None
    types: dict[Name, CellType] = {}

    def _file_shape(self, found: "_Shape") -> None:
        if self.separator is not None and (len(self.separator) != 1 or self.separator in "\r\n\""):
            found.add(("separator",), f"expected one character, such as \";\", got {shown(self.separator)}",
                      self.separator)
        if self.separator is not None and self.file is not None and not self.file.lower().endswith(".csv"):
            found.add(("separator",), "not allowed: only a CSV file has a separator", self.separator)
        if self.file is None:
            for key in ("sheet", "types", "separator"):
                if getattr(self, key):
                    found.add((key,), "not allowed without a file", getattr(self, key))
        elif self.file.lower().endswith((".xlsx", ".xlsm")):
            if self.sheet is None:
                found.add(("sheet",), "required, but missing (which sheet of the workbook holds the rows)")
        elif self.sheet is not None:
            found.add(("sheet",), "not allowed: only a workbook (.xlsx) has sheets", self.sheet)


class MatrixSource(_FromFile):
    """The first row whose conditions all hold gives the price (a number or a formula over the
    row's `vars`, its `defaults` and the variables bound further out). The rows are given in
    `rows`, or read from `file`, whose `columns` map a column's name to a place in a row
    (`weight_to = "attrs.weight.to"`); the file's rows keep its order. `by` names, for an
    attribute the rows compare by equality, a source whose price stands for it (a zone that a
    lookup finds for the demand's country)."""

    kind: Literal["matrix"]
    rows: list[Row] = []
    columns: dict[Name, ColumnPlace] = {}
    by: dict[Name, Name] = {}

    @model_validator(mode="after")
    def _shape(self, info: ValidationInfo) -> Self:
        found = _Shape()
        self._file_shape(found)
        if self.file is not None:
            if self.rows:
                found.add(("rows",), "not allowed with a file: give the rows in one place", [])
            if "result" not in self.columns.values():
                found.add(("columns",), 'a column must hold the row\'s result (price = "result")', self.columns)
            if list(self.columns.values()).count("result") > 1:
                found.add(("columns",), "only one column can hold the row's result", self.columns)
        elif self.columns:
            found.add(("columns",), "not allowed without a file", self.columns)
        found.raise_any("MatrixSource", info)
        return self

    @model_serializer(mode="wrap")
    def _without_file_rows(self, handler: SerializerFunctionWrapHandler) -> Any:
        # Rows read from the file are the file's: the canonical form names the file alone.
        data = handler(self)
        if self.file is not None and isinstance(data, dict):
            data.pop("rows", None)
        return data


class LookupSource(_FromFile):
    """The value that `values` gives the key: the demand's `attribute`, or the price of
    `source`. A value is a number, or, with `then`, the name of one of `environments`, whose
    variables are bound while `then` is priced. From a file, the `key` column holds the keys and
    the `value` column the values. A key not in the table gives no price, and the reason names it."""

    kind: Literal["lookup"]
    attribute: Name | None = None
    source: Name | None = None
    values: dict[str, Union[float, str]] = {}
    key: Name | None = None
    value: Name | None = None
    environments: dict[Name, Variables] = {}
    then: Name | None = None

    @model_validator(mode="after")
    def _shape(self, info: ValidationInfo) -> Self:
        found = _Shape()
        self._file_shape(found)
        if (self.attribute is None) == (self.source is None):
            found.add(("attribute",), "give either the attribute or the source whose value is looked up")
        if self.file is not None:
            if self.values:
                found.add(("values",), "not allowed with a file: give the table in one place")
            for name in ("key", "value"):
                if getattr(self, name) is None:
                    found.add((name,), f"required, but missing (the file's column of the table's {name}s)")
        else:
            for name in ("key", "value"):
                if getattr(self, name) is not None:
                    found.add((name,), "not allowed without a file", getattr(self, name))
        if (self.then is None) != (not self.environments):
            found.add(("then",), "environments and then go together: each value names an environment in which "
                                 "`then` is priced")
        for key, value in self.values.items():
            if isinstance(value, float) and self.environments:
                found.add(("values", key), "expected the name of an environment, got a number", value)
            elif isinstance(value, str) and not self.environments:
                found.add(("values", key), f"expected a number, got {shown(value)}", value)
            elif isinstance(value, str) and value not in self.environments:
                found.add(("values", key), f"unknown environment {shown(value)}", value)
        found.raise_any("LookupSource", info)
        return self

    @model_validator(mode="before")
    @classmethod
    def _numbers(cls, data: Any) -> Any:
        # Keys are text (a TOML key always is); values numbers, or names of environments.
        if isinstance(data, Mapping) and isinstance(data.get("values"), Mapping):
            values = {}
            for key, value in data["values"].items():
                values[key] = value if isinstance(value, str) or isinstance(value, bool) else _number_or_same(value)
            data = {**data, "values": values}
        return data

    @model_serializer(mode="wrap")
    def _without_file_values(self, handler: SerializerFunctionWrapHandler) -> Any:
        data = handler(self)
        if self.file is not None and isinstance(data, dict):
            data.pop("values", None)
        return data


class Period(Model):
    """A period's start and its value."""

    from_: DateTime = Field(alias="from")
    value: Number


class PeriodsSource(_FromFile):
    """A value that changes with the demand's date (or start date): each period starts at its
    `from` (included) and lasts until the next one starts; before the first there is no value.
    Given in `periods`, or read from `file`, whose `from` column holds the starts and `value`
    column the values."""

    kind: Literal["periods"]
    on: Literal["date", "start_date"] = "date"
    periods: list[Period] = []
    from_: Name | None = Field(default=None, alias="from")
    value: Name | None = None

    @model_validator(mode="after")
    def _shape(self, info: ValidationInfo) -> Self:
        found = _Shape()
        self._file_shape(found)
        if self.file is not None:
            if self.periods:
                found.add(("periods",), "not allowed with a file: give the periods in one place")
            for name in ("from", "value"):
                if getattr(self, "from_" if name == "from" else name) is None:
                    found.add((name,), f"required, but missing (the file's column of the periods' {name}s)")
        else:
            if not self.periods:
                found.add(("periods",), "expected at least one period, got none", [])
            for name, got in (("from", self.from_), ("value", self.value)):
                if got is not None:
                    found.add((name,), "not allowed without a file", got)
        found.raise_any("PeriodsSource", info)
        return self

    @model_serializer(mode="wrap")
    def _without_file_periods(self, handler: SerializerFunctionWrapHandler) -> Any:
        data = handler(self)
        if self.file is not None and isinstance(data, dict):
            data.pop("periods", None)
        return data


class ProductSource(Model):
    """The price of another product of the description, for the same demand."""

    kind: Literal["product"]
    product: Name


def _number_or_same(value: Any) -> Any:
    try:
        return to_number(value)
    except ValueFormError:
        return value


SOURCE_KINDS = {
    "constant": ConstantSource,
    "undefined": UndefinedSource,
    "attribute": AttributeSource,
    "variable": VariableSource,
    "environment": EnvironmentSource,
    "fallback": FallbackSource,
    "formula": FormulaSource,
    "round": RoundSource,
    "ceil": CeilSource,
    "floor": FloorSource,
    "identity": IdentitySource,
    "branch": BranchSource,
    "matrix": MatrixSource,
    "quantity": QuantitySource,
    "days": PeriodSource,
    "months": PeriodSource,
    "min": MinSource,
    "max": MaxSource,
    "lookup": LookupSource,
    "periods": PeriodsSource,
    "product": ProductSource,
}


def _tag_source(value: Any) -> str | None:
    kind = value.get("kind") if isinstance(value, Mapping) else getattr(value, "kind", None)
    return f"={kind}" if isinstance(kind, str) else None


Source = Annotated[
    Union[
        Annotated[ConstantSource, Tag("=constant")],
        Annotated[UndefinedSource, Tag("=undefined")],
        Annotated[AttributeSource, Tag("=attribute")],
        Annotated[VariableSource, Tag("=variable")],
        Annotated[EnvironmentSource, Tag("=environment")],
        Annotated[FallbackSource, Tag("=fallback")],
        Annotated[FormulaSource, Tag("=formula")],
        Annotated[RoundSource, Tag("=round")],
        Annotated[CeilSource, Tag("=ceil")],
        Annotated[FloorSource, Tag("=floor")],
        Annotated[IdentitySource, Tag("=identity")],
        Annotated[BranchSource, Tag("=branch")],
        Annotated[MatrixSource, Tag("=matrix")],
        Annotated[QuantitySource, Tag("=quantity")],
        Annotated[PeriodSource, Tag("=days")],
        Annotated[PeriodSource, Tag("=months")],
        Annotated[MinSource, Tag("=min")],
        Annotated[MaxSource, Tag("=max")],
        Annotated[LookupSource, Tag("=lookup")],
        Annotated[PeriodsSource, Tag("=periods")],
        Annotated[ProductSource, Tag("=product")],
    ],
    Discriminator(
        _tag_source,
        custom_error_type="source_kind",
        custom_error_message="expected a table with a kind",
    ),
]

# ---- The table part --------------------------------------------------------------------------


class Domain(Model):
    """One candidate value of a table attribute: `sample` stands for it in generated demands;
    excluded domains keep their position but generate no rows."""

    sample: Value | None = None
    included: Flag = True

    @model_serializer(mode="wrap")
    def _short(self, handler: SerializerFunctionWrapHandler, info: SerializationInfo) -> Any:
        # An included domain with a sample is written as the bare sample.
        if self.included and self.sample is not None:
            return render_value(self.sample, native_datetimes=_native(info))
        return handler(self)


_Sample = TypeVar("_Sample")


def included_domains(domains: Iterable[tuple[bool, _Sample]]) -> list[tuple[int, _Sample]]:
    """The domains that tables use: the included ones, as (position, sample) in domain order,
    from `(included, sample)` pairs (an AttrSpec's). A table's rows go over these; a chart or a
    form that holds an attribute at one sample starts from the first."""
    return [(position, sample) for position, (included, sample) in enumerate(domains) if included]


def _tag_domain(value: Any) -> str:
    # `{}` is the canonical form of an included domain without a sample: no sample is ever an
    # empty table, so reading it back as a domain is unambiguous.
    if isinstance(value, Domain) or (isinstance(value, Mapping) and set(value) <= {"sample", "included"}):
        return "=domain"
    return "=sample"


def _domain_of_sample(value: Any) -> Domain:
    return Domain(sample=value)


DomainEntry = Annotated[
    Union[Annotated[Domain, Tag("=domain")], Annotated[Value, Tag("=sample")]],
    Discriminator(_tag_domain),
]


class TableAttribute(Model):
    """An attribute of the product's demands and its domains, in canonical order."""

    owner: Literal["demand", "request", "commodity"] = "commodity"
    name: Name
    domains: list[DomainEntry]

    def domain_list(self) -> list[Domain]:
        return [d if isinstance(d, Domain) else Domain(sample=d) for d in self.domains]

    @model_validator(mode="after")
    def _sample_kinds(self, info: ValidationInfo) -> "TableAttribute":
        found = _Shape()
        for d, domain in enumerate(self.domain_list()):
            message = _sample_problem(self.owner, self.name, domain.sample)
            if message:
                found.add(("domains", d), message, domain.sample)
        found.raise_any("TableAttribute", info)
        return self


def _sample_problem(owner: str, name: str, sample: Any) -> str | None:
    """Why `sample` cannot stand for attribute `name` of `owner` in a demand, if it cannot."""
    if owner == "demand" and name == "date" and not isinstance(sample, datetime):
        return f"a demand date sample must be a date-time, got {shown(sample)}"
    if owner == "request" and name == "quantity" and not isinstance(sample, float):
        return f"a request quantity sample must be a number, got {shown(sample)}"
    if owner == "commodity" and name == "start_date" and sample is not None and not isinstance(sample, datetime):
        return f"a start date sample must be a date-time or left out, got {shown(sample)}"
    return None


class Column(Model):
    """A column group of the table: its attributes shown by sample value or by domain position."""

    attributes: list[Name]
    by_value: Flag = True
    visible: Flag = True


class Seed(Model):
    """The demand every table starts from, before attribute samples are applied."""

    date: DateTime = datetime(1970, 1, 1)
    start_date: DateTime | None = None
    quantity: Number = 1.0
    attrs: dict[Name, Value] = {}


class Table(Model):
    attributes: list[TableAttribute]
    table_attributes: list[Name] = []
    columns: list[Column] = []
    seed: Seed = Seed()


class Product(Model):
    """A product: its sources, the one priced (`entry`) and how its tables are laid out.

    With `arithmetic = "decimal"` (the default) every number the product computes (formulas,
    matrix results, `min`/`max`, `ceil`/`floor`/`round` and the values a branch compares) is the
    exact decimal result on the inputs' shortest decimal forms; `"float"` computes in binary
    floating point throughout, rounds included. Its prices are money in `currency` with `places`
    decimal places where it says so (`places` defaults to the digits of a `round` entry); see
    `money.money_of`."""

    entry: Name
    currency: Currency | None = None
    places: Places | None = None
    sources: dict[Name, Source]
    table: Table | None = None
    arithmetic: Literal["decimal", "float"] = "decimal"

    @model_validator(mode="after")
    def _money(self, info: ValidationInfo) -> "Product":
        found = _Shape()
        entry = self.sources.get(self.entry)
        if self.places is not None and isinstance(entry, RoundSource) and entry.digits > self.places:
            # Each price would need more places than its columns have: refused when written.
            found.add(("places",), f'{self.places}, but the entry "{self.entry}" rounds to {entry.digits} digits; '
                                   "declare at least as many places as the entry rounds to", self.places)
        found.raise_any("Product", info)
        return self


class Description(Model):
    """The products, and the `parts`: sources that any product may refer to by name, as if they
    were its own (a part may refer to other parts only, so that it means the same everywhere)."""

    products: dict[Name, Product]
    parts: dict[Name, Source] = {}


def references(source: Source) -> Iterator[tuple[tuple[Any, ...], str]]:
    """Each source name `source` refers to, with its place relative to the source."""
    if isinstance(source, FormulaSource):
        for key, name in source.inputs.items():
            yield ("inputs", key), name
    elif isinstance(source, BranchSource):
        if source.source is not None:
            yield ("source",), source.source
        for i, branch in enumerate(source.branches):
            yield ("branches", i, "source"), branch.source
        if source.otherwise is not None:
            yield ("otherwise",), source.otherwise
    elif isinstance(source, (EnvironmentSource, FallbackSource, RoundSource, CeilSource, FloorSource, IdentitySource)):
        yield ("source",), source.source
    elif isinstance(source, (MinSource, MaxSource)):
        for i, name in enumerate(source.sources):
            yield ("sources", i), name
    elif isinstance(source, LookupSource):
        if source.source is not None:
            yield ("source",), source.source
        if source.then is not None:
            yield ("then",), source.then
    elif isinstance(source, MatrixSource):
        for attr, name in source.by.items():
            yield ("by", attr), name
