"""Calvora: describe prices declaratively, price demands, explain prices and produce price tables
with the native runtime."""

from typing import Any

from . import _lowlevel
from ._lowlevel import (
    ExternalObject,
    MatrixProcedure,
    MatrixRow,
    NullDemand,
    PriceWrapper,
    Program,
    TableSpec,
    UnitaryDemand,
    float_round,
)
from .tables.charts import ChartError, chart, write_chart
from .catalog.compile import Catalog, CompiledProduct, ProductTable, compile_description, create_program, load
from .catalog.demand import DemandData, apply_sample
from .description.document import Description, dumps, loads, read_description, to_data
from .explanations.explain import Explanation, Step, explain, render_explanation
from .description.lint import CheckWarning
from .errors import CalvoraError, DemandError, DescriptionError, Problem, UnknownProductError
from .tables.generate import PriceTable, TableStats, generate_demand_datas, generate_tables, write_tables
from .undefined import Undefined
from .undefined import _UndefinedType as _UndefinedType  # the sentinel's type, for annotations
from .values import Reference
from . import _aliases
# Imported for what they add to the classes above: `Catalog.price_frame` and an explanation's
# HTML for notebooks live in the rooms that build on those classes.
from .explanations import html as _explanation_html  # noqa: F401
from .jobs import frames as _frames  # noqa: F401

_aliases.install()

__all__ = [
    "Catalog", "CalvoraError", "ChartError", "CheckWarning", "CompiledProduct", "DemandData", "DemandError", "Description",
    "DescriptionError", "Explanation", "ExternalObject", "MatrixProcedure", "MatrixRow", "NullDemand", "PriceWrapper", "PriceTable", "Problem", "ProductTable", "Program",
    "Reference", "Step", "TableSpec", "TableStats", "Undefined", "UnitaryDemand", "UnknownProductError", "apply_sample", "chart",
    "compile_description", "create_program", "dumps", "explain", "float_round", "generate_demand_datas", "generate_tables", "load",
    "loads", "read_description", "render_explanation", "to_data", "write_chart", "write_tables", "__version__",
]

__version__: str


def __getattr__(name: str) -> Any:
    # The installed distribution's metadata, which the build takes from pyproject.toml, read on
    # first use: importing importlib.metadata and finding the distribution cost every command
    # that imports the package a twentieth of a second.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import PackageNotFoundError, version

    try:
        found = version("Calvora")
    except PackageNotFoundError:  # imported from a source tree that was never installed
        found = "0+unknown"
    globals()["__version__"] = found
    return found

