"""execute_many: order, identity of the undefined object, argument errors, holds across threads."""

import threading

import pytest

from helpers import run_with_intruder, slow_program
from Calvora import Program, UnitaryDemand


@pytest.fixture
def price_program():
    p = Program()
    p.add_getattr_procedure(1, "price")
    return p


def test_empty_batch(price_program):
    assert price_program.execute_many([], None) == []


def test_results_keep_order_and_share_the_undefined_object(price_program, make_demand, undefined):
    demands = [make_demand({"price": 1}), make_demand(), make_demand({"price": 3})]
    result = price_program.execute_many(demands, undefined)
    assert result[0] == 1.0 and result[2] == 3.0 and result[1] is undefined


# A long batch is read, priced and answered in several slices that overlap: every demand is
# priced once and its result lands in its own place, whichever slice it falls in.
@pytest.mark.parametrize("size", [20_000, 150_001])
def test_batch_equals_execute_one_by_one(price_program, make_demand, undefined, size):
    demands = [make_demand({"price": i} if i % 7 else {}) for i in range(size)]
    demands.append(demands[3])  # the same demand object twice
    many = price_program.execute_many(demands, undefined)
    assert many == [price_program.execute(d, undefined) for d in demands]
    assert many[-1] == many[3]


def test_any_sequence_is_accepted(price_program, make_demand):
    d = make_demand({"price": 2})
    assert price_program.execute_many((d, d), None) == [2.0, 2.0]


@pytest.mark.parametrize("demands, message", [
    ("abc", None),
    (5, "'int' object is not an instance of 'Sequence'"),
    ({1: 2}, "'dict' object is not an instance of 'Sequence'"),
])
def test_non_sequences_are_refused(price_program, demands, message):
    with pytest.raises(TypeError) as info:
        price_program.execute_many(demands, None)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'demands'"]


def test_a_bad_item_refuses_the_whole_batch(price_program, make_demand):
    with pytest.raises(TypeError) as info:
        price_program.execute_many([make_demand({"price": 1}), 5], None)
    assert str(info.value) == "'int' object is not an instance of 'UnitaryDemand'"
    assert info.value.__notes__ == ["while processing 'demands'"]


# Demands are read a slice at a time while earlier slices are priced: a bad item anywhere, at the
# edges of the first slice too, still refuses the whole batch with the first bad item's error.
@pytest.mark.parametrize("position", [0, 16_383, 16_384, 70_000, 119_998])
def test_a_bad_item_anywhere_in_a_long_batch_refuses_it(price_program, make_demand, position):
    demands = [make_demand({"price": i}) for i in range(120_000)]
    demands[position] = 5
    demands[position + 1] = "later"
    with pytest.raises(TypeError) as info:
        price_program.execute_many(demands, None)
    assert str(info.value) == "'int' object is not an instance of 'UnitaryDemand'"
    assert info.value.__notes__ == ["while processing 'demands'"]


def test_an_empty_program_names_a_bad_item_before_its_emptiness(make_demand):
    with pytest.raises(TypeError, match="'int' object is not an instance of 'UnitaryDemand'"):
        Program().execute_many([make_demand()] * 40_000 + [5], None)
    with pytest.raises(ValueError, match="Cannot execute an empty program"):
        Program().execute_many([make_demand()] * 40_000, None)


def test_registration_fails_at_once_while_a_batch_runs(make_demand):
    p = slow_program()
    demands = [make_demand()] * 150_000
    index = iter(range(100_000, 10**9))
    seen = run_with_intruder(
        lambda: p.execute_many(demands, None),
        lambda: p.add_constant_procedure(next(index), 2.0),  # succeeds only while no batch holds p
        # Readers are not excluded by a shared hold.
        lambda: (p.execute(make_demand(), None), p.copy().procedure_index,
                 len(p.execute_many([make_demand()] * 10, None))))
    assert seen["probe"] == "Already borrowed"
    assert seen["held"][2] == 10
    assert len(seen["result"]) == len(demands)
    # After the batch the program accepts registrations again.
    p.add_constant_procedure(99_999, 3.0)
    assert p.execute(make_demand(), None) == 3.0


def test_reentrant_read_during_registration_is_refused(make_demand):
    p = Program()
    p.add_constant_procedure(1, 1.0)
    demand = make_demand()

    class Sneaky:
        def __index__(self):
            p.execute(demand, None)
            return 5

    with pytest.raises(RuntimeError) as info:
        p.add_constant_procedure(Sneaky(), 2.0)
    assert str(info.value) == "Already mutably borrowed"
    assert info.value.__notes__ == ["while processing 'index'"]
    assert p.procedure_index == 1
    p.add_constant_procedure(5, 2.0)  # the failed call released its hold
    assert p.execute(demand, None) == 2.0


def test_threads_share_the_pool(price_program, make_demand):
    demands = [make_demand({"price": i}) for i in range(5000)]
    expected = [float(i) for i in range(5000)]
    results = [None] * 4

    def work(k):
        results[k] = price_program.execute_many(demands, None)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


def test_calls_leave_reference_counts_unchanged(price_program, make_demand, undefined):
    import sys

    demands = [make_demand({"price": 1}), make_demand()]
    before = [sys.getrefcount(o) for o in (undefined, *demands)]
    for _ in range(1000):
        result = price_program.execute_many(demands, undefined)
        del result
        price_program.execute(demands[1], undefined)
        try:
            price_program.execute_many(demands + [5], undefined)
        except TypeError:
            pass
    assert [sys.getrefcount(o) for o in (undefined, *demands)] == before
