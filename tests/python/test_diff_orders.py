"""An order file priced with two versions: the revenue change against a hand computation, in
exact decimals; identical changes grouped; the step that held an unchanged row (a minimum
charge); the output in 80 columns and into a pipe; every row written out; refused inputs."""

import json
from decimal import Decimal
from io import StringIO

import pyarrow as pa
import pyarrow.csv as pcsv
import pytest
from rich.console import Console

import Calvora
from Calvora.jobs.diff_orders import diff_orders, render_orders_diff
from Calvora.jobs.price_file import DemandFileError

from test_cli import calvora


def boxes(rate_a):
    """Boxes at a rate per zone times the quantity, with a minimum charge of 10.00."""
    return {"products": {"boxes": {"entry": "total", "sources": {
        "rate": {"kind": "matrix", "rows": [{"attrs": {"zone": "a"}, "result": rate_a},
                                            {"attrs": {"zone": "b"}, "result": 3.0}]},
        "quantity": {"kind": "quantity"},
        "goods": {"kind": "formula", "formula": "quantity * rate", "inputs": {"quantity": "quantity", "rate": "rate"}},
        "minimum": {"kind": "constant", "value": 10.0},
        "order": {"kind": "branch", "on": "value", "source": "goods", "branches": [{"to": 10.0, "source": "minimum"}],
                  "otherwise": "goods"},
        "total": {"kind": "round", "source": "order", "digits": 2, "method": "HALF-UP"},
    }}}}


# Old rate 2.10 in zone a, new 2.35; zone b stays 3.00. By hand:
#   row  zone qty  old            new
#   2    a    2    10.00 (min)    10.00 (min: 4.70 is below it)
#   3    a    10   21.00          23.50
#   4    b    5    15.00          15.00
#   5    a    10   21.00          23.50   (the same change as row 3)
#   6    a    7    14.70          16.45
#   7    c    1    -              -       (no rate for zone c)
# Revenue 81.70 -> 88.45: +6.75, all of it in zone a (66.70 -> 73.45).
ORDERS = ("date,zone,quantity,customer\n"
          "2027-03-01,a,2,Westfälische Papier- und Schreibwarenhandlung Gesellschaft mit beschränkter Haftung\n"
          "2027-03-01,a,10,x\n2027-03-01,b,5,x\n2027-03-02,a,10,y\n2027-03-01,a,7,x\n2027-03-01,c,1,x\n")


@pytest.fixture
def versions(tmp_path):
    old, new, orders = tmp_path / "old.json", tmp_path / "new.json", tmp_path / "orders.csv"
    old.write_text(json.dumps(boxes(2.10)))
    new.write_text(json.dumps(boxes(2.35)))
    orders.write_text(ORDERS)
    return old, new, orders


def test_the_revenue_change_is_the_hand_computed_one_in_exact_decimals(versions, tmp_path):
    old, new, orders = versions
    report = diff_orders(Calvora.load(old), Calvora.load(new), orders, by=["zone"], out=tmp_path / "diff.csv")
    assert (report.total.rows, report.total.old, report.total.new) == (6, Decimal("81.70"), Decimal("88.45"))
    assert report.total.change == Decimal("6.75")
    assert [(r.label, r.old, r.new, r.change) for r in report.by_column["zone"]] == [
        ("a", Decimal("66.70"), Decimal("73.45"), Decimal("6.75")),
        ("b", Decimal("15.00"), Decimal("15.00"), Decimal("0")),
        ("c", Decimal("0"), Decimal("0"), Decimal("0"))]
    assert [(r.label, r.change) for r in report.by_product] == [("boxes", Decimal("6.75"))]
    # Every row goes out, with both prices and the change as decimals of their own places.
    columns = ["zone", "old_price", "new_price", "change"]
    written = pcsv.read_csv(tmp_path / "diff.csv", convert_options=pcsv.ConvertOptions(
        include_columns=columns, column_types={name: pa.string() for name in columns}))
    assert [tuple(row.values()) for row in written.to_pylist()] == [
        ("a", "10.00", "10.00", "0.00"), ("a", "21.00", "23.50", "2.50"), ("b", "15.00", "15.00", "0.00"),
        ("a", "21.00", "23.50", "2.50"), ("a", "14.70", "16.45", "1.75"), ("c", "", "", "")]


def test_identical_changes_are_one_group_and_an_unchanged_row_names_what_held_it(versions):
    old, new, orders = versions
    report = diff_orders(Calvora.load(old), Calvora.load(new), orders)
    assert [(c.old, c.new, c.rows) for c in report.largest] == [
        (Decimal("21.00"), Decimal("23.50"), 2), (Decimal("14.70"), Decimal("16.45"), 1)]
    assert report.largest[0].example.startswith("date=2027-03-01 zone=a quantity=10")
    held = {h.example.split(" customer=")[0]: (h.step, h.rows) for h in report.held}
    # The order below the minimum is held by the branch that charges it, whatever the rate.
    assert held["date=2027-03-01 zone=a quantity=2"] == ("order (branch): took branch 1 (price of goods in […, 10.0))", 1)
    assert held["date=2027-03-01 zone=b quantity=5"] == ("rate (matrix): matched row 2", 1)
    assert report.unchanged == 2 and report.unexplained == 0


def test_a_terminal_gets_lines_that_fit_and_a_pipe_one_line_per_row(versions):
    old, new, orders = versions
    report = diff_orders(Calvora.load(old), Calvora.load(new), orders, by=["zone"])
    screen = Console(file=StringIO(), width=80, force_terminal=True, color_system=None)
    for part in render_orders_diff(report, 80):
        screen.print(part)
    lines = screen.file.getvalue().splitlines()
    assert max(len(line) for line in lines) <= 80
    run = calvora("diff", str(old), str(new), "--demands", str(orders), "--by", "zone")
    assert run.returncode == 0, run.stderr
    # Into a pipe, the long customer name stays on its row's line.
    rows = [line for line in run.stdout.splitlines() if "Westfälische" in line]
    assert len(rows) == 1 and "Haftung" in rows[0] and "took branch 1" in rows[0]
    assert run.stdout.splitlines()[2] == f"{orders}: 6 orders: revenue 81.70 -> 88.45, +6.75 (+8.26%)"


@pytest.mark.parametrize("args, message", [
    (["--by", "region"], 'no column "region" to total the revenue by (columns: date, zone, quantity, customer)'),
    (["--product", "crates"], 'unknown product "crates"'),
])
def test_what_cannot_be_compared_ends_in_one_line(versions, args, message):
    old, new, orders = versions
    run = calvora("diff", str(old), str(new), "--demands", str(orders), *args)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.startswith("error: ") and message in run.stderr and len(run.stderr.splitlines()) == 1


def test_rows_that_cannot_be_read_are_counted_and_left_out(versions):
    old, new, orders = versions
    orders.write_text(ORDERS + "01.03.2027,a,5,x\n2027-03-01,a,\"2,5\",x\n")
    report = diff_orders(Calvora.load(old), Calvora.load(new), orders)
    assert report.total.change == Decimal("6.75") and report.total.rows == 6
    assert report.errors == {'column "date": not a date-time': 1, 'column "quantity": not a number': 1}
    with pytest.raises(DemandFileError, match='no column "product"'):
        two = Calvora.load(old)
        two.products["other"] = two.products["boxes"]
        diff_orders(two, two, orders)


def test_the_guide_shows_what_the_parcel_example_prints():
    from pathlib import Path

    examples = Path(__file__).resolve().parents[2] / "examples"
    guide = (examples.parent / "docs" / "guide" / "cli.rst").read_text()
    shown = guide.split("hashes):\n\n   .. code-block:: text\n\n", 1)[1]
    shown = shown.split("\n\n   Without ``--demands``", 1)[0]
    report = diff_orders(Calvora.load(examples / "parcel.toml"), Calvora.load(examples / "parcel_new_rate.toml"),
                         examples / "parcel_orders.csv", by=["zone"])
    report.file = "parcel_orders.csv"
    screen = Console(file=StringIO(), width=80, force_terminal=True, color_system=None, highlight=False)
    for part in render_orders_diff(report, 80):
        screen.print(part)
    printed = [line.rstrip() for line in screen.file.getvalue().splitlines()]
    assert [line.removeprefix("      ") for line in shown.splitlines()] == printed
