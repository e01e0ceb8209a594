"""Program.execute_arrow: demands as Arrow columns price exactly as execute_many prices the same
demands built one by one; column types, nulls, dictionaries and batches; refusals naming the column."""

import random
from datetime import datetime, timedelta

import pytest

from Calvora import Program, UnitaryDemand, load

pa = pytest.importorskip("pyarrow")

EXAMPLES = __import__("pathlib").Path(__file__).resolve().parents[2] / "examples"
JAN, JUL = datetime(2027, 1, 1), datetime(2027, 7, 1)


@pytest.fixture(scope="module")
def program():
    """Reads every kind of cell: a text, a number, a date-time attribute, the quantity and both
    dates; undefined results with and without a title."""
    p = Program()
    p.add_getattr_procedure(1, "weight")                      # undefined when unset
    p.add_constant_procedure(2, 7.0)
    p.add_undefined_procedure(3, "no zone")
    p.add_branching_procedure_with_match_attr_pred(4, [("zone", "eu", 1), ("zone", "domestic", 2)], 3, False)
    p.add_branching_procedure_with_attr_in_range_pred(5, [("since", datetime(2020, 1, 1), JAN, 4)], 2, False)
    p.add_branching_procedure_with_quantity_pred(6, [(0.0, 10.0, 5), (10.0, 1e9, 1)], None, False)
    p.add_formula_procedure(7, "#1 * 2", [6])
    p.add_branching_procedure_with_execution_pred(8, [(JAN, JUL, 7)], None, False)
    p.add_undefined_procedure(9, None)
    p.add_branching_procedure_with_validity_pred(10, [(JAN, JUL, 8)], 9, False)
    return p


def demands_of(table):
    """The UnitaryDemands execute_arrow is documented to price, built from the rows in Python."""
    out = []
    for row in table.to_pylist():
        date = row.pop("date")
        start = row.pop("start_date", None)
        quantity = row.pop("quantity", None)
        attrs = {k: v for k, v in row.items() if v is not None}
        out.append(UnitaryDemand(date, 1.0 if quantity is None else float(quantity), start or date, attrs))
    return out


def prices(program, data, **kwargs):
    return pa.table(program.execute_arrow(data, **kwargs))


def expected(program, table):
    return program.execute_many(demands_of(table), None)


def random_table(rng, n):
    dates = [JAN - timedelta(days=30) + timedelta(seconds=rng.randrange(0, 240 * 86400)) for _ in range(n)]
    return pa.table({
        "date": pa.array(dates, pa.timestamp("us")),
        "start_date": pa.array([None if rng.random() < 0.3 else d - timedelta(days=rng.randrange(0, 40))
                                for d in dates], pa.timestamp("ms")),
        "quantity": pa.array([rng.choice([None, 1, 5, 9.5, 10, 11, 300]) for _ in range(n)], pa.float64()),
        "zone": pa.array([rng.choice(["eu", "domestic", "world", None, ""]) for _ in range(n)]).dictionary_encode(),
        "weight": pa.array([rng.choice([None, 0, 1, 2, -3, 2**40]) for _ in range(n)], pa.int64()),
        "since": pa.array([rng.choice([None, datetime(2019, 5, 1), datetime(2023, 3, 3, 12, 0, 0, 5)])
                           for _ in range(n)], pa.timestamp("us")),
    })


def test_random_demands_price_as_execute_many(program):
    rng = random.Random(20271)
    table = random_table(rng, 5000)
    got = prices(program, table, reasons=True)
    assert got.column("price").to_pylist() == expected(program, table)
    # A reason is the title an explanation gives the undefined result.
    titles = []
    for demand in demands_of(table):
        price, steps, _ = program.explain(demand, None)
        titles.append(steps[0][4] if price is None and isinstance(steps[0][4], str) else None)
    assert got.column("reason").to_pylist() == titles
    assert {"no zone", "Missing attribute weight", None} <= set(titles)


def test_many_batches_come_back_batch_for_batch(program):
    table = random_table(random.Random(5), 3000)
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=700))
    got = program.execute_arrow(reader)
    got_table = pa.table(got)
    assert [b.num_rows for b in got_table.to_batches()] == [700, 700, 700, 700, 200]
    assert got_table.column("price").to_pylist() == expected(program, table)
    assert pa.table(got).equals(got_table)  # every export starts again


def test_an_exported_stream_outlives_its_program_and_prices():
    """The stream a consumer took over is read after the program, the prices object and every
    other export are gone; a stream never read is released with its capsule."""
    import gc

    p = Program()
    p.add_getattr_procedure(1, "weight")
    table = pa.table({"date": pa.array([JAN] * 5, pa.timestamp("us")), "weight": [1.0, None, 3.0, 4.0, 5.0]})
    batches = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=2))
    got = p.execute_arrow(batches, reasons=True)
    reader = pa.RecordBatchReader.from_stream(got)
    got.__arrow_c_stream__()  # a capsule nobody takes over
    del got, p
    gc.collect()
    read = reader.read_all()
    assert [b.num_rows for b in read.to_batches()] == [2, 2, 1]
    assert read.column("price").to_pylist() == [1.0, None, 3.0, 4.0, 5.0]


def test_sliced_input_reads_the_slice(program):
    table = random_table(random.Random(9), 400)
    part = table.slice(123, 77).to_batches()[0]  # offsets on every column
    assert prices(program, part).column("price").to_pylist() == expected(program, table.slice(123, 77))


@pytest.mark.parametrize("zone, weight, quantity", [
    (pa.array(["eu", None, "eu"]), pa.array([2.5, 2.5, None]), pa.array([1, None, 3], pa.int32())),
    (pa.array(["eu", None, "eu"], pa.large_string()), pa.array([2.5, 2.5, None], pa.float32()),
     pa.array([1, None, 3], pa.uint8())),
    (pa.array(["eu", None, "eu"]).dictionary_encode(), pa.array([2.5, 2.5, None]), pa.array([1.0, None, 3.0])),
    (pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.int8()), pa.array(["eu", None])),
     pa.array([2.5, 2.5, None]), pa.array([1, None, 3], pa.uint64())),
], ids=["utf8-int32", "large_utf8-float32", "dictionary", "dictionary-with-null-value"])
def test_column_types(program, zone, weight, quantity):
    date = pa.array([datetime(2027, 2, 1)] * 3, pa.timestamp("us"))
    since = pa.array([datetime(2023, 1, 1)] * 3, pa.timestamp("us"))
    table = pa.table({"date": date, "quantity": quantity, "zone": zone, "weight": weight, "since": since})
    assert prices(program, table, reasons=True).to_pylist() == [
        {"price": 5.0, "reason": None}, {"price": None, "reason": "no zone"},
        {"price": None, "reason": "Missing attribute weight"}]


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_timestamp_units(program, unit):
    before = pa.array([datetime(1969, 12, 31, 23, 59, 59), datetime(2027, 1, 1), datetime(2027, 6, 30, 23, 59, 59)])
    table = pa.table({"date": before.cast(pa.timestamp(unit)), "zone": ["domestic"] * 3})
    assert prices(program, table).column("price").to_pylist() == [None, 14.0, 14.0]


def test_inputs_of_both_protocols_and_empty_ones(program):
    table = random_table(random.Random(1), 50)
    want = expected(program, table)
    batch = table.combine_chunks().to_batches()[0]
    assert prices(program, batch).column("price").to_pylist() == want
    assert prices(program, pa.StructArray.from_arrays(batch.columns, batch.column_names)).column(
        "price").to_pylist() == want
    empty = program.execute_arrow(table.slice(0, 0), reasons=True)
    assert pa.table(empty).schema == pa.schema([("price", pa.float64()), ("reason", pa.string())])
    assert pa.table(empty).num_rows == 0
    no_batches = pa.RecordBatchReader.from_batches(table.schema, [])
    assert pa.table(program.execute_arrow(no_batches)).schema == pa.schema([("price", pa.float64())])


STAMP = pa.array([datetime(2027, 2, 1)], pa.timestamp("us"))


@pytest.mark.parametrize("columns, message", [
    ({"zone": ["eu"]}, "column 'date': the demands need a date column"),
    ({"date": pa.array(["2027-02-01"])}, "column 'date': expected a timestamp without a time zone, got Arrow format 'u'"),
    ({"date": STAMP.cast(pa.timestamp("us", "UTC"))},
     "column 'date': expected date-times without a time zone, got the time zone 'UTC'"),
    ({"date": STAMP, "start_date": STAMP.cast(pa.timestamp("s", "Europe/Paris"))},
     "column 'start_date': expected date-times without a time zone, got the time zone 'Europe/Paris'"),
    ({"date": STAMP, "quantity": pa.array(["5"])}, "column 'quantity': expected numbers, got Arrow format 'u'"),
    ({"date": STAMP, "flag": pa.array([True])}, "column 'flag': cannot read Arrow format 'b'"),
    ({"date": STAMP, "gap": pa.array([timedelta(1)])}, "column 'gap': cannot read Arrow format 'tDu'"),
    ({"date": pa.array([None], pa.timestamp("us"))}, "column 'date': row 0 has no date"),
])
def test_refusals_name_the_column(program, columns, message):
    with pytest.raises(ValueError) as info:
        program.execute_arrow(pa.table(columns))
    assert str(info.value).startswith(message)
    assert info.value.__notes__ == ["while processing 'demands'"]


def test_a_repeated_column_and_a_late_null_date_are_refused(program):
    table = pa.Table.from_arrays([STAMP, STAMP], names=["date", "date"])
    with pytest.raises(ValueError, match="column 'date': the column is given twice"):
        program.execute_arrow(table)
    dates = [datetime(2027, 2, 1)] * 5
    reader = pa.RecordBatchReader.from_batches(pa.schema([("date", pa.timestamp("us"))]), [
        pa.record_batch([pa.array(d, pa.timestamp("us"))], names=["date"]) for d in (dates, dates[1:] + [None])])
    with pytest.raises(ValueError, match="column 'date': row 9 has no date"):
        program.execute_arrow(reader)


def lying_texts(offsets, null_count=0, validity=None):
    """Two texts whose offsets or null count lie in ways pyarrow's basic checks let pass."""
    import struct

    return pa.Array.from_buffers(pa.string(), 2, [validity, pa.py_buffer(struct.pack("<3i", *offsets)),
                                                  pa.py_buffer(b"eu")], null_count=null_count)


# The arrays are made in the test: a pyarrow buffer over Python bytes that is still alive when the
# interpreter exits is reported as a leak under the sanitizers.
@pytest.mark.parametrize("zone, message", [
    (lambda: lying_texts([0, 1 << 30, 2]),
     "column 'zone': row 1 has the text offsets 1073741824 to 2, which run backwards"),
    (lambda: lying_texts([0, -7, 2]), "column 'zone': row 0 has the text offsets 0 to -7, which run backwards"),
    (lambda: lying_texts([0, 1, 2], null_count=2, validity=pa.py_buffer(b"\x01")),
     "column 'zone': the array claims 2 nulls where its validity bitmap has 1"),
    (lambda: pa.DictionaryArray.from_arrays(pa.array([1, -1], pa.int8()), pa.array(["eu", "world"]), safe=False),
     "column 'zone': row 1 has the index -1, beyond its dictionary of 2"),
])
def test_arrays_that_lie_are_refused_at_their_column_and_row(program, zone, message):
    # The reader gets no buffer sizes, so it checks what the lengths and offsets show.
    with pytest.raises(ValueError) as info:
        program.execute_arrow(pa.table({"date": pa.array([JAN, JAN], pa.timestamp("us")), "zone": zone()}))
    assert str(info.value) == message


@pytest.mark.parametrize("demands, kwargs, error, message", [
    ([1, 2], {}, TypeError, "expected Arrow data (an object with __arrow_c_stream__ or __arrow_c_array__), got 'list'"),
    (None, {"reasons": 1}, TypeError, None),
])
def test_argument_errors(program, demands, kwargs, error, message):
    with pytest.raises(error) as info:
        program.execute_arrow(pa.table({"date": STAMP}) if demands is None else demands, **kwargs)
    if message:
        assert str(info.value) == message


def test_a_producer_error_is_raised(program):
    def batches():
        yield pa.record_batch([STAMP], names=["date"])
        raise RuntimeError("the source broke")
    reader = pa.RecordBatchReader.from_batches(pa.schema([("date", pa.timestamp("us"))]), batches())
    with pytest.raises((OSError, ValueError), match="the source broke"):
        program.execute_arrow(reader)


def test_an_empty_program_is_refused():
    with pytest.raises(Exception) as info:
        Program().execute_arrow(pa.table({"date": STAMP}))
    with pytest.raises(type(info.value)):
        Program().execute_many([UnitaryDemand.default()], None)


def test_shipped_example_prices_as_execute_many():
    product = load(EXAMPLES / "parcel.toml").products["parcel"]
    rng = random.Random(3)
    n = 2000
    table = pa.table({
        "date": pa.array([datetime(2026, 12, 1) + timedelta(hours=rng.randrange(0, 24 * 430)) for _ in range(n)],
                         pa.timestamp("us")),
        "quantity": pa.array([rng.randrange(0, 80) for _ in range(n)], pa.int64()),
        "zone": pa.array([rng.choice(["domestic", "eu", "world", "mars"]) for _ in range(n)]).dictionary_encode(),
        "service": [rng.choice(["economy", "standard", "express"]) for _ in range(n)],
        "weight": [rng.choice([0.5, 2.5, 10.0, None]) for _ in range(n)],
    })
    got = prices(product.program, table).column("price").to_pylist()
    assert got == expected(product.program, table)
    assert any(p is not None for p in got) and any(p is None for p in got)
