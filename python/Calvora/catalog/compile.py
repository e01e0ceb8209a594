"""Compiling a description into the module's objects: one `Program` per product (a procedure per
source, numbered in dependency order so that the entry comes last) and one `TableSpec` holding
the products that have a table part.

The shape of each source and table attribute was checked when the description was validated
(`schema`); what is checked here needs more than one part of a product, or the engine, and every
finding is kept: unknown source names (with the closest known name), cycles, formulas the module
refuses (its own message and a caret under the token), and unknown or repeated attribute names
in the table part.

The description's parts are sources every product may name as its own; a `product` source builds
the used product's sources into the user's program under the product's name (`net.rate`), so one
program prices the demand from end to end. Tables kept in files are read (`grids`) before checking.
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
from .grids import collector_paused, files_read, read_files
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
    LookupSource,
    MatrixSource,
    MaxSource,
    MinSource,
    PeriodsSource,
    Product,
    PeriodSource,
    ProductSource,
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
    import pyarrow as pa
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
    # Every source a procedure comes from, by the name `names` gives it: the product's own, the
    # description's parts it uses, and the sources of the products it uses (`net.rate`).
    sources: dict[str, Source] = field(default_factory=dict)
    # The rows of a matrix split by a computed attribute: each part's rows as the matrix's own.
    row_maps: dict[int, list[int]] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if not self.sources:
            self.sources = dict(self.product.sources)

    def source(self, index: int) -> Source:
        return self.sources[self.names[index]]

    @cached_property
    def inputs(self) -> "ProductInputs":
        """The attributes the product reads, with the kinds the description gives them."""
        from .inputs import ProductInputs

        # Read from every source built into the program: parts and used products read attributes too.
        everything = Product.model_construct(entry=self.product.entry, sources=self.sources, table=self.product.table)
        return ProductInputs.of(self.name, everything)

    @cached_property
    def arithmetic_only(self) -> frozenset[str]:
        """The attributes whose values only feed arithmetic (see `inputs.arithmetic_only`); none
        where the product uses parts or other products, whose sources name theirs differently."""
        from .inputs import arithmetic_only

        if self.sources.keys() != self.product.sources.keys():
            return frozenset()
        return arithmetic_only(self.product)

    @cached_property
    def tested(self) -> dict[str, list[Any]]:
        """The values branches and matrix rows compare each attribute with (`inputs.tested_values`),
        and each one's `value_key`s, for the warnings about values none of them takes."""
        from .inputs import tested_values

        return tested_values(self.product)

    @cached_property
    def tested_keys(self) -> dict[str, frozenset[tuple[str, Any]]]:
        from .inputs import value_key

        return {name: frozenset(value_key(v) for v in values) for name, values in self.tested.items()}

    @cached_property
    def tested_as_sent(self) -> dict[tuple[str, type, Any], bool]:
        """Whether a value sent for an attribute (`(name, type, value)`) is made one of its tested
        values: filled by the service as demands arrive, so that each distinct value sent is read
        once. A product never changes once compiled; a reload compiles new ones."""
        return {}

    @cached_property
    def reason_pieces(self) -> dict[Any, Any]:
        """The parts of reasons that name a value, by the subject tested and the value as sent
        (`explanations.reasons.worded_decided`): filled as batches are worded, so that each
        distinct value is made its kind and written once."""
        return {}

    def parse_attr(self, name: str, text: str) -> Any:
        """An attribute's value from text, read as the kind the description gives the
        attribute (`article=10023` stays text where the article samples are text). Raises
        `DemandError` for an attribute the product does not read, with the closest name."""
        return self.inputs.parse_attr(name, text)

    def demand_from_mapping(self, data: Mapping[str, Any]) -> DemandData:
        """A demand from `date`, `quantity`, `start_date` and attribute fields as JSON or a form
        gives them, every value made its declared kind (see `parse_attr`)."""
        return self.inputs.demand_from_mapping(data)

    def demand_from_json(self, data: Mapping[str, Any]) -> DemandData:
        """A demand from fields as the service's JSON and Arrow routes price them: text stays
        text (see `ProductInputs.demand_from_json`)."""
        return self.inputs.demand_from_json(data)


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
    # Every file the description reads (its tables), resolved: with the description itself, the
    # files that make up one version of it, to watch and to swap in together.
    files: list[Path] = field(default_factory=list)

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

    def price_frame(self, product: str, data: Any, *, reasons: bool = False) -> "pa.Table":
        """Every row of a data frame priced: `data` is any object with `__arrow_c_stream__`
        (a pyarrow table or reader, a polars or pandas frame, a DuckDB relation) or a mapping of
        columns named `date`, `quantity`, `start_date` and one per attribute, read as
        `calvora price --demands` reads a file. Returns a pyarrow Table of `data`'s columns
        followed by `price` (null where there is none) and, with `reasons`, `reason`; see
        `Calvora.jobs.frames.price_frame`. Needs pyarrow."""
        if frame_pricer is None:  # pragma: no cover - set whenever the package is imported
            raise RuntimeError("Calvora.jobs.frames was not imported")
        return frame_pricer(self, product, data, reasons=reasons)


# Pricing a data frame reads its columns as a demand file's are read, in `jobs.frames`, a room
# above this one; that module puts its function here when it is imported, which importing the
# package does. (Importing it from here would make a cycle of the two rooms.)
frame_pricer: Callable[..., "pa.Table"] | None = None


def load(source: str | os.PathLike[str] | Mapping[str, Any] | Description) -> Catalog:
    """Read, validate and compile a description (a .toml or .json file, a dict, or a
    `Description`). Raises `DescriptionError` listing every problem found."""
    return _compile_in_full(*read_description_in_full(source))


def load_bytes(data: bytes, path: str | os.PathLike[str]) -> Catalog:
    """As `load` for the contents of the description file `path`, already read by the caller; the
    files it names are read from beside `path`."""
    return _compile_in_full(*description_from_bytes(data, Path(path)))


def _compile_in_full(description: Description, file: str | None, text: str | None, problems: list[Problem]) -> Catalog:
    base = Path(file).parent if file is not None else Path.cwd()
    problems += read_files(description, base)
    checked = _check(description, problems)
    if problems:
        if text is not None:
            lines = TomlLines(text)
            problems = [replace(p, line=lines.line_of(p.loc)) if p.line is None else p for p in problems]
        raise DescriptionError(problems, file)
    catalog = _build(description, checked, file)
    catalog.text = text
    catalog.files = files_read(description, base)
    return catalog


def compile_description(description: Description, *, file: str | os.PathLike[str] | None = None) -> Catalog:
    """Compile a validated description; the files it reads are found beside `file` (or in the
    current folder)."""
    problems = read_files(description, Path(file).parent if file is not None else Path.cwd())
    checked = _check(description, problems)
    if problems:
        raise DescriptionError(problems, file)
    return _build(description, checked, file)


def _check(description: Description, problems: list[Problem]) -> dict[str, "_Checker"]:
    _check_parts(description, problems)
    checked = {name: _Checker(name, product, problems, description.parts)
               for name, product in description.products.items()}
    for checker in checked.values():
        checker.check()
    _check_products_used(description, checked, problems)
    return checked


def _check_parts(description: Description, problems: list[Problem]) -> None:
    """Parts refer to parts only, so that a part prices alike in every product that uses it."""
    parts = description.parts
    for name, source in parts.items():
        for loc, ref in references(source):
            if ref not in parts:
                hint = get_close_matches(ref, list(parts), n=1)
                problems.append(Problem(path_of(("parts", name, *loc)), f"unknown part {shown(ref)}" + (
                    f'; did you mean "{hint[0]}"?' if hint else "; a part refers to other parts only"),
                    loc=("parts", name, *loc)))
    for product_name, product in description.products.items():
        for name in product.sources:
            if name in parts:
                loc = ("products", product_name, "sources", name)
                problems.append(Problem(path_of(loc), f"a part is named {shown(name)} too: rename one of them, "
                                                      "so that each name means one source", loc=loc))


def _check_products_used(description: Description, checked: dict[str, "_Checker"], problems: list[Problem]) -> None:
    """Products that use products: every one named exists, and none uses itself, directly or
    through others (its price would be its own input)."""
    uses: dict[str, list[tuple[tuple[Any, ...], str]]] = {}
    for product_name, checker in checked.items():
        found = uses.setdefault(product_name, [])
        for name in checker.order or checker.sources:
            source = checker.sources.get(name)
            if isinstance(source, ProductSource):
                where = ("parts", name) if name in description.parts else ("products", product_name, "sources", name)
                if source.product not in description.products:
                    hint = get_close_matches(source.product, list(description.products), n=1)
                    problems.append(Problem(path_of((*where, "product")), f"unknown product {shown(source.product)}"
                                            + (f'; did you mean "{hint[0]}"?' if hint else ""),
                                            loc=(*where, "product")))
                else:
                    found.append((where, source.product))
    state: dict[str, int] = {}  # 1 on the current path, 2 done

    def visit(product: str, path: list[str]) -> None:
        state[product] = 1
        for where, used in uses.get(product, []):
            if state.get(used) == 1:
                cycle = " -> ".join(path[path.index(used):] + [used])
                problems.append(Problem(path_of((*where, "product")), f"products use each other in a cycle: {cycle}",
                                        loc=(*where, "product")))
            elif used not in state:
                visit(used, [*path, used])
        state[product] = 2

    for product in uses:
        if product not in state:
            visit(product, [product])


def _build(description: Description, checked: dict[str, "_Checker"], file: str | os.PathLike[str] | None) -> Catalog:
    spec, streams = TableSpec(), TableSpec()
    # The products that number the tables price each table with a constant: only the samples
    # they apply matter.
    unpriced = create_program(1)
    unpriced.add_constant_procedure(1, 0.0)
    products = {}
    for name, checker in checked.items():
        compiled = checker.build(checked)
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
    def __init__(self, name: str, product: Product, problems: list[Problem],
                 parts: Mapping[str, Source] | None = None) -> None:
        self.name, self.product, self.problems = name, product, problems
        self.parts = dict(parts or {})
        # The names a product's sources may refer to: its own sources and the description's parts.
        self.sources: dict[str, Source] = {**self.parts, **product.sources}
        self.order: list[str] = []

    def at(self, *loc: Any) -> str:
        return path_of(("products", self.name, *loc))

    def problem(self, loc: tuple[Any, ...], message: str, detail: str | None = None) -> None:
        self.problems.append(Problem(self.at(*loc), message, detail=detail, loc=("products", self.name, *loc)))

    def formula_problem(self, loc: tuple[Any, ...], found: formulas.FormulaProblem) -> None:
        self.problems.append(Problem(self.at(*loc), found.message, column=found.column, detail=found.caret,
                                     loc=("products", self.name, *loc), engine=found.engine))

    def check(self) -> None:
        sources = self.sources
        known = list(sources)
        if self.product.entry not in sources:
            self.unknown(("entry",), self.product.entry, known)
        for name, source in self.product.sources.items():
            for loc, ref in references(source):
                if ref not in sources:
                    self.unknown(("sources", name, *loc), ref, known)
            if isinstance(source, FormulaSource):
                self.check_formula(name, source)
            elif isinstance(source, MatrixSource):
                if source.file is None:
                    for i, row in enumerate(source.rows):
                        self.check_row_formula(("sources", name, "rows", i), row)
                self.check_by(name, source)
            elif isinstance(source, LookupSource) and source.source is not None:
                for key in source.values:
                    if _numeric_key(key) is None:
                        self.problem(("sources", name, "values", key),
                                     f"the key {shown(key)} is not a number, and the price of "
                                     f"{shown(source.source)} it is compared with always is")
                        break
        self.order = self.dependency_order()
        if self.product.table is not None:
            self.check_table()

    def unknown(self, loc: tuple[Any, ...], name: str, known: list[str]) -> None:
        hint = get_close_matches(name, known, n=1)
        self.problem(loc, f"unknown source {shown(name)}" + (f'; did you mean "{hint[0]}"?' if hint else ""))

    def check_by(self, name: str, source: MatrixSource) -> None:
        """A computed attribute is compared by equality with numbers: the engine tests a price
        against ranges, and each value the rows name becomes one."""
        for attr in source.by:
            for r, row in enumerate(source.rows):
                condition = row.attrs.get(attr)
                if condition is not None and not isinstance(condition, float):
                    where = ("sources", name, "by", attr) if source.file else ("sources", name, "rows", r, "attrs", attr)
                    self.problem(where, f"{attr} is the price of {shown(source.by[attr])}, so rows compare it with "
                                        f"numbers; row {r + 1} compares it with {shown(condition)}")
                    break

    def dependency_order(self) -> list[str]:
        """Sources children first, the entry last; a cycle is reported once, where it closes."""
        sources = self.sources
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
        # The parts come in through the references that reach them: a part no source of this
        # product uses is not built into its program.
        own = list(self.product.sources)
        for name in [entry, *own] if entry in sources else own:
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

    def build(self, checked: Mapping[str, "_Checker"]) -> CompiledProduct:
        program = create_program(len(self.order))
        builder = _Builder(program, self.sources, checked, exact=self.product.arithmetic == "decimal")
        for name in self.order:
            builder.add(name)
        compiled = CompiledProduct(self.name, program, builder.names, self.product, decimal=builder.decimal,
                                   sources=builder.shown, row_maps=builder.row_maps)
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

    def __init__(self, program: Program, sources: Mapping[str, Source],
                 checked: Mapping[str, "_Checker"] | None = None, prefix: str = "", exact: bool = True) -> None:
        self.program, self.sources, self.exact = program, sources, exact
        self.checked, self.prefix = checked or {}, prefix
        self.shown: dict[str, Source] = {}  # each source by the name the explanation gives it
        self.row_maps: dict[int, list[int]] = {}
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
        elif isinstance(source, ProductSource):
            # The used product's sources are built into this program under its name, so that
            # the explanation shows them once, under the source that uses them.
            checker = self.checked[source.product]
            inner = _Builder(self.program, checker.sources, self.checked, f"{self.prefix}{source.product}.",
                             exact=checker.product.arithmetic == "decimal")
            inner.next = self.next
            for used in checker.order:
                inner.add(used)
            self.next = inner.next
            self.names.update(inner.names)
            self.decimal.update(inner.decimal)
            self.shown.update(inner.shown)
            self.row_maps.update(inner.row_maps)
            self.program.add_identity_procedure(self.fresh(name), inner.index[checker.product.entry])
        elif isinstance(source, LookupSource):
            self.lookup(name, source)
        elif isinstance(source, PeriodsSource):
            method = _BRANCH_METHODS[source.on]
            starts = [p.from_ for p in source.periods]
            ends: list[datetime | None] = [*starts[1:], None]
            branches = [(start, end, self.helper(name, self.program.add_constant_procedure, p.value))
                        for p, start, end in zip(source.periods, starts, ends)]
            getattr(self.program, method)(self.fresh(name), branches, None, False)
        elif isinstance(source, MatrixSource) and source.by:
            self.split_matrix(self.fresh(name), source, list(enumerate(source.rows)), list(source.by.items()), None)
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
        self.names[i] = self.prefix + name
        self.shown[self.prefix + name] = self.sources[name]
        self.next += 1
        return i

    def helper(self, name: str, add: Callable[..., None], *args: Any) -> int:
        """A procedure that only builds the source `name` (a lookup's miss, a period's value), shown
        under its name: `add(index, *args)`."""
        i = self.next
        self.next += 1
        add(i, *args)
        self.names[i] = self.prefix + name
        return i

    def lookup(self, name: str, source: LookupSource) -> None:
        what = source.attribute if source.attribute is not None else source.source
        miss = self.helper(name, self.program.add_undefined_procedure, missing_title(name, what))
        if source.environments:
            assert source.then is not None
            then = self.index[source.then]
            targets = {env: self.helper(name, self.program.add_setenv_procedure, dict(variables), then)
                       for env, variables in source.environments.items()}
        else:
            targets = {}
        keyed = [(key, float(value) if isinstance(value, float) else targets[value])
                 for key, value in source.values.items()]
        if source.attribute is not None and not source.environments:
            # A matrix keyed by the attribute finds a text key without trying each row; its miss
            # passes to the second branch of a backtracking branching, which names the reason.
            matrix = MatrixProcedure()
            for key, value in keyed:
                cells = MatrixRow()
                cells.add_condition_attr_is(source.attribute, key)
                matrix.add_row(cells, value)
            found = self.helper(name, self.program.add_matrix_procedure, matrix)
            self.program.add_branching_procedure_with_validity_pred(
                self.fresh(name), [(None, None, found), (None, None, miss)], None, True)
            return
        values = {value: self.helper(name, self.program.add_constant_procedure, value)
                  for _, value in keyed if isinstance(value, float)}
        target = {key: targets[value] if isinstance(value, str) else values[value] for key, value in source.values.items()}
        if source.attribute is not None:
            branches = [(source.attribute, key, target[key]) for key, _ in keyed]
            self.program.add_branching_procedure_with_match_attr_pred(self.fresh(name), branches, miss, False)
        else:
            assert source.source is not None
            ranges = [(k, math.nextafter(k, math.inf), target[key]) for key, _ in keyed
                      if (k := _numeric_key(key)) is not None]
            self.program.add_branching_procedure_with_value_pred(self.fresh(name), self.index[source.source], ranges,
                                                                 miss, False)

    def split_matrix(self, i: int, source: MatrixSource, rows: list[tuple[int, Row]], by: list[tuple[str, str]],
                     rounding: Rounding | None) -> None:
        """A matrix that compares attributes standing for prices (`by`): a branching on the
        first one's price, one branch per value the rows name, each to the rows that accept the
        value (it, or no condition on it) without that condition, in their order; the rows
        without a condition on it are the otherwise."""
        if not by:
            self.row_maps[i] = [r for r, _ in rows]
            matrix = _matrix(MatrixSource.model_construct(kind="matrix", rows=[row for _, row in rows]))
            if rounding is None and not self.exact:
                self.program.add_matrix_procedure(i, matrix)
            else:
                self.decimal[i] = rounding
                self.add_decimal_matrix(i, matrix, rounding)
            return
        (attr, price), rest = by[0], by[1:]
        keys = list(dict.fromkeys(c for _, row in rows if isinstance(c := row.attrs.get(attr), float)))

        def without(kept: list[tuple[int, Row]]) -> list[tuple[int, Row]]:
            return [(r, row.model_copy(update={"attrs": {a: c for a, c in row.attrs.items() if a != attr}}))
                    for r, row in kept]

        def part(kept: list[tuple[int, Row]]) -> int:
            j = self.next
            self.next += 1
            self.names[j] = self.names[i]
            self.split_matrix(j, source, without(kept), rest, rounding)
            return j

        branches = [(k, math.nextafter(k, math.inf), part([(r, row) for r, row in rows if row.attrs.get(attr) in (None, k)]))
                    for k in keys]
        wild = [(r, row) for r, row in rows if attr not in row.attrs]
        otherwise = part(wild) if wild else None
        self.program.add_branching_procedure_with_value_pred(i, self.index[price], branches, otherwise, False)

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
        self.names[i] = self.prefix + name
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
        if isinstance(source, MatrixSource) and source.by:
            self.names[i] = self.prefix + name
            self.split_matrix(i, source, list(enumerate(source.rows)), list(source.by.items()), rounding)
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

    def add_decimal_matrix(self, i: int, matrix: MatrixProcedure, rounding: Rounding | None) -> None:
        """Registers `matrix` under `i` as a decimal procedure rounding its result by `rounding`."""
        if rounding is None:
            self.program.add_decimal_matrix_procedure(i, matrix, None, "HALF-UP")
            return
        digits, how = rounding
        if how == "CEILING" or how == "FLOOR":
            self.program.add_decimal_matrix_procedure_directed(i, matrix, digits, how)
        else:
            self.program.add_decimal_matrix_procedure(i, matrix, digits, how)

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


def missing_title(name: str, what: str | None) -> str:
    """The reason a lookup gives for a key it does not hold; the explanation adds the value."""
    return f"{what} is not in the table {shown(name)}"


def _numeric_key(key: str) -> float | None:
    try:
        number = float(key)
    except ValueError:
        return None
    return number if math.isfinite(number) and key.strip() == key else None


def _matrix(source: MatrixSource) -> MatrixProcedure:
    # Written for speed: a grid read from a file has 100,000 rows and more.
    matrix = MatrixProcedure()
    add_row = matrix.add_row
    with collector_paused():
        _add_rows(source.rows, add_row)
    return matrix


def _add_rows(rows: list[Row], add_row: Callable[[MatrixRow, str | float], None]) -> None:
    for row in rows:
        cells = MatrixRow()
        if row.date is not None:
            _date_condition(row.date, cells.add_condition_demand_date_is, cells.add_condition_demand_date_in_range)
        if row.start_date is not None:
            _date_condition(row.start_date, cells.add_condition_start_date_is, cells.add_condition_start_date_in_range)
        quantity = row.quantity
        if isinstance(quantity, Range):
            low, high = half_open(quantity.band())
            cells.add_condition_quantity_in_range(-math.inf if low is None else low, math.inf if high is None else high)
        elif quantity is not None:
            cells.add_condition_quantity_is(quantity)
        condition: Any
        for attr, condition in row.attrs.items():
            if isinstance(condition, Range):
                lower, upper = typed_half_open(condition.band())
                cells.add_condition_attr_in_range(attr, lower if type(lower) in _PLAIN else for_module(lower),
                                                  upper if type(upper) in _PLAIN else for_module(upper))
            else:
                cells.add_condition_attr_is(attr, condition if type(condition) in _PLAIN else for_module(condition))
        if row.vars:
            for name, value in row.vars.items():
                cells.add_variable(name, value)
        if row.defaults:
            for name, value in row.defaults.items():
                cells.add_default(name, value)
        add_row(cells, row.result)


_PLAIN = (float, str)  # values the module takes as they are


def _date_condition(condition: Any, add_is: Callable[[datetime], None],
                    add_range: Callable[[datetime, datetime], None]) -> None:
    if isinstance(condition, Range):
        lower, upper = half_open(condition.band())
        add_range(lower or datetime.min, upper or datetime.max)
    else:
        add_is(condition)


__all__ = ["Catalog", "CompiledProduct", "ProductTable", "compile_description", "create_program", "load", "Reference"]
