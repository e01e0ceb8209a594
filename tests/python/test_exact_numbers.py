"""Exact numbers in descriptions: every number a product computes (formulas, `min`/`max`,
`ceil`/`floor`/`round`, the values a branch compares) equals a decimal hand calculation on the
inputs' shortest decimal forms; `arithmetic = "float"` on a product computes in floats instead.
The courier tariff is the one the description guide works through."""

from datetime import datetime

import pytest

import Calvora
from Calvora import DemandData, Program

DAY = datetime(2027, 1, 1)


def courier(arithmetic: str | None = None) -> Calvora.Catalog:
    """Chargeable weight = max(actual kg, L x W x H / 5000); weight bands, per started kg above
    20 kg, a minimum charge, a fuel surcharge and VAT, rounded to cents."""
    sources = {
        "kg": {"kind": "attribute", "attribute": "kg"},
        "length": {"kind": "attribute", "attribute": "length"},
        "width": {"kind": "attribute", "attribute": "width"},
        "height": {"kind": "attribute", "attribute": "height"},
        "volumetric": {"kind": "formula", "formula": "l * w * h / 5000",
                       "inputs": {"l": "length", "w": "width", "h": "height"}},
        "chargeable": {"kind": "max", "sources": ["kg", "volumetric"]},
        "above_20": {"kind": "formula", "formula": "c - 20", "inputs": {"c": "chargeable"}},
        "started_kg": {"kind": "ceil", "source": "above_20"},
        "heavy": {"kind": "formula", "formula": "12.40 + started * 0.45", "inputs": {"started": "started_kg"}},
        "small": {"kind": "constant", "value": 5.20},
        "medium": {"kind": "constant", "value": 6.90},
        "large": {"kind": "constant", "value": 9.80},
        "band": {"kind": "branch", "on": "value", "source": "chargeable", "otherwise": "heavy", "branches": [
            {"to": 2, "source": "small"}, {"from": 2, "to": 5, "source": "medium"},
            {"from": 5, "to": 20, "source": "large"}]},
        "minimum": {"kind": "constant", "value": 6.0},
        "charged": {"kind": "max", "sources": ["band", "minimum"]},
        "with_fuel": {"kind": "formula", "formula": "charged * 1.085", "inputs": {"charged": "charged"}},
        "gross": {"kind": "formula", "formula": "net * 1.19", "inputs": {"net": "with_fuel"}},
        "price": {"kind": "round", "source": "gross", "digits": 2},
    }
    product: dict = {"entry": "price", "sources": sources}
    if arithmetic is not None:
        product["arithmetic"] = arithmetic
    return Calvora.load({"products": {"courier": product}})


def parcel(kg: float, length: float, width: float, height: float) -> DemandData:
    return DemandData(DAY, 1, attrs={"kg": kg, "length": length, "width": width, "height": height})


@pytest.mark.parametrize("demand, exact, in_floats", [
    # 62.5 x 100 x 17.6 / 5000 is 22 kg: two started kg above 20 (floats make it 22.000000000000004,
    # three started kg).
    (parcel(3.0, 62.5, 100.0, 17.6), 17.17, 17.75),
    # 20.3 kg: one started kg; 2.0 kg and 5.0 kg on a break belong to the band above.
    (parcel(20.3, 10.0, 10.0, 10.0), 16.59, 16.59),
    (parcel(2.0, 10.0, 10.0, 10.0), 8.91, 8.91),
    (parcel(5.0, 10.0, 10.0, 10.0), 12.65, 12.65),
    # The minimum charge, and a volumetric weight of exactly 2 kg (10 x 20 x 50 / 5000).
    (parcel(0.5, 10.0, 10.0, 10.0), 7.75, 7.75),
    (parcel(0.5, 10.0, 20.0, 50.0), 8.91, 8.91),
])
def test_courier_tariff_prices_as_a_decimal_hand_calculation(demand, exact, in_floats):
    assert courier().price("courier", demand) == exact
    assert courier("float").price("courier", demand) == in_floats


def test_every_computed_value_is_exact_in_the_explanation_and_in_batches():
    product = courier().product("courier")
    demand = parcel(3.0, 62.5, 100.0, 17.6)
    values = {step.name: step.value for step in Calvora.explain(product, demand).steps}
    assert (values["volumetric"], values["chargeable"], values["above_20"], values["started_kg"]) == (22, 22, 2, 2)
    assert values["price"] == 17.17  # 13.30 * 1.085 * 1.19 = 17.172295
    # The batch and table executors give what one execution gives.
    demands = [parcel(3.0, 62.5, 100.0, 17.6).to_demand(), parcel(21.0, 1.0, 1.0, 1.0).to_demand()]
    assert product.program.execute_many(demands, None) == [17.17, 16.59]


@pytest.mark.parametrize("sources, expected", [
    # floor and ceil of a quotient that a float puts on the wrong side of a whole number
    ({"x": {"kind": "formula", "formula": "0.1 * 3 - 0.3"}, "entry": {"kind": "ceil", "source": "x"}}, 0.0),
    ({"x": {"kind": "formula", "formula": "(0.1 + 0.2) * 10"}, "entry": {"kind": "ceil", "source": "x"}}, 3.0),
    ({"x": {"kind": "formula", "formula": "-(0.1 + 0.2) * 10"}, "entry": {"kind": "floor", "source": "x"}}, -3.0),
    # max of computed values, and a value branch on a sum that floats put below its bound
    ({"a": {"kind": "formula", "formula": "0.1 + 0.2"}, "b": {"kind": "constant", "value": 0.3},
      "entry": {"kind": "max", "sources": ["a", "b"]}}, 0.3),
    ({"a": {"kind": "formula", "formula": "0.7 + 0.1"}, "yes": {"kind": "constant", "value": 1.0},
      "no": {"kind": "constant", "value": 2.0},
      "entry": {"kind": "branch", "on": "value", "source": "a", "otherwise": "no",
                "branches": [{"from": 0.8, "source": "yes"}]}}, 1.0),
    # a round of a ceil of a formula (chained roundings)
    ({"x": {"kind": "formula", "formula": "4.35 * 100"}, "c": {"kind": "floor", "source": "x"},
      "entry": {"kind": "formula", "formula": "c / 100", "inputs": {"c": "c"}}}, 4.35),
])
def test_ceil_floor_min_max_and_branches_act_on_exact_values(sources, expected):
    product = {"entry": "entry", "sources": sources}
    assert Calvora.load({"products": {"p": product}}).price("p", DemandData(DAY, 1)) == expected
    in_floats = Calvora.load({"products": {"p": {**product, "arithmetic": "float"}}})
    assert in_floats.price("p", DemandData(DAY, 1)) != expected  # each case is one floats get wrong


def test_a_float_round_rounds_what_floats_compute_under_it():
    # The per-round opt-out keeps its meaning in an exact product: 41.3 * 0.95 is
    # 39.23499999999999 in floats, rounded HALF-UP to 39.23, where the exact 39.235 gives 39.24.
    sources = {"list": {"kind": "attribute", "attribute": "list"},
               "net": {"kind": "formula", "formula": "list * 0.95", "inputs": {"list": "list"}},
               "exact": {"kind": "round", "source": "net"},
               "floats": {"kind": "round", "source": "net", "arithmetic": "float"},
               "both": {"kind": "formula", "formula": "a * 1000 + b", "inputs": {"a": "exact", "b": "floats"}}}
    catalog = Calvora.load({"products": {"p": {"entry": "both", "sources": sources}}})
    assert catalog.price("p", DemandData(DAY, 1, attrs={"list": 41.3})) == 39240 + 39.23


def test_directed_decimal_procedures_round_toward_an_infinity(make_demand):
    program = Program()
    program.add_constant_procedure(1, 62.5)
    program.add_decimal_formula_procedure_directed(2, "#1 * 100 * 17.6 / 5000 - 20", [1], 0, "CEILING")
    assert program.execute(make_demand(), None) == 2.0
    program.add_decimal_formula_procedure_directed(3, "-#1 / 100", [1], 1, "FLOOR")
    program.add_identity_procedure(4, 3)
    assert program.execute(make_demand(), None) == -0.7
    assert program.copy().execute_many([make_demand()], None) == [-0.7]
    with pytest.raises(ValueError, match='Invalid rounding direction \'UP\' \\(expected "CEILING" or "FLOOR"\\)'):
        program.add_decimal_formula_procedure_directed(5, "#1", [1], 0, "UP")
    with pytest.raises(TypeError):
        program.add_decimal_matrix_procedure_directed(5, Calvora.MatrixProcedure(), 0)  # the direction is required
    with pytest.raises(OverflowError) as info:
        program.add_decimal_matrix_procedure_directed(5, Calvora.MatrixProcedure(), 256, "FLOOR")
    assert info.value.__notes__ == ["while processing 'digits'"]
    assert program.procedure_index == 4
