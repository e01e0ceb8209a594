"""Fuzz targets: each takes one input (bytes) and drives the runtime with what it reads from it,
checking properties that must hold for every input, not just the absence of a crash.

The same functions serve three drivers: atheris (tests/fuzz/run.py, coverage-guided, long runs),
the corpus replay in pytest (every committed input, per commit) and a plain random loop
(tests/fuzz/run.py --random) where atheris is not installed. A target raises AssertionError
when a property fails; any exception outside its `EXPECTED` errors is a fault as well.
"""

from __future__ import annotations

import math
import re
import struct
import sys
from datetime import datetime, timedelta
from decimal import Decimal
from pathlib import Path
from typing import Any, Callable

import Calvora
from Calvora import (
    CalvoraError,
    ExternalObject,
    MatrixProcedure,
    MatrixRow,
    Program,
    TableSpec,
    UnitaryDemand,
    float_round,
)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from rounding_model import model_float_round  # noqa: E402

# What a refused input may raise: the runtime's argument and value errors. A MemoryError, a
# SystemError or anything else is a finding.
EXPECTED: tuple[type[BaseException], ...] = (ValueError, TypeError, OverflowError, KeyError, IndexError)


class Draw:
    """Reads typed choices from the input's bytes; once the bytes run out every read gives its
    smallest choice, so any input, even an empty one, is a whole test case."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def int(self, lo: int, hi: int) -> int:
        span = hi - lo
        if span <= 0:
            return lo
        value, width = 0, 0
        while (1 << width) <= span:
            value = (value << 8) | self.byte()
            width += 8
        return lo + value % (span + 1)

    def bool(self) -> bool:
        return self.byte() & 1 == 1

    def choice(self, items: Any) -> Any:
        return items[self.int(0, len(items) - 1)]

    def float(self) -> float:
        kind = self.int(0, 5)
        if kind == 0:
            return float(self.int(-20, 20))
        if kind == 1:
            return self.int(-10**6, 10**6) / 10 ** self.int(0, 6)
        if kind == 2:  # any bit pattern: NaNs, infinities, subnormals
            raw = bytes(self.byte() for _ in range(8))
            return float(struct.unpack("<d", raw)[0])
        if kind == 3:
            return self.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 2.0**96, -(2.0**52) - 0.5, 1e-300])
        if kind == 4:
            return self.int(-(2**70), 2**70) / 2.0 ** self.int(0, 60)
        return self.int(0, 10**17) / 10 ** self.int(0, 20)

    def text(self, alphabet: str, longest: int) -> str:
        return "".join(self.choice(alphabet) for _ in range(self.int(0, longest)))

    def raw_text(self, longest: int) -> str:
        """Bytes of the input as text, surrogate escapes kept: the runtime must refuse those cleanly."""
        n = self.int(0, longest)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return chunk.decode("utf-8", "surrogateescape")

    def date(self) -> datetime:
        return datetime(2020, 1, 1) + timedelta(days=self.int(0, 1500), hours=self.int(0, 23))

    def rest(self) -> bytes:
        chunk = self.data[self.pos:]
        self.pos = len(self.data)
        return chunk


def same(a: Any, b: Any) -> bool:
    """Equal values, floats compared bit for bit (NaN equal to NaN, 0.0 unequal to -0.0)."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def refused(call: Callable[[], Any]) -> BaseException | None:
    """Runs `call`; returns the expected error it raised, or None when it succeeded."""
    try:
        call()
    except EXPECTED as error:
        return error
    return None


class Undefined:
    pass


UNDEFINED = Undefined()
REFERENCE = re.compile(r"(?P<name>[\w\._\-\d]+)\s*,\s*(?P<id>\d+)")
ATTRS = ["zone", "size", "price", "w"]


def demand(draw: Draw) -> UnitaryDemand:
    attrs: dict[str, Any] = {}
    for _ in range(draw.int(0, 3)):
        attrs[draw.choice(ATTRS)] = draw.choice([draw.float(), draw.choice(["eu", "us", "S", "M"]), draw.date()])
    return UnitaryDemand(draw.date(), draw.float(), draw.date(), attrs)


def check_program(program: Program, demands: list[UnitaryDemand]) -> list[Any]:
    """The program prices each demand alike by execute, execute_many, explain and a copy."""
    many = program.execute_many(demands, UNDEFINED)
    copy = program.copy()
    for d, price in zip(demands, many):
        single = program.execute(d, UNDEFINED)
        assert single is UNDEFINED if price is UNDEFINED else same(single, price), (single, price)
        explained = program.explain(d, UNDEFINED)[0]
        assert explained is price if price is UNDEFINED else same(explained, price), (explained, price)
        again = copy.execute(d, UNDEFINED)
        assert again is price if price is UNDEFINED else same(again, price)
    return many


def register(program: Program, demands: list[UnitaryDemand], call: Callable[[], Any]) -> bool:
    """A registration either succeeds or is refused leaving the program exactly as it was."""
    before_index = program.procedure_index
    before = program.execute_many(demands, UNDEFINED)
    error = refused(call)
    if error is None:
        return True
    assert program.procedure_index == before_index
    after = program.execute_many(demands, UNDEFINED)
    assert all(a is b if b is UNDEFINED else same(a, b) for a, b in zip(after, before))
    return False


# ---- formula texts ------------------------------------------------------------------------------

FORMULA_TOKENS = ["#1", "#2", "$3", "#4", "$9", "#18446744073709551616", "x", "rate", "'r a'", '"q"',
                  "zone", "1", "2.5", "0", "1e308", "3E-2", "+", "-", "*", "/", "(", ")", " ", "\u00a0", "\t"]


def formula_text(draw: Draw) -> str:
    if draw.int(0, 3) == 0:
        return draw.raw_text(40)
    return "".join(draw.choice(FORMULA_TOKENS) for _ in range(draw.int(0, 30)))


def fuzz_formula(data: bytes) -> None:
    """Formula texts as formula procedures and as matrix row results: registered or refused
    cleanly, then priced alike by every way of executing."""
    draw = Draw(data)
    program = Program()
    for i in range(1, 5):
        program.add_constant_procedure(i, draw.float())
    program.add_getattr_procedure(5, "w")
    demands = [demand(draw) for _ in range(draw.int(1, 4))]
    env = {"x": draw.float(), "rate": draw.float(), "r a": 2.0}
    for index in (10, 11):
        text = formula_text(draw)
        substeps = [draw.int(1, 6) for _ in range(draw.int(0, 5))]
        if register(program, demands, lambda: program.add_formula_procedure(index, text, substeps)):
            register(program, demands, lambda: program.add_setenv_procedure(index + 10, env, index))
    matrix = MatrixProcedure()
    for _ in range(draw.int(0, 3)):
        row = MatrixRow()
        row.add_variable("x", draw.float())
        if draw.bool():
            row.add_condition_attr_is("zone", draw.choice(["eu", "us"]))
        if draw.bool():
            row.add_condition_quantity_in_range(draw.float(), draw.float())
        result: str | float = formula_text(draw) if draw.bool() else draw.float()
        refused(lambda: matrix.add_row(row, result))
    register(program, demands, lambda: program.add_matrix_procedure(30, matrix))
    check_program(program, demands)


# ---- reference strings --------------------------------------------------------------------------


def fuzz_reference(data: bytes) -> None:
    """A reference string gives the object its first `name, id` pair names, or ValueError."""
    draw = Draw(data)
    if draw.bool():
        text = draw.raw_text(60)
    else:
        parts = ["(", ")", ",", " ", "name", "a.b-c_d", "7", "18446744073709551615", "18446744073709551616",
                 "007", "é", "\n", "x,1"]
        text = "".join(draw.choice(parts) for _ in range(draw.int(0, 12)))
    match = REFERENCE.search(text[1:-1] if len(text) >= 2 and text[0] == "(" and text[-1] == ")" else text)
    try:
        got = ExternalObject.from_reference_string(text)
    except (ValueError, OverflowError):
        # No pair, a non-ASCII digit in the id, an id beyond 64 bits or text without a UTF-8 form.
        assert not text.isascii() or match is None or int(match["id"]) >= 2**64, text
        return
    assert type(got) is ExternalObject
    if text.isascii():  # where Python's and PCRE2's classes of characters agree
        assert match is not None and got == ExternalObject(match["name"], int(match["id"])), text


# ---- float_round --------------------------------------------------------------------------------

METHODS = ["UP", "DOWN", "HALF-UP"]


def fuzz_float_round(data: bytes) -> None:
    """float_round agrees with a decimal model and is idempotent; the Round procedure agrees."""
    draw = Draw(data)
    value, digits, method = draw.float(), draw.int(0, 30), draw.choice(METHODS)
    got = float_round(value, digits, method)
    assert same(got, model_float_round(value, digits, method)), (value, digits, method, got)
    # DOWN and HALF-UP are idempotent where the rounded digits stay within the 15 significant
    # digits a float always keeps (and clear of the 28 fractional digits the decimal form ends
    # at). Beyond that, and for UP anywhere, the decimal form of the result can differ from it in
    # the 16th digit: the float's expansion is cut digit by digit, each cut rounding half-up, so
    # 4494.9058 (4494.90580000000045...) becomes 4494.905800000001 and rounds UP at 4 digits to
    # 4494.9059. The model does the same: that is the defined rounding, not a fault.
    shown = Decimal(repr(got))
    if method != "UP" and got != 0 and math.isfinite(got) and -8 <= shown.adjusted() and shown.adjusted() + 1 + digits <= 15:
        assert same(float_round(got, digits, method), got), (value, digits, method, got)
    # The methods order the magnitudes: DOWN <= HALF-UP <= UP.
    if math.isfinite(value):
        down, half, up = (abs(float_round(value, digits, m)) for m in ("DOWN", "HALF-UP", "UP"))
        assert down <= half <= up, (value, digits, down, half, up)
    program = Program()
    program.add_constant_procedure(1, value)
    program.add_round_procedure(2, digits, method, 1)
    assert same(program.execute(UnitaryDemand.default(), None), got)


# ---- demands with typed values ------------------------------------------------------------------


def typed_value(draw: Draw) -> tuple[Any, Any]:
    """A value and what `attr` must give back for it (NotImplemented: the value is refused)."""
    kind = draw.int(0, 11)
    if kind == 0:
        v = draw.float()
        return v, v
    if kind == 1:
        n = draw.int(-(2**80), 2**80) if draw.bool() else draw.int(-100, 100)
        return n, float(n)
    if kind == 2:
        b = draw.bool()
        return b, float(b)
    if kind == 3:
        s = draw.raw_text(12)
        try:
            s.encode("utf-8")
        except UnicodeEncodeError:
            return s, NotImplemented
        return s, s
    if kind == 4:
        d = datetime(draw.int(1, 9999), draw.int(1, 12), draw.int(1, 28), draw.int(0, 23), microsecond=draw.int(0, 999999))
        return d, d
    if kind == 5:
        t = timedelta(days=draw.int(-999_999_000, 999_999_000), microseconds=draw.int(-(10**12), 10**12))
        return t, t
    if kind == 6:
        name, ident = draw.choice(["m", "a.b", "", "é"]), draw.int(-2, 2**64)
        if 0 <= ident < 2**64:
            return (name, ident), ExternalObject(name, ident)
        return (name, ident), NotImplemented
    if kind == 7:
        obj = ExternalObject(draw.choice(["x", "y"]), draw.int(0, 9))
        return obj, obj
    if kind == 8:
        return draw.choice([None, [], (1,), ("a", 1, 2), (1, "a"), b"x", 1j, {}]), NotImplemented
    if kind == 9:
        return 10**400 * draw.choice([1, -1]), NotImplemented
    if kind == 10:
        return datetime(2020, 1, 1, fold=1), NotImplemented
    return "", ""


def fuzz_demand(data: bytes) -> None:
    """A demand keeps each typed value as its conversion gives it, or refuses the attrs whole;
    replace_attr derives a new demand and leaves the first one as it was."""
    draw = Draw(data)
    pairs = {draw.choice(ATTRS + ["", "ñ"]): typed_value(draw) for _ in range(draw.int(0, 5))}
    attrs = {name: value for name, (value, _) in pairs.items()}
    refuse = any(expected is NotImplemented for _, expected in pairs.values())
    try:
        d = UnitaryDemand(draw.date(), draw.float(), draw.date(), attrs)
    except EXPECTED:
        assert refuse, attrs
        return
    assert not refuse, attrs
    for name, (_, expected) in pairs.items():
        assert same(d.attr(name), expected), (name, d.attr(name), expected)
    name = draw.choice(ATTRS)
    value, expected = typed_value(draw)
    before = d.attr(name)
    try:
        e = d.replace_attr(name, value)
    except EXPECTED:
        assert expected is NotImplemented, value
        return
    assert expected is not NotImplemented, value
    assert same(e.attr(name), expected) and same(d.attr(name), before)
    program = Program()
    program.add_getattr_procedure(1, name)
    check_program(program, [d, e])


# ---- branching builders -------------------------------------------------------------------------


def fuzz_branching(data: bytes) -> None:
    """Random branches of every predicate kind, nested, with and without backtracking."""
    draw = Draw(data)
    program = Program()
    program.add_getattr_procedure(1, "price")
    program.add_constant_procedure(2, draw.float())
    program.add_undefined_procedure(3, draw.choice([None, "no price"]))
    demands = [demand(draw) for _ in range(draw.int(1, 5))]
    known = [1, 2, 3]
    for index in range(10, 10 + draw.int(1, 5)):
        kind = draw.int(0, 4)
        branches: list[tuple[Any, ...]] = []
        for _ in range(draw.int(0, 4)):
            target = draw.choice(known + [99])
            if kind in (0, 1):
                branches.append((draw.choice([None, draw.date()]), draw.choice([None, draw.date()]), target))
            elif kind == 2:
                branches.append((draw.choice([None, draw.float()]), draw.choice([None, draw.float()]), target))
            elif kind == 3:
                branches.append((draw.choice(ATTRS), typed_value(draw)[0], target))
            else:
                branches.append((draw.choice(ATTRS), draw.choice([None, draw.float(), "m"]),
                                 draw.choice([None, draw.float(), "t"]), target))
        otherwise = draw.choice([None, draw.choice(known), 99])
        backtrack = draw.bool()
        add = [program.add_branching_procedure_with_validity_pred,
               program.add_branching_procedure_with_execution_pred,
               program.add_branching_procedure_with_quantity_pred,
               program.add_branching_procedure_with_match_attr_pred,
               program.add_branching_procedure_with_attr_in_range_pred][kind]
        if register(program, demands, lambda: add(index, branches, otherwise, backtrack)):
            known.append(index)
    check_program(program, demands)


# ---- table specifications -----------------------------------------------------------------------

SAMPLES: list[Any] = [None, 1.0, -2.5, 3, "S", "M", datetime(2024, 1, 1), timedelta(hours=2), ("ref", 5),
                      ExternalObject("x", 1), math.nan]


def table_spec(draw: Draw) -> tuple[TableSpec, Program, list[Any]]:
    program = Program()
    program.add_getattr_procedure(1, "price")
    program.add_getattr_procedure(2, "size")
    program.add_formula_procedure(3, draw.choice(["#1 * 2", "#1 + #2", "#1"]), [1, 2])
    attrs = []
    for _ in range(draw.int(0, 4)):
        owner = "nobody" if draw.int(0, 15) == 0 else draw.choice(["commodity", "commodity", "demand", "request"])
        name = draw.choice(["price", "size", "date", "quantity", "start_date", "other"])
        attrs.append((owner, name, [(draw.int(0, 4) > 0, draw.choice(SAMPLES)) for _ in range(draw.int(0, 5))]))

    def attr_index() -> int:  # now and then one past the end
        return len(attrs) if draw.int(0, 15) == 0 else draw.int(0, max(len(attrs) - 1, 0))

    table_attrs = [attr_index() for _ in range(draw.int(0, 2))]
    columns = [([attr_index() for _ in range(draw.int(0, 2))], draw.bool(), draw.bool()) for _ in range(draw.int(0, 2))]
    spec = TableSpec()
    added = [program, attrs, table_attrs, columns]
    if refused(lambda: spec.add_product(*added)) is not None:
        assert spec.product_count() == 0
        return spec, program, []
    return spec, program, added


def expected_spec(attrs: list[Any], table_attrs: list[int], columns: list[Any]) -> Any:
    def sample(value: Any) -> Any:
        if isinstance(value, bool) or isinstance(value, int):
            return float(value)
        if isinstance(value, tuple):
            return ExternalObject(*value)
        return value

    return ([(owner, name, [(inc, sample(s)) for inc, s in doms]) for owner, name, doms in attrs],
            list(table_attrs), [(list(cols), a, b) for cols, a, b in columns])


def same_spec(a: Any, b: Any) -> bool:
    if isinstance(a, ExternalObject) or isinstance(b, ExternalObject):
        return type(a) is type(b) and a == b
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same_spec(x, y) for x, y in zip(a, b))
    return same(a, b)


def generated(call: Callable[[], Any]) -> tuple[str, Any]:
    try:
        return "ok", call()
    except EXPECTED as error:
        return type(error).__name__, None


def fuzz_tables(data: bytes) -> None:
    """product_spec returns what was added; table_size counts generate_table's rows; chunks of any
    size concatenate to the whole table; a table that cannot be generated fails its chunks too."""
    draw = Draw(data)
    spec, _, added = table_spec(draw)
    if not added:
        return
    assert spec.product_count() == 1
    assert same_spec(spec.product_spec(0), expected_spec(*added[1:]))
    seed = demand(draw)
    outcome, table = generated(lambda: spec.generate_table(0, seed))
    assert spec.table_size(0) == (len(table) if table is not None else spec.table_size(0))
    chunk_size = draw.int(1, 7)

    def chunks() -> list[Any]:
        rows = []
        for indices, prices in spec.iter_table_chunks(0, seed, chunk_size):
            assert len(indices) == len(prices) <= chunk_size
            rows.extend((list(i), p) for i, p in zip(indices, prices))
        return rows

    chunk_outcome, rows = generated(chunks)
    assert chunk_outcome == outcome, (chunk_outcome, outcome)
    if table is not None:
        assert same_spec([(list(i), p) for i, p in table], rows)


# ---- pricing descriptions -----------------------------------------------------------------------

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def description_data(draw: Draw) -> dict[str, Any]:
    names = ["a", "b", "c", "d"]

    def ref() -> str:
        return draw.choice(names + ["missing"])

    sources: dict[str, Any] = {}
    for name in names[:draw.int(1, 4)]:
        kind = draw.choice(["constant", "undefined", "attribute", "variable", "environment", "fallback", "formula",
                            "round", "ceil", "floor", "identity", "branch", "matrix", "bogus"])
        s: dict[str, Any] = {"kind": kind}
        if kind == "constant":
            s["value"] = draw.choice([draw.float(), "1", True])
        elif kind == "attribute":
            s["attribute"] = draw.choice(ATTRS)
        elif kind == "variable":
            s["variable"] = draw.choice(["x", "rate"])
        elif kind in ("environment", "fallback"):
            s["variables"] = {"x": draw.float()}
            s["source"] = ref()
        elif kind == "formula":
            s["formula"] = formula_text(draw)
            s["inputs"] = {draw.choice(["p", "q"]): ref() for _ in range(draw.int(0, 2))}
        elif kind in ("round", "ceil", "floor", "identity"):
            s["source"] = ref()
            if kind == "round":
                s["digits"] = draw.int(-1, 300)
                s["method"] = draw.choice(METHODS + ["half-up"])
        elif kind == "branch":
            s["on"] = draw.choice(["date", "quantity", "attribute", "attribute_range", "never"])
            s["attribute"] = draw.choice(ATTRS)
            s["branches"] = [{"source": ref(), "from": draw.choice([draw.float(), draw.date(), "x"]),
                              "to": draw.choice([draw.float(), draw.date()]), "equals": draw.choice(["eu", 1.0])}
                             for _ in range(draw.int(0, 3))]
            if draw.bool():
                s["otherwise"] = ref()
        elif kind == "matrix":
            s["rows"] = [{"quantity": {"from": draw.float(), "to": draw.float()}, "attrs": {"zone": "eu"},
                          "vars": {"x": draw.float()}, "result": draw.choice([formula_text(draw), draw.float()])}
                         for _ in range(draw.int(0, 3))]
        sources[name] = s
    return {"products": {"p": {"entry": ref(), "sources": sources}}}


def fuzz_description(data: bytes) -> None:
    """Descriptions, as TOML text or as data, load or fail with the package's own errors; one that
    loads renders to text that loads back to the same description pricing alike."""
    draw = Draw(data)
    mode = draw.int(0, 2)
    try:
        if mode == 0:
            description = Calvora.loads(draw.rest().decode("utf-8", "replace"))
        elif mode == 1:
            text = (EXAMPLES / draw.choice(["parcel.toml", "price_list.toml"])).read_text()
            at = draw.int(0, len(text))
            description = Calvora.loads(text[:at] + draw.raw_text(8) + text[at + draw.int(0, 8):])
        else:
            description = Calvora.loads(Calvora.dumps(Calvora.read_description(description_data(draw))[0]))
    except CalvoraError:
        return
    again = Calvora.loads(Calvora.dumps(description))
    assert repr(Calvora.to_data(again)) == repr(Calvora.to_data(description))  # NaN equal to NaN
    try:
        catalog = Calvora.load(description)
    except CalvoraError:
        return
    other = Calvora.load(again)
    demands = [demand(draw) for _ in range(3)]
    for name in catalog.products:
        for d in demands:
            a, b = catalog.price(name, d, None), other.price(name, d, None)
            assert a is None and b is None or same(a, b)


# ---- Arrow streams ------------------------------------------------------------------------------


def fuzz_stream(data: bytes) -> None:
    """Streams of one table exported and read in any interleaving, some released half read: every
    fully read stream's batches concatenate to generate_table's rows over its range."""
    import pyarrow as pa

    draw = Draw(data)
    spec, _, added = table_spec(draw)
    if not added:
        return
    seed = demand(draw)
    outcome, table = generated(lambda: spec.generate_table(0, seed))
    size = spec.table_size(0)
    readers: list[tuple[Any, int, int, list[Any]]] = []
    for _ in range(draw.int(1, 4)):
        start = draw.int(0, size)
        stop = draw.int(start, size)
        kwargs = {"start": start, "stop": stop, "chunk_size": draw.int(1, 5), "reasons": draw.bool()}
        stream = spec.table_stream(0, seed, **kwargs)
        for _ in range(draw.int(0, 2)):
            capsule = stream.__arrow_c_stream__()  # exported, never imported: released unread
            del capsule
        readers.append((pa.RecordBatchReader.from_stream(stream), start, stop, []))
        if draw.bool():  # a second export of the same stream starts again at its first row
            readers.append((pa.RecordBatchReader.from_stream(stream), start, stop, []))
        if draw.bool():
            del stream  # the readers keep what they need
    while readers:
        i = draw.int(0, len(readers) - 1)
        reader, start, stop, batches = readers[i]
        action = draw.int(0, 5)
        if action == 0:  # released before the end
            readers.pop(i)
            del reader
            continue
        try:
            batch = reader.read_next_batch()
        except StopIteration:
            readers.pop(i)
            if table is not None:
                rows = rows_of(batches)
                assert same_spec(rows, [(list(ix), p) for ix, p in table[start:stop]]), (rows, table[start:stop])
            continue
        except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
            assert outcome != "ok"
            readers.pop(i)
            continue
        batches.append(batch)


def rows_of(batches: list[Any]) -> list[Any]:
    rows: list[Any] = []
    for batch in batches:
        names = [n for n in batch.schema.names if n not in ("price", "reason")]
        columns = [batch.column(n).indices.to_pylist() for n in names]
        prices = batch.column("price").to_pylist()
        rows.extend(([c[r] for c in columns], prices[r]) for r in range(batch.num_rows))
    return rows


TARGETS: dict[str, Callable[[bytes], None]] = {
    "formula": fuzz_formula,
    "reference": fuzz_reference,
    "float_round": fuzz_float_round,
    "demand": fuzz_demand,
    "branching": fuzz_branching,
    "tables": fuzz_tables,
    "description": fuzz_description,
    "stream": fuzz_stream,
}
