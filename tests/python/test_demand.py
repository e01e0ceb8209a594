"""Typed values, date-times, durations, references and the demand classes."""

import inspect
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal
from fractions import Fraction

import pytest

from Calvora import ExternalObject, NullDemand, UnitaryDemand


def roundtrip(value, make_demand):
    return make_demand({"v": value}).attr("v")


def test_default_demand(undefined):
    d = UnitaryDemand.default()
    assert type(d) is UnitaryDemand and d.attr("anything") is None
    # Its dates and quantity, observed through branches that test exactly those values.
    from Calvora import Program
    epoch, second = datetime(1970, 1, 1), datetime(1970, 1, 1, 0, 0, 1)
    p = Program()
    p.add_constant_procedure(1, 1.0)
    p.add_branching_procedure_with_quantity_pred(2, [(1.0, 1.0000001, 1)], None, False)
    p.add_branching_procedure_with_execution_pred(3, [(epoch, second, 2)], None, False)
    p.add_branching_procedure_with_validity_pred(4, [(epoch, second, 3)], None, False)
    assert p.execute(d, undefined) == 1.0
    assert p.execute(d.replace_attr("x", 1), undefined) == 1.0
    later = UnitaryDemand(second, 1.0, epoch, {})
    assert p.execute(later, undefined) is undefined


@pytest.mark.parametrize("value, expected", [
    (True, 1.0),
    (False, 0.0),
    (7, 7.0),
    (2**53 + 1, float(2**53)),
    (1.5, 1.5),
    (float("inf"), float("inf")),
    ("text", "text"),
    ("", ""),
    ("ünï\u0301cødé \U0001F600", "ünï\u0301cødé \U0001F600"),
    (timedelta(seconds=-1), timedelta(days=-1, seconds=86399)),
    (timedelta(microseconds=-1), timedelta(microseconds=-1)),
    (timedelta(days=999_999_999, seconds=86399, microseconds=999_999),
     timedelta(days=999_999_999, seconds=86399, microseconds=999_999)),
    (timedelta(days=-999_999_999), timedelta(days=-999_999_999)),
    (datetime(2024, 2, 29, 23, 59, 59, 999_999), datetime(2024, 2, 29, 23, 59, 59, 999_999)),
    (datetime(1, 1, 1), datetime(1, 1, 1)),
    (datetime(9999, 12, 31, 23, 59, 59, 999_999), datetime(9999, 12, 31, 23, 59, 59, 999_999)),
])
def test_typed_values_roundtrip(value, expected, make_demand):
    got = roundtrip(value, make_demand)
    assert got == expected and type(got) is type(expected)


def test_nan_roundtrips(make_demand):
    got = roundtrip(float("nan"), make_demand)
    assert got != got


def test_timedelta_roundtrip_fields(make_demand):
    got = roundtrip(timedelta(seconds=-1), make_demand)
    assert (got.days, got.seconds, got.microseconds) == (-1, 86399, 0)


def test_reference_tuples_and_objects_become_external_objects(make_demand):
    class Sub(ExternalObject):
        pass

    got = roundtrip(("model.name", 7), make_demand)
    assert type(got) is ExternalObject and got == ExternalObject("model.name", 7)
    got = roundtrip(Sub("m", 2**64 - 1), make_demand)
    assert type(got) is ExternalObject and got == ExternalObject("m", 2**64 - 1)


@pytest.mark.parametrize("value, exc, message", [
    (None, TypeError, "Invalid type as typed value in programs 'NoneType'"),
    (date(2020, 1, 1), TypeError, "Invalid type as typed value in programs 'date'"),
    ([1, 2], TypeError, "Invalid type as typed value in programs 'list'"),
    (Decimal("1.5"), TypeError, "Invalid type as typed value in programs 'Decimal'"),
    (Fraction(1, 3), TypeError, "Invalid type as typed value in programs 'Fraction'"),
    (("a", 1, 2), ValueError, "Expected a tuple with exactly two items"),
    ((), ValueError, "Expected a tuple with exactly two items"),
    (10**400, OverflowError, None),
    (("a", -1), OverflowError, None),
    ((1, 1), TypeError, None),
])
def test_typed_value_conversion_errors_carry_the_attrs_note(value, exc, message, make_demand):
    with pytest.raises(exc) as info:
        make_demand({"v": value})
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'attrs'"]


def test_datetime_conversion_refuses_aware_and_folded(day):
    aware = datetime(2020, 1, 1, tzinfo=timezone.utc)
    with pytest.raises(ValueError) as info:
        UnitaryDemand(aware, 1, day, {})
    assert str(info.value) == "Cannot pass a tz-aware datetime"
    assert info.value.__notes__ == ["while processing 'date'"]
    with pytest.raises(ValueError) as info:
        UnitaryDemand(day, 1, datetime(2020, 1, 1, fold=1), {})
    assert str(info.value) == "Cannot pass a folded datetime"
    # The time-zone check comes first.
    with pytest.raises(ValueError, match="tz-aware"):
        UnitaryDemand(datetime(2020, 1, 1, fold=1, tzinfo=timezone.utc), 1, day, {})
    with pytest.raises(TypeError) as info:
        UnitaryDemand(date(2020, 1, 1), 1, day, {})
    assert info.value.__notes__ == ["while processing 'date'"]


class _ClaimsFolded(datetime):
    @property
    def fold(self) -> int:
        return 1


class _ClaimsAware(datetime):
    @property
    def tzinfo(self) -> timezone:
        return timezone.utc


@pytest.mark.parametrize("cls, message", [(_ClaimsFolded, "folded"), (_ClaimsAware, "tz-aware")])
def test_datetime_subclasses_are_asked_through_their_attributes(cls, message, day):
    # Plain datetimes are read directly; a subclass's own view of its zone and fold still counts.
    with pytest.raises(ValueError, match=message):
        UnitaryDemand(cls(2020, 1, 1), 1, day, {})


def test_constructor_converts_in_order_and_accepts_keywords(day):
    with pytest.raises(TypeError) as info:
        UnitaryDemand(day, "many", "not a date", {})
    assert info.value.__notes__ == ["while processing 'quantity'"]
    d = UnitaryDemand(attrs={"a": 1}, start_date=day, quantity=Decimal("2.5"), date=day)
    assert d.attr("a") == 1.0
    with pytest.raises(TypeError) as info:
        UnitaryDemand(day, 1, day, [("a", 1)])
    assert info.value.__notes__ == ["while processing 'attrs'"]
    with pytest.raises(TypeError) as info:
        UnitaryDemand(day, 1, day, {1: 1})
    assert info.value.__notes__ == ["while processing 'attrs'"]


def test_attrs_accepts_dict_subclasses(day):
    class D(dict):
        pass

    assert UnitaryDemand(day, 1, day, D(a="x")).attr("a") == "x"


def test_attr_requires_a_str_without_note(make_demand):
    with pytest.raises(TypeError) as info:
        make_demand().attr(1)
    assert not getattr(info.value, "__notes__", None)


def test_replace_attr_derives_a_new_demand(make_demand):
    d = make_demand({"a": "old"})
    e = d.replace_attr("a", 2)
    f = d.replace_attr("b", ("m", 1))
    assert (d.attr("a"), e.attr("a")) == ("old", 2.0)
    assert f.attr("b") == ExternalObject("m", 1) and f.attr("a") == "old" and d.attr("b") is None
    with pytest.raises(TypeError) as info:
        d.replace_attr("a", None)
    assert info.value.__notes__ == ["while processing 'value'"]


def test_demands_have_identity_semantics_and_no_attributes(make_demand):
    a, b = make_demand(), make_demand()
    assert a != b and a == a
    assert hash(a) != hash(b) or a is not b
    with pytest.raises(AttributeError):
        a.date
    assert {n for n in dir(UnitaryDemand) if not n.startswith("_")} == {"attr", "replace_attr", "default"}


def test_null_demand():
    assert NullDemand.__doc__.startswith("The null demand.")
    assert str(inspect.signature(NullDemand)) == "()"
    with pytest.raises(TypeError):
        NullDemand(1)
    assert isinstance(NullDemand(), NullDemand)


def test_external_object_constructor(make_demand):
    assert ExternalObject("n", 0) == ExternalObject("n", 0)
    assert ExternalObject("n", 1) != ExternalObject("n", 2)
    assert ExternalObject("n", 1) != ("n", 1)
    with pytest.raises(OverflowError) as info:
        ExternalObject("n", -1)
    assert info.value.__notes__ == ["while processing 'id'"]
    with pytest.raises(TypeError) as info:
        ExternalObject(1, 1)
    assert info.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(TypeError):
        {ExternalObject("n", 1)}
    assert str(inspect.signature(ExternalObject)) == "(name, id)"
