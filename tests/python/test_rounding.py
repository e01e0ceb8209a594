import math
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from Calvora import Program
from Calvora._lowlevel import float_round
from rounding_model import model_float_round

# (value, digits, method, expected); every expected zero is positive.
WORKED_EXAMPLES = [
    (2.675, 2, "HALF-UP", 2.68),
    (2.665, 2, "HALF-UP", 2.67),
    (1.005, 2, "HALF-UP", 1.01),
    (-1.005, 2, "HALF-UP", -1.01),
    (0.125, 2, "HALF-UP", 0.13),
    (0.125, 2, "DOWN", 0.12),
    (2.5, 0, "HALF-UP", 3.0),
    (-2.5, 0, "HALF-UP", -3.0),
    (1.001, 2, "UP", 1.01),
    (-1.001, 2, "UP", -1.01),
    (1.009, 2, "DOWN", 1.0),
    (-1.009, 2, "DOWN", -1.0),
    (0.1 + 0.2, 1, "UP", 0.3),
    (0.30000000000000004, 20, "UP", 0.3),
    (0.3, 0, "UP", 1.0),
    (2 / 3, 20, "UP", 0.666666666666667),
    (123.456, 0, "DOWN", 123.0),
    (99.995, 2, "HALF-UP", 100.0),
    (1234.5678, 255, "UP", 1234.5678),
    (-0.001, 2, "HALF-UP", 0.0),
    (-0.001, 2, "UP", -0.01),
    (-0.0, 2, "HALF-UP", 0.0),
]


def same_float(a, b):
    """Bit-for-bit equality: tells -0.0 from 0.0 and compares NaNs by payload."""
    return struct.pack("<d", a) == struct.pack("<d", b)


def round_procedure(value, digits, method):
    p = Program()
    p.add_constant_procedure(1, value)
    p.add_round_procedure(2, digits, method, 1)
    return p


@pytest.mark.parametrize("value, digits, method, expected", WORKED_EXAMPLES)
def test_float_round_worked_examples(value, digits, method, expected):
    result = float_round(value, digits, method)
    assert result == expected
    assert math.copysign(1.0, result) == math.copysign(1.0, expected)


@pytest.mark.parametrize("value, digits, method, expected", WORKED_EXAMPLES)
def test_round_procedure_worked_examples(value, digits, method, expected, make_demand):
    result = round_procedure(value, digits, method).execute(make_demand(), None)
    assert type(result) is float
    assert result == expected
    assert math.copysign(1.0, result) == math.copysign(1.0, expected)


def test_float_round_accepts_keywords_and_number_like_values():
    assert float_round(value=2.675, precision_digits=2, rounding_method="HALF-UP") == 2.68
    assert float_round(7, 0, "UP") == 7.0

    class Price:
        def __float__(self):
            return 1.005

    assert float_round(Price(), 2, "HALF-UP") == 1.01


@pytest.mark.parametrize("method", ["HALF_UP", "up", "half-up", "Up", "UP ", "", "HALF-UP\0", "\ud800"])
def test_unknown_method_names_are_rejected_with_the_name_as_passed(method):
    with pytest.raises(ValueError) as info:
        float_round(1.0, 2, method)
    assert str(info.value) == f"Invalid rounding method {method}"
    p = Program()
    p.add_constant_procedure(1, 1.0)
    with pytest.raises(ValueError) as info:
        p.add_round_procedure(2, 2, method, 1)
    assert str(info.value) == f"Invalid rounding method {method}"


def test_advertised_defaults_are_not_applied():
    with pytest.raises(TypeError, match="missing 2 required positional arguments"):
        float_round(1.0)
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        float_round(1.0, 2)


@pytest.mark.parametrize(
    "args, error, parameter",
    [
        ((1.0, -1, "UP"), OverflowError, "precision_digits"),
        ((1.0, 256, "UP"), OverflowError, "precision_digits"),
        ((1.0, 2**64, "UP"), OverflowError, "precision_digits"),
        ((1.0, 2.0, "UP"), TypeError, "precision_digits"),
        (("1.0", 2, "UP"), TypeError, "value"),
        ((1.0, 2, b"UP"), TypeError, "rounding_method"),
        ((1.0, 2, None), TypeError, "rounding_method"),
    ],
)
def test_float_round_conversion_errors_name_the_parameter(args, error, parameter):
    with pytest.raises(error) as info:
        float_round(*args)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_digit_counts_at_the_ends_of_the_range_are_accepted():
    assert float_round(2.5, 0, "HALF-UP") == 3.0
    assert float_round(2.5, 255, "DOWN") == 2.5


def test_round_procedure_arguments_and_registration(make_demand):
    p = Program()
    p.add_constant_procedure(1, 2.675)
    p.add_round_procedure(index=2, digits=2, method="HALF-UP", proc=1)
    assert p.procedure_index == 2
    assert p.execute(make_demand(), None) == 2.68

    with pytest.raises(OverflowError) as info:
        p.add_round_procedure(3, 256, "UP", 1)
    assert info.value.__notes__ == ["while processing 'digits'"]
    with pytest.raises(TypeError) as info:
        p.add_round_procedure(3, 2, 1, 1)
    assert info.value.__notes__ == ["while processing 'method'"]
    with pytest.raises(ValueError) as info:
        p.add_round_procedure(3, 2, "UP", 9)
    assert str(info.value) == "Missing procedure index 9"
    with pytest.raises(ValueError) as info:
        p.add_round_procedure(1, 2, "UP", 2)
    assert str(info.value) == "Duplicated procedure index: 1"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'proc'"):
        p.add_round_procedure(3, 2, "UP")
    assert p.procedure_index == 2
    assert p.execute(make_demand(), None) == 2.68


def test_method_error_wins_over_missing_subprocedure_and_registers_nothing(make_demand):
    p = Program()
    p.add_constant_procedure(1, 1.25)
    with pytest.raises(ValueError) as info:
        p.add_round_procedure(2, 1, "half-up", 9)
    assert str(info.value) == "Invalid rounding method half-up"
    assert p.procedure_index == 1
    p.add_round_procedure(2, 1, "HALF-UP", 1)  # index 2 is still free
    assert p.execute(make_demand(), None) == 1.3


@pytest.mark.parametrize("builder", ["add_ceil_procedure", "add_floor_procedure"])
def test_ceil_and_floor_registration(builder, make_demand):
    p = Program()
    p.add_constant_procedure(1, 2.5)
    getattr(p, builder)(index=2, proc=1)
    assert p.procedure_index == 2
    with pytest.raises(ValueError) as info:
        getattr(p, builder)(3, 9)
    assert str(info.value) == "Missing procedure index 9"
    with pytest.raises(ValueError) as info:
        getattr(p, builder)(2, 1)
    assert str(info.value) == "Duplicated procedure index: 2"
    with pytest.raises(OverflowError) as info:
        getattr(p, builder)(-1, 1)
    assert info.value.__notes__ == ["while processing 'index'"]
    assert p.procedure_index == 2


@pytest.mark.parametrize(
    "builder, value, expected",
    [
        ("add_ceil_procedure", 2.1, 3.0),
        ("add_ceil_procedure", -2.1, -2.0),
        ("add_ceil_procedure", -0.5, -0.0),
        ("add_ceil_procedure", 5.0, 5.0),
        ("add_ceil_procedure", 2.0**60 + 2.0**8, 2.0**60 + 2.0**8),
        ("add_ceil_procedure", math.inf, math.inf),
        ("add_ceil_procedure", -math.inf, -math.inf),
        ("add_floor_procedure", 2.1, 2.0),
        ("add_floor_procedure", -2.1, -3.0),
        ("add_floor_procedure", 5.0, 5.0),
        ("add_floor_procedure", 0.5, 0.0),
        ("add_floor_procedure", -0.0, -0.0),
        ("add_floor_procedure", -5e-324, -1.0),
        ("add_floor_procedure", math.inf, math.inf),
    ],
)
def test_ceil_and_floor_work_on_the_float(builder, value, expected, make_demand):
    p = Program()
    p.add_constant_procedure(1, value)
    getattr(p, builder)(2, 1)
    assert same_float(p.execute(make_demand(), None), expected)


@pytest.mark.parametrize("builder", ["add_ceil_procedure", "add_floor_procedure"])
def test_ceil_and_floor_keep_nan(builder, make_demand):
    p = Program()
    p.add_constant_procedure(1, math.nan)
    getattr(p, builder)(2, 1)
    assert math.isnan(p.execute(make_demand(), None))


@pytest.mark.parametrize(
    "add",
    [
        lambda p: p.add_round_procedure(2, 2, "HALF-UP", 1),
        lambda p: p.add_ceil_procedure(2, 1),
        lambda p: p.add_floor_procedure(2, 1),
    ],
    ids=["round", "ceil", "floor"],
)
def test_undefined_passes_through(add, make_demand, undefined):
    p = Program()
    p.add_undefined_procedure(1, "no price")
    add(p)
    assert p.execute(make_demand(), undefined) is undefined
    assert p.execute_many([make_demand(), make_demand()], undefined) == [undefined, undefined]


def test_rounding_stacks_and_runs_in_batches(make_demand):
    p = Program()
    p.add_getattr_procedure(1, "x")
    p.add_round_procedure(2, 2, "HALF-UP", 1)
    p.add_ceil_procedure(3, 2)
    demands = [make_demand({"x": x}) for x in (0.994, 0.995, -1.005, 41.2)]
    assert p.execute_many(demands, None) == [1.0, 1.0, -1.0, 42.0]
    p2 = Program()
    p2.add_getattr_procedure(1, "x")
    p2.add_round_procedure(2, 2, "HALF-UP", 1)
    assert p2.execute_many(demands, None) == [0.99, 1.0, -1.01, 41.2]


# Values without a decimal form come back unchanged, sign and NaN payload included.
NO_DECIMAL_FORM = [
    math.nan,
    -math.nan,
    struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_1234))[0],
    math.inf,
    -math.inf,
    2.0**96,
    -(2.0**96),
    1e300,
    -1.7976931348623157e308,
]


@pytest.mark.parametrize("value", NO_DECIMAL_FORM)
@pytest.mark.parametrize("method", ["UP", "DOWN", "HALF-UP"])
def test_values_without_decimal_form_come_back_unchanged(value, method, make_demand):
    assert same_float(float_round(value, 0, method), value)
    result = round_procedure(value, 2, method).execute(make_demand(), None)
    assert same_float(result, value)


@pytest.mark.parametrize(
    "value, digits, method, expected",
    [
        # Below 2**96 whole floats stay exact, whatever the method.
        (2.0**96 - 2.0**43, 0, "UP", 2.0**96 - 2.0**43),
        (-(2.0**95), 3, "DOWN", -(2.0**95)),
        (2.0**52 + 1, 0, "HALF-UP", 2.0**52 + 1),
        # From 2**51 on a float's half is settled by the normalisation (half-up) before the
        # method sees the decimal, so even DOWN ends above the value.
        (2.0**52 - 0.5, 0, "DOWN", 4503599627370496.0),
        (2.0**51 + 0.5, 0, "DOWN", 2251799813685249.0),
        (-(2.0**51 + 0.5), 0, "UP", -2251799813685249.0),
        # The smallest floats are zero after the cut to 28 fractional digits; a single digit
        # removed on the way to scale 28 leaves zero even when it is 5 or more.
        (5e-324, 2, "UP", 0.0),
        (-5e-324, 28, "UP", 0.0),
        (-4e-29, 28, "UP", 0.0),
        (-6e-29, 28, "DOWN", 0.0),
        (-1.6e-28, 28, "DOWN", -2.0000000000000002e-28),
        # The way back divides by the float 10.0**28, which is not 10**28: one ulp above the
        # float nearest to 1e-28.
        (1e-28, 28, "DOWN", 1.0000000000000001e-28),
    ],
)
def test_magnitude_edges(value, digits, method, expected):
    result = float_round(value, digits, method)
    assert same_float(result, expected)


# ---- Property: agreement with a model written with the decimal module ---------------------------

def _decimal_looking(n_and_scale):
    n, scale = n_and_scale
    return n / 10**scale


FLOATS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(min_value=-1e6, max_value=1e6),
    st.integers(min_value=-(2**70), max_value=2**70).map(float),
    st.floats(min_value=-1e-15, max_value=1e-15),
    st.floats(min_value=-1e-300, max_value=1e-300),
    st.floats(min_value=2.0**51, max_value=2.0**53).flatmap(lambda x: st.sampled_from([x, -x])),
    st.floats(min_value=2.0**95, max_value=2.0**97),
    st.tuples(st.integers(-(10**17), 10**17), st.integers(0, 20)).map(_decimal_looking),
)


def test_model_reproduces_the_worked_examples():
    # Guards the model itself, so that the property below compares with something right.
    for value, digits, method, expected in WORKED_EXAMPLES:
        assert same_float(model_float_round(value, digits, method), expected + 0.0)


@settings(max_examples=2000, deadline=None)
@given(FLOATS, st.integers(min_value=0, max_value=20), st.sampled_from(["UP", "DOWN", "HALF-UP"]))
def test_float_round_agrees_with_a_decimal_model(value, digits, method):
    assert same_float(float_round(value, digits, method), model_float_round(value, digits, method))
