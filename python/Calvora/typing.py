"""Type aliases for annotating code that builds programs, demands and tables.

The names follow the ones the runtime's docstrings use (`ProcedureIndex`, `AttrId`,
`CustomValue`); each is the set of Python values the runtime converts without error.
"""

from datetime import datetime, timedelta
from typing import Literal, SupportsFloat, SupportsIndex, TypeAlias

from ._lowlevel import ExternalObject

__all__ = [
    "AttrId",
    "AttrOwner",
    "AttrSpec",
    "ColumnSpec",
    "CustomValue",
    "DomainSpec",
    "FloatLike",
    "ProcedureIndex",
    "RoundingMethod",
    "TableChunk",
    "TableItem",
    "TraceStep",
    "TypedValue",
]

#: A procedure index: an int (or anything with ``__index__``) from 0 to 2**64 - 1.
ProcedureIndex: TypeAlias = SupportsIndex

#: A number converted as ``float()`` converts it (ints, floats, objects with ``__float__``).
FloatLike: TypeAlias = SupportsFloat | SupportsIndex

#: The name of a demand attribute.
AttrId: TypeAlias = str

#: A value the runtime accepts as a typed attribute value. A 2-tuple is read as
#: ``(name, id)`` of an :class:`~Calvora.ExternalObject`; ints and bools become floats.
CustomValue: TypeAlias = float | str | timedelta | datetime | ExternalObject | tuple[str, SupportsIndex]

#: A typed attribute value as the runtime gives it back (a reference tuple comes back as an
#: :class:`~Calvora.ExternalObject`, an int as a float).
TypedValue: TypeAlias = float | str | timedelta | datetime | ExternalObject

#: The decimal rounding methods of ``float_round`` and round procedures.
RoundingMethod: TypeAlias = Literal["UP"] | Literal["DOWN"] | Literal["HALF-UP"]

#: Which part of a demand a table attribute belongs to.
AttrOwner: TypeAlias = Literal["demand"] | Literal["request"] | Literal["commodity"]

#: One candidate value of a table attribute: ``(included, sample)``.
DomainSpec: TypeAlias = tuple[bool, CustomValue | None]

#: One table attribute: ``(owner, name, domains)``.
AttrSpec: TypeAlias = tuple[AttrOwner, str, list[DomainSpec]]

#: One column of a table format: ``(attribute indices, by_value, visible)``.
ColumnSpec: TypeAlias = tuple[list[int], bool, bool]

#: One row of a generated table: the domain index of each non-table attribute, and the
#: price (None where the program's result is undefined).
TableItem: TypeAlias = tuple[list[int], float | None]

#: One chunk of a streamed table: the chunk's combinations and their prices, in order.
TableChunk: TypeAlias = tuple[list[list[int]], list[float | None]]

#: One step of ``Program.explain``'s trace: ``(depth, index, kind, outcome, detail, branch, row,
#: backtracks)``; ``detail`` is the value or the undefined result's title.
TraceStep: TypeAlias = tuple[
    int, int, str, Literal["value", "undefined", "backtrack", "error"], float | str | None, int | None, int | None, int
]
