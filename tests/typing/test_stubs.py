"""The stubs against the runtime and against a type checker.

stubtest cannot read the parameters of most `Program` methods (their signature lines carry
annotations that `inspect` refuses), so the parameter lists are checked here against the
runtime's own argument binding: a call without arguments names every required parameter, and
keywords are refused exactly for positional-only ones. The misuse file must fail mypy line by
line, so that a stub that decays into `Any` is caught.
"""

import ast
import re
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

import pytest
from mypy import api as mypy_api

import Calvora
from Calvora import _lowlevel

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = Path(Calvora.__file__).parent  # the installed package, so installation is checked too
STUB = PACKAGE / "_lowlevel.pyi"
MISUSE = Path(__file__).with_name("misuse.py")


@dataclass(frozen=True)
class Parameter:
    name: str
    required: bool
    positional_only: bool


def parameters(function: ast.FunctionDef, bound: bool) -> tuple[Parameter, ...]:
    args = function.args
    positional = args.posonlyargs + args.args
    first_default = len(positional) - len(args.defaults)
    params = tuple(
        Parameter(a.arg, i < first_default, i < len(args.posonlyargs)) for i, a in enumerate(positional)
    )
    return params[1:] if bound else params  # without self or cls


def stub_callables() -> dict[str, tuple[Parameter, ...]]:
    """Parameters of every callable that the stub declares, by qualified name; for overloads,
    those of the first (they share their names and kinds)."""
    found: dict[str, tuple[Parameter, ...]] = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, parameters(node, bound=False))
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if not isinstance(member, ast.FunctionDef):
                    continue
                if member.name.startswith("__") and member.name != "__new__":
                    continue
                if any(ast.unparse(d) == "property" for d in member.decorator_list):
                    continue
                found.setdefault(f"{node.name}.{member.name}", parameters(member, bound=True))
    return found


STUBBED = stub_callables()
DAY = datetime(2027, 3, 1)


def runtime_callable(qualname: str) -> Callable[..., object]:
    """The runtime callable, bound to a fresh instance where it is an instance method."""
    owner, _, member = qualname.rpartition(".")
    found: Callable[..., object]
    if not owner:
        found = getattr(_lowlevel, member)
        return found
    cls = getattr(_lowlevel, owner)
    if member == "__new__":
        found = cls
        return found
    instances: dict[str, Callable[[], object]] = {
        "Program": lambda: _lowlevel.Program(),
        "ExternalObject": lambda: _lowlevel.ExternalObject("product", 1),
        "PriceWrapper": lambda: _lowlevel.PriceWrapper(1.0),
        "UnitaryDemand": lambda: _lowlevel.UnitaryDemand(DAY, 1, DAY, {}),
        "MatrixProcedure": lambda: _lowlevel.MatrixProcedure(),
        "MatrixRow": lambda: _lowlevel.MatrixRow(),
        "TableSpec": lambda: _lowlevel.TableSpec(),
    }
    found = getattr(cls, member)
    if getattr(found, "__self__", None) is not cls:  # not a class method, which comes bound
        found = getattr(instances[owner](), member)
    return found


class Unconvertible:
    """An argument no conversion accepts, so that a call gets past binding and stops there."""


@pytest.mark.parametrize("qualname", sorted(STUBBED))
def test_stub_parameters_are_the_runtime_binding(qualname: str) -> None:
    stub = STUBBED[qualname]
    function = runtime_callable(qualname)
    required = [p.name for p in stub if p.required]

    # A call without arguments names every required parameter, in order, and nothing else.
    try:
        function()
        named: list[str] = []
    except TypeError as exc:
        named = re.findall(r"'(\w+)'", str(exc)) if "missing" in str(exc) else []
    assert named == required, f"{qualname}: runtime requires {named}, stub {required}"

    # Keywords: refused for positional-only parameters, accepted under the stub's names otherwise.
    keywords = {p.name: Unconvertible() for p in stub}
    if not keywords:
        return
    try:
        function(**keywords)
        message = ""
    except (TypeError, ValueError, OverflowError) as exc:
        message = str(exc)
    if all(p.positional_only for p in stub):
        assert "positional-only" in message, qualname
    else:
        assert not any(p.positional_only for p in stub), f"{qualname}: mixed kinds are not expected"
        assert "keyword" not in message, f"{qualname}: {message}"


def test_the_stub_covers_the_module_namespace() -> None:
    public = [name for name in vars(_lowlevel) if not name.startswith("_")]
    declared = {name.partition(".")[0] for name in STUBBED}
    assert set(public) <= declared


def test_stubs_and_marker_are_installed_with_the_package() -> None:
    assert (PACKAGE / "py.typed").is_file()
    assert STUB.is_file()


def test_version_comes_from_the_package_metadata() -> None:
    pyproject = (ROOT / "pyproject.toml").read_text()
    declared = re.search(r'^version = "([^"]+)"', pyproject, re.M)
    assert declared is not None
    assert Calvora.__version__ == declared.group(1)


def test_misuses_are_rejected_line_by_line() -> None:
    expected: dict[int, str] = {}
    for number, line in enumerate(MISUSE.read_text().splitlines(), start=1):
        code, marker, text = line.partition("  # E: ")
        if marker and code.strip():
            expected[number] = text.strip()
    assert len(expected) >= 20  # a parsing slip must not leave the check with nothing to check

    stdout, stderr, _ = mypy_api.run(
        ["--config-file", str(ROOT / "pyproject.toml"), "--strict", "--no-error-summary",
         "--hide-error-context", "--no-pretty", str(MISUSE)]
    )
    assert not stderr, stderr
    errors: dict[int, list[str]] = {}
    for line in stdout.splitlines():
        match = re.match(r".*misuse\.py:(\d+): error: (.*)", line)
        if match:
            errors.setdefault(int(match.group(1)), []).append(match.group(2))

    missing = {n: text for n, text in expected.items() if not any(text in e for e in errors.get(n, []))}
    unexpected = {n: e for n, e in errors.items() if n not in expected}
    assert not missing, f"mypy accepted these misuses: {missing}\n{stdout}"
    assert not unexpected, f"mypy rejected lines that are not misuses: {unexpected}"
