"""Attributes, variables, environments and fallbacks."""

import pytest

from Calvora import Program


def variable_program(*wrappers, name="x", default=7.0):
    """GetVariable wrapped by SetEnv/SetFallback layers, innermost last in `wrappers`."""
    p = Program()
    p.add_varname_procedure(1, name, default)
    for i, (kind, env) in enumerate(reversed(wrappers), start=2):
        getattr(p, f"add_{kind}_procedure")(i, env, i - 1)
    return p


@pytest.mark.parametrize("wrappers, expected", [
    ([], 7.0),
    ([("setenv", {"x": 1.0})], 1.0),
    ([("setenv", {"x": 2.0}), ("setenv", {"x": 1.0})], 1.0),
    ([("setfallback", {"x": 2.0}), ("setenv", {"x": 1.0})], 1.0),
    ([("setenv", {"x": 1.0}), ("setfallback", {"x": 2.0})], 1.0),
    ([("setfallback", {"x": 2.0}), ("setfallback", {"x": 3.0})], 2.0),
    ([("setenv", {"y": 2.0})], 7.0),
    ([("setenv", {})], 7.0),
    ([("setfallback", {"X": 2.0})], 7.0),
])
def test_bindings_compose_from_the_outside_in(wrappers, expected, make_demand):
    assert variable_program(*wrappers).execute(make_demand(), None) == expected


def test_deeply_nested_environments(make_demand):
    p = Program()
    p.add_varname_procedure(0, "v0", -1.0)
    for i in range(1, 3001):
        kind = "setenv" if i % 2 else "setfallback"
        getattr(p, f"add_{kind}_procedure")(i, {f"v{i % 50}": float(i)}, i - 1)
    # v0 is bound by SetFallback 3000 (outermost fallback wins among fallbacks) unless a SetEnv
    # binds it: SetEnv indices are odd, and i % 50 == 0 only for even i, so only fallbacks do.
    assert p.execute(make_demand(), None) == 3000.0


def test_getattr_reads_numbers_only(make_demand, undefined, day):
    p = Program()
    p.add_getattr_procedure(1, "price")
    assert p.execute(make_demand({"price": 4}), undefined) == 4.0
    assert p.execute(make_demand(), undefined) is undefined
    for wrong in ("4", day, ("m", 1), __import__("datetime").timedelta(1)):
        assert p.execute(make_demand({"price": wrong}), undefined) is undefined
    nan = p.execute(make_demand({"price": float("nan")}), undefined)
    assert nan != nan


def test_setenv_registration_checks(make_demand):
    p = Program()
    with pytest.raises(ValueError, match=r"^Missing procedure index 9$"):
        p.add_setenv_procedure(3, {"x": 1}, 9)
    p.add_constant_procedure(9, 4.0)
    p.add_setenv_procedure(3, {}, 9)
    assert p.procedure_index == 3 and p.execute(make_demand(), None) == 4.0
    p.add_setfallback_procedure(index=4, environment={"x": 1}, proc=3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'env'"):
        p.add_setenv_procedure(index=5, env={"x": 1}, proc=3)


@pytest.mark.parametrize("environment, exc", [
    ({"a": "b"}, TypeError),
    ({1: 1.0}, TypeError),
    ([("a", 1.0)], TypeError),
    (__import__("types").MappingProxyType({"a": 1.0}), TypeError),
])
def test_environment_conversion_errors(environment, exc):
    p = Program()
    p.add_constant_procedure(1, 1.0)
    with pytest.raises(exc) as info:
        p.add_setenv_procedure(2, environment, 1)
    assert info.value.__notes__ == ["while processing 'environment'"]
    assert p.procedure_index == 1


def test_environment_docstrings():
    m = Program.add_setenv_procedure
    assert f"add_setenv_procedure{m.__text_signature__}\n--\n\n{m.__doc__}" == (
        "add_setenv_procedure(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)\n--\n\n"
        "Add a SetEnvProcedure to the current program with the given `index`.")
    assert Program.add_getattr_procedure.__doc__ == (
        "Add a GetAttributeProcedure to the current program with the given\n`index`.")
