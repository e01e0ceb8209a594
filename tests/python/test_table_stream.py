"""TableSpec.table_size and TableSpec.table_stream: row ranges as Arrow record batches, their
columns and types, equality with generate_table, bad input, the consumers that read them, release
in any order, threads and holds."""

import gc
import itertools
import random
import re
import subprocess
import sys
import threading
from datetime import datetime, timedelta

import pytest

pa = pytest.importorskip("pyarrow")

from helpers import run_with_intruder, slow_program
from Calvora import ExternalObject, Program, TableSpec, UnitaryDemand

DAY = datetime(2024, 1, 15, 12, 30)


@pytest.fixture
def seed():
    return UnitaryDemand(DAY, 1.0, DAY, {"kept": "x"})


@pytest.fixture
def price_program():
    """Prices a demand by its attribute "price"; undefined (titled) when absent."""
    p = Program()
    p.add_getattr_procedure(1, "price")
    return p


def make_spec(program, attrs, table_attrs=()):
    spec = TableSpec()
    spec.add_product(program, attrs, list(table_attrs), [])
    return spec


def domains(*samples, excluded=()):
    return [(i not in excluded, s) for i, s in enumerate(samples)]


def rows_of(table):
    """(indices, price) per row, read back from the Arrow columns: the form generate_table gives."""
    names = [n for n in table.column_names if n not in ("price", "reason")]
    columns = [[i for chunk in table.column(n).chunks for i in chunk.indices.to_pylist()] for n in names]
    prices = table.column("price").to_pylist()
    return [([c[r] for c in columns], prices[r]) for r in range(table.num_rows)]


def batch_sizes(stream):
    return [b.num_rows for b in pa.RecordBatchReader.from_stream(stream)]


@pytest.fixture
def five_by_three(price_program):
    """15 rows; prices 1.0 .. 5.0 by the first attribute, the second attribute free."""
    return make_spec(price_program, [("commodity", "price", domains(1.0, 2.0, 3.0, 4.0, 5.0)),
                                     ("commodity", "size", domains("S", "M", "L"))])


# ---- table_size -------------------------------------------------------------------------------


@pytest.mark.parametrize("attrs, table_attrs, size", [
    ([], [], 1),
    ([("commodity", "a", domains(1, 2, 3, excluded=(1,))), ("commodity", "b", domains(1, 2, 3))], [], 6),
    ([("commodity", "a", domains(1, 2, 3)), ("commodity", "b", domains(1, 2))], [0], 2),
    ([("commodity", "a", domains(1, 2)), ("commodity", "b", [])], [], 0),
    ([("commodity", "a", domains(1, 2)), ("commodity", "b", domains(1, excluded=(0,)))], [], 0),
    ([("commodity", f"a{i}", domains(*range(1000))) for i in range(8)], [], 1000**8),  # beyond 64 bits
])
def test_table_size_is_the_product_of_included_domains(price_program, seed, attrs, table_attrs, size):
    spec = make_spec(price_program, attrs, table_attrs)
    assert spec.table_size(0) == size
    if size < 10_000:
        assert len(spec.generate_table(0, seed)) == size


def test_table_size_refuses_a_bad_product_index_as_generate_table_does(five_by_three, seed):
    for call in (lambda i: five_by_three.table_size(i), lambda i: five_by_three.generate_table(i, seed)):
        with pytest.raises(IndexError, match=r"^Product index 1 out of range \(1 products\)$"):
            call(1)
        with pytest.raises(OverflowError):
            call(-1)


# ---- Rows, ranges and batches -----------------------------------------------------------------


@pytest.mark.parametrize("start, stop, chunk_size, sizes", [
    (0, None, 65536, [15]),
    (0, None, 4, [4, 4, 4, 3]),
    (0, 1, 4, [1]),            # the first row
    (14, None, 4, [1]),        # the last row
    (14, 15, 1, [1]),
    (7, 7, 4, []),             # empty ranges: no batch at all
    (15, None, 4, []),
    (3, 12, 4, [4, 4, 1]),     # across batch boundaries
    (3, 12, 9, [9]),
    (3, 12, 100, [9]),
])
def test_ranges_are_the_rows_of_generate_table(five_by_three, seed, start, stop, chunk_size, sizes):
    stream = five_by_three.table_stream(0, seed, start=start, stop=stop, chunk_size=chunk_size)
    assert batch_sizes(stream) == sizes
    expected = [(list(i), p) for i, p in five_by_three.generate_table(0, seed)][start:stop]
    assert rows_of(pa.table(stream)) == expected


def test_any_split_into_ranges_concatenates_to_the_whole_table(five_by_three, seed):
    whole = rows_of(pa.table(five_by_three.table_stream(0, seed)))
    for cuts in ([0, 15], [0, 1, 14, 15], [0, 5, 5, 6, 15], [0, 3, 7, 11, 15]):
        parts = []
        for start, stop in zip(cuts, cuts[1:]):
            parts += rows_of(pa.table(five_by_three.table_stream(0, seed, start=start, stop=stop, chunk_size=2)))
        assert parts == whole


def test_random_products_equal_generate_table(seed):
    rng = random.Random(1312)
    program = Program()
    program.add_getattr_procedure(1, "v")
    program.add_getattr_procedure(2, "w")
    program.add_formula_procedure(3, "#1 * 10 + #2", [1, 2])
    samples = [None, 1.5, -2.0, "s", DAY, timedelta(hours=3), ("ref", 5)]
    for _ in range(40):
        attrs = []
        for i in range(rng.randint(0, 4)):
            name = rng.choice(["v", "w", "other", "v"])
            doms = [(rng.random() < 0.8, rng.choice(samples + [float(rng.randint(0, 9))] * 4))
                    for _ in range(rng.randint(1, 6))]
            attrs.append(("commodity", name, doms))
        table_attrs = [i for i in range(len(attrs)) if rng.random() < 0.2]
        spec = make_spec(program, attrs, table_attrs)
        expected = [(list(i), p) for i, p in spec.generate_table(0, seed)]
        size = spec.table_size(0)
        assert size == len(expected)
        start = rng.randint(0, size)
        stop = rng.randint(start, size)
        stream = spec.table_stream(0, seed, start=start, stop=stop, chunk_size=rng.randint(1, 7))
        assert rows_of(pa.table(stream)) == expected[start:stop]


@pytest.mark.parametrize("rng_seed", range(6))
def test_random_ranges_give_the_odometers_rows_and_each_rows_own_price(seed, rng_seed):
    """Index columns against the included domains enumerated with the last attribute fastest, and
    prices against each row's demand priced alone, over ranges and batch sizes that cut the runs
    of the fastest attribute anywhere. A matrix of weight bands makes outcomes worth keeping."""
    from Calvora import MatrixProcedure, MatrixRow

    rng = random.Random(rng_seed)
    matrix = MatrixProcedure()
    for low, high, base in ((0.0, 3.0, 2.0), (3.0, 10.0, 5.0)):
        row = MatrixRow()
        row.add_condition_attr_in_range("v", low, high)
        row.add_variable("base", base)
        matrix.add_row(row, "base")
    program = Program()
    program.add_matrix_procedure(1, matrix)
    program.add_getattr_procedure(2, "w")
    program.add_formula_procedure(3, "#1 * 10 + #2", [1, 2])
    samples = {"v": [float(rng.randint(0, 12)) for _ in range(rng.randint(1, 9))],
               "u": ["a", "b", "c", "d"][:rng.randint(1, 4)],
               "w": [rng.randint(0, 99) / 4 for _ in range(rng.randint(1, 40))]}
    attrs = [("commodity", name, [(rng.random() < 0.8, s) for s in values]) for name, values in samples.items()]
    rng.shuffle(attrs)
    spec = make_spec(program, attrs)
    included = [[i for i, (inc, _) in enumerate(doms) if inc] for _, _, doms in attrs]
    rows = [list(combination) for combination in itertools.product(*included)]
    assert spec.table_size(0) == len(rows)
    demands = [UnitaryDemand(DAY, 1.0, DAY, {"kept": "x", **{name: doms[i][1] for (_, name, doms), i in zip(attrs, r)}})
               for r in rows]
    expected = list(zip(rows, program.execute_many(demands, None)))
    assert [(list(i), p) for i, p in spec.generate_table(0, seed)] == expected
    for _ in range(4):
        start = rng.randint(0, len(rows))
        stop = rng.randint(start, len(rows))
        stream = spec.table_stream(0, seed, start=start, stop=stop, chunk_size=rng.randint(1, 200))
        assert rows_of(pa.table(stream)) == expected[start:stop], (start, stop)
    chunk = rng.randint(1, 300)
    assert [(list(i), p) for indices, prices in spec.iter_table_chunks(0, seed, chunk)
            for i, p in zip(indices, prices)] == expected


def test_the_last_rows_of_a_billion_row_table_answer_at_once(price_program, seed):
    spec = make_spec(price_program, [("commodity", n, domains(*range(1000))) for n in ("a", "b", "price")])
    size = spec.table_size(0)
    assert size == 10**9
    table = pa.table(spec.table_stream(0, seed, start=size - 5))
    assert rows_of(table) == [([999, 999, k], float(k)) for k in range(995, 1000)]


def test_each_export_starts_again_at_the_first_row(five_by_three, seed):
    stream = five_by_three.table_stream(0, seed, start=2, stop=9, chunk_size=3)
    first, second = pa.table(stream), pa.table(stream)
    assert first.equals(second) and first.num_rows == 7


# ---- Columns and types ------------------------------------------------------------------------


def test_every_sample_kind_becomes_its_arrow_type(price_program, seed):
    ref = ExternalObject("product.template", 2**64 - 1)
    attrs = [
        ("commodity", "price", domains(1.5, None, 3.0, excluded=(2,))),
        ("commodity", "text", domains("é☃", "")),
        ("commodity", "when", domains(datetime(2024, 2, 29, 23, 59, 59, 999999))),
        ("commodity", "span", domains(timedelta(days=-1, microseconds=3))),
        ("commodity", "ref", domains(ref, None)),
        ("commodity", "mixed", domains(2.0, "two", None, ("r", 1))),
        ("commodity", "absent", domains(None)),
    ]
    table = pa.table(make_spec(price_program, attrs).table_stream(0, seed))
    value_types = {f.name: f.type.value_type for f in table.schema if pa.types.is_dictionary(f.type)}
    assert value_types == {
        "price_2": pa.float64(), "text": pa.string(), "when": pa.timestamp("us"), "span": pa.duration("us"),
        "ref": pa.struct([("name", pa.string()), ("id", pa.uint64())]),
        "mixed": pa.struct([("number", pa.float64()), ("string", pa.string()),
                            ("reference", pa.struct([("name", pa.string()), ("id", pa.uint64())]))]),
        "absent": pa.string(),
    }
    assert all(pa.types.is_int32(table.schema.field(n).type.index_type) for n in value_types)
    assert table.schema.field("price").type == pa.float64()
    # Dictionaries hold every domain's sample, excluded ones too, in domain order.
    dictionaries = {n: table.column(n).chunk(0).dictionary.to_pylist() for n in value_types}
    assert dictionaries == {
        "price_2": [1.5, None, 3.0], "text": ["é☃", ""], "when": [datetime(2024, 2, 29, 23, 59, 59, 999999)],
        "span": [timedelta(days=-1, microseconds=3)],
        "ref": [{"name": "product.template", "id": 2**64 - 1}, None],
        "mixed": [{"number": 2.0, "string": None, "reference": None},
                  {"number": None, "string": "two", "reference": None}, None,
                  {"number": None, "string": None, "reference": {"name": "r", "id": 1}}],
        "absent": [None],
    }
    assert table.num_rows == 2 * 2 * 2 * 4
    assert table.column("price").to_pylist()[:16] == [1.5] * 16
    assert table.column("price").null_count == 16


@pytest.mark.parametrize("names, reasons, columns", [
    (["a", "b"], False, ["a", "b", "price"]),
    (["a", "a", "a"], False, ["a", "a_2", "a_3", "price"]),
    (["a_2", "a", "a"], False, ["a_2", "a", "a_3", "price"]),
    (["price", "reason", "price"], True, ["price_2", "reason_2", "price_3", "price", "reason"]),
    (["reason"], False, ["reason_2", "price"]),
])
def test_column_names_are_unique(price_program, seed, names, reasons, columns):
    spec = make_spec(price_program, [("commodity", n, domains(1.0)) for n in names])
    assert pa.table(spec.table_stream(0, seed, reasons=reasons)).column_names == columns


def test_reasons_title_the_undefined_rows(seed):
    p = Program()
    p.add_getattr_procedure(1, "price")
    p.add_undefined_procedure(2, "Out of season")
    p.add_undefined_procedure(3, None)
    p.add_branching_procedure_with_match_attr_pred(4, [("kind", "season", 2), ("kind", "none", 3)], 1, False)
    spec = make_spec(p, [("commodity", "kind", domains("season", "none", "priced", "missing")),
                         ("commodity", "price", domains(2.0, None))])
    table = pa.table(spec.table_stream(0, seed, reasons=True, chunk_size=3))
    assert table.column("reason").type == pa.dictionary(pa.int32(), pa.string())
    assert list(zip(table.column("price").to_pylist(), table.column("reason").to_pylist())) == [
        (None, "Out of season"), (None, "Out of season"), (None, None), (None, None),
        (2.0, None), (None, "Missing attribute price"), (2.0, None), (None, "Missing attribute price")]
    assert "reason" not in pa.table(spec.table_stream(0, seed)).column_names


# ---- Bad input ----------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, message", [
    ({"start": -1}, "start must not be negative, got -1"),
    ({"stop": -3}, "stop must not be negative, got -3"),
    ({"start": 9, "stop": 3}, "start 9 is after stop 3"),
    ({"stop": 16}, "stop 16 is beyond the table's 15 rows"),
    ({"stop": 2**70}, f"stop {2**70} is beyond the table's 15 rows"),
    ({"start": 16}, "start 16 is beyond the table's 15 rows"),
    ({"chunk_size": 0}, "chunk_size must be at least 1"),
    ({"chunk_size": -5}, "chunk_size must not be negative, got -5"),
])
def test_bad_ranges_are_refused(five_by_three, seed, kwargs, message):
    with pytest.raises(ValueError) as info:
        five_by_three.table_stream(0, seed, **kwargs)
    assert str(info.value) == message


def test_argument_forms(five_by_three, seed, price_program):
    with pytest.raises(TypeError, match=r"takes 3 positional arguments but 4 were given"):
        five_by_three.table_stream(0, seed, 1)
    with pytest.raises(TypeError) as info:
        five_by_three.table_stream(0, "seed")
    assert info.value.__notes__ == ["while processing 'seed'"]
    with pytest.raises(TypeError):
        five_by_three.table_stream(0, seed, reasons=1)
    with pytest.raises(IndexError, match=r"Product index 3 out of range \(1 products\)"):
        five_by_three.table_stream(3, seed)
    huge = make_spec(price_program, [("commodity", f"a{i}", domains(*range(1000))) for i in range(8)])
    with pytest.raises(ValueError, match=r"more rows than a stream addresses"):
        huge.table_stream(0, seed)
    assert pa.table(huge.table_stream(0, seed, start=2**64 - 3, stop=2**64 - 1)).num_rows == 2


def test_signatures_show_in_help():
    import inspect

    assert str(inspect.signature(TableSpec.table_size)) == "(self, /, product)"
    assert str(inspect.signature(TableSpec.table_stream)) == (
        "(self, /, product, seed, *, start=0, stop=None, chunk_size=65536, reasons=False)")


def test_a_duration_beyond_arrows_range_is_refused(price_program, seed):
    spec = make_spec(price_program, [("commodity", "span", domains(timedelta(days=999_999_999)))])
    with pytest.raises(ValueError, match=r"^Attribute 'span' has no Arrow form: a duration exceeds"):
        spec.table_stream(0, seed)


def test_an_invalid_sample_fails_the_batch_that_reaches_it(price_program, seed):
    dates = [DAY] * 5 + ["not a date"] + [DAY] * 4
    spec = make_spec(price_program, [("demand", "date", domains(*dates)), ("commodity", "price", domains(1.0))])
    with pytest.raises(ValueError) as expected:
        spec.generate_table(0, seed)
    reader = pa.RecordBatchReader.from_stream(spec.table_stream(0, seed, chunk_size=2))
    assert reader.read_next_batch().num_rows == 2
    assert reader.read_next_batch().num_rows == 2
    with pytest.raises(ValueError) as info:  # pyarrow's ArrowInvalid is a ValueError
        reader.read_next_batch()
    assert str(info.value) == str(expected.value) == "Invalid sample Some(Str(\"not a date\")) for attribute 'date'"
    # Ranges that avoid the row are priced.
    assert pa.table(spec.table_stream(0, seed, start=6)).num_rows == 4


def test_a_batch_longer_than_a_slice_is_priced_in_slices_and_joined(price_program, seed):
    """60,000 rows in one batch or chunk are priced in slices (so that Ctrl-C is seen between
    them) and joined: the same indices, prices, validity and reasons as generate_table; a bad
    sample in a later slice fails the whole batch with its own message."""
    spec = make_spec(price_program, [("commodity", "a", domains(*range(20_000))),
                                     ("commodity", "price", domains(2.0, None, 3.0))])
    expected = spec.generate_table(0, seed)
    table = pa.table(spec.table_stream(0, seed, chunk_size=60_000, reasons=True))
    assert table.num_rows == 60_000 and rows_of(table) == expected
    assert table.column("reason").to_pylist() == [None if p else "Missing attribute price" for _, p in expected]
    indices, prices = next(spec.iter_table_chunks(0, seed, 60_000))
    assert list(zip(indices, prices)) == expected

    bad = make_spec(price_program, [("demand", "date", domains(*[DAY] * 19_999, "not a date")),
                                    ("commodity", "price", domains(2.0, None, 3.0))])
    message = "Invalid sample Some(Str(\"not a date\")) for attribute 'date'"
    with pytest.raises(ValueError, match=re.escape(message)):
        pa.table(bad.table_stream(0, seed, chunk_size=60_000))
    with pytest.raises(ValueError, match=re.escape(message)):
        next(bad.iter_table_chunks(0, seed, 60_000))


def test_an_empty_program_fails_the_first_batch(seed):
    spec = make_spec(Program(), [("commodity", "a", domains(1.0))])
    stream = spec.table_stream(0, seed)
    with pytest.raises(ValueError, match="Cannot execute an empty program"):
        pa.table(stream)


# ---- Consumers ----------------------------------------------------------------------------------


@pytest.fixture
def catalogue(price_program, seed):
    """A product whose samples are distinct and present: every consumer reads it as it is."""
    return make_spec(price_program, [("commodity", "zone", domains("north", "south", "east")),
                                     ("commodity", "price", domains(1.0, 2.5, 4.0, 8.0)),
                                     ("commodity", "since", domains(datetime(2024, 1, 1), datetime(2024, 7, 1)))])


def decoded(batch):
    """The batch with its dictionary columns replaced by their values (Parquet stores neither
    nested nor null dictionary values; pandas wants distinct, non-null categories)."""
    return pa.record_batch([c.dictionary_decode() if pa.types.is_dictionary(c.type) else c for c in batch.columns],
                           names=batch.schema.names)


def test_pyarrow_polars_duckdb_and_pandas_read_the_stream(catalogue, seed):
    polars = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    expected = pa.table(catalogue.table_stream(0, seed)).to_pylist()
    assert len(expected) == 24 and expected[5] == {"zone": "north", "price_2": 4.0,
                                                   "since": datetime(2024, 7, 1), "price": 4.0}

    frame = polars.from_arrow(pa.table(catalogue.table_stream(0, seed, chunk_size=5)))
    assert frame.to_dicts() == expected

    reader = pa.RecordBatchReader.from_stream(catalogue.table_stream(0, seed, chunk_size=7))
    got = duckdb.sql("SELECT * FROM reader").fetchall()
    assert [dict(zip(("zone", "price_2", "since", "price"), row)) for row in got] == expected

    pandas_frame = pa.table(catalogue.table_stream(0, seed)).to_pandas()
    assert pandas_frame["zone"].dtype == "category" and pandas_frame.to_dict("records") == expected


def test_parquet_writer_writes_batch_by_batch(price_program, seed, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    spec = make_spec(price_program, [("commodity", "item", domains(("catalog.item", 1), ("catalog.item", 2))),
                                     ("commodity", "price", domains(1.0, None, 3.0))])
    reader = pa.RecordBatchReader.from_stream(spec.table_stream(0, seed, chunk_size=4))
    first = decoded(reader.read_next_batch())
    with pq.ParquetWriter(tmp_path / "t.parquet", first.schema) as writer:
        writer.write_batch(first)
        for batch in reader:
            writer.write_batch(decoded(batch))
    assert pq.read_table(tmp_path / "t.parquet").to_pylist() == pa.table(spec.table_stream(0, seed)).to_pylist()


def test_importing_calvora_does_not_import_pyarrow():
    code = "import sys, Calvora; assert 'pyarrow' not in sys.modules, 'pyarrow imported'"
    subprocess.run([sys.executable, "-c", code], check=True)


# ---- Lifetimes, threads and holds ----------------------------------------------------------------


def test_streams_and_batches_are_released_in_any_order(five_by_three, seed):
    stream = five_by_three.table_stream(0, seed, chunk_size=4)
    stream.__arrow_c_stream__()  # exported and never consumed: the capsule releases it
    reader = pa.RecordBatchReader.from_stream(stream)
    first = reader.read_next_batch()
    column = first.column("size")
    del reader, stream  # the stream goes before the batch it gave
    gc.collect()
    second_stream = five_by_three.table_stream(0, seed)
    reader = pa.RecordBatchReader.from_stream(second_stream)
    whole = reader.read_next_batch()
    del first  # the batch goes before the column moved out of it
    assert column.to_pylist() == ["S", "M", "L", "S"]
    del whole, reader, second_stream, column
    gc.collect()


def test_the_stream_keeps_its_spec_program_and_seed_alive():
    p = Program()
    p.add_getattr_procedure(1, "price")
    spec = make_spec(p, [("commodity", "price", domains(1.0, 2.0))])
    stream = spec.table_stream(0, UnitaryDemand(DAY, 1.0, DAY, {}))
    reader = pa.RecordBatchReader.from_stream(stream)
    del p, spec, stream
    gc.collect()
    assert reader.read_all().column("price").to_pylist() == [1.0, 2.0]


def test_threads_consume_several_streams_at_once(five_by_three, seed):
    expected = [(list(i), p) for i, p in five_by_three.generate_table(0, seed)]
    results, errors = {}, []

    def consume(k):
        try:
            for _ in range(20):
                start = k % 15
                results[k] = rows_of(pa.table(five_by_three.table_stream(0, seed, start=start, chunk_size=1 + k % 4)))
                assert results[k] == expected[start:]
        except BaseException as error:  # noqa: BLE001 - reported on the main thread
            errors.append(error)

    threads = [threading.Thread(target=consume, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 6


def test_a_batch_holds_its_program_and_spec_for_shared_use(seed):
    p = slow_program()
    spec = make_spec(p, [("commodity", "a", domains(*range(1500))), ("commodity", "b", domains(*range(100)))])

    def on_held():
        try:
            spec.add_product(p, [], [], [])
        except RuntimeError as error:
            return str(error), (p.execute(seed, None), spec.table_size(0))  # readers are not excluded
        return None  # the batch had just ended: the round does not count

    seen = run_with_intruder(
        lambda: pa.RecordBatchReader.from_stream(spec.table_stream(0, seed, chunk_size=150_000)).read_next_batch(),
        lambda: p.add_constant_procedure(0, 5.0),  # a duplicate index: ValueError while the program is free
        on_held)
    assert seen["probe"] == "Already borrowed"
    assert seen["held"] == ("Already borrowed", (1.0, 150_000))
    assert seen["result"].num_rows == 150_000 and set(seen["result"].column("price").to_pylist()) == {1.0}
    p.add_constant_procedure(10_000, 2.0)  # free again afterwards


def test_a_reader_read_from_two_threads_refuses_the_second_with_a_message(seed):
    p = slow_program()
    spec = make_spec(p, [("commodity", "a", domains(*range(100_000))), ("commodity", "b", domains(*range(100)))])
    reader = pa.RecordBatchReader.from_stream(spec.table_stream(0, seed, chunk_size=10_000))

    def read():
        while True:
            try:
                return reader.read_next_batch()
            except OSError as error:  # the intruder was reading: a round that does not count
                assert "another thread" in str(error)

    def probe():
        try:
            reader.read_next_batch()  # when no other thread reads, this one reads a batch itself
        except OSError as error:
            raise RuntimeError(str(error)) from None

    seen = run_with_intruder(read, probe, lambda: True)
    assert seen["probe"] == "the stream is being read by another thread; read a stream from one thread at a time"
    assert seen["result"].num_rows == 10_000
