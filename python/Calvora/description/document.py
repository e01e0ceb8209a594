"""The pricing description: a document of named products, each made of named sources (one per
procedure of the engine) and an optional table part, read from TOML, JSON or Python dicts,
validated against the schema (`schema`), and rendered back in a canonical form.

Validation reports every problem at once, each at its place in the document
(`products.parcel.sources.tariff.rows[3].quantity: expected a number, got "ten"`, see
`problems`); for TOML the line of the key is found as well (`toml_positions`). Names are checked
here only for shape: references between sources, bound types and formulas are checked when the
description is compiled.
"""

from __future__ import annotations

import json
import os
import re
import sys
import tomllib
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from pydantic import ValidationError

from ..errors import DescriptionError, Problem
from .problems import Format as Format, path_of as path_of, problems_of as problems_of
from .schema import (  # the schema's names stay importable from here
    AttributeSource as AttributeSource,
    Branch as Branch,
    BranchSource as BranchSource,
    CeilSource as CeilSource,
    Column as Column,
    Condition as Condition,
    ConstantSource as ConstantSource,
    DateTime as DateTime,
    Description as Description,
    Digits as Digits,
    Domain as Domain,
    DomainEntry as DomainEntry,
    EnvironmentSource as EnvironmentSource,
    FallbackSource as FallbackSource,
    Flag as Flag,
    FloorSource as FloorSource,
    FormulaSource as FormulaSource,
    IdentitySource as IdentitySource,
    MatrixSource as MatrixSource,
    MaxSource as MaxSource,
    MinSource as MinSource,
    Model as Model,
    Name as Name,
    Number as Number,
    Product as Product,
    PeriodSource as PeriodSource,
    QuantitySource as QuantitySource,
    Range as Range,
    Result as Result,
    RoundSource as RoundSource,
    Row as Row,
    Seed as Seed,
    Source as Source,
    SHAPE,
    SHAPES_LATER,
    SOURCE_KINDS as SOURCE_KINDS,
    Table as Table,
    TableAttribute as TableAttribute,
    TAG_PREFIX as TAG_PREFIX,
    Text as Text,
    UndefinedSource as UndefinedSource,
    Value as Value,
    Variables as Variables,
    VariableSource as VariableSource,
)
from .positions import locate_toml as locate_toml

# ---- Reading ---------------------------------------------------------------------------------


def validate(data: Any, *, file: str | Path | None = None, text: str | None = None,
             fmt: Format | None = None) -> Description:
    """Validate a document already parsed into dicts and lists."""
    description, problems = validate_in_full(data, file=file, text=text, fmt=fmt)
    if problems:
        raise DescriptionError(problems, file)
    return description


def validate_in_full(data: Any, *, file: str | Path | None = None, text: str | None = None,
                     fmt: Format | None = None) -> tuple[Description, list[Problem]]:
    """As `validate`, but a description whose only problems are wrong shapes (a branch, a
    matrix row, a sample) is read with them left in and returned with them, so that compiling
    can report its own findings with them. Any other problem raises."""
    if isinstance(data, Description):
        return data, []
    try:
        return Description.model_validate(data), []
    except ValidationError as error:
        problems = problems_of(error, text, fmt)
        if any(e["type"] != SHAPE for e in error.errors()):
            raise DescriptionError(problems, file) from None
    return Description.model_validate(data, context=SHAPES_LATER), problems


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
    data, repeated = json_with_repeated_keys(text)
    if repeated:
        raise DescriptionError([Problem(path_of(place), "this key is given more than once")
                                for place in repeated], file)
    return data


def json_with_repeated_keys(text: str | bytes, **options: Any) -> tuple[Any, list[tuple[Any, ...]]]:
    """JSON text into dicts, and the place of every key given twice in one object (`json.loads`
    keeps the last of two equal keys without a word), each as a location for `path_of`:
    ("demands", 1, "quantity"). `options` go to `json.loads`; its errors pass through."""
    repeated: list[tuple[dict[str, Any], str]] = []

    def pairs(items: list[tuple[str, Any]]) -> dict[str, Any]:
        table: dict[str, Any] = {}
        for key, value in items:
            if key in table:
                repeated.append((table, key))
            table[key] = value
        return table

    data = json.loads(text, object_pairs_hook=pairs, **options)
    if not repeated:
        return data, []
    places = _places(data)
    return data, [(*places[id(table)], key) for table, key in repeated]


def _places(data: Any) -> dict[int, tuple[Any, ...]]:
    """Each table's and list's place in a parsed document, by identity, found without recursion."""
    places: dict[int, tuple[Any, ...]] = {}
    stack: list[tuple[Any, tuple[Any, ...]]] = [(data, ())]
    while stack:
        node, loc = stack.pop()
        places[id(node)] = loc
        items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
        stack.extend((child, (*loc, key)) for key, child in items if isinstance(child, (dict, list)))
    return places


def _nesting_exceeds(data: Any, limit: int) -> bool:
    # Only containers go on the stack: a 6,000-row matrix holds eight times as many scalars.
    if not isinstance(data, (dict, list)):
        return False
    stack = [(data, 0)]
    while stack:
        node, depth = stack.pop()
        if depth >= limit:
            return True
        children = node.values() if type(node) is dict else node
        stack.extend([(child, depth + 1) for child in children if type(child) is dict or type(child) is list])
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
    description, file, text, problems = read_description_in_full(source)
    if problems:
        raise DescriptionError(problems, file)
    return description, file, text


def read_description_in_full(source: str | os.PathLike[str] | Mapping[str, Any] | Description
                             ) -> tuple[Description, str | None, str | None, list[Problem]]:
    """As `read_description_text`, also returning the problems of wrong shapes instead of
    raising them (see `validate_in_full`)."""
    if isinstance(source, Description):
        return source, None, None, []
    if isinstance(source, Mapping):
        description, problems = validate_in_full(source)
        return description, None, None, problems
    path = Path(source)
    fmt = format_of(path)
    try:
        data = path.read_bytes()
    except OSError as error:
        raise DescriptionError([Problem("", f"cannot read the description: {error.strerror or error}")], path) from None
    return description_from_bytes(data, path)


def description_from_bytes(data: bytes, path: Path) -> tuple[Description, str, str | None, list[Problem]]:
    """As `read_description_in_full` for the contents of the file `path`, read by the caller
    (who may have checked that they are whole and stable)."""
    fmt = format_of(path)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise DescriptionError([Problem("", f"cannot read the description: {error}")], path) from None
    description, problems = validate_in_full(_parsed(data, text, fmt, path), file=path, text=text, fmt=fmt)
    return description, str(path), text if fmt == "toml" else None, problems


def _parsed(data: bytes, text: str, fmt: Format, path: Path) -> Any:
    """`parse_text`, for a large TOML file the tables kept from parsing the same bytes before
    (`parse_cache`), checked for nesting as parsed ones are."""
    if fmt != "toml":
        return parse_text(text, fmt, path)
    from . import parse_cache

    kept = parse_cache.load(data)
    if kept is not None and not _nesting_exceeds(kept, MAX_NESTING):
        return kept
    parsed = parse_text(text, fmt, path)
    parse_cache.store(data, parsed)
    return parsed


def loads(text: str, fmt: Format = "toml") -> Description:
    """A validated description from TOML or JSON text."""
    return validate(parse_text(text, fmt), text=text, fmt=fmt)


# ---- Canonical rendering ---------------------------------------------------------------------


def to_data(description: Description, *, native_datetimes: bool = True) -> dict[str, Any]:
    """The canonical form as dicts and lists: defaults left out, values in their documented
    forms, date-times as objects (or ISO text where `native_datetimes` is false)."""
    return description.model_dump(by_alias=True, exclude_defaults=True,
                                  context={"native_datetimes": native_datetimes})


def dumps(description: Description | Mapping[str, Any], fmt: Format = "toml") -> str:
    """The canonical text of a description (a `Description` or a dict, validated first); it loads
    back to a description that prices alike. Raises `DescriptionError` for a dict that is no
    valid description."""
    if not isinstance(description, Description):
        description = validate(description)
    if fmt == "json":
        return json.dumps(to_data(description, native_datetimes=False), indent=2, ensure_ascii=False) + "\n"
    import tomli_w

    return tomli_w.dumps(to_data(description))


