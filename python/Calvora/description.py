"""The pricing description: a document of named products, each made of named sources (one per
procedure of the engine) and an optional table part, read from TOML, JSON or Python dicts,
validated by pydantic, and rendered back in a canonical form.

Validation reports every problem at once, each at its place in the document
(`products.parcel.sources.tariff.rows[3].quantity: expected a number, got "ten"`); for TOML the
line of the key is found as well. Names are checked here only for shape: references between
sources, bound types and formulas are checked when the description is compiled.
"""

from __future__ import annotations

import json
import os
import re
import sys
import tomllib
from collections.abc import Callable, Mapping
from datetime import datetime
from difflib import get_close_matches
from pathlib import Path
from typing import Annotated, Any, Literal, Union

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
    model_serializer,
    model_validator,
)
from pydantic_core import PydanticCustomError

from .errors import DescriptionError, Problem
from .values import (
    ValueFormError,
    printable_name,
    render_datetime,
    render_value,
    shown,
    to_datetime,
    to_number,
    to_text,
    to_typed_value,
)

Format = Literal["toml", "json"]

# ---- Leaf types: one validator each, so messages read "expected ..., got ..." ------------------


def _leaf(convert: Callable[[Any], Any]) -> PlainValidator:
    def validate(value: Any) -> Any:
        try:
            return convert(value)
        except ValueFormError as error:
            raise PydanticCustomError("value_form", "{message}", {"message": str(error)}) from None

    return PlainValidator(validate)


def _text(value: Any) -> str:
    if not isinstance(value, str):
        raise ValueFormError(f"expected a string, got {shown(value)}")
    return to_text(value)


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


def _result(value: Any) -> float | str:
    if isinstance(value, str):
        return to_text(value)
    try:
        return to_number(value)
    except ValueFormError:
        raise ValueFormError(f"expected a number or a formula, got {shown(value)}") from None


def _native(info: SerializationInfo) -> bool:
    return bool((info.context or {}).get("native_datetimes", True))


Number = Annotated[float, _leaf(to_number)]
Text = Annotated[str, _leaf(_text)]
Name = Annotated[str, _leaf(_name)]
Flag = Annotated[bool, _leaf(_flag)]
Digits = Annotated[int, _leaf(_digits)]
Result = Annotated[Union[float, str], _leaf(_result)]
DateTime = Annotated[
    datetime,
    _leaf(to_datetime),
    PlainSerializer(lambda v, info: render_datetime(v, native_datetimes=_native(info))),
]
Value = Annotated[
    Any,
    _leaf(to_typed_value),
    PlainSerializer(lambda v, info: render_value(v, native_datetimes=_native(info))),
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
    """`source` rounded to `digits` decimal digits by `method`."""

    kind: Literal["round"]
    source: Name
    digits: Digits = 2
    method: Literal["UP", "DOWN", "HALF-UP"] = "HALF-UP"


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


class Branch(Model):
    """One branch: taken when the demand's value lies in [from, to) (either bound may be left
    out), or, for `on = "attribute"`, when the attribute equals `equals`."""

    source: Name
    from_: Value | None = Field(default=None, alias="from")
    to: Value | None = None
    attribute: Name | None = None
    equals: Value | None = None


class BranchSource(Model):
    """The first branch whose test holds. With `backtrack`, a branch that finds no price (a
    matrix without a matching row) passes on to the next branch that holds."""

    kind: Literal["branch"]
    on: Literal["date", "start_date", "quantity", "attribute", "attribute_range"]
    backtrack: Flag = False
    attribute: Name | None = None
    branches: list[Branch]
    otherwise: Name | None = None

    @model_validator(mode="after")
    def _dates_from_text(self) -> "BranchSource":
        # JSON has no date-times: bounds of date tests may be ISO text.
        if self.on in ("date", "start_date"):
            for branch in self.branches:
                branch.from_, branch.to = _date_or_same(branch.from_), _date_or_same(branch.to)
        return self


def _date_or_same(value: Any) -> Any:
    if isinstance(value, str):
        try:
            return to_datetime(value)
        except ValueFormError:
            pass
    return value


class Range(Model):
    """[from, to): `from` included, `to` excluded."""

    from_: Value | None = Field(default=None, alias="from")
    to: Value | None = None


def _is_table(value: Any) -> bool:
    return isinstance(value, (Mapping, BaseModel))


def _tag_range(value: Any) -> str:
    if isinstance(value, Range) or (isinstance(value, Mapping) and set(value) <= {"from", "to", "from_"}):
        return "=range"
    return "=value"


Condition = Annotated[
    Union[Annotated[Range, Tag("=range")], Annotated[Value, Tag("=value")]],
    Discriminator(_tag_range),
]


class Row(Model):
    """One matrix row: every condition given must hold. A single value means equality, a
    `{from, to}` table a half-open range."""

    date: Condition | None = None
    start_date: Condition | None = None
    quantity: Condition | None = None
    attrs: dict[Name, Condition] = {}
    vars: Variables = {}
    defaults: Variables = {}
    result: Result

    @model_validator(mode="after")
    def _dates_from_text(self) -> "Row":
        for name in ("date", "start_date"):
            condition = getattr(self, name)
            if isinstance(condition, Range):
                condition.from_, condition.to = _date_or_same(condition.from_), _date_or_same(condition.to)
            else:
                setattr(self, name, _date_or_same(condition))
        return self


class MatrixSource(Model):
    """The first row whose conditions all hold gives the price (a number or a formula over the
    row's `vars`, its `defaults` and the variables bound further out)."""

    kind: Literal["matrix"]
    rows: list[Row]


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
    """A product: its sources, the one priced (`entry`) and how its tables are laid out."""

    entry: Name
    sources: dict[Name, Source]
    table: Table | None = None


class Description(Model):
    products: dict[Name, Product]


# ---- Reading ---------------------------------------------------------------------------------

TAG_PREFIX = "="
_BARE_KEY = re.compile(r"^[A-Za-z0-9_-]+$")


def path_of(loc: tuple[Any, ...]) -> str:
    """A pydantic location as a place in the document: `products.parcel.sources.t.rows[3]`."""
    out = ""
    for part in loc:
        if isinstance(part, int):
            out += f"[{part}]"
        elif isinstance(part, str) and (part.startswith(TAG_PREFIX) or part == "[key]"):
            continue  # a union's tag, or the mark of a key's own error: not a place in the document
        else:
            key = part if _BARE_KEY.match(str(part)) else shown(str(part))
            out += ("." if out else "") + key
    return out


# The model that a field of each name holds, for "did you mean" hints on unknown fields.
_FIELD_MODELS: dict[str, Any] = {
    "products": Product, "table": Table, "attributes": TableAttribute, "columns": Column,
    "seed": Seed, "branches": Branch, "rows": Row,
}


def _fields_at(loc: tuple[Any, ...]) -> list[str]:
    """The field names of the model at `loc`: the innermost tagged source kind or named field
    whose model is known."""
    model: Any = Description
    for part in loc:
        if isinstance(part, str) and part.startswith(TAG_PREFIX):
            model = SOURCE_KINDS.get(part[1:], model)
        elif isinstance(part, str):
            model = _FIELD_MODELS.get(part, model)
    return [f.alias or n for n, f in model.model_fields.items()]


def _message(error: Any) -> str:
    kind, value, ctx = error["type"], error.get("input"), error.get("ctx") or {}
    if kind == "missing":
        return "required, but missing"
    if kind == "extra_forbidden":
        field = error["loc"][-1]
        hint = get_close_matches(str(field), _fields_at(error["loc"][:-1]), n=1)
        return "unknown field" + (f'; did you mean "{hint[0]}"?' if hint else "")
    if kind in ("model_type", "dict_type", "model_attributes_type"):
        return f"expected a table, got {shown(value)}"
    if kind in ("list_type", "tuple_type"):
        return f"expected a list, got {shown(value)}"
    if kind == "literal_error":
        return f"expected {ctx.get('expected')}, got {shown(value)}"
    if kind == "union_tag_invalid":
        kinds = ", ".join(SOURCE_KINDS)
        return f"unknown kind {shown(value.get('kind') if isinstance(value, Mapping) else value)}; expected one of {kinds}"
    if kind == "source_kind":
        if isinstance(value, Mapping) and "kind" in value:
            hint = get_close_matches(str(value["kind"]), list(SOURCE_KINDS), n=1)
            return (f"unknown kind {shown(value['kind'])}; " +
                    (f'did you mean "{hint[0]}"?' if hint else f"expected one of {', '.join(SOURCE_KINDS)}"))
        if isinstance(value, Mapping):
            return f"missing kind (one of {', '.join(SOURCE_KINDS)})"
        return f"expected a table with a kind, got {shown(value)}"
    return str(error["msg"])


def problems_of(error: ValidationError, text: str | None = None, fmt: Format | None = None) -> list[Problem]:
    problems = []
    for e in error.errors():
        loc = tuple(e["loc"])
        line = locate_toml(text, loc) if text is not None and fmt == "toml" else None
        problems.append(Problem(path_of(loc), _message(e), line, loc=loc))
    return problems


def validate(data: Any, *, file: str | Path | None = None, text: str | None = None,
             fmt: Format | None = None) -> Description:
    """Validate a document already parsed into dicts and lists."""
    if isinstance(data, Description):
        return data
    try:
        return Description.model_validate(data)
    except ValidationError as error:
        raise DescriptionError(problems_of(error, text, fmt), file) from None


_TOML_POSITION = re.compile(r"\(at line (\d+), column (\d+)\)")


# Deeper than any description needs; beyond it a document is refused rather than read by
# recursion that could exhaust the interpreter's stack.
MAX_NESTING = 100


def parse_text(text: str, fmt: Format, file: str | Path | None = None) -> Any:
    """Parse TOML or JSON text into dicts, a syntax error becoming a problem with its line and
    column; a key given twice in a JSON object, a number too long to read, and arrays and
    tables nested more than `MAX_NESTING` deep are refused too."""
    try:
        data = tomllib.loads(text) if fmt == "toml" else _json_loads(text, file)
    except tomllib.TOMLDecodeError as error:
        message = str(error)
        match = _TOML_POSITION.search(message)
        line, column = (int(match[1]), int(match[2])) if match else (None, None)
        message = _TOML_POSITION.sub("", message).strip()
        raise DescriptionError([Problem("", f"malformed TOML: {message}", line, column)], file) from None
    except json.JSONDecodeError as error:
        problem = Problem("", f"malformed JSON: {error.msg}", error.lineno, error.colno)
        raise DescriptionError([problem], file) from None
    except RecursionError:
        data = None  # nested deeper than the parser follows; reported below
    except DescriptionError:
        raise
    except ValueError:
        # Python reads integers of at most sys.get_int_max_str_digits() digits.
        match = re.search(r"\d{%d,}" % (sys.get_int_max_str_digits() + 1), text)
        line = text.count("\n", 0, match.start()) + 1 if match else None
        raise DescriptionError([Problem("", f"a number of more than {sys.get_int_max_str_digits()} digits", line)],
                               file) from None
    if data is None or _nesting_exceeds(data, MAX_NESTING):
        raise DescriptionError([Problem("", f"arrays and tables nested more than {MAX_NESTING} deep")], file)
    return data


def _json_loads(text: str, file: str | Path | None) -> Any:
    """JSON text into dicts; a key given twice in one object is refused with its place, where
    JSON readers would keep the last value silently (TOML refuses it itself)."""
    repeated: list[tuple[dict[str, Any], str]] = []

    def pairs(items: list[tuple[str, Any]]) -> dict[str, Any]:
        table: dict[str, Any] = {}
        for key, value in items:
            if key in table:
                repeated.append((table, key))
            table[key] = value
        return table

    data = json.loads(text, object_pairs_hook=pairs)
    if repeated:
        places = _places(data)
        raise DescriptionError([Problem(path_of((*places[id(table)], key)), "this key is given more than once")
                                for table, key in repeated], file)
    return data


def _places(data: Any) -> dict[int, tuple[Any, ...]]:
    """Each table's and list's place in a parsed document, by identity."""
    places: dict[int, tuple[Any, ...]] = {}
    stack: list[tuple[Any, tuple[Any, ...]]] = [(data, ())]
    while stack:
        node, loc = stack.pop()
        places[id(node)] = loc
        items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
        stack.extend((child, (*loc, key)) for key, child in items if isinstance(child, (dict, list)))
    return places


def _nesting_exceeds(data: Any, limit: int) -> bool:
    stack = [(data, 0)]
    while stack:
        node, depth = stack.pop()
        if isinstance(node, (dict, list)):
            if depth >= limit:
                return True
            stack.extend((child, depth + 1) for child in (node.values() if isinstance(node, dict) else node))
    return False


def format_of(path: Path) -> Format:
    suffix = path.suffix.lower()
    if suffix == ".toml":
        return "toml"
    if suffix == ".json":
        return "json"
    raise DescriptionError([Problem("", f"unknown description format {suffix or '(no suffix)'}: "
                                        "expected a .toml or .json file")], path)


def read_description(source: str | os.PathLike[str] | Mapping[str, Any] | Description) -> tuple[Description, str | None]:
    """A validated description from a file (by suffix), a dict or a `Description`; also
    returns the file name for messages."""
    description, file, _ = read_description_text(source)
    return description, file


def read_description_text(source: str | os.PathLike[str] | Mapping[str, Any] | Description
                          ) -> tuple[Description, str | None, str | None]:
    """As `read_description`, also returning the TOML text (None for other sources), so that
    later findings can be given lines."""
    if isinstance(source, Description):
        return source, None, None
    if isinstance(source, Mapping):
        return validate(source), None, None
    path = Path(source)
    fmt = format_of(path)
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise DescriptionError([Problem("", f"cannot read the description: {reason}")], path) from None
    description = validate(parse_text(text, fmt, path), file=path, text=text, fmt=fmt)
    return description, str(path), text if fmt == "toml" else None


def loads(text: str, fmt: Format = "toml") -> Description:
    """A validated description from TOML or JSON text."""
    return validate(parse_text(text, fmt), text=text, fmt=fmt)


# ---- Canonical rendering ---------------------------------------------------------------------


def to_data(description: Description, *, native_datetimes: bool = True) -> dict[str, Any]:
    """The canonical form as dicts and lists: defaults left out, values in their documented
    forms, date-times as objects (or ISO text where `native_datetimes` is false)."""
    return description.model_dump(by_alias=True, exclude_defaults=True,
                                  context={"native_datetimes": native_datetimes})


def dumps(description: Description, fmt: Format = "toml") -> str:
    """The canonical text of a description; it loads back to a description that prices alike."""
    if fmt == "json":
        return json.dumps(to_data(description, native_datetimes=False), indent=2, ensure_ascii=False) + "\n"
    import tomli_w

    return tomli_w.dumps(to_data(description))


# ---- Lines in TOML text ----------------------------------------------------------------------

_HEADER = re.compile(r"^\s*(\[\[?)\s*(.+?)\s*\]\]?\s*(#.*)?$")
_KEY = re.compile(r"^\s*((?:[A-Za-z0-9_-]+|\"(?:[^\"\\]|\\.)*\"|'[^']*')(?:\s*\.\s*(?:[A-Za-z0-9_-]+|\"(?:[^\"\\]|\\.)*\"|'[^']*'))*)\s*=")
_KEY_PART = re.compile(r"\s*([A-Za-z0-9_-]+|\"(?:[^\"\\]|\\.)*\"|'[^']*')\s*(?:\.|$)")


def _split_key(text: str) -> list[str]:
    parts = []
    for match in _KEY_PART.finditer(text):
        part = match[1]
        if part.startswith('"'):
            part = json.loads(part)
        elif part.startswith("'"):
            part = part[1:-1]
        parts.append(part)
    return parts


def locate_toml(text: str, loc: tuple[Any, ...]) -> int | None:
    """The line of the key that holds the deepest part of `loc` that a header or a `key =` line
    names. TOML parsers keep no positions, so this reads headers and keys line by line; a place
    inside a multi-line array or inline table gets the line of its key."""
    want = [p for p in loc if not (isinstance(p, str) and p.startswith(TAG_PREFIX))]
    table: list[Any] = []
    counts: dict[tuple[Any, ...], int] = {}
    best, best_len = None, 0
    depth = 0  # open brackets and braces of a value spanning lines
    array: list[Any] | None = None  # the key of a multi-line array being read, and its next element
    element = 0
    for number, line in enumerate(text.splitlines(), start=1):
        if depth == 1 and array is not None and line.strip()[:1] not in ("", "#", "]"):
            # One element per line is the usual layout of a long array.
            n = _prefix_len([*array, element], want)
            if n == len(array) + 1 and n > best_len:
                best, best_len = number, n
            element += 1
        if depth == 0:
            header = _HEADER.match(line)
            path: list[Any] | None
            if header and not line.lstrip().startswith("#"):
                keys: list[Any] = _split_key(header[2])
                if header[1] == "[[":
                    counts[tuple(keys)] = counts.get(tuple(keys), -1) + 1
                    table = [*keys, counts[tuple(keys)]]
                else:
                    table = keys
                # Array-of-tables indices that enclose this header.
                table = _with_indices(table, counts)
                path = table
            else:
                key = _KEY.match(line)
                path = [*table, *_split_key(key[1])] if key else None
            if path is not None:
                n = _prefix_len(path, want)
                if n == len(path) and n > best_len:
                    best, best_len = number, n
            array, element = path, 0
        depth += _nesting(line)
    return best


def _with_indices(keys: list[Any], counts: dict[tuple[Any, ...], int]) -> list[Any]:
    out: list[Any] = []
    plain: list[Any] = []
    for i, key in enumerate(keys):
        out.append(key)
        if isinstance(key, int):
            continue
        plain.append(key)
        nxt = keys[i + 1] if i + 1 < len(keys) else None
        if tuple(plain) in counts and not isinstance(nxt, int):
            out.append(counts[tuple(plain)])
    return out


def _prefix_len(path: list[Any], want: list[Any]) -> int:
    n = 0
    for a, b in zip(path, want):
        if a != b:
            break
        n += 1
    return n


def _nesting(line: str) -> int:
    depth, quote = 0, None
    for ch in line:
        if quote:
            if ch == quote:
                quote = None
        elif ch in "\"'":
            quote = ch
        elif ch == "#":
            break
        elif ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
    stripped = line.strip()
    if stripped.startswith("[") and depth == 0:
        return 0
    return depth
