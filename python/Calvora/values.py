"""Typed values as descriptions write them: true and false, numbers, strings, naive date-times,
durations and references, in the forms that TOML, JSON and Python dicts can all carry.

True, false, plain numbers and strings are themselves. A date-time is a TOML local date-time (a local date
means midnight) or, where the format has none, `{datetime = "2027-01-01T00:00:00"}`. A duration
is `{days = 1, seconds = 30, microseconds = 0}` (any of days, hours, minutes, seconds,
microseconds). A reference to an external record is `{ref = "product.template", id = 42}`.
"""

from __future__ import annotations

import json
import math
import unicodedata
from dataclasses import dataclass
from datetime import date, datetime, timedelta
from typing import Any

from ._lowlevel import ExternalObject

DURATION_KEYS = ("days", "hours", "minutes", "seconds", "microseconds")


@dataclass(frozen=True)
class Reference:
    """A reference to record `id` of the external namespace `name` (the package's readable and
    hashable counterpart of `ExternalObject`)."""

    name: str
    id: int

    def to_external(self) -> ExternalObject:
        return ExternalObject(self.name, self.id)

    def __str__(self) -> str:
        return f"({self.name}, {self.id})"


TypedValue = bool | float | str | datetime | timedelta | Reference

# True and false reach the engine as the references 1 and 0 of a namespace that no description
# can name (a reference's namespace is never empty): the engine compares them by equality with
# each other only, so a boolean attribute never equals the number 1 or the text "true".
BOOLEAN_NAMESPACE = ""
_ENGINE_TRUE, _ENGINE_FALSE = ExternalObject(BOOLEAN_NAMESPACE, 1), ExternalObject(BOOLEAN_NAMESPACE, 0)


class ValueFormError(ValueError):
    """A value not in one of the documented forms; the message reads `expected ..., got ...`."""


class NumberTooLongError(ValueFormError):
    """A number with more digits than Python reads: a message names it without repeating it."""


def value_text(value: Any, digits: int | None = None) -> str:
    """A typed value as a reader of prices writes it, wherever one is printed as text: a whole
    number without its ".0" (5, not 5.0), other numbers to `digits` significant digits (23.085,
    not 23.085000000000004) or, without `digits`, with every digit that tells the float apart; a
    date-time at midnight as its date, another as date and time; a reference as `(name, id)`;
    true and false as such; strings as they are, without quotes. Not escaped: `shown` quotes a value inside a message."""
    value = from_module(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        if value.is_integer() and abs(value) < 1e16:
            return str(int(value))
        return repr(value) if digits is None else f"{value:.{digits}g}"
    if isinstance(value, datetime):
        return value.date().isoformat() if value.time() == datetime.min.time() else value.isoformat(sep=" ")
    return str(value)


def shown(value: Any) -> str:
    """A value as a message quotes it: strings in double quotes, tables and lists as JSON;
    control characters escaped (`printable`)."""
    if isinstance(value, str):
        # Lone surrogates (text decoded with errors="surrogateescape") are shown escaped, so
        # that the message itself can be printed.
        return printable(json.dumps(value, ensure_ascii=not encodable(value)))
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (dict, list, tuple)):
        try:
            return printable(json.dumps(value, ensure_ascii=False, default=str))
        except (TypeError, ValueError):
            return printable(repr(value))
    if value is None:
        return "nothing"
    return printable(str(value))


def printable(text: str) -> str:
    """`text` with every control or format character (NUL, escape sequences, bidirectional
    overrides, lone surrogates) written as a Python escape (`\\x1b`, `\\u202e`), so that
    printing a name or a value from a description cannot drive the terminal."""
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() else ascii(ch)[1:-1] for ch in text)


def printable_name(text: str) -> bool:
    """Whether a name holds no control or format character (NUL, escapes, bidirectional
    overrides, line separators): names reach terminals and file names."""
    if text.isascii() and text.isprintable():  # the usual name, which has none of them
        return True
    return not any(unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp") for ch in text)


def encodable(text: str) -> bool:
    if text.isascii():
        return True
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def to_text(value: str) -> str:
    """A str the runtime can take: one with a UTF-8 form (no lone surrogates)."""
    if not encodable(value):
        raise ValueFormError(f"expected text without lone surrogates, got {shown(value)}")
    return value


def to_string(value: Any) -> str:
    """Text given as text: anything else is refused, never turned into its digits."""
    if not isinstance(value, str):
        raise ValueFormError(f"expected a string, got {shown(value)}")
    return to_text(value)


def to_number(value: Any) -> float:
    if type(value) is float and value == value:  # a float other than NaN, as most are
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueFormError(f"expected a number, got {shown(value)}")
    try:
        number = float(value)
    except OverflowError:
        raise ValueFormError(f"expected a number, got {shown(value)} (too large for a float)") from None
    if math.isnan(number):
        # NaN compares unequal to everything, so no condition or branch could test it: a value
        # that is not known is left out (an attribute) or made undefined (a source) instead.
        raise ValueFormError("expected a number, got nan (not a number)")
    return number


def to_datetime(value: Any, *, strings: bool = True) -> datetime:
    """A naive date-time from a date-time, a date (midnight), `{datetime = "..."}` or, where
    `strings` allows it, an ISO 8601 string."""
    if isinstance(value, dict) and set(value) == {"datetime"}:
        value = value["datetime"]
        strings = True
    if isinstance(value, str) and strings:
        try:
            value = datetime.fromisoformat(value)
        except ValueError:
            raise ValueFormError(f"expected a date-time such as 2027-01-01T00:00:00, got {shown(value)}") from None
    if isinstance(value, datetime):
        if value.tzinfo is not None:
            raise ValueFormError(f"expected a local date-time without a time zone, got {value.isoformat()}")
        if value.fold:
            raise ValueFormError(f"expected a date-time with fold 0, got {value.isoformat()} with fold 1")
        return value
    if isinstance(value, date):
        return datetime(value.year, value.month, value.day)
    raise ValueFormError(f"expected a date-time, got {shown(value)}")


def to_duration(value: Any) -> timedelta:
    if isinstance(value, timedelta):
        return value
    if not isinstance(value, dict) or not value or not set(value) <= set(DURATION_KEYS):
        raise ValueFormError(f"expected a duration such as {{days = 1, seconds = 30}}, got {shown(value)}")
    parts = {}
    for key, part in value.items():
        if isinstance(part, bool) or not isinstance(part, (int, float)) or not math.isfinite(part):
            raise ValueFormError(f"expected a number of {key}, got {shown(part)}")
        parts[key] = part
    try:
        return timedelta(**parts)
    except OverflowError:
        raise ValueFormError(f"duration {shown(value)} is out of range") from None


def to_reference(value: Any) -> Reference:
    if isinstance(value, Reference):
        return value
    if isinstance(value, tuple) and len(value) == 2:
        value = {"ref": value[0], "id": value[1]}
    if not isinstance(value, dict) or set(value) != {"ref", "id"}:
        raise ValueFormError(f'expected a reference such as {{ref = "product.template", id = 42}}, got {shown(value)}')
    name, ident = value["ref"], value["id"]
    if not isinstance(name, str) or not name:
        raise ValueFormError(f"expected the reference's namespace as a string, got {shown(name)}")
    if isinstance(ident, bool) or not isinstance(ident, int) or not 0 <= ident < 2**64:
        raise ValueFormError(f"expected the reference's id as a whole number from 0 to 2**64-1, got {shown(ident)}")
    return Reference(name, ident)


def to_boolean(value: Any) -> bool:
    if not isinstance(value, bool):
        raise ValueFormError(f"expected true or false, got {shown(value)}")
    return value


def to_typed_value(value: Any) -> TypedValue:
    """Any documented form to its Python value (numbers become floats)."""
    if type(value) is str:
        return to_text(value)
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return to_number(value)
    if isinstance(value, str):
        return to_text(value)
    if isinstance(value, (datetime, date)):
        return to_datetime(value)
    if isinstance(value, timedelta):
        return value
    if isinstance(value, (Reference, tuple)):
        return to_reference(value)
    if isinstance(value, dict):
        keys = set(value)
        if keys == {"datetime"}:
            return to_datetime(value)
        if keys == {"ref", "id"}:
            return to_reference(value)
        if keys and keys <= set(DURATION_KEYS):
            return to_duration(value)
    raise ValueFormError(f"expected true or false, a number, string, date-time, duration or reference, "
                         f"got {shown(value)}")


def for_module(value: TypedValue | None) -> Any:
    """The object the module's typed value conversion takes (references as `(name, id)`, true
    and false as references of `BOOLEAN_NAMESPACE`)."""
    if isinstance(value, bool):
        return (BOOLEAN_NAMESPACE, int(value))
    return (value.name, value.id) if isinstance(value, Reference) else value


def from_module(value: Any) -> Any:
    """A value as the module gives it back (`for_module`'s form, or an `ExternalObject`) in the
    package's form: true and false as themselves, other references as `Reference`."""
    if isinstance(value, ExternalObject):
        return True if value == _ENGINE_TRUE else False if value == _ENGINE_FALSE else value
    if isinstance(value, tuple) and len(value) == 2:
        return bool(value[1]) if value[0] == BOOLEAN_NAMESPACE else Reference(*value)
    return value


def render_value(value: TypedValue, *, native_datetimes: bool) -> Any:
    """A value in its canonical documented form; date-times stay objects where the format has
    them (TOML, Python) and become `{datetime = ...}` tables where it has not (JSON)."""
    if isinstance(value, Reference):
        return {"ref": value.name, "id": value.id}
    if isinstance(value, timedelta):
        out = {"days": value.days, "seconds": value.seconds, "microseconds": value.microseconds}
        return {k: v for k, v in out.items() if v} or {"seconds": 0}
    if isinstance(value, datetime):
        return value if native_datetimes else {"datetime": value.isoformat()}
    return value


def render_datetime(value: datetime, *, native_datetimes: bool) -> Any:
    """A date-time where the field can only be a date-time: ISO text in formats without them."""
    return value if native_datetimes else value.isoformat()
