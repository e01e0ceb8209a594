"""Bands as the engine tests them: every range the engine compares is half-open, lower <= x <
upper, so a bound that a description writes the other way (`above`, excluded; `upto`, included)
is moved to the next value the engine can hold: x > a is x >= successor(a).

That is exact because the engine compares the values themselves, with no tolerance: doubles by
IEEE order (the next double is `math.nextafter`), date-times and durations at the microsecond
the package gives them, texts by their bytes (the next text appends a NUL), references by
namespace and then id.
"""

from __future__ import annotations

import math
from datetime import datetime, timedelta
from typing import Any

from ..description.schema import Band
from ..values import Reference

_TICK = timedelta(microseconds=1)
_MAX_ID = 2**64 - 1


def successor(value: Any) -> Any:
    """The least value of `value`'s kind that the engine orders after it; None when none is."""
    if isinstance(value, float):
        return None if value == math.inf else math.nextafter(value, math.inf)
    if isinstance(value, (datetime, timedelta)):
        try:
            return value + _TICK
        except OverflowError:
            return None
    if isinstance(value, str):
        return value + "\0"
    if isinstance(value, Reference):
        return Reference(value.name, value.id + 1) if value.id < _MAX_ID else Reference(value.name + "\0", 0)
    raise TypeError(f"no order on {type(value).__name__}")


# Attribute bands compare values of every kind in one order: numbers, texts, durations,
# date-times, references. Past the largest value of a kind comes the least of the next.
_NEXT_KIND: list[tuple[type, Any]] = [(float, ""), (timedelta, datetime.min), (datetime, Reference("", 0))]


def typed_half_open(band: Band) -> tuple[Any, Any]:
    """As `half_open`, for an attribute band: an upper bound closed at the largest value of its
    kind becomes the least value of the next kind, so values of later kinds stay outside."""
    lower, upper = half_open(band)
    if upper is None and band.upper is not None:
        upper = next((least for kind, least in _NEXT_KIND if isinstance(band.upper, kind)), band.upper)
    return lower, upper


def half_open(band: Band) -> tuple[Any, Any]:
    """The band's [lower, upper) bounds for the engine; None where a side is open. An upper bound
    closed at the largest value of its kind leaves that side open (nothing of the kind lies
    beyond it); a lower bound open there makes the band empty."""
    lower, upper = band.lower, band.upper
    if band.lower_open and lower is not None:
        lower = successor(lower)
        if lower is None:
            return band.lower, band.lower
    if band.upper_closed and upper is not None:
        upper = successor(upper)
    return lower, upper
