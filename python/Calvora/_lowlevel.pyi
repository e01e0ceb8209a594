"""Types of the native runtime.

The runtime's docstrings open with fixed signature lines, some of which differ from what a call
needs (a "/" on methods that take keywords, a keyword spelled differently, defaults that are not
applied). These stubs give the calls as the runtime binds them; a docstring here explains each
difference.
"""

from collections.abc import Sequence
from datetime import datetime
from types import CapsuleType
from typing import ClassVar, Literal, Protocol, Self, SupportsIndex, TypeVar, final, overload, type_check_only

from typing_extensions import disjoint_base

from Calvora.typing import (
    AttrId,
    AttrOwner,
    CustomValue,
    FloatLike,
    ProcedureIndex,
    RoundingMethod,
    TableChunk,
    TableItem,
    TraceStep,
    TypedValue,
)

# The caller's undefined marker: whatever object is passed comes back, unchanged, for every
# demand without a price.
_U = TypeVar("_U")
# Attribute and environment dicts: the runtime needs a dict, and a TypeVar bound lets a
# `dict[str, float]` through where a `dict[str, CustomValue]` would be refused as invariant.
_V = TypeVar("_V", bound=CustomValue)
_F = TypeVar("_F", bound=FloatLike)

@final
class Program:
    def __new__(cls, capacity: SupportsIndex | None = None) -> Program: ...
    @property
    def procedure_index(self) -> int:
        """The index of the entry procedure: the one added last with success (0 while the program is empty)."""

    def copy(self) -> Program: ...
    def add_identity_procedure(self, index: ProcedureIndex, proc: ProcedureIndex) -> None:
        """Both arguments may also be passed by keyword, although the signature line ends in "/"."""

    def add_undefined_procedure(self, index: ProcedureIndex, title: str | None) -> None:
        """`title` is required: pass None for an undefined result without a title."""

    def add_constant_procedure(self, index: ProcedureIndex, value: FloatLike) -> None: ...
    def add_getattr_procedure(self, index: ProcedureIndex, attr: AttrId) -> None: ...
    def add_varname_procedure(self, index: ProcedureIndex, varname: str, default: FloatLike) -> None:
        """All three arguments may also be passed by keyword, although the signature line ends in "/"."""

    def add_formula_procedure(self, index: ProcedureIndex, code: str, procedures: Sequence[ProcedureIndex]) -> None:
        """A formula that does not parse raises ValueError with the parser's text as its message
        (positions in it count UTF-8 bytes) and the place as attributes, positions in characters
        of `code`: `reason` (the text's first word: "InvalidToken", "UnrecognizedEof",
        "UnrecognizedToken", "SubstepTooLarge"), `position` and `end` (the offending token's
        span; both at the end of the text for "UnrecognizedEof"), `token` (its text, "" at the
        end), `token_kind` (its kind, as in `formula_tokens`, or None for an invalid character
        or the end) and `expected` (a tuple of the kinds that could have stood there, empty
        where the parser does not say). `MatrixProcedure.add_row` raises the same.
        """

    @classmethod
    def formula_tokens(cls, code: str) -> list[tuple[str, str, int, int]]:
        """Kinds are "DoubleQuotedName", "HashSubstep", "SingleQuotedName", "BareName",
        "DollarSubstep", "Number", "OpenParen", "CloseParen", "Star", "Plus", "Minus", "Slash"."""

    def add_ceil_procedure(self, index: ProcedureIndex, proc: ProcedureIndex) -> None:
        """Both arguments may also be passed by keyword, although the signature line ends in "/"."""

    def add_floor_procedure(self, index: ProcedureIndex, proc: ProcedureIndex) -> None:
        """Both arguments may also be passed by keyword, although the signature line ends in "/"."""

    def add_round_procedure(
        self, index: ProcedureIndex, digits: SupportsIndex, method: RoundingMethod, proc: ProcedureIndex
    ) -> None:
        """Takes four arguments, `method` third, although the signature line shows three.

        `digits` is 0 to 255; `method` is "UP", "DOWN" or "HALF-UP". All four may be passed by
        keyword.
        """

    def add_setenv_procedure(self, index: ProcedureIndex, environment: dict[str, _F], proc: ProcedureIndex) -> None:
        """The keyword is `environment`, not `env`, and it must be a dict, not any mapping."""

    def add_setfallback_procedure(
        self, index: ProcedureIndex, environment: dict[str, _F], proc: ProcedureIndex
    ) -> None:
        """The keyword is `environment`, not `env`, and it must be a dict, not any mapping."""

    def add_branching_procedure_with_validity_pred(
        self,
        index: ProcedureIndex,
        branches: Sequence[tuple[datetime | None, datetime | None, ProcedureIndex]],
        otherwise_procedure: ProcedureIndex | None,
        backtrack: bool,
        /,
    ) -> None:
        """Each branch is a tuple `(lower, upper, procedure)`; None is an open bound."""

    def add_branching_procedure_with_execution_pred(
        self,
        index: ProcedureIndex,
        branches: Sequence[tuple[datetime | None, datetime | None, ProcedureIndex]],
        otherwise_procedure: ProcedureIndex | None,
        backtrack: bool,
        /,
    ) -> None:
        """Each branch is a tuple `(lower, upper, procedure)`; None is an open bound."""

    def add_branching_procedure_with_quantity_pred(
        self,
        index: ProcedureIndex,
        branches: Sequence[tuple[FloatLike | None, FloatLike | None, ProcedureIndex]],
        otherwise_procedure: ProcedureIndex | None,
        backtrack: bool,
        /,
    ) -> None:
        """Each branch is a tuple `(lower, upper, procedure)`; None is an open bound."""

    def add_branching_procedure_with_match_attr_pred(
        self,
        index: ProcedureIndex,
        branches: Sequence[tuple[AttrId, CustomValue, ProcedureIndex]],
        otherwise_procedure: ProcedureIndex | None,
        backtrack: bool,
        /,
    ) -> None: ...
    def add_branching_procedure_with_attr_in_range_pred(
        self,
        index: ProcedureIndex,
        branches: Sequence[tuple[AttrId, CustomValue | None, CustomValue | None, ProcedureIndex]],
        otherwise_procedure: ProcedureIndex | None,
        backtrack: bool,
        /,
    ) -> None:
        """Each branch is a tuple `(name, lower, upper, procedure)`; None is an open bound."""

    def add_matrix_procedure(self, index: ProcedureIndex, matrix: MatrixProcedure) -> None: ...
    def add_quantity_procedure(self, index: ProcedureIndex) -> None: ...
    def add_days_procedure(
        self, index: ProcedureIndex, start: Literal["date", "start_date"] | datetime, end: Literal["date", "start_date"] | datetime
    ) -> None: ...
    def add_months_procedure(
        self, index: ProcedureIndex, start: Literal["date", "start_date"] | datetime, end: Literal["date", "start_date"] | datetime
    ) -> None: ...
    def add_min_procedure(self, index: ProcedureIndex, procs: Sequence[ProcedureIndex]) -> None:
        """`procs` must hold at least one index."""

    def add_max_procedure(self, index: ProcedureIndex, procs: Sequence[ProcedureIndex]) -> None:
        """`procs` must hold at least one index."""

    def add_branching_procedure_with_value_pred(
        self,
        index: ProcedureIndex,
        proc: ProcedureIndex,
        branches: Sequence[tuple[FloatLike | None, FloatLike | None, ProcedureIndex]],
        otherwise: ProcedureIndex | None,
        backtracking: bool,
    ) -> None:
        """Each branch is a tuple `(lower, upper, procedure)` over the value of `proc`; None is an open bound."""

    def add_decimal_formula_procedure(
        self,
        index: ProcedureIndex,
        code: str,
        procedures: Sequence[ProcedureIndex],
        digits: SupportsIndex | None = None,
        method: RoundingMethod = "HALF-UP",
    ) -> None: ...
    def add_decimal_matrix_procedure(
        self,
        index: ProcedureIndex,
        matrix: MatrixProcedure,
        digits: SupportsIndex | None = None,
        method: RoundingMethod = "HALF-UP",
    ) -> None: ...
    def add_decimal_formula_procedure_directed(
        self,
        index: ProcedureIndex,
        code: str,
        procedures: Sequence[ProcedureIndex],
        digits: SupportsIndex,
        direction: Literal["CEILING", "FLOOR"],
    ) -> None: ...
    def add_decimal_matrix_procedure_directed(
        self,
        index: ProcedureIndex,
        matrix: MatrixProcedure,
        digits: SupportsIndex,
        direction: Literal["CEILING", "FLOOR"],
    ) -> None: ...
    def execute(self, demand: UnitaryDemand, undefined: _U) -> float | _U: ...
    def execute_many(self, demands: Sequence[UnitaryDemand], undefined: _U) -> list[float | _U]: ...
    def execute_arrow(self, demands: ArrowStreamExportable | ArrowArrayExportable, *, reasons: bool = False,
                      deciders: bool = False) -> ArrowPrices:
        """One record batch of `price` (and `reason`; with `deciders`, `decider` and `tried`) per
        batch of `demands`, in order."""
    def explain(self, demand: UnitaryDemand, undefined: _U) -> tuple[float | _U, list[TraceStep], int]:
        """The price as `execute` gives it, the trace's steps, and how many steps were left out."""

@final
class NullDemand:
    def __new__(cls) -> NullDemand: ...

# Python code may subclass it; its instance layout is the runtime's own.
@disjoint_base
class ExternalObject:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, name: str, id: SupportsIndex) -> Self: ...
    @classmethod
    def from_tuple(cls, ob: tuple[str, SupportsIndex]) -> ExternalObject:
        """Always a plain `ExternalObject`, also when called on a subclass."""

    @classmethod
    def from_reference_string(cls, ob: str) -> ExternalObject:
        """Always a plain `ExternalObject`, also when called on a subclass."""

    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class PriceWrapper:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, value: object) -> PriceWrapper: ...
    @property
    def value(self) -> object:
        """The wrapped object, the same one that was passed in."""

    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class UnitaryDemand:
    # Two forms of `attrs`: a dict display gets its value types from the first, and a dict whose
    # value type is already narrower (`dict[str, float]`) is accepted by the second.
    @overload
    def __new__(cls, date: datetime, quantity: FloatLike, start_date: datetime, attrs: dict[str, CustomValue]) -> UnitaryDemand: ...
    @overload
    def __new__(cls, date: datetime, quantity: FloatLike, start_date: datetime, attrs: dict[str, _V]) -> UnitaryDemand: ...
    def attr(self, attr: AttrId) -> TypedValue | None: ...
    def replace_attr(self, attr: AttrId, value: CustomValue) -> UnitaryDemand: ...
    @classmethod
    def default(cls) -> UnitaryDemand: ...

@final
class MatrixProcedure:
    def __new__(cls) -> MatrixProcedure: ...
    def add_row(self, row: MatrixRow, code: str | FloatLike) -> None: ...

@final
class MatrixRow:
    def __new__(cls) -> MatrixRow: ...
    def add_default(self, variable: str, value: FloatLike) -> None: ...
    def add_variable(self, variable: str, value: FloatLike) -> None: ...
    def add_condition_attr_is(self, attr: AttrId, value: CustomValue) -> None: ...
    def add_condition_quantity_is(self, quantity: FloatLike) -> None: ...
    def add_condition_attr_in_range(self, attr: AttrId, lower: CustomValue, upper: CustomValue) -> None: ...
    def add_condition_start_date_is(self, date: datetime) -> None: ...
    def add_condition_demand_date_is(self, date: datetime) -> None: ...
    def add_condition_quantity_in_range(self, min: FloatLike, max: FloatLike) -> None: ...
    def add_condition_start_date_in_range(self, start: datetime, end: datetime) -> None: ...
    def add_condition_demand_date_in_range(self, start: datetime, end: datetime) -> None: ...

@final
class TableSpec:
    def __new__(cls) -> TableSpec: ...
    def add_product(
        self,
        program: Program,
        attrs: Sequence[tuple[AttrOwner, str, Sequence[tuple[bool, CustomValue | None]]]],
        table_attrs: Sequence[SupportsIndex],
        columns: Sequence[tuple[Sequence[SupportsIndex], bool, bool]],
    ) -> None: ...
    def product_spec(
        self, index: SupportsIndex
    ) -> tuple[
        list[tuple[AttrOwner, str, list[tuple[bool, TypedValue | None]]]], list[int], list[tuple[list[int], bool, bool]]
    ]: ...
    def product_count(self) -> int: ...
    def generate_table(self, product: SupportsIndex, seed: UnitaryDemand) -> list[TableItem]: ...
    def iter_table_chunks(self, product: SupportsIndex, seed: UnitaryDemand, chunk_size: SupportsIndex) -> TableChunkGenerator: ...
    def table_size(self, product: SupportsIndex) -> int: ...
    def table_stream(
        self,
        product: SupportsIndex,
        seed: UnitaryDemand,
        *,
        start: SupportsIndex = 0,
        stop: SupportsIndex | None = None,
        chunk_size: SupportsIndex = 65536,
        reasons: bool = False,
    ) -> TableStream: ...

# Instances come only from `TableSpec.iter_table_chunks`: the class is not in the module's
# namespace, so annotations name it under `if TYPE_CHECKING:`.
@final
@type_check_only
class TableChunkGenerator:
    def __iter__(self) -> TableChunkGenerator: ...
    def __next__(self) -> TableChunk: ...

# Arrow data that `Program.execute_arrow` reads: anything of the PyCapsule stream or array protocol.
@type_check_only
class ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None, /) -> CapsuleType: ...

@type_check_only
class ArrowArrayExportable(Protocol):
    def __arrow_c_array__(self, requested_schema: object | None = None, /) -> tuple[CapsuleType, CapsuleType]: ...

# Instances come only from `Program.execute_arrow`; the class is not in the module's namespace.
@final
@type_check_only
class ArrowPrices:
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType: ...

# Instances come only from `TableSpec.table_stream`; like TableChunkGenerator, the class is not
# in the module's namespace. Any consumer of the Arrow PyCapsule stream protocol reads it.
@final
@type_check_only
class TableStream:
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType: ...

def float_round(value: FloatLike, precision_digits: SupportsIndex, rounding_method: RoundingMethod) -> float:
    """All three arguments are required: the defaults that the signature line shows are not applied."""
