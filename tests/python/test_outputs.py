"""Where tables go: the reason column, CSV date-times, spreadsheets, and DuckDB and PostgreSQL
tables replaced atomically; every format read back with its own library (openpyxl, DuckDB,
psycopg against a real server) and compared with the Parquet output."""

import os
import socket
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

import duckdb
import openpyxl
import psycopg
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import Calvora
from Calvora.catalog.version import content_hash
from Calvora.jobs.price_file import price_file
from Calvora.tables.outputs import XLSX_MAX_ROWS, csv_datetimes
from postgres_server import Unavailable, postgres_server
from test_cli import calvora

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
TRICKY = 'fees "2027"; drop'  # a product name that only survives as a quoted identifier


def description(factor=1.0, name="fees", weights=(1.0, 10.0), sizes=1):
    """Two tables (zone eu and world, and a zone whose sample reads like a formula), date-times at
    midnight, on a whole second and with microseconds, and undefined prices with and without a
    title: world has no price from 10 kg on, and a seed date before 2027 has none at all."""
    return {"products": {name: {
        "entry": "price",
        "sources": {
            "rates": {"kind": "matrix", "rows": [
                {"attrs": {"zone": "eu"}, "result": 2.5 * factor},
                {"attrs": {"zone": "world", "weight": {"from": 0, "to": 10}}, "result": 7.25 * factor},
                {"attrs": {"zone": "=1+1"}, "result": 1.0 * factor}]},
            "closed": {"kind": "undefined", "title": "Closed before 2027"},
            "by_date": {"kind": "branch", "on": "date", "otherwise": "closed",
                        "branches": [{"from": datetime(2027, 1, 1), "source": "rates"}]},
            "weight": {"kind": "attribute", "attribute": "weight"},
            "price": {"kind": "formula", "formula": "p * w", "inputs": {"p": "by_date", "w": "weight"}},
        },
        "table": {
            "attributes": [
                {"name": "zone", "domains": ["eu", "world", "=1+1"]},
                {"owner": "demand", "name": "date", "domains": [
                    datetime(2026, 6, 1), datetime(2027, 1, 1), datetime(2027, 3, 1, 12, 30),
                    datetime(2027, 3, 1, 12, 30, 0, 250)]},
                {"name": "weight", "domains": list(weights)},
                {"name": "span", "domains": [{"days": 1, "seconds": 30}]},
                *([{"name": "size", "domains": list(range(sizes))}] if sizes > 1 else []),
            ],
            "table_attributes": ["zone"],
        },
    }}}


@pytest.fixture
def catalog():
    return Calvora.load(description())


def rows_of(path):
    """A Parquet output as rows of Python values: the reference every other format must match."""
    return [tuple(r.values()) for r in pq.read_table(path).to_pylist()]


# ---- Reasons ---------------------------------------------------------------------------------


def test_reasons_follow_the_price_and_name_why_it_is_undefined(catalog, tmp_path):
    Calvora.write_tables(catalog, tmp_path / "r.parquet", reasons=True)
    table = pq.read_table(tmp_path / "r.parquet")
    assert table.column_names == ["zone", "date", "weight", "span", "price", "reason"]
    got = {(r["zone"], r["date"], r["weight"]): (r["price"], r["reason"]) for r in table.to_pylist()}
    assert got[("eu", datetime(2027, 1, 1), 10.0)] == (25.0, None)
    assert got[("eu", datetime(2026, 6, 1), 1.0)] == (None, "Closed before 2027")
    # The matrix that matched no row is named with the values the row's samples gave it.
    assert got[("world", datetime(2027, 1, 1), 10.0)] == (None, 'rates: no row takes zone = "world", weight = 10')
    Calvora.write_tables(catalog, tmp_path / "plain.parquet")
    assert pq.read_table(tmp_path / "plain.parquet").column_names == ["zone", "date", "weight", "span", "price"]


# ---- CSV -------------------------------------------------------------------------------------


def test_csv_prints_dates_alone_at_midnight_and_drops_zero_fractions(catalog, tmp_path):
    Calvora.write_tables(catalog, tmp_path / "fees.csv")
    lines = (tmp_path / "fees.csv").read_text().splitlines()
    assert lines[0] == '"zone","date","weight","span","price"'
    assert [line.split(",")[1] for line in lines[1:9:2]] == [
        '"2026-06-01"', '"2027-01-01"', '"2027-03-01 12:30:00"', '"2027-03-01 12:30:00.000250"']
    assert lines[3].startswith('"eu","2027-01-01",1,') and lines[3].endswith(",2.5")  # numbers unquoted
    # pyarrow reads the mixed column back as the same instants.
    assert pa.csv.read_csv(tmp_path / "fees.csv").column("date").cast(pa.timestamp("us")).to_pylist() == \
        pq.read_table(_parquet(catalog, tmp_path)).column("date").to_pylist()


def _parquet(catalog, tmp_path, name="ref.parquet", **options):
    Calvora.write_tables(catalog, tmp_path / name, **options)
    return tmp_path / name


@pytest.mark.parametrize("values, text", [
    ([datetime(2027, 1, 1), None], ["2027-01-01", None]),
    ([datetime(1, 1, 1, 0, 0, 1), datetime(9999, 12, 31, 23, 59, 59, 999999)],
     ["0001-01-01 00:00:01", "9999-12-31 23:59:59.999999"]),
    ([], []),
])
def test_csv_datetimes_at_the_edges(values, text):
    assert csv_datetimes(pa.array(values, pa.timestamp("us"))).to_pylist() == text


# Text that a spreadsheet would run as a formula (or a DDE command), and text that it would not.
RISKY = ['=HYPERLINK("http://x.example","see")', "+1", "-5", "@SUM(A1)", "\tx", "\rx", "a=b", "plain"]


def risky(factor=1.0):
    return {"products": {"p": {
        "entry": "price",
        "sources": {"n": {"kind": "attribute", "attribute": "n"},
                    "by_label": {"kind": "branch", "on": "attribute", "attribute": "label",
                                 "branches": [{"equals": "plain", "source": "n"}], "otherwise": "n"},
                    "price": {"kind": "formula", "formula": f"n * {factor}", "inputs": {"n": "by_label"}}},
        "table": {"attributes": [{"name": "label", "domains": RISKY}, {"name": "n", "domains": [-5.0, 2.0]}]},
    }}}


@pytest.mark.parametrize("job", ["tables", "price", "diff"])
@pytest.mark.parametrize("raw", [False, True])
def test_csv_text_that_a_spreadsheet_would_run_is_guarded_unless_raw(tmp_path, job, raw):
    import csv
    import json

    old, new = tmp_path / "old.json", tmp_path / "new.json"
    old.write_text(json.dumps(risky()))
    new.write_text(json.dumps(risky(2.0)))
    out = tmp_path / "out.csv"
    if job == "tables":
        args = ["tables", str(old), "--out", str(out), "--quiet"]
    elif job == "price":
        pq.write_table(pa.table({"date": [datetime(2027, 1, 1)] * 16, "label": RISKY * 2, "n": [-5.0] * 8 + [2.0] * 8}),
                       tmp_path / "demands.parquet")
        args = ["price", str(old), "p", "--demands", str(tmp_path / "demands.parquet"), "--out", str(out), "--quiet"]
    else:
        args = ["diff", str(old), str(new), "--out", str(out)]
    run = calvora(*args, *(["--raw-csv"] if raw else []))
    assert run.returncode == 0, run.stderr
    with open(out, newline="") as f:
        rows = list(csv.DictReader(f))
    expected = RISKY if raw else [("'" + v if v[0] in "=+-@\t\r" else v) for v in RISKY]
    assert sorted(r["label"] for r in rows) == sorted(expected * 2)
    assert sorted({r["n"] for r in rows}) == ["-5", "2"]  # numbers are not text: never guarded


@pytest.mark.parametrize("name, options, message", [
    ("price", [], 'products.fees.table.attributes[3].name: line 67: a table attribute cannot be named "price": that '
                  "is the name of the tables' price column"),
    ("reason", ["--reasons"], 'product "fees": a table attribute is named "reason", like the column that the reasons '
                              "are written to; rename the attribute"),
])
@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".xlsx"])
def test_a_table_attribute_named_like_an_added_column_is_refused(tmp_path, name, options, message, suffix):
    import tomli_w

    clash = description()
    clash["products"]["fees"]["table"]["attributes"][3]["name"] = name
    path = tmp_path / "clash.toml"
    path.write_text(tomli_w.dumps(clash))
    run = calvora("tables", str(path), "--out", str(tmp_path / f"out{suffix}"), "--quiet", *options)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr.startswith("error: ") and run.stderr.rstrip().endswith(message), run.stderr
    assert not (tmp_path / f"out{suffix}").exists()
    if name == "price":
        assert calvora("check", str(path)).returncode == 1


# ---- Spreadsheets ----------------------------------------------------------------------------


def test_xlsx_has_a_typed_sheet_per_table_with_a_frozen_header(catalog, tmp_path):
    Calvora.write_tables(catalog, tmp_path / "fees.xlsx", reasons=True)
    book = openpyxl.load_workbook(tmp_path / "fees.xlsx")
    assert book.sheetnames == ["eu", "world", "=1+1"]
    reference = rows_of(_parquet(catalog, tmp_path, reasons=True))
    got = []
    for sheet in book.worksheets:
        rows = list(sheet.iter_rows(values_only=True))
        assert rows[0] == ("zone", "date", "weight", "span", "price", "reason")
        assert sheet.freeze_panes == "A2"
        got += rows[1:]
    # Durations are text; everything else keeps its type, a formula-like text included, and
    # date-times their milliseconds (a spreadsheet counts days in floating point).
    assert got == [(r[0], r[1].replace(microsecond=r[1].microsecond // 1000 * 1000), r[2], str(r[3]), *r[4:])
                   for r in reference]
    world = book["world"]
    assert world["A2"].data_type == "s" and world["C2"].data_type == "n" and world["B2"].is_date
    assert [world[f"B{r}"].number_format for r in (2, 4, 6, 8)] == [
        "yyyy-mm-dd", "yyyy-mm-dd", "yyyy-mm-dd hh:mm:ss", "yyyy-mm-dd hh:mm:ss.000"]
    assert book["=1+1"]["A2"].data_type == "s"  # not a formula


@pytest.mark.parametrize("job", ["price", "diff"])
def test_rows_past_a_sheets_end_go_on_over_further_sheets(tmp_path, monkeypatch, job):
    """Priced demands and changed rows are not counted ahead, so instead of an up-front refusal
    they continue on a further sheet: every row is written, in order (a sheet of 5 rows here)."""
    from Calvora.jobs.diff import diff_catalogs
    from Calvora.jobs.price_file import price_file
    from Calvora.tables import outputs

    monkeypatch.setattr(outputs, "XLSX_MAX_ROWS", 5)
    old = Calvora.load(risky())
    out = tmp_path / "out.xlsx"
    labels = RISKY * 2  # 16 rows: three full sheets and one more
    if job == "price":
        pq.write_table(pa.table({"date": [datetime(2027, 1, 1)] * 16, "label": labels, "n": [float(i) for i in range(16)]}),
                       tmp_path / "demands.parquet")
        price_file(old, "p", tmp_path / "demands.parquet", out)
        name, expected = "p", [(label, float(i)) for i, label in enumerate(labels)]
    else:
        diff_catalogs(old, Calvora.load(risky(2.0)), out=out)
        name, expected = "p_changes", [(label, n) for label in RISKY for n in (-5.0, 2.0)]
    book = openpyxl.load_workbook(out)
    assert book.sheetnames == [name, f"{name} (2)", f"{name} (3)", f"{name} (4)"]
    got = []
    for sheet in book.worksheets:
        rows = list(sheet.iter_rows(values_only=True))
        assert rows[0][:2] in [("date", "label"), ("label", "n")] and 2 <= len(rows) <= 6
        got += [row[1:3] if job == "price" else row[:2] for row in rows[1:]]
    # The format writes a carriage return as _x000D_, which openpyxl leaves as it is.
    assert got == [(label.replace("\r", "_x000D_"), n) for label, n in expected]


def test_a_full_disk_under_the_xlsx_writer_is_an_error_that_leaves_nothing(catalog, tmp_path, monkeypatch):
    import errno
    import tempfile
    import zipfile

    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))  # where scratch files would go by default

    def full(*args, **kwargs):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(zipfile.ZipFile, "write", full)  # the workbook is zipped from its scratch files
    out = tmp_path / "out"
    out.mkdir()
    (out / "fees.xlsx").write_text("the previous result")
    with pytest.raises(Calvora.CalvoraError) as info:
        Calvora.write_tables(catalog, out / "fees.xlsx")
    assert str(info.value) == f"cannot write {out / 'fees.xlsx'}: No space left on device"
    assert [p.name for p in out.iterdir()] == ["fees.xlsx"] and (out / "fees.xlsx").read_text() == "the previous result"
    assert list(scratch.iterdir()) == []


def test_xlsx_refuses_a_table_beyond_a_sheet_before_writing_anything(tmp_path):
    big = Calvora.load(description(weights=[float(w) for w in range(1024)], sizes=256))  # 4 * 1024 * 256 rows
    (tmp_path / "fees.xlsx").write_text("the old file")
    with pytest.raises(Calvora.CalvoraError) as info:
        Calvora.write_tables(big, tmp_path / "fees.xlsx")
    assert "has 1,048,576 rows per table, more than a spreadsheet sheet holds (1,048,575 rows under the header)" \
        in str(info.value)
    assert [p.name for p in tmp_path.iterdir()] == ["fees.xlsx"]
    assert (tmp_path / "fees.xlsx").read_text() == "the old file"


# ---- Optional formats ------------------------------------------------------------------------


@pytest.mark.parametrize("module, out, message", [
    ("xlsxwriter", "t.xlsx", "writing .xlsx needs xlsxwriter: pip install 'Calvora[xlsx]'"),
    ("duckdb", "duckdb:///t.duckdb", "writing to DuckDB needs duckdb: pip install 'Calvora[duckdb]'"),
    ("adbc_driver_postgresql.dbapi", "postgresql://nobody@127.0.0.1:1/none",
     "writing to PostgreSQL needs adbc-driver-postgresql: pip install 'Calvora[postgres]'"),
])
def test_a_missing_library_names_the_extra(catalog, tmp_path, monkeypatch, module, out, message):
    monkeypatch.setitem(sys.modules, module, None)  # makes the import fail
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Calvora.CalvoraError) as info:
        Calvora.write_tables(catalog, out)
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("out, message", [
    ("out/t.json", "out/t.json: unknown table format .json: expected .parquet, .csv or .xlsx, or a duckdb:/// or "
                   "postgresql:// URL"),
    ("mysql://u:secret@h/db", "mysql://u:***@h/db: unknown output mysql://: expected a file (.parquet, .csv, .xlsx), "
                              "duckdb:///FILE or postgresql://..."),
    ("duckdb://host/t.duckdb", "duckdb://host/t.duckdb: expected duckdb:///FILE (duckdb:////FILE for an absolute path)"),
    ("duckdb:///", "duckdb:///: expected duckdb:///FILE (duckdb:////FILE for an absolute path)"),
    ("sqlite:///x.db", "sqlite:///x.db: unknown output sqlite://: expected a file (.parquet, .csv, .xlsx), "
                       "duckdb:///FILE or postgresql://..."),
    ("oracle://h/db?sslmode=require&password=secret", "oracle://h/db?sslmode=require&password=***: unknown output "
                                                       "oracle://: expected a file (.parquet, .csv, .xlsx), "
                                                       "duckdb:///FILE or postgresql://..."),
])
def test_unknown_outputs_are_refused(catalog, out, message):
    with pytest.raises(Calvora.CalvoraError) as info:
        Calvora.write_tables(catalog, out)
    assert str(info.value) == message


# ---- Databases -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def server():
    try:
        with postgres_server() as url:
            yield url
    except Unavailable as missing:
        if os.environ.get("CI"):
            pytest.fail(str(missing))
        pytest.skip(str(missing))


@pytest.fixture
def postgres(server, request):
    """A fresh database on the test server, dropped afterwards."""
    name = "t_" + request.node.name.lower().translate(str.maketrans("[]-/. ", "______"))[:50]
    with psycopg.connect(server, autocommit=True) as admin:
        admin.execute(f'DROP DATABASE IF EXISTS "{name}"')
        admin.execute(f'CREATE DATABASE "{name}"')
    yield server.rsplit("/", 1)[0] + "/" + name
    with psycopg.connect(server, autocommit=True) as admin:
        admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


class DuckDB:
    def __init__(self, tmp_path):
        self.path = tmp_path / "prices.duckdb"
        self.url = f"duckdb:///{self.path}"  # an absolute path: four slashes

    def rows(self, table):
        with duckdb.connect(str(self.path)) as db:
            return db.execute(f"SELECT * FROM {quoted(table)} ORDER BY ALL").fetchall()

    def tables(self):
        with duckdb.connect(str(self.path)) as db:
            return sorted(r[0] for r in db.execute("SELECT table_name FROM information_schema.tables").fetchall())

    def comment(self, table):
        with duckdb.connect(str(self.path)) as db:
            return db.execute("SELECT comment FROM duckdb_tables() WHERE table_name = ?", [table]).fetchone()[0]


class Postgres:
    def __init__(self, url):
        self.url = url

    def rows(self, table):
        with psycopg.connect(self.url) as db:
            columns = len(db.execute(f"SELECT * FROM {quoted(table)} LIMIT 0").description)
            order = ", ".join(str(i + 1) for i in range(columns))
            return db.execute(f"SELECT * FROM {quoted(table)} ORDER BY {order}").fetchall()

    def tables(self):
        with psycopg.connect(self.url) as db:
            return sorted(r[0] for r in db.execute(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'").fetchall())

    def comment(self, table):
        with psycopg.connect(self.url) as db:
            return db.execute("SELECT obj_description(%s::regclass, 'pg_class')", [quoted(table)]).fetchone()[0]


@pytest.fixture(params=["duckdb", "postgres"])
def database(request, tmp_path):
    if request.param == "duckdb":
        return DuckDB(tmp_path)
    return Postgres(request.getfixturevalue("postgres"))


def sorted_rows(rows):
    return sorted(rows, key=lambda r: tuple((v is None, v if v is not None else 0) for v in r))


def test_a_database_gets_one_table_per_product_with_the_files_rows(database, tmp_path):
    both = Calvora.load({"products": {**description()["products"], **description(2.0, TRICKY)["products"]}})
    stats = Calvora.write_tables(both, database.url, reasons=True)
    assert sum(s.rows for s in stats) == 2 * 3 * 4 * 2
    assert database.tables() == sorted(["fees", TRICKY])
    for name in ("fees", TRICKY):
        reference = rows_of(_parquet(both, tmp_path, f"{len(name)}.parquet", products=[name], reasons=True))
        assert database.rows(name) == sorted_rows(reference)


def test_references_are_structs_where_the_database_has_them_and_text_elsewhere(database):
    with_reference = description()
    with_reference["products"]["fees"]["table"]["attributes"][3] = {
        "name": "model", "domains": [{"ref": "product.template", "id": 7}]}
    Calvora.write_tables(Calvora.load(with_reference), database.url)
    expected = {"name": "product.template", "id": 7} if isinstance(database, DuckDB) else "(product.template, 7)"
    assert [row[3] for row in database.rows("fees")] == [expected] * 24


def test_a_rewrite_replaces_the_table(database, tmp_path):
    Calvora.write_tables(Calvora.load(description()), database.url)
    Calvora.write_tables(Calvora.load(description(3.0, weights=(1.0,))), database.url)
    reference = rows_of(_parquet(Calvora.load(description(3.0, weights=(1.0,))), tmp_path))
    assert database.rows("fees") == sorted_rows(reference)
    assert database.tables() == ["fees"]


def test_a_table_names_the_description_version_that_priced_it(database, tmp_path):
    for factor in (1.0, 3.0):
        catalog = Calvora.load(description(factor, TRICKY))
        Calvora.write_tables(catalog, database.url)
        assert database.comment(TRICKY) == f"calvora.version_hash={content_hash(catalog.description)}"


def test_parquet_files_carry_the_description_version(catalog, tmp_path):
    version = content_hash(catalog.description).encode()
    tables = _parquet(catalog, tmp_path)
    assert pq.read_metadata(tables).metadata[b"calvora.version_hash"] == version
    demands = tmp_path / "demands.csv"
    demands.write_text("date,zone,weight\n2027-02-01,eu,2\n")
    price_file(catalog, "fees", demands, tmp_path / "priced.parquet")
    assert pq.read_metadata(tmp_path / "priced.parquet").metadata[b"calvora.version_hash"] == version
    assert pq.read_table(tmp_path / "priced.parquet").column("price").to_pylist() == [5.0]


class Pause:
    """Progress that runs `during` once, in the middle of the first table's rows."""

    def __init__(self, during):
        self.during = during
        self.done = False

    def start(self, *_):
        pass

    def advance(self, rows):
        if not self.done:
            self.done = True
            self.during()

    def finish(self, stats):
        pass


@pytest.mark.parametrize("error", [RuntimeError("stopped"), KeyboardInterrupt()])
def test_readers_see_the_old_table_while_the_new_one_loads_and_a_failure_keeps_it(database, error):
    Calvora.write_tables(Calvora.load(description()), database.url)
    old = database.rows("fees")
    seen = []
    Calvora.write_tables(Calvora.load(description(2.0)), database.url, chunk_size=2,
                         progress=Pause(lambda: seen.append((database.rows("fees"), database.tables()))))
    assert seen == [(old, ["fees"])]  # neither new rows nor the staging table shows
    new = database.rows("fees")
    assert new != old

    def fail():
        raise error

    # The error raised while the database reads the rows comes back as itself.
    with pytest.raises(type(error)) as info:
        Calvora.write_tables(Calvora.load(description(5.0)), database.url, chunk_size=2, progress=Pause(fail))
    assert info.value is error
    assert (database.rows("fees"), database.tables()) == (new, ["fees"])


def _waiting_on_locks(admin):
    return admin.execute("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'").fetchone()[0]


def _wait_for(condition, what):
    # Waits for a state, not a speed: the bound is only there so that a broken build ends.
    deadline = time.monotonic() + 300
    while not condition():
        assert time.monotonic() < deadline, f"never reached: {what}"
        time.sleep(0.02)


def test_a_postgres_reader_during_the_swap_sees_the_old_table_or_the_new_one(postgres):
    """A reader in a transaction holds the old table, so the swap waits for it; a second reader
    arriving meanwhile queues behind the swap and, once it commits, reads the new table whole."""
    Calvora.write_tables(Calvora.load(description()), postgres)
    count = 'SELECT count(*), sum(price) FROM "fees"'
    with psycopg.connect(postgres) as first, psycopg.connect(postgres, autocommit=True) as admin:
        old = first.execute(count).fetchone()  # the transaction now holds the old table
        errors, late = [], []

        def write():
            try:
                Calvora.write_tables(Calvora.load(description(2.0, weights=(1.0, 5.0, 10.0))), postgres)
            except Exception as error:  # reported by the assertion below
                errors.append(error)

        def read_late():
            with psycopg.connect(postgres, autocommit=True) as second:
                late.append(second.execute(count).fetchone())

        writer = threading.Thread(target=write)
        writer.start()
        _wait_for(lambda: _waiting_on_locks(admin) == 1 or not writer.is_alive(), "the swap waiting for the reader")
        reader = threading.Thread(target=read_late)
        reader.start()
        _wait_for(lambda: _waiting_on_locks(admin) == 2 or not writer.is_alive(), "the late reader queued")
        assert first.execute(count).fetchone() == old
        first.commit()
        writer.join()
        reader.join()
    assert errors == []
    with psycopg.connect(postgres) as check:
        new = check.execute(count).fetchone()
    assert new != old and late == [new]


def test_a_duckdb_reader_keeps_its_snapshot_across_the_swap(tmp_path):
    db = DuckDB(tmp_path)
    Calvora.write_tables(Calvora.load(description()), db.url)
    count = 'SELECT count(*), sum(price) FROM "fees"'
    with duckdb.connect(str(db.path)) as reader:
        reader.begin()
        old = reader.execute(count).fetchone()
        Calvora.write_tables(Calvora.load(description(2.0, weights=(1.0, 5.0, 10.0))), db.url)
        assert reader.execute(count).fetchone() == old
        reader.commit()
        assert reader.execute(count).fetchone() != old


def test_a_failed_duckdb_commit_is_reported_not_the_rollback_that_follows(tmp_path, monkeypatch):
    from Calvora.tables.outputs import DuckDBDestination

    db = DuckDB(tmp_path)
    Calvora.write_tables(Calvora.load(description()), db.url)
    old = db.rows("fees")

    class FullDisk:
        """A connection whose commit meets a full disk, after which the rollback fails as well."""

        def __init__(self, connection):
            self._connection = connection

        def __getattr__(self, name):
            return getattr(self._connection, name)

        def commit(self):
            raise duckdb.IOException("Could not write file: No space left on device")

        def rollback(self):
            self._connection.rollback()
            raise duckdb.TransactionException("cannot rollback - no transaction is active")

    opened = DuckDBDestination._open_connection
    monkeypatch.setattr(DuckDBDestination, "_open_connection", lambda self: FullDisk(opened(self)))
    with pytest.raises(Calvora.CalvoraError) as info:
        Calvora.write_tables(Calvora.load(description(2.0)), db.url)
    assert str(info.value) == (f'{db.url}: table "fees": Could not write file: No space left on device '
                               '(the rollback failed too: cannot rollback - no transaction is active)')
    assert (db.rows("fees"), db.tables()) == (old, ["fees"])


def test_database_names_are_checked_before_anything_is_written(postgres):
    long = "p" * 64
    with pytest.raises(Calvora.CalvoraError) as info:
        Calvora.write_tables(Calvora.load(description(name=long)), postgres)
    assert str(info.value) == f"{postgres}: product \"{long}\": table name '{long}' is longer than the database's 63 bytes"
    clash = description()
    clash["products"]["fees"]["table"]["attributes"][3]["name"] = "PRICE"  # "price" itself is refused on loading
    with pytest.raises(Calvora.CalvoraError, match="two columns are named 'price'"):
        Calvora.write_tables(Calvora.load(clash), postgres)
    assert Postgres(postgres).tables() == []


def test_a_refused_name_leaves_no_duckdb_file(tmp_path):
    both = {"products": {**description()["products"], **description(name="fees\x1b[2J")["products"]}}
    # Reading the description already refuses the name, before any database is opened.
    with pytest.raises(Calvora.CalvoraError, match="a name without control characters"):
        Calvora.write_tables(Calvora.load(both), f"duckdb:///{tmp_path}/p.duckdb")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("names, refused", [
    (("Parcel", "parcel"), True),
    (("fees", "FEES"), True),
    (("Ä", "ä"), False),  # DuckDB folds ASCII letters only: these are two tables
])
def test_duckdb_refuses_products_whose_names_differ_only_in_letter_case(tmp_path, names, refused):
    db = DuckDB(tmp_path)
    both = Calvora.load({"products": {name: description(name=name)["products"][name] for name in names}})
    if not refused:
        Calvora.write_tables(both, db.url)
        assert db.tables() == sorted(names)
        return
    with pytest.raises(Calvora.CalvoraError) as info:
        Calvora.write_tables(both, db.url)
    assert str(info.value) == (f"{db.url}: the tables {names[0]!r} and {names[1]!r} would be one table (DuckDB "
                               "does not tell letter case apart in names); rename a product")
    assert not db.path.exists()


def test_duckdb_refuses_changes_of_products_whose_names_differ_only_in_letter_case(tmp_path):
    from Calvora.jobs.diff import diff_catalogs

    db = DuckDB(tmp_path)
    versions = [Calvora.load({"products": {name: description(factor, name)["products"][name] for name in ("Fees", "fees")}})
                for factor in (1.0, 2.0)]
    with pytest.raises(Calvora.CalvoraError, match="the tables 'Fees_changes' and 'fees_changes' would be one table"):
        diff_catalogs(*versions, out=db.url)
    assert not db.path.exists()


def test_an_unreachable_server_is_reported_without_the_password(catalog):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))  # bound but not listening: connections are refused
        port = closed.getsockname()[1]
        with pytest.raises(Calvora.CalvoraError) as info:
            Calvora.write_tables(catalog, f"postgresql://user:s3cret@127.0.0.1:{port}/db")
    assert str(info.value).startswith(f"postgresql://user:***@127.0.0.1:{port}/db: cannot connect: ")
    assert "s3cret" not in str(info.value)


@pytest.mark.parametrize("userinfo, query, secret", [
    ("user:pa/ss7", "", "pa/ss7"),  # libpq reads "pa" as the port and echoes it
    ("user:pa#ss7", "", "pa#ss7"),
    ("user:pa?ss7", "", "pa?ss7"),
    ("user:pa@ss7", "", "pa@ss7"),  # libpq splits at the first @ and echoes the rest as the host
    ("user:pa%zzss7", "", "pa%zzss7"),  # libpq echoes an invalid escape whole
    ("user:pa%2", "", "pa%2"),
    ("user", "?password=pa%zzss7", "pa%zzss7"),
    ("user", "?sslmode=disable&password=pa%zzss7", "pa%zzss7"),
])
def test_no_message_holds_the_password_however_the_url_is_malformed(catalog, userinfo, query, secret):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        url = f"postgresql://{userinfo}@127.0.0.1:{port}/db{query}"
        with pytest.raises(Calvora.CalvoraError) as info:
            Calvora.write_tables(catalog, url)
    shown = str(info.value)
    # Nor any part of it a driver split off and echoed.
    assert secret not in shown and "ss7" not in shown and '"pa"' not in shown
    assert shown.startswith("postgresql://user") and "***" in shown
    run = calvora("tables", str(EXAMPLES / "parcel.toml"), "--out", url, "--quiet")
    assert run.returncode == 1 and run.stderr.startswith("error: postgresql://user")
    assert "ss7" not in run.stderr + run.stdout and "Traceback" not in run.stderr


@pytest.mark.parametrize("job", ["price", "diff"])
def test_jobs_write_changes_and_priced_rows_to_a_database_and_never_show_its_password(postgres, tmp_path, job):
    """The server trusts every local connection, so the password is sent and not needed: the
    command succeeds, and its summary names the URL."""
    user, rest = postgres.split("://", 1)[1].split("@", 1)
    url = f"postgresql://{user}:s3cret@{rest}"
    parcel = str(EXAMPLES / "parcel.toml")
    if job == "price":
        pq.write_table(pa.table({"date": [datetime(2027, 3, 1)], "zone": ["eu"], "service": ["express"],
                                 "weight": [2.5]}), tmp_path / "demands.parquet")
        run = calvora("price", parcel, "parcel", "--demands", str(tmp_path / "demands.parquet"), "--out", url, "--quiet")
        table = "parcel"
    else:
        run = calvora("diff", parcel, parcel, "--out", url)
        table = "parcel_changes"
    assert run.returncode == 0, run.stderr
    assert "s3cret" not in run.stdout + run.stderr
    assert Postgres(postgres).tables() == [table]


def test_the_command_line_writes_reasons_to_duckdb(tmp_path):
    out = f"duckdb:///{tmp_path}/parcel.duckdb"
    run = calvora("tables", str(EXAMPLES / "parcel.toml"), "--out", out, "--reasons", "--quiet")
    assert run.returncode == 0, run.stderr
    with duckdb.connect(str(tmp_path / "parcel.duckdb")) as db:
        assert db.execute('SELECT count(*), count(price), count(reason) FROM "parcel"').fetchone() == (32760, 25200, 7560)
    run = calvora("tables", str(EXAMPLES / "parcel.toml"), "--out", str(tmp_path), "--dask", "tcp://127.0.0.1:1",
                  "--reasons")
    assert (run.returncode, run.stderr.strip()) == (1, "error: --reasons is not available with --dask")
