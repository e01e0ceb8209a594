"""Calvora: build pricing programs and price demands and tables with the native runtime."""

from importlib.metadata import PackageNotFoundError, version
from typing import SupportsIndex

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

__all__ = [
    "ExternalObject",
    "MatrixProcedure",
    "MatrixRow",
    "NullDemand",
    "PriceWrapper",
    "Program",
    "TableSpec",
    "Undefined",
    "UnitaryDemand",
    "__version__",
    "create_program",
    "float_round",
]

try:
    # The installed distribution's metadata, which the build takes from pyproject.toml.
    __version__: str = version("Calvora")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"


class _UndefinedType:
    """The sentinel returned for demands whose price is undefined."""

    _instance: "_UndefinedType | None" = None

    def __new__(cls) -> "_UndefinedType":
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "Undefined"

    def __bool__(self) -> bool:
        return False

    def __reduce__(self) -> tuple[type["_UndefinedType"], tuple[()]]:
        return (_UndefinedType, ())


Undefined = _UndefinedType()


def create_program(capacity: SupportsIndex | None = None) -> Program:
    """Create an empty pricing program (see `Program` for the rules of building one)."""
    return Program(capacity)
