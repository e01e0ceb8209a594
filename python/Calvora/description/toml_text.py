"""TOML text of a description's canonical form, written as tomli_w 1.2 writes it (indent 4, no
multi-line strings), character for character: content hashes are of this text, so a version
hash stays what it was. It is written here rather than through tomli_w because tomli_w yields
each piece through every enclosing table's generator: a 6,000-row matrix took a tenth of a
second of every priced file, about four times what appending to one list takes.

The rules: a table's plain values come first, then its tables, each under its `[name]` header
(a header only where the table has values of its own or no tables at all); a non-empty list of
tables is written inline where every table fits on a line of 100 characters, and as an array of
tables (`[[name]]`) where one does not.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from datetime import date, datetime, time
from decimal import Decimal
from typing import Any

_INDENT = "    "
_MAX_LINE = 100
_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
# What a basic string cannot hold as it is: quote, backslash and control characters but tab.
_ESCAPED = re.compile(r'["\\\x00-\x08\x0a-\x1f\x7f]')
# Types that are never a table, told apart without the slower test for a mapping.
_PLAIN = frozenset({str, float, int, bool, list, tuple, datetime})
_COMPACT = {"\b": "\\b", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "\\": "\\\\"}


def _escape(found: re.Match[str]) -> str:
    char = found[0]
    return _COMPACT.get(char) or "\\u" + hex(ord(char))[2:].rjust(4, "0")


def _string(text: str) -> str:
    return '"' + _ESCAPED.sub(_escape, text) + '"'


def dumps(document: Mapping[str, Any]) -> str:
    """`document` (dicts, lists and TOML's scalars) as TOML text, as `tomli_w.dumps(document)`."""
    writer = _Writer()
    writer.table(document, "", False)
    return "".join(writer.out)


class _Writer:
    def __init__(self) -> None:
        self.out: list[str] = []
        self.keys: dict[str, str] = {}
        # Inline tables by identity: a list of tables is rendered once to see whether each fits
        # on a line and again where it is written.
        self.inline: dict[int, str] = {}

    def key(self, part: str) -> str:
        written = self.keys.get(part)
        if written is None:
            if not isinstance(part, str):
                raise TypeError(f"Invalid mapping key '{part}' of type '{type(part).__qualname__}'."
                                " A string is required.")
            written = part if _BARE_KEY.fullmatch(part) else _string(part)
            self.keys[part] = written
        return written

    def table(self, table: Mapping[str, Any], name: str, inside_aot: bool) -> None:
        out = self.out
        literals: list[tuple[str, Any]] = []
        tables: list[tuple[str, Any, bool]] = []
        for k, v in table.items():
            kind = type(v)
            if kind is dict or (kind not in _PLAIN and isinstance(v, Mapping)):
                tables.append((k, v, False))
            elif ((kind is list or kind is tuple) and v and all(type(t) is dict or isinstance(t, Mapping) for t in v)
                  and not all(self.fits_inline(t) for t in v)):
                tables.extend((k, t, True) for t in v)
            else:
                literals.append((k, v))
        written = False
        if inside_aot or name and (literals or not tables):
            written = True
            out.append(f"[[{name}]]\n" if inside_aot else f"[{name}]\n")
        if literals:
            written = True
            for k, v in literals:
                out.append(f"{self.key(k)} = {self.literal(v, 0)}\n")
        for k, v, in_aot in tables:
            if written:
                out.append("\n")
            else:
                written = True
            part = self.key(k)
            self.table(v, f"{name}.{part}" if name else part, in_aot)

    def fits_inline(self, table: Mapping[str, Any]) -> bool:
        rendered = self.inline_table(table)
        return len(rendered) + len(_INDENT) + 1 <= _MAX_LINE and "\n" not in rendered

    def inline_table(self, table: Mapping[str, Any]) -> str:
        rendered = self.inline.get(id(table))
        if rendered is None:
            rendered = ("{ " + ", ".join(f"{self.key(k)} = {self.literal(v, 0)}" for k, v in table.items()) + " }"
                        if table else "{}")
            self.inline[id(table)] = rendered
        return rendered

    def literal(self, value: Any, nest: int) -> str:
        kind = type(value)
        if kind is str:
            return _string(value)
        if kind is float or kind is int:
            return str(value)
        if isinstance(value, bool):
            return "true" if value else "false"
        if isinstance(value, (int, float, date, datetime)):
            return str(value)
        if isinstance(value, time):
            if value.tzinfo:
                raise ValueError("TOML does not support offset times")
            return str(value)
        if isinstance(value, str):
            return _string(value)
        if isinstance(value, (list, tuple)):
            if not value:
                return "[]"
            indent = _INDENT * (1 + nest)
            return ("[\n" + ",\n".join(indent + self.literal(item, nest + 1) for item in value)
                    + f",\n{_INDENT * nest}]")
        if isinstance(value, Mapping):
            return self.inline_table(value)
        if isinstance(value, Decimal):
            if value.is_nan():
                return "nan"
            if value.is_infinite():
                return "-inf" if value.is_signed() else "inf"
            text = str(value).lower()
            return text if "." in text or "e" in text else text + ".0"
        raise TypeError(f"Object of type '{type(value).__qualname__}' is not TOML serializable")
