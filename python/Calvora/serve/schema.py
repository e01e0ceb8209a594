"""What a caller may send for a product: the attributes it reads, each with the kinds of value
the description gives it, and the conversion of a JSON or Arrow demand into the engine's
`UnitaryDemand`, every problem reported at its place in the request.

An attribute's kinds come from the description itself, read as the command line reads them
(`Calvora.inputs`): the samples of its table domains, the values a matrix row or a branch
compares it with, and a number where an attribute source reads it. A value is converted by its
attribute's kinds as JSON sends it (an ISO text is a date-time only where the attribute holds
date-times, and text is never read as a number), so a price never depends on how the caller
happened to spell it.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from typing import Any

import orjson

from .._lowlevel import UnitaryDemand
from ..catalog.demand import DemandData
from ..errors import CalvoraError
from ..catalog.compile import CompiledProduct
from ..description.document import json_with_repeated_keys
from ..description.problems import path_of
from ..catalog.inputs import (BOOLEAN, DATETIME, DURATION, NUMBER, REFERENCE, STRING, ProductInputs, json_converter,
                              kind_of)
from ..values import Reference, ValueFormError, for_module, from_module, shown, to_datetime, to_number

# The kinds as the API names them, in the order it lists them.
_API_KINDS = {NUMBER: "number", STRING: "string", DATETIME: "datetime", DURATION: "duration", REFERENCE: "reference",
              BOOLEAN: "boolean"}
KINDS = tuple(_API_KINDS.values())
_KINDS_READ = {name: kind for kind, name in _API_KINDS.items()}


def _kinds(values: Iterable[Any]) -> set[str]:
    return {_API_KINDS[kind] for value in values if (kind := kind_of(value)) is not None}


def to_json(value: Any) -> Any:
    """A typed value in the form the API writes: ISO text for date-times, `{days, seconds,
    microseconds}` for durations, `{ref, id}` for references."""
    if isinstance(value, datetime):
        return value.isoformat()
    if isinstance(value, timedelta):
        return {"days": value.days, "seconds": value.seconds, "microseconds": value.microseconds}
    if isinstance(value, Reference):
        return {"ref": value.name, "id": value.id}
    if isinstance(value, tuple) and len(value) == 2:
        return to_json(from_module(value))
    return value


@dataclass
class Attribute:
    """One attribute a product reads or tabulates. `owner` and `domains` come from the table
    part (None where the attribute is only read by sources); `kinds` is empty where nothing
    says. `is_demand_attr`: whether a demand carries it in `attrs` (the attributes the product
    reads; a table's date, quantity and start date samples set the demand's own fields instead,
    and other demand and request attributes set nothing)."""

    name: str
    owner: str = "commodity"
    kinds: set[str] = field(default_factory=set)
    domains: list[tuple[bool, Any]] | None = None
    read_by: list[str] = field(default_factory=list)
    is_demand_attr: bool = False

    def converter(self) -> Callable[[Any], Any]:
        """How a JSON value becomes this attribute's kind, in the module's form."""
        convert = json_converter({_KINDS_READ[k] for k in self.kinds})
        return lambda value: for_module(convert(value))

    def to_json(self) -> dict[str, Any]:
        return {"name": self.name, "owner": self.owner, "kinds": [k for k in KINDS if k in self.kinds],
                "domains": None if self.domains is None else
                [{"sample": to_json(s), "included": inc} for inc, s in self.domains],
                "read_by": self.read_by}


def product_attributes(product: CompiledProduct) -> dict[str, Attribute]:
    """Every attribute the product reads or tabulates, table attributes first in canonical order.
    What the product reads, and the kinds it gives, are the product's `inputs`: the same reading
    as the command line's."""
    attributes: dict[str, Attribute] = {}
    table = product.product.table
    if table is not None:
        for entry in table.attributes:
            domains = [(d.included, d.sample) for d in entry.domain_list()]
            attributes[entry.name] = Attribute(entry.name, entry.owner, _kinds(s for _, s in domains), domains)
        for name, value in table.seed.attrs.items():
            attributes.setdefault(name, Attribute(name)).kinds.update(_kinds([value]))
    inputs = product.inputs
    for name, kinds in inputs.attributes.items():
        attribute = attributes.setdefault(name, Attribute(name))
        attribute.kinds.update(_API_KINDS[k] for k in kinds)
        attribute.read_by = list(inputs.read_by.get(name, ()))
        attribute.is_demand_attr = True
    return attributes


class DemandProblem(Exception):
    """A demand that cannot be priced as sent: `place` is where in the request, from the demand."""

    def __init__(self, place: str, message: str) -> None:
        super().__init__(f"{place}: {message}")
        self.place, self.message = place, message


def loads_json(body: bytes) -> Any:
    """A request body parsed as JSON. A key given twice in one object is refused (DemandProblem
    at the key's place): JSON readers keep one of the two silently, so a demand with `quantity`
    twice would be priced with whichever the reader kept. Raises orjson.JSONDecodeError for
    text that is not JSON."""
    data = orjson.loads(body)
    if _may_repeat_keys(body, data):
        place = _repeated_key(body)
        if place is not None:
            raise DemandProblem(place, "this key is given more than once")
    return data


def _may_repeat_keys(body: bytes, data: Any) -> bool:
    """Whether `body` (which orjson parsed into `data`) may give a key twice; False only where
    it does not. orjson keeps the last of two equal keys without a word, and a check in Python
    per object would cost more than the parse, so the body is compared with `data` written back:
    outside strings a colon follows each key, and strings come back with the colons they had,
    so the two count as many colons unless a key was dropped. A colon written as an escape
    (\\u003a) would not count in the body, and orjson writes no more than 254 levels: both are
    checked the slow way."""
    if b"\\u003" in body:
        return True
    try:
        return body.count(b":") != orjson.dumps(data).count(b":")
    except orjson.JSONEncodeError:
        return True


def _repeated_key(body: bytes) -> str | None:
    """The place of the first key given twice in one object of `body`, or None."""
    try:
        # Numbers as floats: Python reads integers of at most 4300 digits, orjson any.
        _, repeated = json_with_repeated_keys(body, parse_int=float)
    except RecursionError:
        raise DemandProblem("(the body)", "nested too deep to check for keys given twice") from None
    return path_of(repeated[0]) if repeated else None


_FIELDS = frozenset(("date", "quantity", "start_date", "attrs"))
# The integer -0, which orjson reads as 0 and Arrow's reader as the float -0.0.
_NEGATIVE_ZERO = re.compile(rb"-0(?![0-9.eE])")


@dataclass
class JsonBatch:
    """A JSON pricing request read into Arrow columns (`DemandReader.batch_from_json`)."""

    product: str
    strict: Any  # None where the body has none
    count: int
    table: Any  # the pyarrow Table execute_arrow takes


class DemandReader:
    """Turns the API's demands into `UnitaryDemand`s for one product.

    Date texts repeat across a batch, so parsed ones are kept (a bounded number)."""

    _DATES_KEPT = 4096

    def __init__(self, inputs: ProductInputs) -> None:
        self.inputs = inputs
        self.converters = {name: json_converter(kinds) for name, kinds in inputs.attributes.items()}
        # The Python type a value of each single-kind text or number attribute arrives as, and
        # needs no conversion in.
        self.plain = {name: {STRING: str, NUMBER: float}[kind] for name, kinds in inputs.attributes.items()
                      if len(kinds) == 1 and (kind := next(iter(kinds))) in (STRING, NUMBER)}
        self._dates: dict[str, datetime] = {}
        self._json_options: Any = None  # Arrow's JSON reader's options for these attributes, once made

    def date(self, value: Any, place: str) -> datetime:
        if isinstance(value, str):
            known = self._dates.get(value)
            if known is not None:
                return known
        try:
            parsed = to_datetime(value)
        except ValueFormError as error:
            raise DemandProblem(place, str(error)) from None
        if isinstance(value, str):
            if len(self._dates) >= self._DATES_KEPT:
                self._dates.clear()
            self._dates[value] = parsed
        return parsed

    def unknown(self, name: str) -> str:
        return self.inputs.unknown(name)

    def attr(self, name: str, value: Any, place: str) -> Any:
        convert = self.converters.get(name)
        if convert is None:
            raise DemandProblem(place, self.unknown(name))
        try:
            return for_module(convert(value))
        except ValueFormError as error:
            raise DemandProblem(place, str(error)) from None

    def read(self, demand: Any, place: str) -> UnitaryDemand:
        """A demand as JSON gives it: `{date, quantity?, start_date?, attrs?}`.

        Batches run this once per demand, so the common case (texts and numbers where the
        attribute holds them, a date text seen before) takes no call per field; anything else
        goes through the full conversion, which also words the error."""
        if type(demand) is not dict:
            raise DemandProblem(place, f"expected a demand object {{date, quantity, start_date, attrs}}, got {shown(demand)}")
        if not _FIELDS.issuperset(demand):
            name = sorted(set(demand) - _FIELDS)[0]
            raise DemandProblem(f"{place}.{name}", "unknown field; a demand has date, quantity, start_date and attrs")
        text = demand.get("date")
        date = self._dates.get(text) if type(text) is str else None
        if date is None:
            if "date" not in demand:
                raise DemandProblem(f"{place}.date", "required, but missing")
            date = self.date(text, f"{place}.date")
        start = demand.get("start_date")
        start_date = date if start is None else self.date(start, f"{place}.start_date")
        quantity = demand.get("quantity", 1.0)
        if type(quantity) is not float:
            if type(quantity) is int:
                quantity = float(quantity)
            else:
                try:
                    quantity = to_number(quantity)
                except ValueFormError as error:
                    raise DemandProblem(f"{place}.quantity", str(error)) from None
        raw = demand.get("attrs")
        if not raw:
            return self.build(date, quantity, start_date, {}, place)
        if type(raw) is not dict:
            raise DemandProblem(f"{place}.attrs", f"expected an object of attribute values, got {shown(raw)}")
        plain = self.plain
        attrs = {}
        for name, value in raw.items():
            kind = plain.get(name)
            if kind is type(value):
                attrs[name] = value
            elif kind is float and type(value) is int:
                attrs[name] = float(value)
            else:
                attrs[name] = self.attr(name, value, f"{place}.attrs.{name}")
        return self.build(date, quantity, start_date, attrs, place)

    def columns(self, demands: list[Any]) -> dict[str, tuple[list[Any], str]] | None:
        """The demands as columns for `Program.execute_arrow`: name -> (values, kind of the
        values, "datetime", "number" or "string"), None where a value is missing. Only where every
        attribute the product reads holds numbers or texts alone, and every demand is as `read`
        takes it without a conversion (a date text parses; numbers and texts where the attribute
        holds them); None otherwise, and `read` then handles each demand, wording its errors."""
        if len(self.plain) != len(self.converters):
            return None
        n = len(demands)
        dates: list[Any] = [None] * n
        starts: list[Any] = [None] * n
        quantities: list[Any] = [1.0] * n
        attrs: dict[str, list[Any]] = {name: [None] * n for name in self.plain}
        plain, known = self.plain, self._dates
        try:
            for i, demand in enumerate(demands):
                if type(demand) is not dict or not _FIELDS.issuperset(demand):
                    return None
                text = demand.get("date")
                date = known.get(text) if type(text) is str else None
                dates[i] = date if date is not None else self.date(text, "")
                start = demand.get("start_date")
                if start is not None:
                    starts[i] = self.date(start, "")
                quantity = demand.get("quantity", 1.0)
                if type(quantity) is int:
                    quantity = float(quantity)
                elif type(quantity) is not float:
                    return None
                quantities[i] = quantity
                raw = demand.get("attrs")
                if raw:
                    if type(raw) is not dict:
                        return None
                    for name, value in raw.items():
                        kind = plain.get(name)
                        if kind is type(value):
                            attrs[name][i] = value
                        elif kind is float and type(value) is int:
                            attrs[name][i] = float(value)
                        else:
                            return None
        except (DemandProblem, OverflowError):
            return None
        out = {"date": (dates, "datetime"), "quantity": (quantities, "number"), "start_date": (starts, "datetime")}
        for name, values in attrs.items():
            out[name] = (values, "number" if plain[name] is float else "string")
        return out

    def batch_from_json(self, body: bytes) -> JsonBatch | None:
        """A pricing request's body parsed by Arrow's JSON reader straight into the columns
        `Program.execute_arrow` takes, with no Python object per demand: the same columns
        `columns` makes from the parsed body, for a body that `loads_json` reads the same way.
        None for anything else, which the caller then reads with `loads_json`, and which
        refuses it or words each error there: a body that is not one object of `product`,
        `demands` (objects of `date`, `quantity`, `start_date` and the product's attributes,
        each of its one kind) and `strict`; a `null` anywhere (Arrow's reader cannot tell it from
        a missing key); what Arrow's reader takes and orjson does not (NaN, a byte order mark,
        bytes that are not UTF-8) or reads otherwise (`-0`, an integer orjson keeps as 0); a
        date text that does not read."""
        import pyarrow as pa
        import pyarrow.json as pj

        if len(self.plain) != len(self.converters) or not self.plain.keys().isdisjoint(_FIELDS):
            return None
        if body.lstrip()[:1] != b"{" or b"null" in body or b"NaN" in body or b"Infinity" in body:
            return None
        if not body.isascii():
            try:
                body.decode("utf-8")
            except UnicodeDecodeError:
                return None
        if b"-0" in body and _NEGATIVE_ZERO.search(body):
            return None
        if self._json_options is None:
            kinds = {str: pa.string(), float: pa.float64()}
            demand = pa.struct([("date", pa.string()), ("quantity", pa.float64()), ("start_date", pa.string()),
                                ("attrs", pa.struct([(name, kinds[kind]) for name, kind in self.plain.items()]))])
            schema = pa.schema([("product", pa.string()), ("demands", pa.list_(demand)), ("strict", pa.bool_())])
            self._json_options = pj.ParseOptions(explicit_schema=schema, unexpected_field_behavior="error",
                                                 newlines_in_values=True)
        try:
            parsed = pj.read_json(pa.py_buffer(body), parse_options=self._json_options,
                                  read_options=pj.ReadOptions(use_threads=False, block_size=max(len(body), 1 << 20)))
        except (pa.ArrowException, ValueError):
            return None
        if parsed.num_rows != 1:
            return None
        product, strict = parsed.column("product")[0].as_py(), parsed.column("strict")[0].as_py()
        demands_list = parsed.column("demands").combine_chunks()
        if product is None or demands_list.null_count:
            return None
        demands = demands_list.flatten()  # the struct array of the demands, with no missing one (no null)
        dates, quantities, starts, attrs = demands.flatten()
        if dates.null_count or not len(demands):
            return None
        try:
            columns = {"date": self._date_column(dates), "quantity": quantities.fill_null(1.0),
                       "start_date": self._date_column(starts)}
        except (DemandProblem, pa.ArrowException, ValueError, OverflowError):
            return None
        for name, values in zip(self.plain, attrs.flatten()):
            columns[name] = values
        return JsonBatch(product, strict, len(demands), pa.table(columns))

    def _date_column(self, texts: Any) -> Any:
        """Date texts as naive timestamps, each distinct text read once by `date`."""
        import pyarrow as pa

        encoded = texts.dictionary_encode()
        known = self._dates
        samples = [known.get(text) or self.date(text, "") for text in encoded.dictionary.to_pylist()]
        return pa.array(samples, pa.timestamp("us")).take(encoded.indices)

    def build(self, date: datetime, quantity: float, start_date: datetime, attrs: dict[str, Any],
              place: str) -> UnitaryDemand:
        try:
            return UnitaryDemand(date, quantity, start_date, attrs)
        except (TypeError, ValueError, OverflowError) as error:  # the engine's own refusal
            raise DemandProblem(place, str(error)) from None


def demand_data(product: CompiledProduct, demand: Any) -> DemandData | None:
    """A demand as JSON sends it (`{date, quantity, start_date, attrs}`), or an Arrow row as a
    dict of its columns, as data: what a reason names values from. None where it does not read."""
    if not isinstance(demand, dict):
        return None
    fields = {k: v for k, v in demand.items() if k in _FIELDS and k != "attrs" and v is not None}
    attrs = demand.get("attrs") if "attrs" in demand else {k: v for k, v in demand.items() if k not in _FIELDS}
    if isinstance(attrs, dict):
        fields.update({k: v for k, v in attrs.items() if v is not None and k not in _FIELDS})
    try:
        return product.demand_from_json(fields)
    except CalvoraError:
        return None
