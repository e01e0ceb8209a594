"""The package's rooms: no import cycle between its modules, and every module path that code
imported before the package was laid out in rooms still gives the same module."""

import ast
import importlib
import subprocess
import sys
from pathlib import Path

import pytest

import Calvora
from Calvora import _aliases

PACKAGE = Path(Calvora.__file__).parent


def _module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _imports(path: Path) -> set[str]:
    """The package modules `path` imports, at the top or inside functions alike."""
    own = _module_name(path)
    package = own if path.name == "__init__.py" else own.rpartition(".")[0]
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package.split(".")[: len(package.split(".")) - (node.level - 1)]
            target = ".".join(base + ([node.module] if node.module else []))
            names = [f"{target}.{a.name}" for a in node.names] if not node.module else [target]
            found.update(names)
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("Calvora"):
            found.add(node.module or "")
    return {name for name in found if (PACKAGE.parent / name.replace(".", "/")).with_suffix(".py").exists()
            or (PACKAGE.parent / name.replace(".", "/") / "__init__.py").exists()}


def test_no_import_cycle_between_modules():
    graph = {_module_name(p): _imports(p) - {_module_name(p)} for p in PACKAGE.rglob("*.py")}
    # A package's __init__ re-exporting its own modules is no cycle: a module inside it never
    # needs the __init__, only its siblings.
    for name, deps in graph.items():
        graph[name] = {d for d in deps if not name.startswith(d + ".")}
    state: dict[str, int] = {}
    path: list[str] = []

    def visit(node: str) -> None:
        state[node] = 1
        path.append(node)
        for dep in sorted(graph.get(node, ())):
            if state.get(dep) == 1:
                pytest.fail("import cycle: " + " -> ".join(path[path.index(dep):] + [dep]))
            if dep not in state:
                visit(dep)
        path.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)


@pytest.mark.parametrize("old, new", sorted(_aliases.MOVED.items()))
def test_old_module_paths_give_the_module_itself(old, new):
    assert importlib.import_module(f"Calvora.{old}") is importlib.import_module(f"Calvora.{new}")


def test_old_paths_in_a_fresh_interpreter_keep_the_package_attributes():
    # `Calvora.explain` is the function, even once the old module path `Calvora.explain` has been
    # imported; `import Calvora.dask` (found lazily) makes the attribute; the module's spec
    # matches its own name.
    code = (
        "import Calvora, Calvora.explain, Calvora.dask, Calvora.batch\n"
        "from Calvora.explain import render_explanation\n"
        "assert callable(Calvora.explain) and not isinstance(Calvora.explain, type(Calvora))\n"
        "assert Calvora.dask is Calvora.tables.dask and Calvora.dask.__spec__.name == 'Calvora.tables.dask'\n"
        "assert Calvora.batch.price_file is Calvora.jobs.price_file.price_file\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_importing_the_package_does_not_import_its_optional_rooms():
    code = "import sys, Calvora; print(sorted(m for m in sys.modules if m.startswith(('dask', 'Calvora.tables.dask', 'Calvora.serve'))))"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "[]"
