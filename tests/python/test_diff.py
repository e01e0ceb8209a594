"""Two versions of a description compared row by row: counts per table against the two versions'
tables priced independently, rows of samples only one version has, what cannot be compared,
changed rows written out, and the command line."""

import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import Calvora
from Calvora.catalog.version import content_hash
from Calvora.jobs.diff import HISTOGRAM_EDGES, diff_catalogs

from test_cli import PRICE_LIST, calvora

GENERATOR = Path(PRICE_LIST).parent / "generate_articles.py"


@pytest.fixture(scope="module")
def versions(tmp_path_factory):
    folder = tmp_path_factory.mktemp("versions")
    old, new = folder / "old.toml", folder / "new.toml"
    subprocess.run([sys.executable, str(GENERATOR), str(old), "--articles", "40"], check=True)
    subprocess.run([sys.executable, str(GENERATOR), str(new), "--articles", "40", "--raise", "4"], check=True)
    return old, new


def priced_rows(catalog):
    """{(table key, row values): price} from generate_tables, the independent enumeration."""
    rows = {}
    for table in Calvora.generate_tables(catalog):
        key = tuple(table.key.items())
        for row in table.rows:
            price = row[-1].value
            rows[key, tuple(row[:-1])] = None if price is Calvora.Undefined else price
    return rows


def expected_counts(old, new):
    counts = {}
    before, after = priced_rows(old), priced_rows(new)
    for (key, values), was in before.items():
        if (key, values) not in after:
            continue
        now = after[key, values]
        c = counts.setdefault(key, [0, 0, 0, 0, 0])
        c[0] += 1
        if was is not None and now is not None:
            c[1] += now - was > 1e-9
            c[2] += now - was < -1e-9
        else:
            c[3] += was is None and now is not None
            c[4] += was is not None and now is None
    return counts


@pytest.mark.parametrize("chunk_size", [65536, 7])
def test_counts_match_the_tables_priced_independently(versions, chunk_size):
    old, new = (Calvora.load(v) for v in versions)
    report = diff_catalogs(old, new, chunk_size=chunk_size)
    (product,) = report.products
    got = {tuple(t.key.items()): [t.compared, t.up, t.down, t.newly_priced, t.newly_undefined] for t in product.tables}
    assert got == expected_counts(old, new)
    assert sum(c[1] + c[2] for c in got.values()) == sum(product.histogram) > 0
    assert product.largest and abs(product.largest[0].change) >= max(abs(c.change) for c in product.largest)
    assert (product.only_old, product.only_new, product.not_compared, report.not_compared) == (0, 0, [], [])


# The new version drops A3 from the table (or keeps it excluded, which tables skip alike) and
# lists A5; a break of H1 moves.
@pytest.mark.parametrize("formats", ['["A4", "A5"]', '["A4", { sample = "A3", included = false }, "A5"]'])
def test_rows_only_one_version_has_are_counted_and_the_rest_compared(tmp_path, formats):
    text = Path(PRICE_LIST).read_text()
    new = tmp_path / "new.toml"
    new.write_text(text.replace('domains = ["A4", "A3"]', f"domains = {formats}")
                   .replace("vars = { unit = 36.90 }", "vars = { unit = 35.90 }"))
    old_catalog, new_catalog = Calvora.load(PRICE_LIST), Calvora.load(new)
    (product,) = diff_catalogs(old_catalog, new_catalog).products
    rows_per_format = 6 * 7  # dates x quantities
    assert (product.only_old, product.only_new) == (3 * rows_per_format, 3 * rows_per_format)
    assert product.compared == 3 * rows_per_format
    assert product.not_compared == ['copy_paper: format: 1 sample only in the old version ("A3"); 1 only in the new ("A5")']
    assert {tuple(t.key.items()): t.down for t in product.tables} == expected_down(old_catalog, new_catalog)


def expected_down(old, new):
    return {key: c[2] for key, c in expected_counts(old, new).items()}


def test_what_cannot_be_compared_is_reported(tmp_path):
    text = Path(PRICE_LIST).read_text()
    renamed = tmp_path / "renamed.toml"
    renamed.write_text(text.replace('name = "format"', 'name = "paper_format"').replace('"date", "format"', '"date", "paper_format"'))
    report = diff_catalogs(Calvora.load(PRICE_LIST), Calvora.load(renamed))
    assert report.products[0].not_compared == [
        "copy_paper: its attributes differ (only in the old version: format; only in the new version: paper_format): "
        "no row compared"]
    other = tmp_path / "other.toml"
    other.write_text(text.replace("products.copy_paper", "products.envelopes"))
    report = diff_catalogs(Calvora.load(PRICE_LIST), Calvora.load(other))
    assert (report.products, report.not_compared) == (
        [], ["copy_paper: only in the old version", "envelopes: only in the new version"])


def test_command_line_writes_the_changed_rows(versions, tmp_path):
    old, new = versions
    out = tmp_path / "changes.parquet"
    run = calvora("diff", str(old), str(new), "--out", str(out))
    assert run.returncode == 0, run.stderr
    assert "article: 840 rows compared" in run.stdout and "largest changes:" in run.stdout
    versions = [content_hash(Calvora.read_description(path)[0]) for path in (old, new)]
    assert run.stdout.splitlines()[:2] == [f"old version {versions[0]}", f"new version {versions[1]}"]
    assert f"{HISTOGRAM_EDGES[-1]:+.0%} and up" in run.stdout
    changes = pq.read_table(out)
    assert changes.column_names == ["customer_group", "article", "quantity", "old_price", "new_price", "change"]
    counts = expected_counts(Calvora.load(old), Calvora.load(new))
    assert changes.num_rows == sum(c[1] + c[2] + c[3] + c[4] for c in counts.values())
    row = changes.slice(0, 1).to_pylist()[0]
    assert row["change"] == pytest.approx(row["new_price"] - row["old_price"])
    run = calvora("diff", str(old), str(new), "--product", "artcle")
    assert run.returncode == 1 and 'did you mean "article"' in run.stderr


def tariff(rate, domains=(1, 3), **money):
    """A freight rate per pallet, rounded to cents: 85.00 becomes 85.39 with a rate of 28.4633..."""
    return Calvora.load({"products": {"freight": {
        "entry": "price", **money,
        "sources": {"raw": {"kind": "formula", "formula": f"{rate} * q", "inputs": {"q": "q"}},
                    "q": {"kind": "quantity"},
                    "price": {"kind": "round", "source": "raw", "digits": 2}},
        "table": {"attributes": [{"owner": "request", "name": "quantity", "domains": list(domains)}]}}}})


@pytest.mark.parametrize("money, kind", [({"currency": "EUR"}, "decimal128(18, 2)"), ({"places": 3}, "decimal128(18, 3)")])
def test_changes_are_exact_decimals_in_the_output_and_the_report(tmp_path, money, kind):
    # 3 x 28.3333 = 84.9999 -> 85.00; 3 x 28.4633 = 85.3899 -> 85.39; the floats differ by 0.3899999999999997.
    old, new = tariff(28.3333, **money), tariff(28.4633, **money)
    report = diff_catalogs(old, new, out=tmp_path / "changes.parquet")
    changes = pq.read_table(tmp_path / "changes.parquet")
    assert [str(f.type) for f in changes.schema][1:] == [kind, kind, kind.replace("18", "19")]
    places = int(kind[-2])
    assert changes.to_pylist() == [
        {"quantity": 1, "old_price": Decimal("28.33"), "new_price": Decimal("28.46"), "change": Decimal("0.13")},
        {"quantity": 3, "old_price": Decimal("85.00"), "new_price": Decimal("85.39"), "change": Decimal("0.39")}]
    assert all(v.as_tuple().exponent == -places for row in changes.to_pylist() for v in list(row.values())[1:])
    assert [c.change for c in report.products[0].largest] == [0.39, 0.13]
    lines = [str(t) for t in Calvora.jobs.diff.render_report(report) if hasattr(t, "plain")]
    assert f"    85.00{'0' * (places - 2)} -> 85.39{'0' * (places - 2)} (+0.39{'0' * (places - 2)}, +0.5%)  quantity=3" \
        in lines


def test_changes_without_places_are_the_floats_nearest_to_the_decimal_difference(tmp_path):
    plain = [Calvora.load({"products": {"freight": {"entry": "price", "sources": {
        "price": {"kind": "formula", "formula": f"{value} * q", "inputs": {"q": "q"}}, "q": {"kind": "quantity"}},
        "table": {"attributes": [{"owner": "request", "name": "quantity", "domains": [1, 3]}]}}}})
        for value in (28.33, 28.46)]
    diff_catalogs(*plain, out=tmp_path / "changes.parquet")
    changes = pq.read_table(tmp_path / "changes.parquet")
    assert changes.schema.field("change").type == pa.float64()
    # 3 x 28.33 is 84.99 and 3 x 28.46 is 85.38 in floats; their difference is 0.39 by hand.
    assert changes.to_pylist() == [
        {"quantity": 1, "old_price": 28.33, "new_price": 28.46, "change": 0.13},
        {"quantity": 3, "old_price": 84.99, "new_price": 85.38, "change": 0.39}]
    assert changes.schema.field("quantity").type == pa.int64()


def test_a_row_the_table_holds_twice_is_one_change_in_the_report():
    # quantity 3 is listed twice, so the table has its row twice; 7 and 9 still make the list.
    domains = [3, 3, 3, 3, 3, 3, 1, 7, 9, 11]
    report = diff_catalogs(tariff(28.3333, domains=domains), tariff(28.4633, domains=domains), chunk_size=4)
    (product,) = report.products
    for changes in (product.largest, product.largest_relative):
        assert sorted(c.values["quantity"] for c in changes) == [1, 3, 7, 9, 11]
