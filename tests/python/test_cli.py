"""The command line end to end, in a subprocess: exit codes, messages with file and place, files
written (and read back), nothing left behind by a failed run."""

import os
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pcsv
import pyarrow.parquet as pq
import pytest

import Calvora

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PARCEL, PRICE_LIST = str(EXAMPLES / "parcel.toml"), str(EXAMPLES / "price_list.toml")


def calvora(*args, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(Calvora.__file__).parents[1]), os.environ.get("PYTHONPATH", "")]), COLUMNS="200")
    return subprocess.run([sys.executable, "-m", "Calvora", *args], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=300)


def test_check_accepts_the_shipped_descriptions():
    for path in (PARCEL, PRICE_LIST):
        run = calvora("check", path)
        assert (run.returncode, run.stderr) == (0, "")
        assert "valid (1 product" in run.stdout


def test_check_prints_every_problem_with_file_place_and_line(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text(Path(PRICE_LIST).read_text()
                   .replace('quantity = { from = 10, to = 50 }, vars = { unit = 38.40 }', 'quantity = "ten", vars = { unit = 38.40 }')
                   .replace("42.90 * (1 + surcharge)", "42.90 * (1 + * surcharge)"))
    run = calvora("check", str(bad))
    assert run.returncode == 1
    assert f'error: {bad}: products.copy_paper.sources.breaks_h2.rows[1].quantity: line 32: expected a number, got "ten"' \
        in run.stderr.splitlines()
    assert (f'error: {bad}: products.copy_paper.sources.list_price.formula: line 16, column 14: "*" is not '
            'expected here; expected a number, a name, "(" or "-"') in run.stderr.splitlines()
    assert "    42.90 * (1 + * surcharge)\n                 ^\n" in run.stderr
    # The runtime's own text only on request.
    assert "UnrecognizedToken" not in run.stderr
    verbose = calvora("check", "--verbose", str(bad))
    assert verbose.returncode == 1
    assert "                 ^\n    runtime: UnrecognizedToken { token: (13, Token(8, \"*\"), 14)" in verbose.stderr


@pytest.mark.parametrize("args", [[], ["frobnicate"], ["price", PARCEL, "parcel"], ["tables", PARCEL],
                                  ["tables", PARCEL, "--out", "x.csv", "--chunk-size", "0"]])
def test_usage_errors_exit_2(args):
    run = calvora(*args)
    assert run.returncode == 2 and "usage: calvora" in run.stderr


@pytest.mark.parametrize("args, message", [
    (["--date", "2027-03-01", "--attr", "zone"], "error: --attr zone: expected name=value"),
    (["--date", "2027-03-01T00:00:00+01:00"],
     "error: --date 2027-03-01T00:00:00+01:00: expected a local date-time without a time zone, got 2027-03-01T00:00:00+01:00"),
    (["--date", "March"], 'error: --date March: expected a date-time such as 2027-01-01T00:00:00, got "March"'),
    (["--date", "2027-03-01", "--attr", "zome=eu"],
     'error: --attr zome=eu: product "parcel" reads no attribute "zome"; did you mean "zone"?'),
    (["--date", "2027-03-01", "--attr", "weight=heavy"], 'error: --attr weight=heavy: expected a number, got "heavy"'),
])
def test_price_refuses_bad_demands(args, message):
    run = calvora("price", PARCEL, "parcel", *args)
    assert (run.returncode, run.stderr.strip()) == (1, message)


def test_price_of_an_unknown_product_names_the_file():
    run = calvora("price", PARCEL, "parcle", "--date", "2027-03-01")
    assert (run.returncode, run.stderr.strip()) == (1, f'error: {PARCEL}: unknown product "parcle"; did you mean "parcel"?')


def test_price_prints_the_price():
    run = calvora("price", PRICE_LIST, "copy_paper", "--date", "2027-03-01", "--quantity", "60",
                  "--attr", "format=A4", "--attr", "customer_group=retail")
    assert (run.returncode, run.stdout) == (0, "copy_paper: 37.41\n")  # 33.40 * 1.12 = 37.408


def test_tables_writes_parquet_that_reads_back_as_the_generated_tables(tmp_path):
    out = tmp_path / "deep" / "parcel.parquet"
    run = calvora("tables", PARCEL, "--out", str(out), "--chunk-size", "1000")
    assert run.returncode == 0, run.stderr
    table = pq.read_table(out)
    assert table.column_names == ["zone", "date", "service", "weight", "quantity", "price"]
    catalog = Calvora.load(PARCEL)
    # The API's float prices; the file's decimals of the round entry's 2 places, equal in value.
    expected = [(t.key["zone"], *row[:-1], Decimal(repr(row[-1].value)) if row[-1].value is not Calvora.Undefined
                 else None) for t in Calvora.generate_tables(catalog) for row in t.rows]
    assert table.schema.field("price").type == pa.decimal128(18, 2)
    assert list(zip(*table.to_pydict().values())) == expected
    summary = run.stdout
    assert "32,760" in summary and "25,200" in summary and "7,560" in summary and "rows/s" in summary
    assert os.listdir(out.parent) == ["parcel.parquet"]


def test_tables_writes_csv_and_needs_a_product_placeholder_for_several_products(tmp_path):
    both = tmp_path / "both.toml"
    both.write_text(Path(PARCEL).read_text() + Path(PRICE_LIST).read_text().split("\n\n", 1)[1])
    run = calvora("tables", str(both), "--out", str(tmp_path / "all.csv"))
    assert run.returncode == 1 and "needs {product} in it" in run.stderr
    run = calvora("tables", str(both), "--out", str(tmp_path / "{product}.csv"), "--product", "copy_paper", "--quiet")
    assert run.returncode == 0, run.stderr
    assert sorted(os.listdir(tmp_path)) == ["both.toml", "copy_paper.csv"]
    rows = pcsv.read_csv(tmp_path / "copy_paper.csv").to_pylist()
    assert len(rows) == 3 * 6 * 2 * 7
    assert rows[0] == {"customer_group": "retail", "date": rows[0]["date"], "format": "A4", "quantity": 1.0, "price": 48.05}


def two_keys_with_a_long_value(tmp_path):
    """The price list with tables keyed by two attributes, one value long enough to crowd 80 columns."""
    text = Path(PRICE_LIST).read_text()
    for old, new in (('table_attributes = ["customer_group"]', 'table_attributes = ["customer_group", "format"]'),
                     ('attributes = ["date", "format", "quantity"]', 'attributes = ["date", "quantity"]'),
                     ('domains = ["retail", "wholesale", "standard"]',
                      'domains = ["retail", "key_accounts_and_distribution_partners"]')):
        assert old in text
        text = text.replace(old, new)
    path = tmp_path / "two_keys.toml"
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("description", [lambda tmp: PRICE_LIST, lambda tmp: PARCEL, two_keys_with_a_long_value],
                         ids=["price_list", "parcel", "two keys, a long value"])
def test_tables_summary_fits_80_columns_with_every_pair_whole(tmp_path, description):
    path = description(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(Calvora.__file__).parents[1]), os.environ.get("PYTHONPATH", "")]), COLUMNS="80")
    run = subprocess.run([sys.executable, "-m", "Calvora", "tables", path, "--out", str(tmp_path / "t.csv"),
                          "--quiet"], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert max(len(line) for line in lines) <= 80, run.stdout
    tables = list(Calvora.generate_tables(Calvora.load(path)))
    # The numbers are never cut: the total row has all five, whole.
    total = next(line.split() for line in lines if line.split()[:1] == ["total"])
    assert len(total) == 6 and total[1] == f"{sum(len(t.rows) for t in tables):,}", run.stdout
    assert int(total[2].replace(",", "")) + int(total[3].replace(",", "")) == sum(len(t.rows) for t in tables)
    assert "rows/s" in run.stdout
    # A pair that cannot fit beside the numbers (past 40 columns here) may fold; no other does.
    for table in tables:
        for name, value in table.key.items():
            if len(f"{name}={value}") <= 40:
                assert any(f"{name}={value}" in line for line in lines), (name, value, run.stdout)


def test_tables_of_products_without_a_table_part_are_refused(tmp_path):
    bare = tmp_path / "bare.json"
    bare.write_text('{"products": {"p": {"entry": "c", "sources": {"c": {"kind": "constant", "value": 1}}}}}')
    for extra, message in [([], "error: no product of the description has a table part"),
                           (["--product", "p"], 'error: product "p" has no table part')]:
        run = calvora("tables", str(bare), "--out", str(tmp_path / "t.csv"), *extra)
        assert (run.returncode, run.stderr.strip()) == (1, message)
    assert os.listdir(tmp_path) == ["bare.json"]


def test_an_output_that_cannot_be_written_fails_cleanly(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    run = calvora("tables", PRICE_LIST, "--out", str(blocker / "out.parquet"))
    assert run.returncode == 1
    assert run.stderr.strip() == f"error: cannot write {blocker / 'out.parquet'}: Not a directory"


def test_a_failed_run_leaves_no_file_that_looks_complete(tmp_path):
    class Interrupt:
        def start(self, *_): pass
        def advance(self, rows): raise KeyboardInterrupt
        def finish(self, stats): pass

    with pytest.raises(KeyboardInterrupt):
        Calvora.write_tables(Calvora.load(PARCEL), tmp_path / "parcel.parquet", progress=Interrupt())
    assert os.listdir(tmp_path) == []


def test_dump_prints_the_canonical_form():
    run = calvora("dump", PRICE_LIST, "--format", "json")
    assert run.returncode == 0
    assert Calvora.load(__import__("json").loads(run.stdout)).description == Calvora.load(PRICE_LIST).description


# ---- Input that must end in a clear error, not a traceback -------------------------------------

DEEP = 1000


def nested_json(depth):
    return '{"products": {"p": {"entry": "c", "sources": {"c": {"kind": "constant", "value": ' + \
        "[" * depth + "]" * depth + "}}}}}"


@pytest.mark.parametrize("name, text, message", [
    ("escape.toml", '[products."a\\u001b[2Jb"]\nentry = "c"\nsources.c = { kind = "constant", value = 1 }\n',
     'products."a\\u001b[2Jb": line 1: expected a name without control characters, got "a\\u001b[2Jb"'),
    ("nul.json", '{"products": {"a\\u0000b": {"entry": "c", "sources": {"c": {"kind": "constant", "value": 1}}}}}',
     'products."a\\u0000b": expected a name without control characters, got "a\\u0000b"'),
    ("c1.json", '{"products": {"p": {"entry": "c\\u009b", "sources": {}}}}',
     'products.p.entry: expected a name without control characters, got "c\\x9b"'),
    ("twice.json", '{"products": {"p": {"entry": "c", "sources": {"c": {"kind": "constant", "value": 10, '
                   '"value": 99}}}}}', "products.p.sources.c.value: this key is given more than once"),
    ("long.toml", "[products.p]\nentry = 'c'\nsources.c = { kind = 'constant', value = " + "7" * 5000 + " }\n",
     "line 3: a number of more than 4300 digits"),
    ("long.json", '{"products": {"p": {"entry": "c", "sources": {"c": {"kind": "constant", "value": ' + "7" * 5000 +
     "}}}}}", "line 1: a number of more than 4300 digits"),
    ("deep.toml", "[products.p]\nentry = 'c'\nsources.c = { kind = 'constant', value = " + "[" * DEEP + "]" * DEEP +
     " }\n", "arrays and tables nested more than 100 deep"),
    ("deep.json", nested_json(100_000), "arrays and tables nested more than 100 deep"),
    ("nan.json", '{"products": {"p": {"entry": "c", "sources": {"c": {"kind": "constant", "value": NaN}}}}}',
     "products.p.sources.c.value: expected a number, got nan (not a number)"),
])
def test_hostile_descriptions_end_in_one_clear_error(tmp_path, name, text, message):
    path = tmp_path / name
    path.write_text(text)
    for command in (["check", str(path)], ["price", str(path), "p", "--date", "2027-01-01"]):
        run = calvora(*command)
        assert (run.returncode, run.stdout) == (1, ""), run.stderr
        assert run.stderr == f"error: {path}: {message}\n"
        assert "\x1b" not in run.stderr and "\x00" not in run.stderr and "\x9b" not in run.stderr


def test_a_chain_of_a_thousand_identities_is_read(tmp_path):
    sources = {"s0": {"kind": "constant", "value": 2.5}}
    sources.update({f"s{i}": {"kind": "identity", "source": f"s{i - 1}"} for i in range(1, 1000)})
    path = tmp_path / "chain.json"
    path.write_text(__import__("json").dumps({"products": {"p": {"entry": "s999", "sources": sources}}}))
    assert calvora("check", str(path)).returncode == 0
    run = calvora("price", str(path), "p", "--date", "2027-01-01")
    assert (run.returncode, run.stdout, run.stderr) == (0, "p: 2.5\n", "")


@pytest.mark.parametrize("attr, message", [
    ("weight=" + "9" * 5000, "error: --attr weight: a number of more than 4300 digits"),
    ("weight=nan", "error: --attr weight=nan: expected a number, got nan (not a number)"),
])
def test_hostile_attributes_end_in_one_clear_error(attr, message):
    run = calvora("price", PARCEL, "parcel", "--date", "2027-03-01", "--attr", attr)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", message + "\n")


def test_titles_and_values_reach_the_terminal_escaped(tmp_path):
    path = tmp_path / "titled.json"
    path.write_text('{"products": {"p": {"entry": "b", "sources": {"u": {"kind": "undefined", '
                    '"title": "gone\\u001b]0;owned\\u0007"}, "b": {"kind": "branch", "on": "attribute", '
                    '"attribute": "zone", "branches": [{"equals": "eu", "source": "u"}], "otherwise": "u"}}}}}')
    for extra in ([], ["--explain"]):
        run = calvora("price", str(path), "p", "--date", "2027-01-01", "--attr", "zone=\x1b[31mred", *extra)
        assert run.returncode == 0 and "\x1b" not in run.stdout and "\x07" not in run.stdout, run.stdout
        assert "gone\\x1b]0;owned\\x07" in run.stdout


def test_a_table_too_large_to_number_is_refused_before_anything_is_written(tmp_path):
    path = tmp_path / "huge.json"
    attributes = [{"name": f"a{i}", "domains": [float(d) for d in range(100)]} for i in range(10)]
    path.write_text(__import__("json").dumps({"products": {"p": {
        "entry": "c", "sources": {"c": {"kind": "constant", "value": 1}}, "table": {"attributes": attributes}}}}))
    run = calvora("tables", str(path), "--out", str(tmp_path / "out" / "p.csv"), "--quiet")
    assert (run.returncode, run.stderr) == (1, "error: product 'p' has more than 2**64 - 1 rows in all\n")
    assert not (tmp_path / "out").exists()
