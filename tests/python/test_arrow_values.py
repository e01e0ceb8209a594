"""Arrays laid out from Python values by their buffers must be the very arrays pyarrow's own
conversion makes (values, nulls, type), refuse what it refuses, and leave pandas unimported."""

import subprocess
import sys
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import pyarrow as pa
import pytest

from Calvora.arrow_values import arrow_array, arrow_range, arrow_scalar

CASES = [
    (pa.int64(), [0, -1, 2**63 - 1, -(2**63), None, 7]),
    (pa.int64(), []),
    (pa.float64(), [0.0, -0.0, 1.5, float("inf"), float("nan"), None, 3]),
    (pa.bool_(), [True, False, None, True, True, False, False, True, False]),
    (pa.string(), ["", "a", None, "é€😀", "x" * 1000]),
    (pa.string(), [None, None]),
    (pa.timestamp("us"), [datetime(2026, 12, 28, 13, 5, 7, 123456), datetime(1, 1, 1), datetime(9999, 12, 31), None]),
    (pa.timestamp("us", "UTC"), [datetime(2026, 1, 1, tzinfo=timezone(timedelta(hours=5))), None]),
    (pa.decimal128(28, 2), [Decimal("42.90"), Decimal("-0.01"), Decimal("0"), None, Decimal("9" * 26 + ".99"),
                            Decimal("-0"), Decimal("5E+3"), Decimal("1.500")]),
    (pa.decimal128(38, 3), [Decimal("-" + "9" * 35 + ".999")]),
    # Values pyarrow converts though they are not of the type: left to pyarrow, which converts them.
    (pa.int64(), [1.5, 2]),
    (pa.timestamp("us"), [datetime(2026, 1, 1, tzinfo=timezone(timedelta(hours=5)))]),
    (pa.timestamp("us", "UTC"), [datetime(2026, 1, 1)]),
]


@pytest.mark.parametrize(("kind", "values"), CASES, ids=lambda c: str(c)[:30])
def test_arrays_are_those_pyarrow_makes(kind, values):
    made = arrow_array(values, kind)
    made.validate(full=True)
    expected = pa.array(values, kind)
    assert made.type == expected.type and made.null_count == expected.null_count
    assert repr(made.to_pylist()) == repr(expected.to_pylist())  # NaN equal to NaN, -0.0 not to 0.0
    if values:
        assert arrow_scalar(values[0], kind).equals(pa.scalar(values[0], kind))


@pytest.mark.parametrize(("kind", "values"), [
    (pa.int64(), [2**63]),
    (pa.string(), ["\ud800"]),
    (pa.decimal128(28, 2), [Decimal("0.001")]),
    (pa.decimal128(5, 2), [Decimal("1000.00")]),
    (pa.decimal128(28, 2), [Decimal("NaN")]),
    # More digits than the decimal context's 28: the one past them is still seen.
    (pa.decimal128(38, 0), [Decimal("1.00000000000000000000000000000001")]),
    (pa.bool_(), ["yes"]),
])
def test_what_pyarrow_refuses_is_refused_alike(kind, values):
    with pytest.raises(Exception) as expected:
        pa.array(values, kind)
    with pytest.raises(type(expected.value)):
        arrow_array(values, kind)


def test_ranges_and_other_types():
    assert arrow_range(0).to_pylist() == [] and arrow_range(5).to_pylist() == [0, 1, 2, 3, 4]
    assert arrow_array([1, None], pa.int32()).equals(pa.array([1, None], pa.int32()))


def test_building_arrays_leaves_pandas_unimported():
    script = ("import sys, pyarrow as pa\n"
              "from decimal import Decimal\n"
              "from datetime import datetime\n"
              "from Calvora.arrow_values import arrow_array, arrow_scalar\n"
              "for kind, value in [(pa.int64(), 1), (pa.float64(), 1.0), (pa.bool_(), True), (pa.string(), 'a'),\n"
              "                    (pa.timestamp('us'), datetime(2026, 1, 1)), (pa.decimal128(28, 2), Decimal('1.5'))]:\n"
              "    arrow_array([value, None], kind); arrow_scalar(value, kind)\n"
              "print('pandas' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "False"
