"""Compiling a description into the module's objects: one `Program` per product (a procedure per
source, numbered in dependency order so that the entry comes last) and one `TableSpec` holding
the products that have a table part.

The shape of each source and table attribute was checked when the description was validated
(`schema`); what is checked here needs more than one part of a product, or the engine, and every
finding is kept: unknown source names (with the closest known name), cycles, formulas the module
refuses (its own message and a caret under the token), and unknown or repeated attribute names
in the table part.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field, replace
from functools import cached_property
from pathlib import Path
from datetime import datetime
from difflib import get_close_matches
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex

from . import formulas
from .bands import half_open, typed_half_open
from .._lowlevel import MatrixProcedure, MatrixRow, Program, TableSpec, UnitaryDemand
from .demand import DemandData
from ..description.document import description_from_bytes, read_description_in_full
from ..errors import DescriptionError, Problem, UnknownProductError
from ..description.problems import path_of
from ..description.schema import (
    references,
    AttributeSource,
    BranchSource,
    CeilSource,
    ConstantSource,
    Description,
    EnvironmentSource,
    FallbackSource,
    FloorSource,
    FormulaSource,
    IdentitySource,
    MatrixSource,
    MaxSource,
    MinSource,
    Product,
    PeriodSource,
    QuantitySource,
    Range,
    RoundSource,
    Row,
    Source,
    UndefinedSource,
    VariableSource,
)
from ..description.positions import TomlLines
from ..typing import AttrSpec, ColumnSpec, RoundingMethod
from ..undefined import Undefined
from ..values import Reference, for_module, shown

if TYPE_CHECKING:
    from .inputs import ProductInputs
    from ..description.lint import CheckWarning


def create_program(capacity: SupportsIndex | None = None) -> Program:
    """Create an empty pricing program (see `Program` for the rules of building one)."""
    return Program(capacity)


@dataclass
class ProductTable:
    """A product's table part in the module's form, with the names the description gave."""

    index: int  # the product's position in the catalog's TableSpec
    attrs: list[AttrSpec]
    table_attrs: list[int]
    columns: list[ColumnSpec]
    seed: DemandData
    # The product's position in the catalog's stream specification, where every table is a
    # range of rows of one table: its attributes with the table attributes first. The next
    # position holds the table attributes alone, whose rows are the tables.
    stream: int = -1

    @property
    def names(self) -> list[str]:
        return [name for _, name, _ in self.attrs]

    @property
    def row_attrs(self) -> list[int]:
        """Positions of the attributes that vary within one table, in canonical order."""
        return [i for i in range(len(self.attrs)) if i not in set(self.table_attrs)]

    @property
    def stream_order(self) -> list[int]:
        """Positions of the attributes in the order of the stream's columns: the table
        attributes, then the row attributes."""
        return [*self.table_attrs, *self.row_attrs]


@dataclass
class CompiledProduct:
    """A product ready to price: its program, and the source name of every procedure index;
    `decimal` holds the procedures that compute in decimal under a `round` source, each with the
    digits and method it rounds to."""

    name: str
    program: Program
    names: dict[int, str]
    product: Product
    table: ProductTable | None = None
    decimal: dict[int, Rounding | None] = field(default_factory=dict)

    def source(self, index: int) -> Source:
        return self.product.sources[self.names[index]]

    @cached_property
    def inputs(self) -> "ProductInputs":
        """The attributes the product reads, with the kinds the description gives them."""
        from .inputs import ProductInputs

        return ProductInputs.of(self.name, self.product)

    def parse_attr(self, name: str, text: str) -> Any:
        """An attribute's value from text, read as the kind the description gives the
        attribute (`article=10023` stays text where the article samples are text). Raises
        `DemandError` for an attribute the product does not read, with the closest name."""
        return self.inputs.parse_attr(name, text)

    def demand_from_mapping(self, data: Mapping[str, Any]) -> DemandData:
        """A demand from `date`, `quantity`, `start_date` and attribute fields as JSON or a form
        gives them, every value made its declared kind (see `parse_attr`)."""
        return self.inputs.demand_from_mapping(data)


@dataclass
class Catalog:
    """A compiled description: its products by name and the table specification they share."""

    description: Description
    products: dict[str, CompiledProduct]
    table_spec: TableSpec = field(default_factory=TableSpec)
    file: str | None = None
    # Every product's tables as one table each (`ProductTable.stream`), for writing and streaming.
    stream_spec: TableSpec = field(default_factory=TableSpec)
    text: str | None = field(default=None, repr=False)  # the TOML read, for the lines of warnings

    @cached_property
    def warnings(self) -> list["CheckWarning"]:
        """What `calvora check` warns about: valid parts that are almost certainly mistakes
        (see `Calvora.lint.CODES`), each with its place, line and what to do."""
        from ..description.lint import check_description

        return check_description(self.description, self.text)

    def product(self, name: str) -> CompiledProduct:
        try:
            return self.products[name]
        except KeyError:
            hint = get_close_matches(name, list(self.products), n=1)
            known = ", ".join(self.products) or "none"
            raise UnknownProductError(
                f"{self.file + ': ' if self.file else ''}unknown product {shown(name)}"
                + (f'; did you mean "{hint[0]}"?' if hint else f" (products: {known})")) from None

    def price(self, product: str, demand: UnitaryDemand | DemandData, undefined: Any = Undefined) -> Any:
        """The price of one demand, or `undefined` when the product has none for it."""
        if isinstance(demand, DemandData):
            demand = demand.to_demand()
        return self.product(product).program.execute(demand, undefined)


def load(source: str | os.PathLike[str] | Mapping[str, Any] | Description) -> Catalog:
    """Read, validate and compile a description (a .toml or .json file, a dict, or a
    `Description`). Raises `DescriptionError` listing every problem found."""
    return _compile_in_full(*read_description_in_full(source))


def load_bytes(data: bytes, path: str | os.PathLike[str]) -> Catalog:
    """As `load` for the contents of the description file `path`, already read by the caller."""
    return _compile_in_full(*description_from_bytes(data, Path(path)))


def _compile_in_full(description: Description, file: str | None, text: str | None, problems: list[Problem]) -> Catalog:
    checked = _check(description, problems)
    if problems:
        if text is not None:
            lines = TomlLines(text)
            problems = [replace(p, line=lines.line_of(p.loc)) if p.line is None else p for p in problems]
        raise DescriptionError(problems, file)
    catalog = _build(description, checked, file)
    catalog.text = text
    return catalog


def compile_description(description: Description, *, file: str | os.PathLike[str] | None = None) -> Catalog:
    problems: list[Problem] = []
    checked = _check(description, problems)
    if problems:
        raise DescriptionError(problems, file)
    return _build(description, checked, file)


def _check(description: Description, problems: list[Problem]) -> dict[str, "_Checker"]:
    checked = {name: _Checker(name, product, problems) for name, product in description.products.items()}
    for checker in checked.values():
        checker.check()
    return checked


def _build(description: Description, checked: dict[str, "_Checker"], file: str | os.PathLike[str] | None) -> Catalog:
    spec, streams = TableSpec(), TableSpec()
    # The products that number the tables price each table with a constant: only the samples
    # they apply matter.
    unpriced = create_program(1)
    unpriced.add_constant_procedure(1, 0.0)
    products = {}
    for name, checker in checked.items():
        compiled = checker.build()
        if compiled.table is not None:
            t = compiled.table
            t.index = spec.product_count()
            spec.add_product(compiled.program, t.attrs, t.table_attrs, t.columns)
            t.stream = streams.product_count()
            streams.add_product(compiled.program, [t.attrs[p] for p in t.stream_order], [], [])
            streams.add_product(unpriced, [t.attrs[p] for p in t.table_attrs], [], [])
        products[name] = compiled
    return Catalog(description, products, spec, str(file) if file is not None else None, streams)


# ---- Checks ----------------------------------------------------------------------------------


class _Checker:
    def __init__(self, name: str, product: Product, problems: list[Problem]) -> None:
        self.name, self.product, self.problems = name, product, problems
        self.order: list[str] = []

    def at(self, *loc: Any) -> str:
        return path_of(("products", self.name, *loc))

    def problem(self, loc: tuple[Any, ...], message: str, detail: str | None = None) -> None:
        self.problems.append(Problem(self.at(*loc), message, detail=detail, loc=("products", self.name, *loc)))

    def formula_problem(self, loc: tuple[Any, ...], found: formulas.FormulaProblem) -> None:
        self.problems.append(Problem(self.at(*loc), found.message, column=found.column, detail=found.caret,
                                     loc=("products", self.name, *loc), engine=found.engine))

    def check(self) -> None:
        sources = self.product.sources
        known = list(sources)
        if self.product.entry not in sources:
            self.unknown(("entry",), self.product.entry, known)
        for name, source in sources.items():
            for loc, ref in references(source):
                if ref not in sources:
                    self.unknown(("sources", name, *loc), ref, known)
            if isinstance(source, FormulaSource):
                self.check_formula(name, source)
            elif isinstance(source, MatrixSource):
                for i, row in enumerate(source.rows):
                    self.check_row_formula(("sources", name, "rows", i), row)
        self.order = self.dependency_order()
        if self.product.table is not None:
            self.check_table()

    def unknown(self, loc: tuple[Any, ...], name: str, known: list[str]) -> None:
        hint = get_close_matches(name, known, n=1)
        self.problem(loc, f"unknown source {shown(name)}" + (f'; did you mean "{hint[0]}"?' if hint else ""))

    def dependency_order(self) -> list[str]:
        """Sources children first, the entry last; a cycle is reported once, where it closes."""
        sources = self.product.sources
        state: dict[str, int] = {}  # 1 on the current path, 2 done
        order: list[str] = []

        def visit(root: str) -> None:
            # An explicit stack of the sources being visited: a chain of thousands of sources
            # (identities one over the other) must not exhaust Python's.
            path = [root]
            pending = [(ref for _, ref in references(sources[root]))]
            state[root] = 1
            while pending:
                name, ref = path[-1], next(pending[-1], None)
                if ref is None:
                    pending.pop()
                    path.pop()
                    state[name] = 2
                    order.append(name)
                elif ref not in sources:
                    continue
                elif state.get(ref) == 1:
                    cycle = " -> ".join(path[path.index(ref):] + [ref])
                    self.problem(("sources", name), f"sources refer to each other in a cycle: {cycle}")
                elif ref not in state:
                    state[ref] = 1
                    path.append(ref)
                    pending.append(ref2 for _, ref2 in references(sources[ref]))

        entry = self.product.entry
        for name in [entry, *sources] if entry in sources else sources:
            if name not in state:
                visit(name)
        if entry in order:
            # The program's entry point is the procedure added last, so no source that refers to
            # the entry, directly or through others, can be added after it. The entry never
            # reaches such sources, so they cannot change a price: they are checked, not built.
            needs_entry: set[str] = set()
            for name in order:  # children before the sources that refer to them
                if any(ref == entry or ref in needs_entry for _, ref in references(sources[name])):
                    needs_entry.add(name)
            order = [name for name in order if name != entry and name not in needs_entry] + [entry]
        return order

    def check_formula(self, name: str, source: FormulaSource) -> None:
        loc = ("sources", name, "formula")
        found = formulas.problem(source.formula)
        if found is not None:
            self.formula_problem(loc, found)
            return
        for step in formulas.substeps(source.formula):
            self.problem(loc, f"{step}: name the formula's inputs instead of numbering them "
                              f"(inputs = {{ name = \"source\" }})")
        used = {n for n, _, _ in formulas.names(source.formula)}
        for key in source.inputs:
            if key not in used:
                self.problem(("sources", name, "inputs", key), f"input {shown(key)} is not used by the formula")

    def check_row_formula(self, loc: tuple[Any, ...], row: Row) -> None:
        if isinstance(row.result, str):
            found = formulas.problem(row.result, in_matrix=True)
            if found is not None:
                self.formula_problem((*loc, "result"), found)

    def check_table(self) -> None:
        table = self.product.table
        assert table is not None
        seen: dict[str, int] = {}
        for i, attribute in enumerate(table.attributes):
            loc = ("table", "attributes", i)
            if attribute.name in seen:
                self.problem((*loc, "name"), f"attribute {shown(attribute.name)} is already defined "
                                             f"at table.attributes[{seen[attribute.name]}]")
            seen.setdefault(attribute.name, i)
            if attribute.name == "price":
                self.problem((*loc, "name"), 'a table attribute cannot be named "price": that is the name of the '
                                             "tables' price column")
        names = list(seen)
        for i, name in enumerate(table.table_attributes):
            if name not in seen:
                self.unknown_attribute(("table", "table_attributes", i), name, names)
        for c, column in enumerate(table.columns):
            for i, name in enumerate(column.attributes):
                if name not in seen:
                    self.unknown_attribute(("table", "columns", c, "attributes", i), name, names)

    def unknown_attribute(self, loc: tuple[Any, ...], name: str, known: list[str]) -> None:
        hint = get_close_matches(name, known, n=1)
        self.problem(loc, f"unknown table attribute {shown(name)}" + (f'; did you mean "{hint[0]}"?' if hint else ""))

    # ---- Building (only once every check passed) ----

    def build(self) -> CompiledProduct:
        program = create_program(len(self.order))
        builder = _Builder(program, self.product.sources, exact=self.product.arithmetic == "decimal")
        for name in self.order:
            builder.add(name)
        compiled = CompiledProduct(self.name, program, builder.names, self.product, decimal=builder.decimal)
        if self.product.table is not None:
            compiled.table = self.build_table()
        return compiled

    def build_table(self) -> ProductTable:
        table = self.product.table
        assert table is not None
        position = {a.name: i for i, a in enumerate(table.attributes)}
        attrs: list[AttrSpec] = [(a.owner, a.name, [(d.included, for_module(d.sample)) for d in a.domain_list()])
                                   for a in table.attributes]
        table_attrs = [position[n] for n in table.table_attributes]
        columns = [([position[n] for n in c.attributes], c.by_value, c.visible) for c in table.columns]
        if not table.columns:
            # Without columns every row attribute shows by value, one column each.
            columns = [([i], True, True) for i in range(len(attrs)) if i not in table_attrs]
        seed = DemandData(table.seed.date, table.seed.quantity, table.seed.start_date, dict(table.seed.attrs))
        return ProductTable(-1, attrs, table_attrs, columns, seed)


# Digits and method; "CEILING" and "FLOOR" are the directions of `ceil` and `floor` (0 digits).
Rounding = tuple[int, RoundingMethod | Literal["CEILING", "FLOOR"]]

# Sources that choose among others, or bind variables for them: a decimal copy is made of copies.
_CHOOSING = (IdentitySource, EnvironmentSource, FallbackSource, BranchSource, MinSource, MaxSource)

# A formula inlined into the one that uses it grows with every use; past this length an input
# formula is read as the float its own procedure computes instead.
_MAX_INLINED_FORMULA = 20_000


class _Builder:
    """Registers a product's sources as procedures: each source under its own index, in
    dependency order, and for each decimal `round`, `ceil` and `floor` a rounded copy of what
    lies under it.

    In an exact product (`exact`, the default) a formula or a matrix is registered under its own
    index as a decimal procedure without rounding, whose float result is the one nearest to its
    decimal value; every source that uses it (a branch comparing it, a minimum, a float `round`)
    uses that. Where a rounding follows, the float would not do (22.000000000000004 is not 22 to
    a `ceil`), so the rounding is carried down to the decimal procedures as below.

    Rounding is monotonic and commutes with choosing, so a round over branches, environments,
    minimums and maximums is the same as those over rounded copies of their sources: the copies
    carry the rounding down to the procedures that compute (formulas and matrices, made decimal
    procedures that round their own decimal result) and to the other sources (a decimal formula
    `#1` rounding their value at its shortest decimal form). A formula's formula inputs are
    inlined into it, so that a chain of formulas computes in decimal from end to end; its other
    inputs that compute (a matrix, a branching over formulas) are decimal copies too, whose
    result reaches the formula as a float: exactly, when it has at most 15 significant digits."""

    def __init__(self, program: Program, sources: Mapping[str, Source], exact: bool = True) -> None:
        self.program, self.sources, self.exact = program, sources, exact
        # Indices in registration order, so the entry, added last, has the largest; a source's
        # own is given when it is added, after every source it refers to.
        self.index: dict[str, int] = {}
        self.names: dict[int, str] = {}
        self.next = 1
        self.copies: dict[tuple[str, Rounding | None], int] = {}
        self.computing: dict[str, bool] = {}
        self.decimal: dict[int, Rounding | None] = {}  # index of each decimal copy, and its rounding
        self.floats: dict[str, int] = {}  # the float copies of an exact product's sources

    def add(self, name: str) -> None:
        source = self.sources[name]
        rounding: Rounding | None = None
        if isinstance(source, RoundSource) and source.arithmetic == "decimal" and self.exact:
            rounding = (source.digits, source.method)
        elif isinstance(source, (CeilSource, FloorSource)) and self.exact:
            rounding = (0, "CEILING" if isinstance(source, CeilSource) else "FLOOR")
        if rounding is not None:
            assert isinstance(source, (RoundSource, CeilSource, FloorSource))
            top = self.rounded(source.source, rounding)
            self.program.add_identity_procedure(self.fresh(name), top)
        elif self.exact and isinstance(source, RoundSource):
            # A float round of an exact product rounds what its sources compute in floats.
            _add(self.program, self.fresh(name), source, self.floated, self.floated)
        elif self.exact and isinstance(source, (FormulaSource, MatrixSource)):
            i = self.fresh(name)
            self.decimal_copy(i, name, None)
            self.copies[(name, None)] = i
        else:
            _add(self.program, self.fresh(name), source, self.index.__getitem__, self.index.__getitem__)

    def fresh(self, name: str) -> int:
        i = self.index[name] = self.next
        self.names[i] = name
        self.next += 1
        return i

    def rounded(self, name: str, rounding: Rounding | None) -> int:
        """The index of `name`'s copy that computes in decimal and rounds by `rounding`, registered
        on first use. Without a rounding (an input of a decimal formula) the decimal result is
        passed on as the nearest float, and a source that computes nothing is used as it is."""
        key = (name, rounding)
        if key in self.copies:
            return self.copies[key]
        if rounding is None and (self.exact or not self.computes(name)):
            # In an exact product every source's own procedure gives the float nearest to its
            # exact value already.
            return self.index[name]
        i = self.next
        self.next += 1
        self.decimal_copy(i, name, rounding)
        self.copies[key] = i
        self.names[i] = name
        self.decimal[i] = rounding
        return i

    def floated(self, name: str) -> int:
        """The index of `name`'s copy that computes in binary floats, registered on first use; a
        source that reads a value, or rounds on its own terms, is used as it is."""
        if name in self.floats:
            return self.floats[name]
        source = self.sources[name]
        if isinstance(source, (RoundSource, ConstantSource, UndefinedSource, AttributeSource, VariableSource,
                               QuantitySource, PeriodSource)):
            return self.index[name]
        i = self.next
        self.next += 1
        _add(self.program, i, source, self.floated, self.floated)
        self.floats[name] = i
        self.names[i] = name
        return i

    def decimal_copy(self, i: int, name: str, rounding: Rounding | None) -> None:
        """Registers under `i` the procedure that computes `name` in decimal and rounds its
        result by `rounding`."""
        source = self.sources[name]
        if isinstance(source, _CHOOSING):
            _add(self.program, i, source, lambda n: self.rounded(n, rounding), self.index.__getitem__)
            return
        if isinstance(source, FormulaSource):
            procedures: list[int] = []
            code = self.inline(name, procedures)
        elif not isinstance(source, MatrixSource):
            code, procedures = "#1", [self.index[name]]
        digits_or_none: int | None = None
        method: RoundingMethod = "HALF-UP"
        if rounding is not None:
            digits, how = rounding
            if how == "CEILING" or how == "FLOOR":
                if isinstance(source, MatrixSource):
                    self.program.add_decimal_matrix_procedure_directed(i, _matrix(source), digits, how)
                else:
                    self.program.add_decimal_formula_procedure_directed(i, code, procedures, digits, how)
                return
            digits_or_none, method = digits, how
        if isinstance(source, MatrixSource):
            self.program.add_decimal_matrix_procedure(i, _matrix(source), digits_or_none, method)
        else:
            self.program.add_decimal_formula_procedure(i, code, procedures, digits_or_none, method)

    def computes(self, name: str) -> bool:
        """Whether `name` is a formula or a matrix, or chooses among sources one of which computes."""
        if name not in self.computing:
            source = self.sources[name]
            self.computing[name] = isinstance(source, (FormulaSource, MatrixSource)) or (
                isinstance(source, _CHOOSING) and any(
                    self.computes(ref) for loc, ref in references(source)
                    if not (isinstance(source, BranchSource) and loc == ("source",))))
        return self.computing[name]

    def inline(self, name: str, procedures: list[int]) -> str:
        """`name`'s formula with its formula inputs written into it, other inputs as substeps
        into `procedures`."""
        source = self.sources[name]
        assert isinstance(source, FormulaSource)
        replacements = {}
        for key, ref in source.inputs.items():
            if isinstance(self.sources[ref], FormulaSource):
                inner = self.inline(ref, procedures)
                if len(inner) <= _MAX_INLINED_FORMULA:
                    replacements[key] = f"({inner})"
                    continue
            j = self.rounded(ref, None)
            if j not in procedures:
                procedures.append(j)
            replacements[key] = f"#{procedures.index(j) + 1}"
        return formulas.substitute(source.formula, replacements)


_BRANCH_METHODS = {
    "date": "add_branching_procedure_with_validity_pred",
    "start_date": "add_branching_procedure_with_execution_pred",
    "quantity": "add_branching_procedure_with_quantity_pred",
    "attribute": "add_branching_procedure_with_match_attr_pred",
    "attribute_range": "add_branching_procedure_with_attr_in_range_pred",
}


def _add(program: Program, i: int, source: Source, index: Callable[[str], int], plain: Callable[[str], int]) -> None:
    """Registers `source` under `i`; `index` gives the procedure of each source it runs, `plain`
    of the source a value branching tests."""
    match source:
        case ConstantSource():
            program.add_constant_procedure(i, source.value)
        case UndefinedSource():
            program.add_undefined_procedure(i, source.title)
        case AttributeSource():
            program.add_getattr_procedure(i, source.attribute)
        case VariableSource():
            program.add_varname_procedure(i, source.variable, source.default)
        case EnvironmentSource():
            program.add_setenv_procedure(i, dict(source.variables), index(source.source))
        case FallbackSource():
            program.add_setfallback_procedure(i, dict(source.variables), index(source.source))
        case FormulaSource():
            inputs = list(source.inputs)
            code = formulas.with_substeps(source.formula, inputs)
            program.add_formula_procedure(i, code, [index(source.inputs[k]) for k in inputs])
        case RoundSource():
            program.add_round_procedure(i, source.digits, source.method, index(source.source))
        case CeilSource():
            program.add_ceil_procedure(i, index(source.source))
        case FloorSource():
            program.add_floor_procedure(i, index(source.source))
        case IdentitySource():
            program.add_identity_procedure(i, index(source.source))
        case QuantitySource():
            program.add_quantity_procedure(i)
        case PeriodSource():
            add = program.add_days_procedure if source.kind == "days" else program.add_months_procedure
            add(i, source.from_, source.to)
        case MinSource():
            program.add_min_procedure(i, [index(n) for n in source.sources])
        case MaxSource():
            program.add_max_procedure(i, [index(n) for n in source.sources])
        case BranchSource():
            branches: list[tuple[Any, ...]] = []
            for b in source.branches:
                target = index(b.source)
                attribute = b.attribute or source.attribute
                if source.on == "attribute":
                    branches.append((attribute, for_module(b.equals), target))
                    continue
                if source.on == "attribute_range":
                    lower, upper = typed_half_open(b.band())
                    branches.append((attribute, for_module(lower), for_module(upper), target))
                else:
                    branches.append((*half_open(b.band()), target))
            otherwise = index(source.otherwise) if source.otherwise is not None else None
            if source.on == "value":
                assert source.source is not None
                program.add_branching_procedure_with_value_pred(i, plain(source.source), branches, otherwise,
                                                                source.backtrack)
            else:
                getattr(program, _BRANCH_METHODS[source.on])(i, branches, otherwise, source.backtrack)
        case MatrixSource():
            program.add_matrix_procedure(i, _matrix(source))


def _matrix(source: MatrixSource) -> MatrixProcedure:
    matrix = MatrixProcedure()
    for row in source.rows:
        cells = MatrixRow()
        for name, add_is, add_range in (
            ("date", cells.add_condition_demand_date_is, cells.add_condition_demand_date_in_range),
            ("start_date", cells.add_condition_start_date_is, cells.add_condition_start_date_in_range),
        ):
            condition = getattr(row, name)
            if isinstance(condition, Range):
                lower, upper = half_open(condition.band())
                add_range(lower or datetime.min, upper or datetime.max)
            elif condition is not None:
                add_is(condition)
        if isinstance(row.quantity, Range):
            lower, upper = half_open(row.quantity.band())
            cells.add_condition_quantity_in_range(-math.inf if lower is None else lower,
                                                  math.inf if upper is None else upper)
        elif row.quantity is not None:
            cells.add_condition_quantity_is(row.quantity)
        for attr, condition in row.attrs.items():
            if isinstance(condition, Range):
                lower, upper = typed_half_open(condition.band())
                cells.add_condition_attr_in_range(attr, for_module(lower), for_module(upper))
            else:
                cells.add_condition_attr_is(attr, for_module(condition))
        for name, value in row.vars.items():
            cells.add_variable(name, value)
        for name, value in row.defaults.items():
            cells.add_default(name, value)
        matrix.add_row(cells, row.result)
    return matrix


__all__ = ["Catalog", "CompiledProduct", "ProductTable", "compile_description", "create_program", "load", "Reference"]
