"""Smoke test of an installed Calvora, run by scripts/wheels.sh in a fresh venv outside the source
tree: the package imports from where it was installed, uses the native libraries that its wheel
bundles, prices demands and generates a small table. Each check is one function; add new ones to
CHECKS.

    python -I scripts/smoke_test.py
"""

import sys
from datetime import datetime
from importlib import resources
from pathlib import Path

import Calvora
from Calvora import MatrixProcedure, MatrixRow, Program, TableSpec, UnitaryDemand, float_round

DAY = datetime(2027, 3, 1)


def check_installed_package() -> str:
    location = Path(Calvora.__file__).resolve()
    assert location.is_relative_to(Path(sys.prefix).resolve()), f"imported from {location}"
    assert resources.files("Calvora").joinpath("py.typed").is_file(), "py.typed is missing"
    assert resources.files("Calvora").joinpath("_lowlevel.pyi").is_file(), "the stubs are missing"
    return f"Calvora {Calvora.__version__} from {location.parent}"


def check_bundled_libraries() -> str:
    """The wheel's own copies of oneTBB and PCRE2 are the ones loaded, not the system's."""
    ExternalObject = Calvora.ExternalObject
    assert ExternalObject.from_reference_string("(product.template, 42)") == ExternalObject("product.template", 42)
    mapped = {Path(line.split()[-1]) for line in Path("/proc/self/maps").read_text().splitlines()
              if ".so" in line}
    for library in ("libtbb", "libpcre2-8"):
        loaded = [p for p in mapped if p.name.startswith(library)]
        assert loaded, f"{library} is not loaded"
        # auditwheel names the folder after the normalised distribution name.
        assert all(p.parent.name == "calvora.libs" for p in loaded), f"{library} loaded from {loaded}"
    return "oneTBB and PCRE2 loaded from the wheel's calvora.libs"


def tariff_program() -> Program:
    row = MatrixRow()
    row.add_condition_quantity_in_range(0, 10)
    row.add_variable("base", 4.0)
    tariff = MatrixProcedure()
    tariff.add_row(row, "base * 1.2")
    program = Program()
    program.add_matrix_procedure(1, tariff)
    program.add_constant_procedure(2, 9.99)
    program.add_branching_procedure_with_validity_pred(3, [(datetime(2027, 1, 1), None, 1)], 2, True)
    program.add_round_procedure(4, 2, "HALF-UP", 3)
    return program


def check_pricing() -> str:
    program = tariff_program()
    assert program.execute(UnitaryDemand(DAY, 5, DAY, {}), None) == 4.8
    demands = [UnitaryDemand(DAY, q, DAY, {}) for q in range(1, 2001)]
    prices = program.execute_many(demands, None)
    assert prices == [4.8] * 9 + [9.99] * 1991
    assert float_round(2.675, 2, "HALF-UP") == 2.68
    # Decimal arithmetic: 41.30 x 0.95 is 39.235 and rounds half-up to 39.24 (39.23 in floats).
    program.add_constant_procedure(10, 41.3)
    program.add_decimal_formula_procedure(11, "#1 * 0.95", [10], 2, "HALF-UP")
    assert program.execute(UnitaryDemand(DAY, 5, DAY, {}), None) == 39.24
    return f"priced {len(prices) + 2} demands"


def check_table() -> str:
    spec = TableSpec()
    quantities = [(True, float(q)) for q in range(1, 13)]
    spec.add_product(tariff_program(), [("request", "quantity", quantities)], [], [])
    seed = UnitaryDemand(DAY, 1, DAY, {})
    table = spec.generate_table(0, seed)
    assert table == [([i], 4.8 if i < 9 else 9.99) for i in range(12)]
    streamed = [(i, p) for indices, prices in spec.iter_table_chunks(0, seed, 5) for i, p in zip(indices, prices)]
    assert streamed == table
    return f"generated and streamed a table of {len(table)} rows"


def check_service_assets() -> str:
    """The service's page, scripts and API document are package data: they must be in the wheel
    (the service itself needs the serve extra, which this venv does not have)."""
    from importlib.resources import files

    serve = files("Calvora.serve")
    shipped = ["openapi.json", "static/workbench.html", "static/workbench.js", "static/workbench.css",
               "static/docs.html", "static/docs.js", "static/docs.css"]
    for name in shipped:
        assert serve.joinpath(name).is_file(), f"{name} is not in the installed package"
    return f"{len(shipped)} files of the service's page and API document installed"


CHECKS = [check_installed_package, check_bundled_libraries, check_pricing, check_table, check_service_assets]


def main() -> None:
    for check in CHECKS:
        print(f"ok  {check.__name__}: {check()}")
    print(f"{len(CHECKS)} passed, 0 failed")


if __name__ == "__main__":
    main()
