"""PriceWrapper: the wrapped object itself, repr and equality delegated to it, no hash, garbage
collection of cycles and deep chains."""

import gc
import math
import sys

import pytest

from Calvora import ExternalObject, PriceWrapper
from Calvora import _lowlevel


def test_price_wrapper_holds_the_object_itself(undefined):
    value = [1.5]
    assert PriceWrapper(value).value is value
    assert PriceWrapper(value=undefined).value is undefined
    with pytest.raises(AttributeError):
        PriceWrapper(1.5).value = 2.0
    with pytest.raises(AttributeError):
        PriceWrapper(1.5).other = 2.0


@pytest.mark.parametrize(
    "value, text",
    [(1.5, "PriceWrapper(1.5)"), ("x", "PriceWrapper('x')"), (None, "PriceWrapper(None)"),
     (PriceWrapper(2.0), "PriceWrapper(PriceWrapper(2.0))")],
)
def test_price_wrapper_repr(value, text):
    assert repr(PriceWrapper(value)) == text


def test_price_wrapper_repr_propagates_errors():
    class Broken:
        def __repr__(self):
            raise KeyError("no repr")

    with pytest.raises(KeyError):
        repr(PriceWrapper(Broken()))


def test_price_wrapper_equality_delegates_to_the_wrapped_objects():
    assert PriceWrapper(1.5) == PriceWrapper(1.5)
    assert not (PriceWrapper(1.5) != PriceWrapper(1.5))
    assert PriceWrapper(1.5) == PriceWrapper(3 / 2)
    assert PriceWrapper(1) == PriceWrapper(1.0)
    assert PriceWrapper(1.5) != PriceWrapper(2.5)
    # The interpreter's == on the values, without an identity shortcut.
    nan = math.nan
    assert PriceWrapper(nan) != PriceWrapper(nan)
    assert not (PriceWrapper(nan) == PriceWrapper(nan))
    # A PriceWrapper is not its value.
    assert PriceWrapper(1.5) != 1.5
    assert 1.5 != PriceWrapper(1.5)
    assert not (PriceWrapper(1.5) == 1.5)
    with pytest.raises(TypeError, match="not supported between instances"):
        PriceWrapper(1.5) < 2.0


def test_price_wrapper_equality_uses_the_truth_of_the_result_and_propagates_errors():
    class Vague:
        def __init__(self, answer):
            self.answer = answer

        def __eq__(self, other):
            return self.answer

        def __ne__(self, other):
            return self.answer

    assert (PriceWrapper(Vague([1])) == PriceWrapper(0)) is True
    assert (PriceWrapper(Vague([])) == PriceWrapper(0)) is False
    assert (PriceWrapper(Vague("")) != PriceWrapper(0)) is False

    class Raising:
        def __eq__(self, other):
            raise ArithmeticError("eq")

        def __ne__(self, other):
            raise ArithmeticError("ne")

    class Untruthful:
        def __bool__(self):
            raise LookupError("bool")

    with pytest.raises(ArithmeticError, match="eq"):
        PriceWrapper(Raising()) == PriceWrapper(1)
    with pytest.raises(ArithmeticError, match="ne"):
        PriceWrapper(Raising()) != PriceWrapper(1)
    with pytest.raises(LookupError):
        PriceWrapper(Vague(Untruthful())) == PriceWrapper(1)


@pytest.mark.parametrize("make", [lambda: PriceWrapper(1.5), lambda: ExternalObject("n", 1)])
def test_unhashable(make):
    with pytest.raises(TypeError, match="unhashable"):
        {make()}
    assert type(make()).__hash__ is None


def test_price_wrapper_is_final_and_documented():
    with pytest.raises(TypeError):
        type("Sub", (PriceWrapper,), {})
    assert PriceWrapper.__module__ == "Calvora"
    raw = f"PriceWrapper{PriceWrapper.__text_signature__}\n--\n\n{PriceWrapper.__doc__}"
    assert raw == (
        "PriceWrapper(value)\n--\n\nMarks the cells that represent prices in a price table.\n\nThe canonical "
        "wrapper for the `pricecls` argument of `generate_tables`:\ncells holding a price are wrapped in this "
        "class so consumers can\ndiscriminate them from attribute values with `isinstance(cell,\nPriceWrapper)`.  "
        "The wrapped value is a float price or the `Undefined`\nsentinel.\n\n.. versionadded:: 0.50.0"
    )
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        PriceWrapper()
    with pytest.raises(TypeError, match=r"__init__\(\) takes 2 positional arguments but 3 were given"):
        PriceWrapper(1, 2)


def test_price_wrapper_sits_after_external_object_in_the_module():
    public = [n for n in vars(_lowlevel) if not n.startswith("_")]
    assert public.index("PriceWrapper") == public.index("ExternalObject") + 1
    assert public.index("PriceWrapper") < public.index("UnitaryDemand")


def test_price_wrapper_cycles_are_collected():
    class Holder:
        pass

    gc.collect()
    import weakref

    holder = Holder()
    holder.wrapper = PriceWrapper(holder)
    probe = weakref.ref(holder)
    del holder
    gc.collect()
    assert probe() is None
    assert gc.is_tracked(PriceWrapper([]))


def test_price_wrapper_reference_counts_balance():
    value = object()
    before = sys.getrefcount(value)
    wrappers = [PriceWrapper(value) for _ in range(100)]
    assert sys.getrefcount(value) == before + 100
    [w.value for w in wrappers]
    del wrappers
    assert sys.getrefcount(value) == before


def test_deep_chains_of_wrappers_are_safe():
    chain = 1.0
    for _ in range(200_000):
        chain = PriceWrapper(chain)
    other = chain
    with pytest.raises(RecursionError):
        repr(chain)
    with pytest.raises(RecursionError):
        chain == other  # noqa: B015 - the comparison walks the chain
    del chain, other  # freed without one C frame per link
