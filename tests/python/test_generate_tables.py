"""The package's table functions: `generate_demand_datas` is the enumeration that the module's
`generate_table` follows, and `generate_tables` lays tables out by the product's columns."""

from datetime import datetime, timedelta

import pytest
from hypothesis import given, settings, strategies as st

import Calvora
from Calvora import DemandData, MatrixProcedure, MatrixRow, PriceWrapper, Program, TableSpec, Undefined
from Calvora import generate_demand_datas, generate_tables

DATES = [datetime(2027, m, 1) for m in (1, 4, 7)]
QUANTITIES = [1.0, 2.5, 10.0]
NAMES = ["a", "b", "c"]

# Samples that fit each special attribute, and any typed value for the others.
any_sample = st.one_of(st.none(), st.sampled_from([1.0, 2.0, "x", "y", timedelta(hours=1), ("m", 3)] + DATES))
special = {
    ("demand", "date"): st.sampled_from(DATES),
    ("request", "quantity"): st.sampled_from(QUANTITIES),
    ("commodity", "start_date"): st.one_of(st.none(), st.sampled_from(DATES)),
}


@st.composite
def attributes(draw):
    attrs = []
    for _ in range(draw(st.integers(0, 4))):
        owner = draw(st.sampled_from(["demand", "request", "commodity"]))
        name = draw(st.sampled_from(NAMES + ["date", "quantity", "start_date"]))
        samples = special.get((owner, name), any_sample)
        domains = draw(st.lists(st.tuples(st.booleans(), samples), max_size=3))
        attrs.append((owner, name, domains))
    return attrs


def fingerprint_program():
    """A program whose price tells demands apart: the date, start date and quantity through
    matrices, and the numeric attributes through attribute reads."""
    def lookup(add_condition, values):
        m = MatrixProcedure()
        for k, value in enumerate(values, start=1):
            row = MatrixRow()
            add_condition(row, value)
            m.add_row(row, k)
        m.add_row(MatrixRow(), 0)
        return m

    p = Program()
    p.add_matrix_procedure(1, lookup(MatrixRow.add_condition_demand_date_is, DATES))
    p.add_matrix_procedure(2, lookup(MatrixRow.add_condition_start_date_is, DATES + [datetime(2026, 1, 1)]))
    p.add_matrix_procedure(3, lookup(MatrixRow.add_condition_quantity_is, QUANTITIES + [7.0]))
    for i, name in enumerate(NAMES, start=4):
        p.add_getattr_procedure(i, name)
        p.add_setfallback_procedure(10 + i, {}, i)
    p.add_formula_procedure(20, "#1 + #2 * 10 + #3 * 100 + #4 * 1000 + #5 * 10000 + #6 * 100000", [1, 2, 3, 4, 5, 6])
    return p


@settings(max_examples=150, deadline=None)
@given(attrs=attributes(), seed_attrs=st.dictionaries(st.sampled_from(NAMES), st.sampled_from([1.0, 2.0, "x"])))
def test_generate_table_follows_generate_demand_datas(attrs, seed_attrs):
    program = fingerprint_program()
    spec = TableSpec()
    spec.add_product(program, attrs, [], [])
    seed = DemandData(datetime(2026, 1, 1), 7.0, None, seed_attrs)
    expected = [(indices, program.execute(data.to_demand(), None)) for indices, data in generate_demand_datas(attrs, seed)]
    assert spec.generate_table(0, seed.to_demand()) == expected


def test_generate_demand_datas_is_first_attribute_outermost_and_skips_excluded_domains():
    attrs = [("commodity", "zone", [(True, "eu"), (False, "moon"), (True, "world")]),
             ("request", "quantity", [(True, 1), (True, 5)])]
    got = [(indices, data.attrs["zone"], data.quantity) for indices, data in generate_demand_datas(attrs, DemandData())]
    assert got == [([0, 0], "eu", 1.0), ([0, 1], "eu", 5.0), ([2, 0], "world", 1.0), ([2, 1], "world", 5.0)]


LAYOUT = {"products": {"parcel": {"entry": "price", "sources": {
    "base": {"kind": "matrix", "rows": [
        {"attrs": {"zone": "eu", "service": "express"}, "result": "w * 2", "vars": {"w": 1}},
        {"attrs": {"zone": "eu"}, "result": 4},
    ]},
    "weight": {"kind": "attribute", "attribute": "weight"},
    "price": {"kind": "formula", "formula": "base * kg", "inputs": {"base": "base", "kg": "weight"}},
}, "table": {
    "table_attributes": ["zone"],
    "columns": [{"attributes": ["date"], "by_value": False}, {"attributes": ["service", "weight"]},
                {"attributes": ["zone"], "visible": False}],
    "attributes": [
        {"name": "zone", "domains": ["eu", {"sample": "moon", "included": False}, "world"]},
        {"owner": "demand", "name": "date", "domains": [{"sample": datetime(2027, 1, 1), "included": False},
                                                         datetime(2027, 2, 1)]},
        {"name": "service", "domains": ["economy", "express"]},
        {"name": "weight", "domains": [0.5, 2]},
    ]}}}}


def test_generate_tables_lays_out_columns_and_wraps_prices():
    tables = list(generate_tables(Calvora.load(LAYOUT)))
    assert [(t.product, t.key) for t in tables] == [("parcel", {"zone": "eu"}), ("parcel", {"zone": "world"})]
    eu, world = tables
    assert eu.header == world.header == ["date", "service", "weight", "price"]
    assert eu.rows == [[1, "economy", 0.5, PriceWrapper(2.0)], [1, "economy", 2.0, PriceWrapper(8.0)],
                       [1, "express", 0.5, PriceWrapper(1.0)], [1, "express", 2.0, PriceWrapper(4.0)]]
    assert [row[-1].value for row in world.rows] == [Undefined] * 4
    assert all(isinstance(row[-1], PriceWrapper) and not isinstance(row[2], PriceWrapper) for row in eu.rows)


def test_generate_tables_takes_any_price_class():
    [eu, _] = generate_tables(Calvora.load(LAYOUT), ["parcel"], pricecls=lambda price: ("price", price), undefined=None)
    assert eu.rows[0][-1] == ("price", 2.0)


# A table attribute of references and a row attribute of mixed kinds (with an absent sample):
# the two kinds of attribute the stream types as structs.
STRUCTS = {"products": {"p": {"entry": "m", "sources": {"m": {"kind": "matrix", "rows": [
    {"attrs": {"kind": 2.5}, "result": 1}, {"attrs": {"ref": {"ref": "product.template", "id": 7}}, "result": 2}]}},
    "table": {"table_attributes": ["ref"], "attributes": [
        {"name": "ref", "domains": [{"ref": "product.template", "id": 7}, {"ref": "product.template", "id": 8}]},
        {"name": "kind", "domains": [2.5, "x", {"datetime": "2027-01-01T00:00:00"}, {"days": 1}, {}]},
    ]}}}}


def test_files_hold_each_tables_stream_in_its_own_types(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    catalog = Calvora.load(STRUCTS)
    table = catalog.product("p").table
    Calvora.write_tables(catalog, tmp_path / "p.parquet")
    written = pq.read_table(tmp_path / "p.parquet")
    # Each table streamed on its own, from a seed that the pure-Python enumeration made.
    streams = [pa.table(catalog.table_spec.table_stream(table.index, seed.to_demand()))
               for _, seed in generate_demand_datas([table.attrs[0]], table.seed)]
    kind = [s.column("kind").combine_chunks().dictionary_decode() for s in streams]
    assert written.schema.field("kind").type == kind[0].type
    assert written.column("kind").to_pylist() == kind[0].to_pylist() + kind[1].to_pylist()
    assert written.column("ref").to_pylist() == [{"name": "product.template", "id": 7}] * 5 + \
        [{"name": "product.template", "id": 8}] * 5
    assert written.column("price").to_pylist() == [p for s in streams for p in s.column("price").to_pylist()]


def test_csv_files_write_struct_samples_as_text(tmp_path):
    pytest.importorskip("pyarrow")
    Calvora.write_tables(Calvora.load(STRUCTS), tmp_path / "p.csv")
    assert (tmp_path / "p.csv").read_text().splitlines()[:6] == [
        '"ref","kind","price"', '"(product.template, 7)","2.5",1', '"(product.template, 7)","x",2',
        '"(product.template, 7)","2027-01-01 00:00:00",2', '"(product.template, 7)","1 day, 0:00:00",2',
        '"(product.template, 7)",,2']


@pytest.mark.parametrize("chunk_size", [1, 3, 65_536])
def test_generate_tables_cuts_the_one_stream_at_each_table(chunk_size):
    tables = list(generate_tables(Calvora.load(STRUCTS), chunk_size=chunk_size))
    assert [(t.key, len(t.rows)) for t in tables] == [({"ref": Calvora.Reference("product.template", 7)}, 5),
                                                      ({"ref": Calvora.Reference("product.template", 8)}, 5)]
    assert [row[-1].value for row in tables[1].rows] == [1.0] + [Undefined] * 4


# An absent start date as a table attribute follows the date that a row attribute sets: the
# rule holds across the table and row attributes because both are one enumeration.
FOLLOWING = {"products": {"p": {"entry": "m", "sources": {"m": {"kind": "matrix", "rows": [
    {"start_date": datetime(2027, 2, 1), "result": 1}, {"start_date": datetime(2027, 1, 1), "result": 2}]}},
    "table": {"table_attributes": ["start_date"], "seed": {"date": datetime(2026, 1, 1)}, "attributes": [
        {"name": "start_date", "domains": [{}, datetime(2027, 2, 1)]},
        {"owner": "demand", "name": "date", "domains": [datetime(2027, 1, 1), datetime(2027, 2, 1)]},
    ]}}}}


def test_tables_and_files_follow_the_reference_enumeration(tmp_path):
    catalog = Calvora.load(FOLLOWING)
    product = catalog.product("p")
    table = product.table
    attrs = [table.attrs[p] for p in table.stream_order]
    expected = [product.program.execute(data.to_demand(), None) for _, data in generate_demand_datas(attrs, table.seed)]
    assert expected == [2.0, 1.0, 1.0, 1.0]
    got = [row[-1].value for t in generate_tables(catalog) for row in t.rows]
    assert got == expected
    pq = pytest.importorskip("pyarrow.parquet")
    Calvora.write_tables(catalog, tmp_path / "p.parquet")
    assert pq.read_table(tmp_path / "p.parquet").column("price").to_pylist() == expected


def test_table_readers_give_each_table_as_the_files_hold_it(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    from Calvora.tables import table_readers

    catalog = Calvora.load(STRUCTS)
    Calvora.write_tables(catalog, tmp_path / "p.parquet")
    parts = [(part.product, part.position, part.key, reader.read_all()) for part, reader in table_readers(catalog)]
    assert [(product, position, key, table.num_rows) for product, position, key, table in parts] == [
        ("p", 0, {"ref": Calvora.Reference("product.template", 7)}, 5),
        ("p", 1, {"ref": Calvora.Reference("product.template", 8)}, 5)]
    written = pq.read_table(tmp_path / "p.parquet")
    assert [row for *_, table in parts for row in table.to_pylist()] == written.to_pylist()
    assert all(table.schema == written.schema for *_, table in parts)
