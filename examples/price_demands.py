"""Build a small pricing program and price a few demands, one at a time and as a batch."""

from datetime import datetime

from Calvora import Program, UnitaryDemand, Undefined


def build_program() -> Program:
    program = Program()
    program.add_getattr_procedure(1, "list_price")      # the demand's own list price
    program.add_varname_procedure(2, "discount", 0.0)   # a variable bound by an environment
    program.add_setenv_procedure(3, {"discount": 0.1}, 2)
    program.add_constant_procedure(4, 12.5)
    # Entry: the last procedure added. The formula and rounding procedures of the full engine
    # combine these; here the entry reads the list price.
    program.add_identity_procedure(5, 1)
    return program


def main() -> None:
    program = build_program()
    day = datetime(2026, 12, 1)
    demands = [
        UnitaryDemand(day, 1, day, {"list_price": 19.9}),
        UnitaryDemand(day, 5, day, {"list_price": 42.0, "colour": "red"}),
        UnitaryDemand(day, 2, day, {"colour": "blue"}),  # no list price: undefined
    ]
    for demand in demands:
        print(f"execute: quantity {demand.attr('colour')!s:>5} -> {program.execute(demand, Undefined)}")
    print("execute_many:", program.execute_many(demands, Undefined))


if __name__ == "__main__":
    main()
