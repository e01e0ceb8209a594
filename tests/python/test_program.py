import inspect
import gc
import threading

import pytest

from Calvora import Program, UnitaryDemand
from Calvora import _lowlevel


def test_module_namespace_lists_classes_in_registration_order():
    public = [n for n in vars(_lowlevel) if not n.startswith("_")]
    order = ["Program", "NullDemand", "ExternalObject", "PriceWrapper", "UnitaryDemand",
             "MatrixProcedure", "MatrixRow", "TableSpec", "float_round"]
    assert public == [n for n in order if n in public]
    assert {"Program", "NullDemand", "ExternalObject", "UnitaryDemand"} <= set(public)
    assert "TableChunkGenerator" not in public


def test_classes_report_the_package_as_module():
    for cls in (Program, UnitaryDemand, _lowlevel.NullDemand, _lowlevel.ExternalObject):
        assert cls.__module__ == "Calvora"
    assert repr(Program).endswith("'Calvora.Program'>")


def test_program_is_final_without_dict_or_weakrefs():
    with pytest.raises(TypeError):
        type("Sub", (Program,), {})
    p = Program()
    with pytest.raises(AttributeError):
        p.extra = 1
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(p)
    with pytest.raises(AttributeError):
        p.procedure_index = 3


def test_entry_is_the_last_procedure_added(make_demand):
    p = Program()
    assert p.procedure_index == 0
    p.add_constant_procedure(7, 1.5)
    assert p.procedure_index == 7
    assert p.execute(make_demand(), None) == 1.5
    p.add_constant_procedure(1, 2.0)
    p.add_constant_procedure(0, 3.0)
    assert p.procedure_index == 0
    assert p.execute(make_demand(), None) == 3.0


@pytest.mark.parametrize("capacity", [None, 0, 10, 2**64 - 1])
def test_capacity_is_only_a_hint(capacity, make_demand):
    p = Program(capacity) if capacity is not None else Program()
    for i in range(20):
        p.add_constant_procedure(i, float(i))
    assert p.execute(make_demand(), None) == 19.0


def test_duplicate_index_is_rejected_and_entry_kept(make_demand):
    p = Program()
    p.add_constant_procedure(1, 2.0)
    with pytest.raises(ValueError, match=r"^Duplicated procedure index: 1$"):
        p.add_constant_procedure(1, 5.0)
    assert p.procedure_index == 1
    assert p.execute(make_demand(), None) == 2.0


def test_missing_subprocedure_is_rejected_and_program_unchanged(make_demand):
    p = Program()
    p.add_constant_procedure(1, 2.0)
    with pytest.raises(ValueError, match=r"^Missing procedure index 9$"):
        p.add_identity_procedure(2, 9)
    # Both faults at once: the missing sub-procedure is the one reported.
    with pytest.raises(ValueError, match=r"^Missing procedure index 9$"):
        p.add_identity_procedure(1, 9)
    assert p.procedure_index == 1
    assert p.execute(make_demand(), None) == 2.0


def test_undefined_result_returns_the_callers_object_itself(make_demand, undefined):
    p = Program()
    p.add_undefined_procedure(3, None)
    assert p.execute(make_demand(), undefined) is undefined
    p.add_undefined_procedure(4, "a title never reaches Python")
    assert p.execute(make_demand(), undefined) is undefined


def test_identity_passes_results_through(make_demand, undefined):
    p = Program()
    p.add_constant_procedure(1, 4.25)
    p.add_identity_procedure(2, 1)
    assert p.execute(make_demand(), undefined) == 4.25
    p.add_undefined_procedure(3, "T")
    p.add_identity_procedure(4, 3)
    assert p.execute(make_demand(), undefined) is undefined


def test_keyword_arguments_and_int_values_are_accepted(make_demand):
    p = Program()
    p.add_constant_procedure(index=4, value=5)
    result = p.execute(demand=make_demand(), undefined=None)
    assert result == 5.0 and type(result) is float


def test_copy_is_deep_and_independent(make_demand):
    p = Program()
    p.add_constant_procedure(1, 1.0)
    q = p.copy()
    assert q is not p and type(q) is Program
    q.add_constant_procedure(2, 2.0)
    assert (p.procedure_index, p.execute(make_demand(), None)) == (1, 1.0)
    assert (q.procedure_index, q.execute(make_demand(), None)) == (2, 2.0)
    p.add_constant_procedure(2, 3.0)  # index 2 is free in p: the registries are separate
    assert p.execute(make_demand(), None) == 3.0


def test_empty_program_cannot_be_executed(make_demand):
    p = Program()
    with pytest.raises(ValueError, match="empty program"):
        p.execute(make_demand(), None)
    with pytest.raises(ValueError, match="empty program"):
        p.execute_many([make_demand()], None)


def test_execute_refuses_non_demands_with_a_note():
    p = Program()
    p.add_constant_procedure(1, 1.0)
    with pytest.raises(TypeError) as info:
        p.execute({}, None)
    assert str(info.value) == "'dict' object is not an instance of 'UnitaryDemand'"
    assert info.value.__notes__ == ["while processing 'demand'"]
    with pytest.raises(TypeError) as info:
        p.execute(None, None)
    assert str(info.value) == "'None' is not an instance of 'UnitaryDemand'"


def test_deep_procedure_chain_is_undefined_not_a_crash(make_demand, undefined):
    p = Program()
    p.add_constant_procedure(0, 1.0)
    for i in range(1, 1_000_001):
        p.add_identity_procedure(i, i - 1)
    assert p.execute(make_demand(), undefined) is undefined
    assert p.execute_many([make_demand()] * 4, undefined) == [undefined] * 4
    # Python threads may run with small stacks; the guard follows each thread's own bounds.
    old = threading.stack_size(256 * 1024)
    try:
        out = []
        t = threading.Thread(target=lambda: out.append(p.execute(make_demand(), undefined)))
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert out == [undefined]


def test_shallow_chains_still_evaluate(make_demand):
    p = Program()
    p.add_constant_procedure(0, 1.0)
    for i in range(1, 2001):
        p.add_identity_procedure(i, i - 1)
    assert p.execute(make_demand(), None) == 1.0


DOCSTRINGS = {
    "copy": "copy($self)\n--\n\nMake a deep copy of the program.\n\nYou can use this to cache programs that "
            "need further procedures.\nAfter you created a program, you may want enclose its top procedure\nas "
            "the sup-procedure, but keep the original program unaffected.\n",
    "execute": "execute($self, demand, undefined)\n--\n\nExecute the program on a given unitary demand.  The "
               "value of `undefined`\nis any Python object which is passed back when the program returns\n"
               "Undefined.",
    "add_identity_procedure": "add_identity_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
                              "Add an IdentityProcedure to the current program with the given `index`",
    "add_undefined_procedure": "add_undefined_procedure(index: int, title: str = None)\n--\n\nAdd an "
                               "UndefinedProcedure to the current program with the given `index`.",
    "execute_many": "execute_many($self, demands, undefined)\n--\n\n",
}


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_docstrings_are_exact(name):
    # The interpreter strips the signature line into __text_signature__; rebuild the raw text.
    member = getattr(Program, name)
    raw = f"{name}{member.__text_signature__}\n--\n\n{member.__doc__ or ''}"
    assert raw == DOCSTRINGS[name]


def test_signatures_are_introspectable():
    assert str(inspect.signature(Program)) == "(capacity=None)"
    assert str(inspect.signature(Program.execute)) == "(self, /, demand, undefined)"
    assert str(inspect.signature(Program.copy)) == "(self, /)"
    doc = Program.__doc__
    for fragment in ("create_program", "index", "ValueError", "entry point"):
        assert fragment in doc


def test_many_executions_do_not_leak(make_demand):
    import resource

    p = Program()
    p.add_getattr_procedure(1, "a")

    def burn():
        for i in range(20_000):
            p.execute(make_demand({"a": i, "s": "y" * 40, "r": ("ref", i)}), None)
        p.execute_many([make_demand({"a": 1, "s": "z" * 40})] * 1000, None)

    burn()
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(5):  # 100,000 demands built and executed
        burn()
    gc.collect()
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert after - before < 8_000  # KiB: flat, far below 100,000 demands' worth


MEMBER_ORDER = [
    "copy", "add_identity_procedure", "add_undefined_procedure", "add_constant_procedure",
    "add_getattr_procedure", "add_varname_procedure", "add_formula_procedure", "add_ceil_procedure",
    "add_floor_procedure", "add_round_procedure", "add_setenv_procedure", "add_setfallback_procedure",
    "add_branching_procedure_with_validity_pred", "add_branching_procedure_with_execution_pred",
    "add_branching_procedure_with_quantity_pred", "add_branching_procedure_with_match_attr_pred",
    "add_branching_procedure_with_attr_in_range_pred", "add_matrix_procedure", "execute", "execute_many",
]


def test_members_are_defined_in_interface_order():
    defined = [n for n in vars(Program) if n in MEMBER_ORDER]
    assert defined == [n for n in MEMBER_ORDER if n in defined]
    assert set(MEMBER_ORDER) - set(defined) <= {"add_matrix_procedure"}
