"""Argument binding, shared by every class: errors worded as the interpreter's own."""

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
