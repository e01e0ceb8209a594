"""TableSpec and TableChunkGenerator: storing and reading back products, canonical enumeration,
pricing whole tables and chunks, errors, garbage collection and holds across threads."""

import gc
import threading
from datetime import datetime, timedelta

import pytest

from helpers import run_with_intruder, slow_program
from Calvora import ExternalObject, Program, TableSpec, UnitaryDemand
from Calvora import _lowlevel

DAY = datetime(2024, 1, 15, 12, 30)


def domains(*samples, excluded=()):
    """Included domains with the given samples; positions in `excluded` are left out of tables."""
    return [(i not in excluded, s) for i, s in enumerate(samples)]


@pytest.fixture
def price_program():
    """Prices a demand by its attribute "price" (undefined when absent)."""
    p = Program()
    p.add_getattr_procedure(1, "price")
    return p


@pytest.fixture
def seed():
    return UnitaryDemand(DAY, 1.0, DAY, {"price": 100.0, "kept": "x"})


def make_spec(program, attrs, table_attrs=(), columns=()):
    spec = TableSpec()
    spec.add_product(program, attrs, list(table_attrs), list(columns))
    return spec


def concatenated(generator):
    items = []
    for indices, prices in generator:
        assert len(indices) == len(prices)
        items.extend(zip(indices, prices))
    return [(list(i), p) for i, p in items]


# ---- The specification -----------------------------------------------------------------------


def test_empty_product_reads_back_as_three_empty_lists(price_program):
    spec = TableSpec()
    assert spec.product_count() == 0
    spec.add_product(price_program, [], [], [])
    assert spec.product_count() == 1
    assert spec.product_spec(0) == ([], [], [])


def test_product_spec_round_trips_every_sample_type(price_program):
    attrs = [
        ("demand", "date", [(True, datetime(2024, 2, 29, 23, 59, 59, 999999)), (False, None)]),
        ("request", "quantity", [(True, 2.5), (True, 7), (False, "text")]),
        ("commodity", "mix", [(True, timedelta(days=-3, microseconds=5)), (True, ExternalObject("shop", 2**64 - 1)),
                              (False, ("ref", 7)), (True, "é\u0000☃"), (True, None)]),
        ("commodity", "empty", []),
    ]
    columns = [([0, 2], True, False), ([], False, True), ([3, 3, 0], True, True)]
    spec = make_spec(price_program, attrs, [2, 0, 2], columns)
    got_attrs, got_table_attrs, got_columns = spec.product_spec(0)

    assert got_table_attrs == [2, 0, 2]  # duplicates and order kept
    assert got_columns == columns
    assert [(o, n) for o, n, _ in got_attrs] == [(o, n) for o, n, _ in attrs]
    samples = [s for _, _, ds in got_attrs for _, s in ds]
    assert samples == [datetime(2024, 2, 29, 23, 59, 59, 999999), None, 2.5, 7.0, "text",
                       timedelta(days=-3, microseconds=5), ExternalObject("shop", 2**64 - 1),
                       ExternalObject("ref", 7), "é\u0000☃", None]
    assert [type(s) for s in samples[2:5]] == [float, float, str]
    assert [inc for _, _, ds in got_attrs for inc, _ in ds] == [
        True, False, True, True, False, True, True, False, True, True]
    # Rebuilt from lists and tuples.
    assert all(type(a) is tuple and type(a[2]) is list for a in got_attrs)
    assert all(type(c) is tuple and type(c[0]) is list for c in got_columns)


def test_product_spec_is_a_fresh_copy(price_program):
    spec = make_spec(price_program, [("commodity", "a", domains(1.0))], [0], [([0], True, True)])
    first = spec.product_spec(0)
    first[0].clear()
    first[1].append(9)
    first[2][0][0].append(4)
    assert spec.product_spec(0) == ([("commodity", "a", [(True, 1.0)])], [0], [([0], True, True)])


def test_any_sequence_is_accepted_and_one_program_serves_several_products(price_program):
    spec = TableSpec()
    spec.add_product(price_program, (("commodity", "a", ((True, 1.0),)),), range(1), ())
    spec.add_product(price_program, [], [], [])
    assert spec.product_count() == 2
    assert spec.product_spec(0) == ([("commodity", "a", [(True, 1.0)])], [0], [])


@pytest.mark.parametrize("owner", ["Demand", "DEMAND", "commodity ", "", "requests", "dem\u0000and"])
def test_owners_are_matched_exactly(price_program, owner):
    spec = TableSpec()
    with pytest.raises(ValueError) as info:
        spec.add_product(price_program, [("demand", "a", []), (owner, "b", [])], [], [])
    assert str(info.value) == f"Invalid attribute owner '{owner}'; expected 'demand', 'request' or 'commodity'"
    assert spec.product_count() == 0


@pytest.mark.parametrize("table_attrs, columns, message", [
    ([3], [], "Attribute index 3 out of range (3 attributes)"),
    ([0, 1, 2, 7], [], "Attribute index 7 out of range (3 attributes)"),
    ([], [([0, 5], True, True)], "Attribute index 5 out of range (3 attributes)"),
    ([], [([0], True, True), ([1, 2**64 - 1, 9], False, False)],
     "Attribute index 18446744073709551615 out of range (3 attributes)"),
    ([4], [([5], True, True)], "Attribute index 4 out of range (3 attributes)"),  # table attrs first
])
def test_indices_must_name_attributes(price_program, table_attrs, columns, message):
    spec = TableSpec()
    attrs = [("commodity", name, []) for name in "abc"]
    with pytest.raises(ValueError) as info:
        spec.add_product(price_program, attrs, table_attrs, columns)
    assert str(info.value) == message
    assert spec.product_count() == 0


def test_owner_error_comes_before_index_errors_and_conversion_errors_before_both(price_program):
    spec = TableSpec()
    attrs = [("Commodity", "a", [])]
    with pytest.raises(ValueError, match="Invalid attribute owner 'Commodity'"):
        spec.add_product(price_program, attrs, [3], [([5], True, True)])
    with pytest.raises(TypeError) as info:
        spec.add_product(price_program, attrs, [3], [([5], 1, True)])
    assert info.value.__notes__ == ["while processing 'columns'"]
    assert spec.product_count() == 0


@pytest.mark.parametrize("args, error, parameter, message", [
    ((5, [], [], []), TypeError, "program", "'int' object is not an instance of 'Program'"),
    ((None, [], [], []), TypeError, "program", "'None' is not an instance of 'Program'"),
    (("P", "abc", [], []), TypeError, "attrs", None),
    (("P", 5, [], []), TypeError, "attrs", "'int' object is not an instance of 'Sequence'"),
    (("P", [["commodity", "a", []]], [], []), TypeError, "attrs", "'list' object is not an instance of 'tuple'"),
    (("P", [("commodity", "a")], [], []), TypeError, "attrs", None),
    (("P", [("commodity", 1, [])], [], []), TypeError, "attrs", None),
    (("P", [(b"commodity", "a", [])], [], []), TypeError, "attrs", None),
    (("P", [("commodity", "a", [(1, None)])], [], []), TypeError, "attrs", None),
    (("P", [("commodity", "a", [(True, None, 0)])], [], []), TypeError, "attrs", None),
    (("P", [("commodity", "a", [[True, None]])], [], []), TypeError, "attrs", None),
    (("P", [("commodity", "a", [(True, object())])], [], []), TypeError, "attrs",
     "Invalid type as typed value in programs 'object'"),
    (("P", [("commodity", "a", [(True, [1])])], [], []), TypeError, "attrs", None),
    (("P", [("commodity", "a", [(True, datetime(2024, 1, 1, tzinfo=None).astimezone())])], [], []),
     ValueError, "attrs", None),
    (("P", [("commodity", "\ud800", [])], [], []), UnicodeEncodeError, "attrs", None),
    (("P", [], [-1], []), OverflowError, "table_attrs", None),
    (("P", [], [2**64], []), OverflowError, "table_attrs", None),
    (("P", [], [1.0], []), TypeError, "table_attrs", None),
    (("P", [], "0", []), TypeError, "table_attrs", None),
    (("P", [], [], [([0], True)]), TypeError, "columns", None),
    (("P", [], [], [([-1], True, True)]), OverflowError, "columns", None),
    (("P", [], [], [([0], True, None)]), TypeError, "columns", None),
    (("P", [], [], [(0, True, True)]), TypeError, "columns", None),
])
def test_argument_conversion_errors(price_program, args, error, parameter, message):
    spec = TableSpec()
    args = tuple(price_program if a == "P" else a for a in args)
    with pytest.raises(error) as info:
        spec.add_product(*args)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    if message:
        assert str(info.value) == message
    assert spec.product_count() == 0


def test_call_shapes(price_program):
    spec = TableSpec()
    spec.add_product(columns=[], table_attrs=[], attrs=[], program=price_program)
    with pytest.raises(TypeError) as info:
        spec.add_product(price_program, [], [])
    assert str(info.value) == "TableSpec.add_product() missing 1 required positional argument: 'columns'"
    with pytest.raises(TypeError) as info:
        spec.product_count(1)
    assert str(info.value) == "TableSpec.product_count() takes 1 positional argument but 2 were given"
    with pytest.raises(TypeError):
        TableSpec(1)
    assert spec.product_spec(index=0) == ([], [], [])


@pytest.mark.parametrize("count", [0, 2])
def test_product_index_out_of_range(price_program, seed, count):
    spec = TableSpec()
    for _ in range(count):
        spec.add_product(price_program, [], [], [])
    message = f"Product index {count} out of range ({count} products)"
    for call in (lambda: spec.product_spec(count), lambda: spec.generate_table(count, seed),
                 lambda: spec.iter_table_chunks(count, seed, 1)):
        with pytest.raises(IndexError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(OverflowError) as info:
        spec.product_spec(-1)
    assert info.value.__notes__ == ["while processing 'index'"]


def test_a_sequence_changed_during_conversion_is_read_safely(price_program):
    indices = [0, 0, 0]

    class Shrinking:
        def __index__(self):
            indices.clear()
            gc.collect()
            return 0

    indices.insert(1, Shrinking())
    spec = TableSpec()
    spec.add_product(price_program, [("commodity", "a", [])], indices, [])
    assert spec.product_spec(0)[1] == [0, 0, 0, 0]


# ---- Docstrings and the generator type --------------------------------------------------------


def test_docstrings():
    assert TableSpec.__doc__ == "The table-generation input: one product specification per product."
    assert TableSpec.__text_signature__ == "()"
    assert TableSpec.product_count.__doc__ == "The number of products in the specification."
    assert TableSpec.iter_table_chunks.__doc__ == (
        "Create a chunk-wise generator over one product's table demands.\n\n"
        "Each call to `TableChunkGenerator.__next__` generates and resolves the next\n"
        "`chunk_size` demands, so consumers see progress per chunk instead of waiting for\n"
        "the whole table.  See `generate_table` for the item semantics.")
    assert TableSpec.generate_table.__doc__ == (
        "Generate the demands of one product's table and resolve their prices.\n\n"
        "`seed` is the unitary form of the table's demand seed (with the table-level attributes\n"
        "already applied).  The product's remaining attributes are iterated over their included\n"
        "domains in canonical order — first attribute outermost, matching the Python oracle's\n"
        "`generate_demand_datas` — and each resulting demand is executed.\n\n"
        "Return one item per demand: the domain index chosen for each non-table attribute (in\n"
        "canonical attribute order, indexing into the attribute's full domain list) and the resolved\n"
        "price (None for Undefined).")
    assert TableSpec.add_product.__doc__.startswith("Add a product to the specification.\n\n")
    assert TableSpec.product_spec.__doc__.startswith("Read back a product's specification.")
    signatures = {name: getattr(TableSpec, name).__text_signature__
                  for name in ("add_product", "product_spec", "product_count", "generate_table", "iter_table_chunks")}
    assert signatures == {
        "add_product": "($self, program, attrs, table_attrs, columns)",
        "product_spec": "($self, index)",
        "product_count": "($self)",
        "generate_table": "($self, product, seed)",
        "iter_table_chunks": "($self, product, seed, chunk_size)",
    }


def test_generator_type_is_internal(price_program, seed):
    generator = make_spec(price_program, []).iter_table_chunks(0, seed, 1)
    cls = type(generator)
    assert cls.__name__ == "TableChunkGenerator" and cls.__module__ == "Calvora"
    assert not hasattr(_lowlevel, "TableChunkGenerator")
    assert cls.__doc__ == (
        "A chunk-wise generator of resolved table demands.\n\n"
        "Iterating it generates and executes the next `chunk_size` demands per step, so long\n"
        "tables stream: consumers get feedback per chunk instead of waiting for the whole\n"
        "table.  Yields `(indices, prices)` batches; see `TableSpec.generate_table` for the\n"
        "item semantics.")
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    assert iter(generator) is generator


# ---- Enumeration and pricing ------------------------------------------------------------------


def test_canonical_order_with_excluded_domains(price_program, seed):
    spec = make_spec(price_program, [
        ("commodity", "a", domains("x", "skipped", "y", excluded={1})),
        ("commodity", "price", domains(1.0, 2.0)),
    ])
    assert spec.generate_table(0, seed) == [([0, 0], 1.0), ([0, 1], 2.0), ([2, 0], 1.0), ([2, 1], 2.0)]


def test_excluded_domains_keep_their_positions(price_program, seed):
    spec = make_spec(price_program, [("commodity", "price", domains(1.0, 2.0, 3.0, 4.0, excluded={0, 2}))])
    assert spec.generate_table(0, seed) == [([1], 2.0), ([3], 4.0)]


@pytest.mark.parametrize("size, excluded", [(300, set()), (300, {0, 255, 256}), (70_000, set(range(1, 69_990)))])
def test_indices_are_fresh_lists_of_ints_on_both_sides_of_the_cached_ints(price_program, seed, size, excluded):
    """Indices below 256 come from the interpreter's cached ints, the others are made per row:
    both must read as the same plain ints, in lists of each row's own, beside a float or None."""
    spec = make_spec(price_program, [("commodity", "a", domains(*range(size), excluded=excluded)),
                                     ("commodity", "price", domains(1.5, "not a number"))])
    expected = [([a, p], 1.5 if p == 0 else None) for a in range(size) if a not in excluded for p in range(2)]
    for table in (spec.generate_table(0, seed), concatenated(spec.iter_table_chunks(0, seed, 7))):
        assert table == expected
        assert all(type(i) is int for indices, _ in table for i in indices)
        assert {type(p) for _, p in table} == {float, type(None)}
    lists = [indices for indices, _ in spec.generate_table(0, seed)]
    assert len({id(indices) for indices in lists}) == len(lists)
    chunk_lists = [indices for chunk, _ in spec.iter_table_chunks(0, seed, 7) for indices in chunk]
    assert all(type(indices) is list for indices in lists + chunk_lists)


def test_table_attributes_take_no_part(price_program, seed):
    attrs = [
        ("commodity", "price", domains(5.0, 6.0)),   # a table attribute: its values are in the seed
        ("commodity", "b", domains("p", "q", "r")),
        ("commodity", "c", domains(None, "s")),
    ]
    table = make_spec(price_program, attrs, [0, 0]).generate_table(0, seed)
    assert [i for i, _ in table] == [[b, c] for b in range(3) for c in range(2)]
    assert {p for _, p in table} == {100.0}


@pytest.mark.parametrize("attrs, table_attrs", [
    ([], []),
    ([("commodity", "price", domains(5.0, 6.0)), ("commodity", "x", [])], [1, 0]),
])
def test_without_varying_attributes_the_seed_itself_is_priced(price_program, seed, attrs, table_attrs):
    spec = make_spec(price_program, attrs, table_attrs)
    assert spec.generate_table(0, seed) == [([], 100.0)]
    generator = spec.iter_table_chunks(0, seed, 5)
    assert next(generator) == ([[]], [100.0])
    with pytest.raises(StopIteration):
        next(generator)


@pytest.mark.parametrize("empty", [[], domains(1.0, 2.0, excluded={0, 1})])
def test_an_attribute_without_included_domains_empties_the_table(price_program, seed, empty):
    spec = make_spec(price_program, [("commodity", "a", domains(*range(50))), ("commodity", "b", empty)])
    assert spec.generate_table(0, seed) == []
    with pytest.raises(StopIteration):
        next(spec.iter_table_chunks(0, seed, 3))


def test_undefined_prices_are_none_in_order(price_program, seed):
    # None removes the seed's price, so those demands are undefined.
    spec = make_spec(price_program, [("commodity", "price", domains(1.5, None, 3.5, None))])
    assert spec.generate_table(0, seed) == [([0], 1.5), ([1], None), ([2], 3.5), ([3], None)]


JAN, FEB, MAR = datetime(2024, 1, 1), datetime(2024, 2, 1), datetime(2024, 3, 1)


@pytest.mark.parametrize("kind, attrs, prices", [
    # The date: 1.0 when it lies in January.
    ("validity", [("demand", "date", domains(JAN, MAR, FEB - timedelta(microseconds=1)))], [1.0, 2.0, 1.0]),
    # The quantity: 1.0 below 10 (an int sample counts as a number).
    ("quantity", [("request", "quantity", domains(5, 50.0, 9.5))], [1.0, 2.0, 1.0]),
    # The start date: 1.0 when it lies in January; an absent one follows the final date, even
    # one set by a later attribute.
    ("execution", [("commodity", "start_date", domains(None, JAN)), ("demand", "date", domains(MAR, JAN))],
     [2.0, 1.0, 1.0, 1.0]),
    # Names and owners other than those leave the demand alone (the seed is in January, quantity 1).
    ("validity", [("commodity", "date", domains(MAR)), ("demand", "Date", domains(MAR)),
                  ("request", "date", domains(None)), ("demand", "quantity", domains(None))], [1.0]),
    ("quantity", [("commodity", "quantity", domains(50.0)), ("demand", "quantity", domains(50.0))], [1.0]),
])
def test_samples_reach_the_priced_demand(kind, attrs, prices):
    p = Program()
    p.add_constant_procedure(1, 1.0)
    p.add_constant_procedure(2, 2.0)
    bounds = (JAN, FEB) if kind != "quantity" else (None, 10)
    getattr(p, f"add_branching_procedure_with_{kind}_pred")(3, [(*bounds, 1)], 2, False)
    seed = UnitaryDemand(datetime(2024, 1, 15), 1.0, datetime(2024, 1, 15), {})
    assert [price for _, price in make_spec(p, attrs).generate_table(0, seed)] == prices


def test_commodity_samples_write_the_attribute_map(seed):
    p = Program()
    p.add_getattr_procedure(1, "price")
    p.add_getattr_procedure(2, "date")  # a commodity "date" is an ordinary attribute
    p.add_formula_procedure(3, "#1 + #2", [1, 2])
    attrs = [("commodity", "date", domains(7.0)), ("commodity", "price", domains(None, 1.0, "text"))]
    assert make_spec(p, attrs).generate_table(0, seed) == [([0, 0], None), ([0, 1], 8.0), ([0, 2], None)]


@pytest.mark.parametrize("owner, name, sample, message", [
    ("demand", "date", None, "Invalid sample None for attribute 'date'"),
    ("request", "quantity", "many", "Invalid sample Some(Str(\"many\")) for attribute 'quantity'"),
    ("commodity", "start_date", ExternalObject("r", 1), "Invalid sample Some(Reference(\"r\", 1)) for attribute 'start_date'"),
])
def test_invalid_samples_fail_the_table(price_program, seed, owner, name, sample, message):
    # Every kind of sample and refusal is in the shared case table (test_sample_cases.py); here,
    # what a refusal leaves behind.
    spec = make_spec(price_program, [(owner, name, domains(sample))])
    with pytest.raises(ValueError) as info:
        spec.generate_table(0, seed)
    assert str(info.value) == message
    # A failed table leaves nothing behind: the specification still serves other calls.
    assert spec.product_count() == 1


def test_samples_of_excluded_or_unreached_domains_are_never_examined(price_program, seed):
    spec = make_spec(price_program, [
        ("demand", "date", [(True, datetime(2024, 1, 1)), (False, "not a date")]),
        ("commodity", "never", []),
        ("request", "quantity", domains("not a number")),
    ])
    assert spec.generate_table(0, seed) == []


def test_an_empty_program_is_refused_before_anything_is_drawn(seed):
    p = Program()
    spec = make_spec(p, [("commodity", "price", domains(1.0, 2.0))])
    with pytest.raises(ValueError):
        spec.generate_table(0, seed)
    generator = spec.iter_table_chunks(0, seed, 1)
    with pytest.raises(ValueError):
        next(generator)
    # A table without rows never consults the program.
    empty = make_spec(p, [("commodity", "price", [])])
    assert empty.generate_table(0, seed) == []
    assert list(empty.iter_table_chunks(0, seed, 1)) == []
    p.add_getattr_procedure(1, "price")
    assert concatenated(generator) == [([0], 1.0), ([1], 2.0)]


def test_seed_must_be_a_unitary_demand(price_program):
    spec = make_spec(price_program, [])
    with pytest.raises(TypeError) as info:
        spec.generate_table(0, {"price": 1.0})
    assert str(info.value) == "'dict' object is not an instance of 'UnitaryDemand'"
    assert info.value.__notes__ == ["while processing 'seed'"]
    with pytest.raises(TypeError) as info:
        spec.iter_table_chunks(0, _lowlevel.NullDemand(), 1)
    assert info.value.__notes__ == ["while processing 'seed'"]


@pytest.mark.parametrize("chunk_size, error", [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError)])
def test_chunk_size_must_be_an_unsigned_integer(price_program, seed, chunk_size, error):
    with pytest.raises(error) as info:
        make_spec(price_program, []).iter_table_chunks(0, seed, chunk_size)
    assert info.value.__notes__ == ["while processing 'chunk_size'"]


# ---- Chunks -----------------------------------------------------------------------------------


@pytest.fixture
def five_rows(price_program):
    return make_spec(price_program, [("commodity", "price", domains(1.0, None, 3.0, "x", 5.0, 6.0, excluded={5}))])


@pytest.mark.parametrize("chunk_size, sizes", [
    (0, [1, 1, 1, 1, 1]),
    (1, [1, 1, 1, 1, 1]),
    (2, [2, 2, 1]),
    (5, [5]),
    (6, [5]),
    (2**64 - 1, [5]),
])
def test_chunk_sizes(five_rows, seed, chunk_size, sizes):
    generator = five_rows.iter_table_chunks(0, seed, chunk_size)
    chunks = list(generator)
    assert [len(indices) for indices, _ in chunks] == sizes
    assert [(list(i), p) for indices, prices in chunks for i, p in zip(indices, prices)] == \
        five_rows.generate_table(0, seed) == [([0], 1.0), ([1], None), ([2], 3.0), ([3], None), ([4], 5.0)]
    for _ in range(3):  # exhausted stays exhausted
        with pytest.raises(StopIteration):
            next(generator)


@pytest.mark.parametrize("chunk_size", [1, 2, 3, 7, 24, 25, 1000])
def test_chunks_concatenate_to_the_whole_table(price_program, chunk_size):
    seed = UnitaryDemand(DAY, 2.0, DAY, {"price": 1.0, "other": "o"})
    spec = make_spec(price_program, [
        ("commodity", "a", domains(*"abcde", excluded={1})),
        ("commodity", "price", domains(1.0, None, 2.0, excluded={0})),
        ("commodity", "other", domains(None, "z", 3.0)),
        ("request", "quantity", domains(1, 2)),
    ], table_attrs=[2])
    table = spec.generate_table(0, seed)
    assert len(table) == 4 * 2 * 2
    assert concatenated(spec.iter_table_chunks(0, seed, chunk_size)) == table


def test_an_invalid_sample_fails_only_its_chunk(price_program, seed):
    quantities = [float(i) for i in range(8)]
    quantities[4] = "bad"  # in the third chunk of two
    spec = make_spec(price_program, [
        ("commodity", "price", [(True, 1.0), (False, "never priced")]),
        ("request", "quantity", domains(*quantities)),
    ])
    generator = spec.iter_table_chunks(0, seed, 2)
    assert next(generator) == ([[0, 0], [0, 1]], [1.0, 1.0])
    assert next(generator) == ([[0, 2], [0, 3]], [1.0, 1.0])
    with pytest.raises(ValueError) as info:
        next(generator)
    assert str(info.value) == "Invalid sample Some(Str(\"bad\")) for attribute 'quantity'"
    assert next(generator) == ([[0, 6], [0, 7]], [1.0, 1.0])
    with pytest.raises(StopIteration):
        next(generator)
    with pytest.raises(ValueError):
        spec.generate_table(0, seed)


def test_an_invalid_date_sample_in_the_third_chunk(price_program, seed):
    dates = [datetime(2024, 1, d) for d in range(1, 8)]
    dates[5] = None
    spec = make_spec(price_program, [("demand", "date", domains(*dates))])
    generator = spec.iter_table_chunks(0, seed, 2)
    assert [next(generator)[0] for _ in range(2)] == [[[0], [1]], [[2], [3]]]
    with pytest.raises(ValueError) as info:
        next(generator)
    assert str(info.value) == "Invalid sample None for attribute 'date'"
    assert next(generator) == ([[6]], [100.0])
    with pytest.raises(StopIteration):
        next(generator)


def test_procedures_added_between_chunks_take_effect_from_the_next_chunk(price_program, seed):
    spec = make_spec(price_program, [("commodity", "price", domains(1.0, 2.0, 3.0))])
    generator = spec.iter_table_chunks(0, seed, 2)
    assert next(generator) == ([[0], [1]], [1.0, 2.0])
    price_program.add_constant_procedure(2, 42.0)
    assert next(generator) == ([[2]], [42.0])
    assert spec.generate_table(0, seed) == [([0], 42.0), ([1], 42.0), ([2], 42.0)]


def test_a_generator_depends_on_nothing_else_in_the_spec(price_program, seed):
    spec = make_spec(price_program, [("commodity", "price", domains(1.0, 2.0, 3.0))])
    generator = spec.iter_table_chunks(0, seed, 1)
    other = spec.iter_table_chunks(0, UnitaryDemand(DAY, 1.0, DAY, {}), 2)
    spec.add_product(price_program, [], [], [])
    assert next(generator) == ([[0]], [1.0])
    assert next(other) == ([[0], [1]], [1.0, 2.0])  # generators interleave independently
    del spec
    gc.collect()
    assert concatenated(generator) == [([1], 2.0), ([2], 3.0)]
    assert concatenated(other) == [([2], 3.0)]


def test_collector_sees_the_programs(price_program, seed):
    spec = make_spec(price_program, [])
    spec.add_product(price_program, [], [], [])
    generator = spec.iter_table_chunks(1, seed, 1)
    assert gc.is_tracked(spec) and gc.is_tracked(generator)
    assert gc.get_referents(spec).count(price_program) == 2
    assert price_program in gc.get_referents(generator)


def test_generator_keeps_its_program_alive(seed):
    p = Program()
    p.add_constant_procedure(1, 9.0)
    generator = make_spec(p, [("commodity", "a", domains(1, 2))]).iter_table_chunks(0, seed, 1)
    del p
    gc.collect()
    assert concatenated(generator) == [([0], 9.0), ([1], 9.0)]


def test_large_table_streams_in_order(price_program, seed):
    spec = make_spec(price_program, [
        ("commodity", "a", domains(*range(40))),
        ("commodity", "b", domains(*range(50))),
        ("commodity", "price", domains(*[float(i) for i in range(60)])),
    ])
    rows = 0
    for indices, prices in spec.iter_table_chunks(0, seed, 7919):
        for combination, price in zip(indices, prices):
            assert combination == [rows // 3000, rows // 60 % 50, rows % 60]
            assert price == float(rows % 60)
            rows += 1
    assert rows == 120_000


# ---- Holds ------------------------------------------------------------------------------------


def test_reentrant_calls_are_refused(price_program, seed):
    spec = make_spec(price_program, [])

    class ReadsSpec:
        def __index__(self):
            spec.product_count()
            return 0

    class ChangesSpec:
        def __index__(self):
            spec.add_product(price_program, [], [], [])
            return 0

    with pytest.raises(RuntimeError) as info:
        spec.add_product(price_program, [], [ReadsSpec()], [])
    assert str(info.value) == "Already mutably borrowed"
    assert info.value.__notes__ == ["while processing 'table_attrs'"]
    for call in (lambda: spec.generate_table(ChangesSpec(), seed),
                 lambda: spec.iter_table_chunks(0, seed, ChangesSpec())):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "Already borrowed"
    assert spec.product_count() == 1


def slow_table(rows):
    p = slow_program()
    return p, make_spec(p, [("commodity", "a", domains(*range(rows // 100))), ("commodity", "b", domains(*range(100)))])


def test_generate_table_holds_the_spec_shared(seed):
    p, spec = slow_table(150_000)
    seen = run_with_intruder(
        lambda: spec.generate_table(0, seed),
        lambda: spec.add_product(p, [], [], []),
        lambda: (spec.product_count(), spec.product_spec(0)[1]))
    assert seen["probe"] == "Already borrowed"
    assert seen["held"][1] == []
    assert len(seen["result"]) == 150_000 and {price for _, price in seen["result"]} == {1.0}
    spec.add_product(p, [], [], [])  # free again afterwards


def test_next_holds_the_generator_and_its_program(seed):
    p, spec = slow_table(150_000)
    current = {}

    def work():
        while True:
            current["generator"] = generator = spec.iter_table_chunks(0, seed, 150_000)
            try:
                return next(generator)
            except RuntimeError:  # the intruder took this generator first (a round that does not count)
                continue

    def on_held():
        outcome = {}
        try:
            next(current["generator"])
        except RuntimeError as error:
            outcome["next"] = str(error)
        except StopIteration:
            return None  # the run had just ended: the round does not count
        else:
            return None  # the next run had not begun: neither
        outcome["execute"] = p.execute(seed, None)  # readers of the program are not excluded
        return outcome

    # A duplicate index fails with ValueError while the program is free, so probing changes nothing.
    seen = run_with_intruder(work, lambda: p.add_constant_procedure(0, 5.0), on_held)
    assert seen["probe"] == "Already borrowed"
    assert seen["held"] == {"next": "Already borrowed", "execute": 1.0}
    indices, prices = seen["result"]
    assert len(indices) == 150_000 and indices[-1] == [1499, 99] and set(prices) == {1.0}
    p.add_constant_procedure(10_000, 2.0)


@pytest.mark.parametrize("enabled", [True, False])
def test_generation_leaves_the_collector_as_it_was(price_program, seed, enabled):
    """Items are made with the cyclic collector paused; it must come back as it was, also when a
    sample fails."""
    good = make_spec(price_program, [("commodity", "a", domains(*range(5000)))])
    bad = make_spec(price_program, [("demand", "date", domains(DAY, "not a date"))])
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        assert len(good.generate_table(0, seed)) == 5000
        assert sum(len(i) for i, _ in good.iter_table_chunks(0, seed, 3000)) == 5000
        with pytest.raises(ValueError):
            bad.generate_table(0, seed)
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_ctrl_c_stops_generate_table_between_batches(seed):
    """A table of 1,000,000 slow rows takes many seconds; an interrupt ends it after the batch
    running when it came, and leaves program and specification usable."""
    import os
    import signal
    import time

    p, spec = slow_table(1_000_000)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    started = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            spec.generate_table(0, seed)
    finally:
        timer.cancel()
    assert time.perf_counter() - started < 10  # the whole table takes several times longer
    spec.add_product(p, [], [], [])  # the holds are released
    p.add_constant_procedure(10_000, 2.0)
