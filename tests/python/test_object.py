"""The object model: an instance owns its C++ value only once both exist. When the allocation of
the Python object fails after the value was built, the call raises MemoryError, frees the value,
and leaves every argument as it was."""

import sys
from datetime import datetime

import pytest

from Calvora import ExternalObject, Program, TableSpec, UnitaryDemand

# CPython's own test helper: makes the interpreter's allocators fail on demand. A method call
# allocates nothing before the engine value is built (arguments arrive as a vector, conversions of
# small ints and ASCII strings allocate nothing), so the first failing allocation is the object's.
_testcapi = pytest.importorskip("_testcapi")

DAY = datetime(2024, 1, 15, 12, 30)


def chain(length):
    p = Program()
    p.add_constant_procedure(0, 1.0)
    for i in range(1, length):
        p.add_identity_procedure(i, i - 1)
    return p


def fails_for_lack_of_memory(call):
    _testcapi.set_nomemory(0)
    try:
        call()
    except MemoryError:
        return True
    finally:
        _testcapi.remove_mem_hooks()
    return False


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def table_spec(program):
    spec = TableSpec()
    spec.add_product(program, [("demand", "price", [(True, 1.0), (True, 2.0)])], [], [])
    return spec


DEMAND = UnitaryDemand(DAY, 1.0, DAY, {"price": 1.0})


@pytest.mark.parametrize(
    "receiver, call",
    [
        (chain(3), lambda p: p.copy()),
        (ExternalObject, lambda cls: cls.from_tuple(("a", 1))),
        (DEMAND, lambda d: d.replace_attr("price", 2.0)),
        (UnitaryDemand, lambda cls: cls.default()),
        (table_spec(chain(2)), lambda spec: spec.iter_table_chunks(0, DEMAND, 1)),
    ],
    ids=["Program.copy", "ExternalObject.from_tuple", "UnitaryDemand.replace_attr", "UnitaryDemand.default",
         "TableSpec.iter_table_chunks"],
)
def test_failed_allocation_raises_memory_error_and_leaves_the_receiver_intact(receiver, call):
    count = sys.getrefcount(receiver)
    assert fails_for_lack_of_memory(lambda: call(receiver))
    assert sys.getrefcount(receiver) == count
    call(receiver)  # and it works once memory is back


def test_failed_generator_allocation_drops_its_program_reference():
    program = chain(2)
    spec = table_spec(program)
    count = sys.getrefcount(program)
    assert fails_for_lack_of_memory(lambda: spec.iter_table_chunks(0, DEMAND, 1))
    assert sys.getrefcount(program) == count


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_failed_copies_free_the_copied_program(make_demand):
    program = Program()
    for i in range(20_000):  # a few megabytes of procedures per copy
        program.add_constant_procedure(i, 1.0)
    before = resident_bytes()
    for _ in range(200):
        assert fails_for_lack_of_memory(program.copy)
    # Leaking the built copies would keep several hundred megabytes.
    assert resident_bytes() - before < 64 * 2**20
    assert program.execute(make_demand(), None) == 1.0


def test_the_module_state_holds_every_class_and_the_collector_sees_each_one():
    import gc

    import Calvora._lowlevel as low

    # The module's traverse reaches its dictionary and then its state: the classes that are not
    # in the namespace (and the internal error) can only be seen through the state.
    seen = {getattr(o, "__name__", None) for o in gc.get_referents(low) if isinstance(o, type)}
    assert {"Program", "NullDemand", "ExternalObject", "PriceWrapper", "UnitaryDemand", "MatrixProcedure",
            "MatrixRow", "TableSpec", "TableChunkGenerator", "TableStream", "InternalError"} <= seen
    # An instance finds the classes of the module that made it: a copy's type is the receiver's.
    program = Program()
    assert type(program.copy()) is type(program) is low.Program


class _Foreign:
    pass


@pytest.mark.parametrize("call", [
    lambda: TableSpec().add_product(_Foreign(), [], [], []),
    lambda: Program().execute(_Foreign(), None),
])
def test_foreign_objects_are_refused_where_the_modules_own_are_expected(call):
    with pytest.raises(TypeError):
        call()
