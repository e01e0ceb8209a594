"""Calls the runtime refuses, each of which a type checker must reject from the stubs alone.

Not run: tests/typing/test_stubs.py runs mypy on this file and checks that every line marked
`# E: text` gets an error containing that text, and that no other line gets one.
"""

from datetime import date, datetime

from Calvora import (
    ExternalObject,
    MatrixProcedure,
    MatrixRow,
    Program,
    TableSpec,
    UnitaryDemand,
    Undefined,
    create_program,
    float_round,
)

day = datetime(2027, 3, 1)
demand = UnitaryDemand(day, 1, day, {})
program = Program()

# Methods that do not exist.
program.add_procedure(1, 2.0)  # E: "Program" has no attribute "add_procedure"
program.run(demand)  # E: "Program" has no attribute "run"
demand.date  # E: "UnitaryDemand" has no attribute "date"

# Missing arguments: the signature lines show defaults or fewer parameters than a call needs.
program.add_round_procedure(4, 2, 3)  # E: Missing positional argument "method" in call to "add_round_procedure"
float_round(2.675)  # E: Missing positional arguments "precision_digits", "rounding_method"
program.add_undefined_procedure(3)  # E: Missing positional argument "title"
program.execute(demand)  # E: Missing positional argument "undefined"

# Keywords: the runtime's names, and none for the positional-only branching builders.
program.add_setenv_procedure(1, env={"x": 1.0}, proc=0)  # E: Unexpected keyword argument "env"
program.add_branching_procedure_with_quantity_pred(1, [], None, backtrack=True)  # E: Unexpected keyword argument "backtrack"

# Wrong argument types.
program.add_constant_procedure("one", 2.0)  # E: Argument 1 to "add_constant_procedure" of "Program" has incompatible type "str"
program.add_constant_procedure(1, "2.0")  # E: Argument 2 to "add_constant_procedure" of "Program" has incompatible type "str"
program.add_round_procedure(4, 2, "HALF_UP", 3)  # E: Argument 3 to "add_round_procedure" of "Program" has incompatible type "Literal['HALF_UP']"
float_round(2.675, 2, "half-up")  # E: Argument 3 to "float_round" has incompatible type "Literal['half-up']"
program.add_branching_procedure_with_quantity_pred(1, [(None, 10, 2)], None, 1)  # E: Argument 4 to "add_branching_procedure_with_quantity_pred" of "Program" has incompatible type "int"
program.add_branching_procedure_with_validity_pred(1, [[day, None, 2]], None, True)  # E: List item 0 has incompatible type "list[int | datetime | None]"
program.add_setenv_procedure(1, {"x": "1.0"}, 0)  # E: Value of type variable "_F" of "add_setenv_procedure" of "Program" cannot be "str"
program.execute({"quantity": 1}, None)  # E: Argument 1 to "execute" of "Program" has incompatible type "dict[str, int]"
program.execute_many(demand, None)  # E: Argument 1 to "execute_many" of "Program" has incompatible type "UnitaryDemand"
UnitaryDemand(date(2027, 3, 1), 1, day, {})  # E: No overload variant of "UnitaryDemand" matches argument types "date", "int", "datetime", "dict[Never, Never]"
UnitaryDemand(day, 1, day, {"colour": None})  # E: Dict entry 0 has incompatible type "str": "None"
ExternalObject("product", "42")  # E: Argument 2 to "ExternalObject" has incompatible type "str"
MatrixProcedure().add_row(MatrixRow(), None)  # E: Argument 2 to "add_row" of "MatrixProcedure" has incompatible type "None"
TableSpec().add_product(program, [("Demand", "date", [(True, day)])], [], [])  # E: List item 0 has incompatible type "tuple[Literal['Demand']
create_program(10.0)  # E: Argument 1 to "create_program" has incompatible type "float"

# Results: a price may be the caller's undefined object, and references have no order.
price: float = program.execute(demand, Undefined)  # E: Argument 2 to "execute" of "Program" has incompatible type "_UndefinedType"
ExternalObject("a", 1) < ExternalObject("b", 2)  # E: Unsupported left operand type for <
