"""The package's modules under the names they had before it was laid out in rooms
(`Calvora.batch`, `Calvora.compile`, ...), so that code importing them keeps working.

An old name resolves to the very module object that now holds the code, not to a copy, so a
class or a patched function is the same object under either name. Modules the package imports
anyway are registered at once; the rest (the Dask integration, the command line's jobs) are
found on first import by a meta path finder, so that importing `Calvora` stays as light as
before. Registering eagerly also matters for `Calvora.explain`: that attribute of the package
is the function, and an import that found the module afresh would rebind it to the module."""

from __future__ import annotations

import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import sys
from types import ModuleType

# old module name -> where its code lives now, both under `Calvora.`
MOVED = {
    "batch": "jobs.price_file",
    "charts": "tables.charts",
    "compile": "catalog.compile",
    "dask": "tables.dask",
    "demand": "catalog.demand",
    "diff": "jobs.diff",
    "expectations": "jobs.expectations",
    "explain": "explanations.explain",
    "explain_tree": "explanations.tree",
    "files": "tables.files",
    "formulas": "catalog.formulas",
    "inputs": "catalog.inputs",
    "lint": "description.lint",
    "outputs": "tables.outputs",
    "problems": "description.problems",
    "schema": "description.schema",
    "toml_positions": "description.positions",
}


class _OldNames(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, fullname: str, path: object = None, target: object = None) -> importlib.machinery.ModuleSpec | None:
        package, _, name = fullname.partition(".")
        if package != __package__ or name not in MOVED:
            return None
        return importlib.util.spec_from_loader(fullname, self)

    def __init__(self) -> None:
        self._specs: dict[str, importlib.machinery.ModuleSpec | None] = {}

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> ModuleType:
        module = importlib.import_module(f"{__package__}.{MOVED[spec.name.partition('.')[2]]}")
        self._specs[module.__name__] = module.__spec__
        return module

    def exec_module(self, module: ModuleType) -> None:
        # Already executed under its own name. The import system has just set the old name's spec
        # on it; its own goes back, so that its spec and its name agree.
        module.__spec__ = self._specs.pop(module.__name__, module.__spec__)


def install() -> None:
    package = sys.modules[__package__]
    for old, new in MOVED.items():
        module = sys.modules.get(f"{__package__}.{new}")
        if module is not None:
            sys.modules.setdefault(f"{__package__}.{old}", module)
            # `import Calvora.compile` binds only `Calvora`: the attribute is what code then reads.
            # One the package already has (the function `explain`) stays.
            if not hasattr(package, old):
                setattr(package, old, module)
    if not any(isinstance(finder, _OldNames) for finder in sys.meta_path):
        sys.meta_path.append(_OldNames())
