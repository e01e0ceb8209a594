"""The public API as annotated code uses it: run by pytest and checked by `mypy --strict`.

Each `assert_type` is a no-op at run time and a check for mypy, so the stubs' result types are
pinned down where a user would rely on them; the assertions check that the runtime agrees.
"""

from datetime import datetime, timedelta
from typing import TYPE_CHECKING, assert_type

import Calvora
from Calvora import (
    ExternalObject,
    PriceWrapper,
    Program,
    TableSpec,
    Undefined,
    UnitaryDemand,
    create_program,
    float_round,
)
from Calvora.typing import AttrSpec, ColumnSpec, TableChunk, TableItem, TypedValue

if TYPE_CHECKING:
    from Calvora._lowlevel import TableChunkGenerator

DAY = datetime(2027, 3, 1)


def tariff_program() -> Program:
    """A weight times a rate bound by an environment, for small quantities; a list price for
    the others; rounded. Built through keywords where the runtime takes them."""
    program = create_program()
    program.add_getattr_procedure(index=1, attr="weight")
    program.add_varname_procedure(2, "rate", default=1.0)
    program.add_formula_procedure(3, "#1 * #2", procedures=[1, 2])
    program.add_setenv_procedure(4, environment={"rate": 1.2}, proc=3)
    program.add_constant_procedure(5, value=9.99)
    program.add_branching_procedure_with_quantity_pred(6, [(None, 10, 4)], 5, False)
    program.add_round_procedure(index=7, digits=2, method="HALF-UP", proc=6)
    return program


def test_prices_and_undefined_results_keep_their_types() -> None:
    program = tariff_program()
    assert_type(program.procedure_index, int)
    price = program.execute(UnitaryDemand(DAY, 5, DAY, {"weight": 4}), Undefined)
    assert_type(price, float | Calvora._UndefinedType)
    assert price == 4.8

    program.add_undefined_procedure(8, None)
    missing = program.execute(UnitaryDemand.default(), None)
    assert_type(missing, float | None)
    assert missing is None

    marker = object()
    batch = program.execute_many([UnitaryDemand(DAY, q, DAY, {}) for q in (1, 20)], marker)
    assert_type(batch, list[float | object])
    assert batch == [marker, marker]


def test_attribute_values_in_and_out() -> None:
    weights: dict[str, float] = {"weight": 2.5}  # a narrower dict than the attribute values
    demand = UnitaryDemand(DAY, 1, DAY, weights).replace_attr("model", ("product.template", 7))
    model = demand.attr("model")
    assert_type(model, TypedValue | None)
    assert model == ExternalObject("product.template", 7)
    mixed = UnitaryDemand(DAY, 1.0, DAY, {"colour": "red", "delay": timedelta(days=1), "at": DAY})
    assert mixed.attr("delay") == timedelta(days=1)
    assert_type(ExternalObject.from_reference_string("(product, 3)"), ExternalObject)
    wrapped = PriceWrapper(1.5)
    assert_type(wrapped.value, object)
    assert wrapped == PriceWrapper(1.5)


def test_rounding_methods() -> None:
    assert_type(float_round(2.675, 2, "HALF-UP"), float)
    assert float_round(2.675, 2, "HALF-UP") == 2.68
    program = Program(capacity=3)
    program.add_constant_procedure(1, -1.001)
    program.add_round_procedure(2, 2, "UP", 1)
    assert program.execute(UnitaryDemand.default(), None) == -1.01


def test_tables_whole_and_streamed() -> None:
    attrs: list[AttrSpec] = [
        ("commodity", "zone", [(True, "eu"), (False, "moon")]),
        ("request", "quantity", [(True, 1), (True, 50)]),
    ]
    columns: list[ColumnSpec] = [([1], True, True)]
    spec = TableSpec()
    spec.add_product(tariff_program(), attrs, [0], columns)
    seed = UnitaryDemand(DAY, 1, DAY, {"zone": "eu", "weight": 4})

    table = spec.generate_table(0, seed)
    assert_type(table, list[TableItem])
    assert table == [([0], 4.8), ([1], 9.99)]

    chunks: TableChunkGenerator = spec.iter_table_chunks(0, seed, 1)
    streamed: list[TableChunk] = list(chunks)
    assert streamed == [([[0]], [4.8]), ([[1]], [9.99])]
    owner, name, domains = spec.product_spec(0)[0][1]
    assert (owner, name, domains) == ("request", "quantity", [(True, 1.0), (True, 50.0)])
