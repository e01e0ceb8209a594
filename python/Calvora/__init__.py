"""Calvora: build pricing programs and price demands and tables with the native runtime."""

from ._lowlevel import (  # noqa: F401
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

__all__ = ["ExternalObject", "NullDemand", "Program", "UnitaryDemand", "Undefined", "create_program",
           "PriceWrapper", "MatrixProcedure", "MatrixRow", "TableSpec", "float_round"]


class _UndefinedType:
    """The sentinel returned for demands whose price is undefined."""

    _instance = None

    def __new__(cls):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self):
        return "Undefined"

    def __bool__(self):
        return False

    def __reduce__(self):
        return (_UndefinedType, ())


Undefined = _UndefinedType()


def create_program(capacity=None):
    """Create an empty pricing program (see `Program` for the rules of building one)."""
    return Program(capacity)
