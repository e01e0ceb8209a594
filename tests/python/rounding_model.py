"""A model of float_round written with the decimal module: the exact expansion of the float,
cut back to the digits a float can vouch for, rounded, and turned back into a float. Shared by
the rounding property test and the fuzz target."""

import math
from decimal import ROUND_DOWN, ROUND_HALF_UP, ROUND_UP, Context, Decimal

_CONTEXT = Context(prec=200)
_ROUNDING = {"UP": ROUND_UP, "DOWN": ROUND_DOWN, "HALF-UP": ROUND_HALF_UP}


def _power_by_squaring(s):
    result, base = 1.0, 10.0
    while True:
        if s & 1:
            result *= base
        s >>= 1
        if s == 0:
            return result
        base *= base


def _round_half_away(x):
    rounded = Decimal(x).quantize(Decimal(1), rounding=ROUND_HALF_UP, context=_CONTEXT)
    return float(int(rounded))


def model_float_round(value, digits, method):
    if math.isnan(value) or math.isinf(value) or abs(value) >= 2.0**96:
        return value
    if value == 0:
        return 0.0
    exact = Decimal(abs(value))  # the float's exact decimal expansion
    _, digit_tuple, exponent = exact.as_tuple()
    c = int("".join(map(str, digit_tuple)))
    s = -exponent if exponent < 0 else 0
    if exponent > 0:
        c *= 10**exponent
    while s > 0 and (s > 28 or c >= 2**52):
        c, removed = divmod(c, 10)
        s -= 1
        if c == 0:
            return 0.0
        if removed >= 5:
            c += 1
    while s > 0 and c % 10 == 0:
        c //= 10
        s -= 1
    if digits < s:
        quantum = Decimal(1).scaleb(-digits)
        rounded = Decimal(c).scaleb(-s).quantize(quantum, rounding=_ROUNDING[method], context=_CONTEXT)
        c, s = int(rounded.scaleb(digits, context=_CONTEXT)), digits
    if s == 0:
        result = float(c)
    else:
        whole, fraction = divmod(c, 10**s)
        i = float(whole)
        f = float(fraction) / float(10**s)
        if f == 0:
            result = i
        else:
            p = _power_by_squaring(s)
            result = _round_half_away((i + f) * p) / p
    if result == 0:
        return 0.0
    return -result if value < 0 else result
