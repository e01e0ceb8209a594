"""Arrow arrays and scalars made from Python values by laying out their buffers. pyarrow's own
conversion (`pa.array`, `pa.scalar`, a Python number given to a compute function) asks first
whether the value is a pandas object, and that question imports pandas: a quarter of a second of
every command that prices a file, which never holds a pandas object. The types here are those the
jobs build from Python values; any other type goes through pyarrow's conversion.
"""

from __future__ import annotations

import array
from collections.abc import Sequence
from datetime import datetime, timezone
from decimal import Decimal
from typing import Any

_EPOCH = datetime(1970, 1, 1)
_EPOCH_UTC = datetime(1970, 1, 1, tzinfo=timezone.utc)


def _bitmap(bits: Sequence[bool]) -> bytes:
    """Arrow's bit order: the first value in the lowest bit of the first byte."""
    packed = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        if bit:
            packed[i >> 3] |= 1 << (i & 7)
    return bytes(packed)


def _micros(value: datetime) -> int:
    since = value - (_EPOCH_UTC if value.tzinfo is not None else _EPOCH)
    return (since.days * 86_400 + since.seconds) * 1_000_000 + since.microseconds


def _unscaled(value: Any, precision: int, scale: int) -> int | None:
    """A decimal's digits at `scale` places, or None where the column could not hold it exactly."""
    if not isinstance(value, Decimal) or not value.is_finite():
        return None
    # From the decimal's own digits and exponent: exact, whatever the context's precision.
    sign, digits, exponent = value.as_tuple()
    shift = int(exponent) + scale
    number = int("".join(map(str, digits)) or "0")
    if shift >= 0:
        number *= int(10**shift)
    else:
        number, rest = divmod(number, int(10 ** (-shift)))
        if rest:
            return None
    if number >= int(10**precision):
        return None
    return -number if sign else number


def arrow_array(values: Sequence[Any], type: Any) -> Any:
    """`pa.array(values, type)` for int64, float64, bool, string, decimal128 and microsecond
    timestamps, None a null; a value pyarrow would refuse is refused as pyarrow refuses it."""
    import pyarrow as pa

    size = len(values)
    given = [v is not None for v in values]
    nulls = size - sum(given)
    validity = pa.py_buffer(_bitmap(given)) if nulls else None
    try:
        if type == pa.int64() or type == pa.float64():
            if any(isinstance(v, bool) or not isinstance(v, (int, float)) for v in values if v is not None):
                return pa.array(values, type)
            data = array.array("q" if type == pa.int64() else "d", (0 if v is None else v for v in values))
            return pa.Array.from_buffers(type, size, [validity, pa.py_buffer(data)], nulls)
        if type == pa.bool_():
            if any(not isinstance(v, bool) for v in values if v is not None):
                return pa.array(values, type)
            return pa.Array.from_buffers(type, size, [validity, pa.py_buffer(_bitmap([v is True for v in values]))],
                                         nulls)
        if type == pa.string():
            if any(not isinstance(v, str) for v in values if v is not None):
                return pa.array(values, type)
            encoded = [b"" if v is None else v.encode("utf-8") for v in values]
            offsets = array.array("i", [0])
            end = 0
            for text in encoded:
                end += len(text)
                offsets.append(end)
            return pa.Array.from_buffers(type, size, [validity, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))],
                                         nulls)
        if pa.types.is_timestamp(type) and type.unit == "us":
            if any(not isinstance(v, datetime) or (v.tzinfo is None) != (type.tz is None) for v in values
                   if v is not None):
                return pa.array(values, type)
            data = array.array("q", (0 if v is None else _micros(v) for v in values))
            return pa.Array.from_buffers(type, size, [validity, pa.py_buffer(data)], nulls)
        if pa.types.is_decimal128(type):
            unscaled = [_unscaled(v, type.precision, type.scale) for v in values if v is not None]
            if any(u is None for u in unscaled):
                return pa.array(values, type)
            words = iter(unscaled)
            words16 = b"".join(b"\0" * 16 if v is None else (next(words) or 0).to_bytes(16, "little", signed=True)
                               for v in values)
            return pa.Array.from_buffers(type, size, [validity, pa.py_buffer(words16)], nulls)
    except (OverflowError, UnicodeEncodeError, TypeError):
        return pa.array(values, type)  # pyarrow's own error for a value out of range or no UTF-8
    return pa.array(values, type)


def arrow_scalar(value: Any, type: Any) -> Any:
    """`pa.scalar(value, type)` for the types `arrow_array` lays out."""
    return arrow_array([value], type)[0]


def arrow_range(size: int) -> Any:
    """0, 1, ..., size - 1 as int64."""
    import pyarrow as pa

    return pa.Array.from_buffers(pa.int64(), size, [None, pa.py_buffer(array.array("q", range(size)))])


def first_rows(indices: Any) -> Any:
    """The rows at which each number of a dictionary encoding's `indices` (not empty) first
    appears. Numbers are given in the order they first appear, so each one's first row is where
    the highest number so far grows: no second hash of the keys encoded."""
    import pyarrow as pa
    import pyarrow.compute as pc

    highest = pc.cumulative_max(indices)
    grows = pc.not_equal(highest.slice(1), highest.slice(0, len(highest) - 1))
    return pc.indices_nonzero(pa.concat_arrays([arrow_array([True], pa.bool_()), grows]))


__all__ = ["arrow_array", "arrow_range", "arrow_scalar", "first_rows"]
