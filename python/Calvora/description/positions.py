"""Lines of places in TOML text: which line holds the key, header or array element that a place
in the document (`products.parcel.sources.t.rows[3].quantity`) names.

TOML parsers keep no positions, so one pass reads the text's structure the way TOML defines it
(headers, arrays of tables, dotted and quoted keys, the four kinds of strings with their escapes
and line breaks, arrays and inline tables spanning lines, comments) and notes the line where
each place first appears. Values themselves are skipped; the text has been parsed already.
"""

from __future__ import annotations

import bisect
import tomllib
from collections.abc import Callable
from typing import Any

from .schema import TAG_PREFIX

Place = tuple[Any, ...]

_BARE = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")
_SPACE = " \t"
_SCALAR_END = ",]}#\r\n"


def locate_toml(text: str, loc: tuple[Any, ...]) -> int | None:
    """The line of the deepest part of `loc` that the text names (a key, a header or an array
    element), None when not even its first key is there."""
    return TomlLines(text).line_of(loc)


class TomlLines:
    """Every place that TOML text names, with the line (from 1) where it first appears; read
    once for all the places asked about."""

    def __init__(self, text: str) -> None:
        self.lines = _Scanner(text).document()

    def line_of(self, loc: tuple[Any, ...]) -> int | None:
        """As `locate_toml`."""
        want = tuple(p for p in loc if not (isinstance(p, str) and p.startswith(TAG_PREFIX)))
        for n in range(len(want), 0, -1):
            line = self.lines.get(want[:n])
            if line is not None:
                return line
        return None


class _Scanner:
    def __init__(self, text: str) -> None:
        self.text = text
        self.i = 0
        self.newlines = [k for k, ch in enumerate(text) if ch == "\n"]
        self.named: dict[Place, int] = {}  # places a header or a key names
        self.enclosing: dict[Place, int] = {}  # the tables around them, named or not
        self.tables: dict[Place, int] = {}  # each array of tables by its place: its last index

    def line(self, at: int) -> int:
        return bisect.bisect_left(self.newlines, at) + 1

    def note(self, place: Place, at: int) -> None:
        line = self.line(at)
        self.named.setdefault(place, line)
        # A place's enclosing tables appear no later than the place itself; a header naming one
        # of them later is still where that table is.
        for n in range(1, len(place)):
            self.enclosing.setdefault(place[:n], line)

    def peek(self, n: int = 1) -> str:
        return self.text[self.i:self.i + n]

    # ---- Structure ----

    def document(self) -> dict[Place, int]:
        table: Place = ()
        while self.i < len(self.text):
            self.skip_blank()
            if self.i >= len(self.text):
                break
            start = self.i
            if self.peek() == "[":
                table = self.header()
            else:
                self.key_value(table)
            self.skip_line()
            if self.i == start:  # never stall on text this reader does not expect
                self.i += 1
        return {**self.enclosing, **self.named}

    def header(self) -> Place:
        at = self.i
        many = self.peek(2) == "[["
        self.i += 2 if many else 1
        keys = self.key()
        self.i += 2 if many else 1  # the closing brackets
        place: Place = ()
        for n, key in enumerate(keys, start=1):
            place = (*place, key)
            if many and n == len(keys):
                index = self.tables.get(place, -1) + 1
                self.tables[place] = index
                place = (*place, index)
            elif place in self.tables:
                place = (*place, self.tables[place])
        self.note(place, at)
        return place

    def key_value(self, table: Place) -> None:
        at = self.i
        place = (*table, *self.key())
        self.skip_space()
        if self.peek() != "=":
            return
        self.i += 1
        self.note(place, at)
        self.skip_space()
        self.value(place)

    def value(self, place: Place) -> None:
        ch = self.peek()
        if ch in ("'", '"'):
            self.string()
        elif ch == "[":
            self.entries("]", lambda index: self.element((*place, index)))
        elif ch == "{":
            self.entries("}", lambda _: self.key_value(place))
        else:  # a number, boolean or date-time, which may hold a space ("2027-01-01 10:00")
            while self.i < len(self.text) and self.text[self.i] not in _SCALAR_END:
                self.i += 1

    def element(self, place: Place) -> None:
        self.note(place, self.i)
        self.value(place)

    def entries(self, close: str, entry: Callable[[int], None]) -> None:
        """The comma-separated entries of an array or an inline table, up to `close`."""
        self.i += 1
        count = 0
        while self.i < len(self.text):
            self.skip_blank()
            if self.peek() in (close, ""):
                break
            start = self.i
            entry(count)
            count += 1
            self.skip_blank()
            if self.peek() == ",":
                self.i += 1
            elif self.i == start:
                self.i += 1
        self.i += 1

    # ---- Keys and strings ----

    def key(self) -> list[str]:
        keys = []
        while True:
            self.skip_space()
            start = self.i
            if self.peek() in ("'", '"'):
                self.string()
                keys.append(_quoted_key(self.text[start:self.i]))
            else:
                while self.i < len(self.text) and self.text[self.i] in _BARE:
                    self.i += 1
                keys.append(self.text[start:self.i])
            self.skip_space()
            if self.peek() != ".":
                return keys
            self.i += 1

    def string(self) -> None:
        quote = self.peek()
        escapes = quote == '"'
        if self.peek(3) == quote * 3:
            self.i += 3
            closing = quote * 3
        else:
            self.i += 1
            closing = quote
        text = self.text
        while self.i < len(text):
            ch = text[self.i]
            if escapes and ch == "\\":
                self.i += 2
            elif text.startswith(closing, self.i):
                self.i += len(closing)
                if len(closing) == 3:
                    # Up to two quotes right before the closing ones belong to the string.
                    extra = 0
                    while extra < 2 and self.peek() == quote:
                        self.i += 1
                        extra += 1
                return
            elif ch == "\n" and len(closing) == 1:
                return  # an unclosed one-line string; the parser has refused it already
            else:
                self.i += 1

    # ---- Space ----

    def skip_space(self) -> None:
        while self.i < len(self.text) and self.text[self.i] in _SPACE:
            self.i += 1

    def skip_comment(self) -> None:
        if self.peek() == "#":
            end = self.text.find("\n", self.i)
            self.i = len(self.text) if end < 0 else end

    def skip_blank(self) -> None:
        """Space, comments and line breaks (between statements, array elements and, from TOML
        1.1 on, inline table entries)."""
        while self.i < len(self.text):
            self.skip_space()
            self.skip_comment()
            if self.peek() in ("\n", "\r"):
                self.i += 1
            else:
                return

    def skip_line(self) -> None:
        self.skip_space()
        self.skip_comment()


def _quoted_key(raw: str) -> str:
    # The parser's own reading of the key, escapes and all.
    try:
        keys = tomllib.loads(f"{raw} = 0")
    except tomllib.TOMLDecodeError:
        return raw.strip("'\"")
    return next(iter(keys))
