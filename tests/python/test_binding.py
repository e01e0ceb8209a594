"""The calling conventions every class shares: argument binding errors worded as the
interpreter's own, conversion notes, and unsigned/float/str conversions."""

import pytest

from Calvora import Program, UnitaryDemand


def python_twin(*params, posonly=0):
    """An equivalent pure-Python method, whose TypeErrors are the reference wording."""
    names = list(params)
    sig = ", ".join(["self"] + names[:posonly] + (["/"] if posonly else []) + names[posonly:])
    ns = {}
    exec(f"class Program:\n    def m({sig}): pass", ns)
    return ns["Program"]().m


def twin_message(method_name, params, call, posonly=0):
    fn = python_twin(*params, posonly=posonly)
    with pytest.raises(TypeError) as info:
        call(fn)
    return str(info.value).replace("Program.m()", f"Program.{method_name}()")


CALLS = [
    pytest.param(lambda f: f(), id="none"),
    pytest.param(lambda f: f(1), id="one-missing"),
    pytest.param(lambda f: f(1, 2, 3), id="too-many"),
    pytest.param(lambda f: f(1, 2, foo=3), id="unexpected-keyword"),
    pytest.param(lambda f: f(1, index=2), id="multiple-values"),
    pytest.param(lambda f: f(1, 2, 3, index=4), id="keyword-before-count"),
    pytest.param(lambda f: f(value=2), id="missing-first"),
]


@pytest.mark.parametrize("call", CALLS)
def test_argument_errors_read_as_the_interpreters_own(call):
    p = Program()
    with pytest.raises(TypeError) as info:
        call(p.add_constant_procedure)
    assert str(info.value) == twin_message("add_constant_procedure", ["index", "value"], call)


@pytest.mark.parametrize("call", [
    pytest.param(lambda f: f(1, 2, 3), id="takes-one"),
    pytest.param(lambda f: f(x=1), id="unexpected"),
])
def test_argument_errors_for_methods_without_parameters(call):
    with pytest.raises(TypeError) as info:
        call(Program().copy)
    assert str(info.value) == twin_message("copy", [], call)


def test_constructor_errors_name_the_initialiser():
    with pytest.raises(TypeError, match=r"^Program\.__init__\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        Program(1, 2)
    with pytest.raises(TypeError, match=r"^UnitaryDemand\.__init__\(\) missing 2 required positional arguments: 'start_date' and 'attrs'$"):
        UnitaryDemand(1, 2)
    with pytest.raises(TypeError, match=r"^Program\.__init__\(\) got an unexpected keyword argument 'size'$"):
        Program(size=3)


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


def test_internal_error_class_derives_from_base_exception():
    # Reached only through a broken invariant; check the class through the C layer's bases.
    import Calvora._lowlevel as low
    names = [c for c in BaseException.__subclasses__() if c.__module__ == "Calvora"]
    assert [c.__name__ for c in names] == ["InternalError"]
    assert not issubclass(names[0], Exception)
    assert low is not None
