"""Conversions of arguments to engine values: unsigned, float and str conversions, and the note
that names the failing parameter."""

import pytest

from Calvora import Program


@pytest.mark.parametrize("value, exc", [
    (-1, OverflowError),
    (2**64, OverflowError),
    (1.0, TypeError),
    ("1", TypeError),
    (None, TypeError),
])
def test_unsigned_conversion_failures_carry_a_note(value, exc):
    p = Program()
    with pytest.raises(exc) as info:
        p.add_constant_procedure(value, 1.0)
    assert info.value.__notes__ == ["while processing 'index'"]


def test_unsigned_conversion_accepts_index_objects_and_the_full_range(make_demand):
    class Idx:
        def __index__(self):
            return 2**64 - 1

    p = Program()
    p.add_constant_procedure(Idx(), 1.0)
    assert p.procedure_index == 2**64 - 1
    p.add_constant_procedure(True, 2.0)  # bool is an int
    assert p.procedure_index == 1


def test_float_conversion_follows_the_interpreter():
    class F:
        def __float__(self):
            return 2.5

    p = Program()
    p.add_constant_procedure(1, F())
    with pytest.raises(TypeError) as info:
        p.add_constant_procedure(2, "1.5")
    assert info.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(OverflowError):
        p.add_constant_procedure(3, 10**400)


def test_first_failing_argument_wins():
    with pytest.raises(OverflowError) as info:
        Program().add_constant_procedure(-1, "x")
    assert info.value.__notes__ == ["while processing 'index'"]


def test_string_conversion_rejects_non_str_and_lone_surrogates():
    p = Program()
    with pytest.raises(TypeError) as info:
        p.add_getattr_procedure(1, b"price")
    assert info.value.__notes__ == ["while processing 'attr'"]
    with pytest.raises(UnicodeEncodeError):
        p.add_getattr_procedure(1, "\udc80")

    class S(str):
        pass

    p.add_getattr_procedure(1, S("price"))
    assert p.procedure_index == 1
