"""Problems found in a description, and their messages: pydantic's validation errors rendered as
one sentence each, at their place in the document (`products.parcel.sources.t.rows[3]`), with
the line in TOML text where the locator finds it.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from difflib import get_close_matches
from typing import Any, Literal

from pydantic import ValidationError

from ..errors import Problem
from .schema import (
    SOURCE_KINDS,
    TAG_PREFIX,
    Branch,
    Column,
    Description,
    Product,
    Row,
    Seed,
    Table,
    TableAttribute,
)
from .positions import TomlLines
from ..values import shown

Format = Literal["toml", "json"]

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


def message_of(error: Any) -> str:
    """One pydantic error (an item of `ValidationError.errors()`) as the problem's message."""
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
    """Every error of a failed validation as a problem; TOML `text` gives each its line."""
    lines = TomlLines(text) if text is not None and fmt == "toml" else None
    problems = []
    for e in error.errors():
        loc = tuple(e["loc"])
        problems.append(Problem(path_of(loc), message_of(e), lines.line_of(loc) if lines else None, loc=loc))
    return problems
