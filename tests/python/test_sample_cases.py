"""One table of sample cases, tests/cases/samples.tsv, run through every enumerator of table
demands: the module's table cursor (generate_table, iter_table_chunks, table_stream) and the
pure-Python reference, generate_demand_datas. tests/core/tables/tables_test.cpp runs the same table
through the engine's build_demand. Refusals are compared as exact messages."""

import re
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from Calvora import DemandData, MatrixProcedure, MatrixRow, Program, TableSpec, generate_demand_datas

CASES = Path(__file__).resolve().parents[1] / "cases" / "samples.tsv"
SEED = DemandData(datetime(2024, 3, 1), 2.0, datetime(2024, 2, 1), {"color": "red", "size": 3.0})


def parse_sample(text):
    """A sample from the engine's diagnostic form (None, Number(1.5), Str("a \\"b\\""), ...)."""
    if text == "None":
        return None
    kind, body = re.fullmatch(r"(\w+)\((.*)\)", text).groups()
    if kind == "Number":
        return float(body)
    if kind == "Str":
        return re.sub(r"\\(.)", r"\1", re.fullmatch(r'"(.*)"', body)[1])
    if kind == "DateTime":
        when, nanos = body.split(".")
        assert int(nanos) % 1000 == 0, "Python date-times hold microseconds"
        return datetime.fromisoformat(when).replace(microsecond=int(nanos) // 1000)
    if kind == "Duration":
        seconds, nanos = re.fullmatch(r"(-?\d+)s (\d+)ns", body).groups()
        return timedelta(seconds=int(seconds), microseconds=int(nanos) // 1000)
    if kind == "Reference":
        name, id = re.fullmatch(r'"(.*)", (\d+)', body).groups()
        return (name, int(id))
    raise ValueError(f"unknown sample form {text}")


def cases():
    rows = [line.split("\t") for line in CASES.read_text().splitlines() if line and not line.startswith("#")]
    assert all(len(row) == 4 for row in rows)
    return [pytest.param(owner, name, parse_sample(sample), outcome, id=f"{owner}-{name}-{sample}")
            for owner, name, sample, outcome in rows]


def matching(data):
    """A program priced 1.0 for exactly `data`'s date, start date, quantity and attributes."""
    row = MatrixRow()
    row.add_condition_demand_date_is(data.date)
    row.add_condition_start_date_is(data.start_date or data.date)
    row.add_condition_quantity_is(data.quantity)
    for name, value in data.attrs.items():
        row.add_condition_attr_is(name, value)
    matrix = MatrixProcedure()
    matrix.add_row(row, 1.0)
    program = Program()
    program.add_matrix_procedure(1, matrix)
    return program


def engine_runs(spec, seed):
    """What each of the module's enumerators makes of the product's one row."""
    pa = pytest.importorskip("pyarrow")
    yield "generate_table", lambda: [price for _, price in spec.generate_table(0, seed)]
    yield "iter_table_chunks", lambda: [p for _, prices in spec.iter_table_chunks(0, seed, 16) for p in prices]
    yield "table_stream", lambda: pa.table(spec.table_stream(0, seed)).column("price").to_pylist()


@pytest.mark.parametrize("owner, name, sample, outcome", cases())
def test_every_enumerator_applies_the_sample_as_the_case_says(owner, name, sample, outcome):
    # A valid attribute first: a refusal abandons the whole demand, whatever came before.
    attrs = [("commodity", "color", [(True, "blue")]), (owner, name, [(True, sample)])]
    if outcome != "ok":
        with pytest.raises(ValueError) as refused:
            list(generate_demand_datas(attrs, SEED))
        assert str(refused.value) == outcome
        spec = TableSpec()
        spec.add_product(matching(SEED), attrs, [], [])
        for enumerator, run in engine_runs(spec, SEED.to_demand()):
            with pytest.raises(ValueError) as refused:
                run()
            assert (enumerator, str(refused.value)) == (enumerator, outcome)
        return
    [(indices, data)] = generate_demand_datas(attrs, SEED)
    assert indices == [0, 0]
    spec = TableSpec()
    spec.add_product(matching(data), attrs, [], [])
    for enumerator, run in engine_runs(spec, SEED.to_demand()):
        assert (enumerator, run()) == (enumerator, [1.0])


def test_the_reference_renders_an_external_object_as_the_module_does():
    # ExternalObject shows Python neither its name nor its id; the case table holds references
    # as (name, id) tuples, which the reference renders itself.
    from Calvora import ExternalObject, apply_sample

    with pytest.raises(ValueError) as refused:
        apply_sample("request", "quantity", ExternalObject("shop", 7), SEED)
    assert str(refused.value) == "Invalid sample Some(Reference(\"shop\", 7)) for attribute 'quantity'"
