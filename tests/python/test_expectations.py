"""Expected prices: cases read from CSV, Parquet and TOML as the description types them, compared
in one batch, failures with inputs, expected, actual and deciding steps; the command line's exit
codes and JUnit report."""

import csv
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import Calvora
from Calvora.cli import main
from Calvora.jobs.expectations import ExpectationError, read_expectations, verify_expectations

from test_cli import PRICE_LIST, calvora

GENERATOR = Path(PRICE_LIST).parent / "generate_articles.py"

CASES = [  # date, quantity, format, customer_group, expected, reason
    ("2027-03-01", "60", "A4", "retail", "37.41", "H1 break from 50, retail"),
    ("2027-09-01", "5", "A3", "", "42.9", "no A3 in H2: the list price"),
    ("2027-03-01", "5", "A4", "", "39.5", ""),
    ("2028-03-01", "", "A4", "wholesale", "40.76", "after both periods: list price less 5%"),
]


def write_cases(path, cases):
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["product", "date", "quantity", "format", "customer_group", "expected", "reason"])
        writer.writerows(["copy_paper", *case] for case in cases)
    return path


def test_the_same_cases_pass_from_csv_parquet_and_toml(tmp_path):
    catalog = Calvora.load(PRICE_LIST)
    cases_csv = write_cases(tmp_path / "cases.csv", CASES)
    table = pa.Table.from_pylist([{"date": Calvora.values.to_datetime(d), "quantity": float(q) if q else None,
                                   "format": f, "customer_group": g or None, "expected": float(e)}
                                  for d, q, f, g, e, _ in CASES])
    pq.write_table(table, tmp_path / "cases.parquet")
    (tmp_path / "cases.toml").write_text("".join(
        f'[[cases]]\ndate = {d}\n' + (f"quantity = {q}\n" if q else "") + f'format = "{f}"\n'
        + (f'customer_group = "{g}"\n' if g else "") + f"expected = {e}\n\n" for d, q, f, g, e, _ in CASES))
    for path in (cases_csv, tmp_path / "cases.parquet", tmp_path / "cases.toml"):
        report = verify_expectations(catalog, path)
        assert (report.cases, report.failures) == (4, []), path


def test_failures_carry_inputs_expected_actual_and_the_deciding_steps(tmp_path):
    cases = [list(c) for c in CASES]
    cases[0][4] = "37.40"
    cases[2][4] = "undefined"
    path = write_cases(tmp_path / "cases.csv", [tuple(c) for c in cases])
    report = verify_expectations(Calvora.load(PRICE_LIST), path)
    assert [f.case.row for f in report.failures] == [2, 4]
    first, second = report.failures
    assert first.message() == "expected 37.4, got 37.41"
    assert first.case.inputs == {"date": Calvora.values.to_datetime("2027-03-01"), "quantity": "60", "format": "A4",
                                 "customer_group": "retail"}
    assert first.steps[0].startswith("unit_price (round) = 37.41")
    assert any("took branch 1 (customer_group = retail)" in s for s in first.steps)
    assert first.steps[-1].endswith("matched row 3: format = A4, quantity in [50, …)\n"
                                    "unit = 33.4; result unit * (1 + surcharge) = 33.4 * (1 + 0.12) = 37.408")
    assert second.message() == "expected undefined, got 39.5"
    assert report.summary().startswith(f"{path}: 4 cases, 2 passed, 2 failed")


def test_a_text_article_given_as_digits_is_compared_as_text(tmp_path):
    description = tmp_path / "articles.toml"
    expectations = tmp_path / "articles.expected.csv"
    subprocess.run([sys.executable, str(GENERATOR), str(description), "--articles", "300",
                    "--expectations", str(expectations), "--cases", "200"], check=True)
    report = verify_expectations(Calvora.load(description), expectations)
    assert (report.cases, report.failures) == (200, [])


@pytest.mark.parametrize("content, message", [
    ("date,format,expected\n2027-03-01,A4,\n", "row 2: expected: required"),
    ("date,format,expected\n2027-03-01,A4,cheap\n", 'row 2: expected: a price or undefined, got "cheap"'),
    ("date,formt,expected\n2027-03-01,A4,1\n", 'row 2: product "copy_paper" reads no attribute "formt"; did you mean "format"?'),
    ("date,quantity,expected\n2027-03-01,1,1\nMarch,1,1\n", "row 3: date: expected a date-time"),
    ("product,date,expected\npaper,2027-03-01,1\n", 'row 2: product: unknown product "paper"; did you mean "copy_paper"?'),
])
def test_bad_expectations_name_the_row(tmp_path, content, message):
    path = tmp_path / "cases.csv"
    path.write_text(content)
    with pytest.raises(ExpectationError, match=message.replace("(", r"\(").replace(")", r"\)")):
        read_expectations(Calvora.load(PRICE_LIST), path)


def test_command_line_exit_codes_and_junit(tmp_path):
    good = write_cases(tmp_path / "good.csv", CASES)
    run = calvora("test", PRICE_LIST, str(good))
    assert (run.returncode, run.stderr) == (0, "") and run.stdout.startswith(f"{good}: 4 cases, 4 passed, 0 failed")
    bad = write_cases(tmp_path / "bad.csv", [CASES[0][:4] + ("37.40", "H1 break from 50, retail")] + CASES[1:])
    junit = tmp_path / "report" / "junit.xml"
    run = calvora("test", PRICE_LIST, str(bad), "--junit", str(junit))
    assert run.returncode == 1
    lines = run.stdout.splitlines()
    assert lines[:3] == ["FAIL row 2: copy_paper date=2027-03-01 quantity=60 format=A4 customer_group=retail",
                         "  expected 37.4, got 37.41", "  because: H1 break from 50, retail"]
    suite = ET.parse(junit).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures")) == ("4", "1")
    failed = [c for c in suite.findall("testcase") if c.find("failure") is not None]
    assert [c.find("failure").get("message") for c in failed] == ["expected 37.4, got 37.41"]
    run = calvora("test", PRICE_LIST, str(tmp_path / "missing.csv"))
    assert run.returncode == 1 and "cannot read the expectations: No such file or directory" in run.stderr


def write_text(text):
    return lambda path: path.write_text(text)


def write_parquet(names, *columns):
    return lambda path: pq.write_table(pa.Table.from_arrays(list(columns), names=names), path)


@pytest.mark.parametrize("suffix, write, message", [
    # One of two columns of one name was used, and nothing said which.
    (".csv", write_text("date,quantity,format,quantity,expected\n2027-03-01,60,A4,5,33.4\n"),
     'column "quantity" is given twice'),
    (".parquet", write_parquet(["date", "format", "format", "expected"], pa.array(["2027-03-01"]), pa.array(["A4"]),
                               pa.array(["A3"]), pa.array([39.5])), 'column "format" is given twice'),
    (".toml", write_text('[[cases]]\ndate = 2027-03-01\nquantity = ' + "9" * 5000 + '\nformat = "A4"\nexpected = 1\n'),
     f"line 3: a number of more than {sys.get_int_max_str_digits()} digits"),
    (".parquet", write_parquet(["date", "expected"], pa.array([-62167219200_000_000], pa.timestamp("us")),
                               pa.array([1.0])), 'row 2: column "date": 0000-01-01 00:00:00.000000 is outside the years 1 to 9999'),
    # NA was read as no quantity at all, so the case priced one box.
    (".csv", write_text("date,quantity,format,expected\n2027-03-01,NA,A4,39.5\n"),
     'row 2: quantity: expected a number, got "NA"'),
])
def test_expectations_that_cannot_be_read_end_in_one_line(tmp_path, capsys, suffix, write, message):
    path = tmp_path / f"cases{suffix}"
    write(path)
    assert main(["test", PRICE_LIST, str(path)]) == 1
    assert capsys.readouterr() == ("", f"error: {path}: {message}\n")


def test_null_values_name_the_cells_that_are_missing(tmp_path, capsys):
    path = write_cases(tmp_path / "cases.csv", [("2027-03-01", "NA", "A4", "null", "39.5", "")])
    assert main(["test", PRICE_LIST, str(path), "--null-values", "NA,null"]) == 0
    assert "1 case, 1 passed" in capsys.readouterr().out


# A price computed by a formula under a rounding, beside a branching that prices the handling.
TARIFF = """
[products.parcel]
entry = "price"

[products.parcel.sources.price]
kind = "round"
source = "total"
digits = 2
method = "HALF-UP"

[products.parcel.sources.total]
kind = "formula"
formula = "tariff * 1.085 + handling"
inputs = { tariff = "by_weight", handling = "by_quantity" }

[products.parcel.sources.by_weight]
kind = "matrix"
rows = [
  { attrs = { zone = "DE", kg = { above = 0, upto = 1 } }, result = 4.10 },
  { attrs = { zone = "DE", kg = { above = 1, upto = 2 } }, result = 4.60 },
]

[products.parcel.sources.by_quantity]
kind = "branch"
on = "quantity"
branches = [{ to = 2, source = "single" }]
otherwise = "bulk"

[products.parcel.sources.single]
kind = "constant"
value = 1.50

[products.parcel.sources.bulk]
kind = "constant"
value = 0
"""


def test_a_failure_shows_the_deciding_steps_as_the_explanation_words_them(tmp_path):
    description = tmp_path / "tariff.toml"
    description.write_text(TARIFF)
    cases = tmp_path / "cases.csv"
    cases.write_text("date,quantity,zone,kg,expected\n2027-03-01,1,DE,2,6.50\n2027-03-01,1,de,2,6.49\n")
    junit = tmp_path / "junit.xml"
    run = calvora("test", str(description), str(cases), "--junit", str(junit))
    assert run.returncode == 1
    # The formula with its values and its exact value before the rounding; the matched row.
    priced = [
        "FAIL row 2: parcel date=2027-03-01 quantity=1 zone=DE kg=2",
        "  expected 6.5, got 6.49",
        "  last steps:",
        "    price (round) = 6.49",
        "    total (formula) = 6.49; in decimal, rounded HALF-UP to 2 digits",
        "      formula tariff * 1.085 + handling = 4.6 * 1.085 + 1.5 = 6.491",
        "    by_weight (matrix) = 4.6",
        "      matched row 2: zone = DE, kg in (1, 2]",
        "      result 4.6",
        "    by_quantity (branch) = 1.5; took branch 1 (quantity in […, 2))"]
    # The way down to where the missing price comes from, which ends the list: the handling's
    # branching, priced beside it and after it, decided nothing.
    missing = [
        "FAIL row 3: parcel date=2027-03-01 quantity=1 zone=de kg=2",
        '  expected 6.49, got undefined (by_weight: no row takes zone = "de", kg = 2)',
        "  last steps:",
        "    price (round) no price (Not matched row in matrix)",
        "    total (formula) no price (Not matched row in matrix); in decimal, rounded HALF-UP to 2 digits",
        "      formula tariff * 1.085 + handling = tariff * 1.085 + 1.5",
        "    by_weight (matrix) no price (Not matched row in matrix); no row matched"
        "  ← the missing price comes from here"]
    assert run.stdout.splitlines()[:len(priced) + len(missing)] == priced + missing
    failure = ET.parse(junit).getroot().find("testsuite").find("testcase").find("failure")
    assert failure.text.splitlines() == [line[2:] for line in priced[1:]]


def test_the_deciding_steps_keep_to_their_count_nearest_the_price():
    from Calvora.jobs.expectations import decisive_steps

    product = Calvora.load(PRICE_LIST).product("copy_paper")
    demand = Calvora.DemandData(Calvora.values.to_datetime("2027-03-01"), 60, None,
                                {"format": "A4", "customer_group": "retail"})
    _, steps = decisive_steps(product, demand, count=2)
    assert [s.split(" ", 1)[0] for s in steps] == ["unit_price", "by_group", "by_validity"]
