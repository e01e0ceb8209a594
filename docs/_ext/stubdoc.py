"""Signatures and call notes for the runtime's classes, read from the package's stubs.

`inspect` cannot read most of the runtime's signature lines (they carry annotations it refuses),
and some of them differ from what a call needs; the stubs give each call as the runtime binds it.
So autodoc takes the signature from the stub, and a stub docstring, where there is one, becomes a
note under the runtime's own docstring.
"""

import ast
import re
from pathlib import Path
from typing import Any

from sphinx.application import Sphinx

STUB = Path(__file__).resolve().parents[2] / "python" / "Calvora" / "_lowlevel.pyi"
PREFIXES = ("Calvora._lowlevel.", "Calvora.")


def _load(path: Path) -> dict[str, ast.FunctionDef | ast.ClassDef]:
    """Stub definitions by dotted name; of a group of overloads, the first."""
    found: dict[str, ast.FunctionDef | ast.ClassDef] = {}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, node)
        elif isinstance(node, ast.ClassDef):
            found.setdefault(node.name, node)
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    found.setdefault(f"{node.name}.{member.name}", member)
    return found


def _type_variables(path: Path) -> dict[str, str]:
    """How each of the stub's type variables reads in a signature: its bound, or its name
    without the underscore that keeps it private to the stub."""
    shown: dict[str, str] = {}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Call) \
                and ast.unparse(node.value.func) == "TypeVar":
            name = ast.unparse(node.targets[0])
            bound = next((ast.unparse(k.value) for k in node.value.keywords if k.arg == "bound"), None)
            shown[name] = bound or name.lstrip("_")
    return shown


DEFINITIONS = _load(STUB)
TYPE_VARIABLES = _type_variables(STUB)


def _readable(text: str) -> str:
    return re.sub(r"\b_[A-Z]\b", lambda m: TYPE_VARIABLES.get(m.group(0), m.group(0)), text)


def _lookup(fullname: str) -> ast.FunctionDef | ast.ClassDef | None:
    for prefix in PREFIXES:
        if fullname.startswith(prefix):
            return DEFINITIONS.get(fullname[len(prefix):])
    return None


def _signature(function: ast.FunctionDef, bound: bool) -> tuple[str, str]:
    args = function.args
    if bound:  # drop self or cls, keeping the positional-only marker where it was
        if args.posonlyargs:
            args = ast.arguments(**{**vars(args), "posonlyargs": args.posonlyargs[1:]})
        else:
            args = ast.arguments(**{**vars(args), "args": args.args[1:]})
    returns = ast.unparse(function.returns) if function.returns else ""
    return _readable(f"({ast.unparse(args)})"), _readable(returns)


def process_signature(app: Sphinx, what: str, name: str, obj: Any, options: Any, signature: str | None,
                      return_annotation: str) -> tuple[str, str] | None:
    node = _lookup(name)
    if isinstance(node, ast.ClassDef):
        new = DEFINITIONS.get(f"{node.name}.__new__")
        return (_signature(new, bound=True)[0], "") if isinstance(new, ast.FunctionDef) else None
    if isinstance(node, ast.FunctionDef) and what in ("function", "method", "classmethod"):
        return _signature(node, bound=what != "function")
    return None


def process_docstring(app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    node = _lookup(name)
    if not isinstance(node, ast.FunctionDef) or what == "property":
        return
    note = ast.get_docstring(node)
    if note:
        lines += ["", ".. note::", ""] + [f"   {line}" if line else "" for line in note.splitlines()]


def setup(app: Sphinx) -> dict[str, Any]:
    app.connect("autodoc-process-signature", process_signature)
    app.connect("autodoc-process-docstring", process_docstring)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
