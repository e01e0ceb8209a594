"""Tables kept in files beside a description (matrix rows, lookup tables, periods in CSV, XLSX and
Parquet), lookups, products priced from other products and parts shared between products: how
they price, and how a bad file, cell, path or reference is refused at its place."""

import os
import sys
from datetime import datetime
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import Calvora
from Calvora import DescriptionError, UnitaryDemand, dumps, explain, loads
from Calvora.catalog.grids import files_read
from Calvora.description.document import read_description
from Calvora.jobs.diff import diff_catalogs

D = datetime(2027, 3, 1)

RATES = "zone,weight_from,weight_to,price\n1,0,2,5.5\n1,2,10,7\n2,0,2,8.5\n2,2,10,11\n1,0,100,99\n"
COLUMNS = {"zone": "attrs.zone", "weight_from": "attrs.weight.from", "weight_to": "attrs.weight.to",
           "price": "result"}
INLINE_ROWS = [
    {"attrs": {"zone": z, "weight": {"from": lo, "to": hi}}, "result": p}
    for z, lo, hi, p in [(1, 0, 2, 5.5), (1, 2, 10, 7), (2, 0, 2, 8.5), (2, 2, 10, 11), (1, 0, 100, 99)]
]


def demand(**attrs):
    return UnitaryDemand(D, 1, D, attrs)


def write_toml(folder, text, name="tariff.toml"):
    path = Path(folder) / name
    path.write_text(text, encoding="utf-8")
    return path


def matrix_toml(file, extra=""):
    return f"""
[products.net]
entry = "rate"
[products.net.sources.rate]
kind = "matrix"
file = "{file}"
{extra}
columns = {{ zone = "attrs.zone", weight_from = "attrs.weight.from", weight_to = "attrs.weight.to", price = "result" }}
"""


def write_xlsx(path, sheet, rows):
    import xlsxwriter

    book = xlsxwriter.Workbook(str(path))
    other = book.add_worksheet("notes")
    other.write(0, 0, "not the rates")
    page = book.add_worksheet(sheet)
    for r, row in enumerate(rows):
        for c, value in enumerate(row):
            page.write(r, c, value)
    book.close()


def csv_rows(text):
    lines = [line.split(",") for line in text.strip().splitlines()]
    return [lines[0]] + [[float(cell) if cell else "" for cell in line] for line in lines[1:]]


@pytest.fixture(params=["csv", "xlsx", "parquet"])
def grid(request, tmp_path):
    """The rates in each format a grid can be read from, and the matrix source naming them."""
    if request.param == "csv":
        (tmp_path / "rates.csv").write_text(RATES)
        return write_toml(tmp_path, matrix_toml("rates.csv"))
    if request.param == "xlsx":
        write_xlsx(tmp_path / "rates.xlsx", "courier", csv_rows(RATES))
        return write_toml(tmp_path, matrix_toml("rates.xlsx", 'sheet = "courier"'))
    rows = csv_rows(RATES)[1:]
    pq.write_table(pa.table({name: [r[i] for r in rows] for i, name in enumerate(COLUMNS)}), tmp_path / "rates.parquet")
    return write_toml(tmp_path, matrix_toml("rates.parquet"))


@pytest.mark.parametrize("zone, weight, price", [(1, 1, 5.5), (1, 2, 7), (2, 9.99, 11), (1, 50, 99), (2, 50, None)])
def test_rows_from_a_file_price_as_the_same_rows_written_inline_first_match_winning(grid, zone, weight, price):
    from_file = Calvora.load(grid)
    inline = Calvora.load({"products": {"net": {"entry": "rate", "sources": {
        "rate": {"kind": "matrix", "rows": INLINE_ROWS}}}}})
    got = from_file.price("net", demand(zone=float(zone), weight=float(weight)), None)
    assert got == inline.price("net", demand(zone=float(zone), weight=float(weight)), None) == price


def test_dump_names_the_file_and_not_its_rows(grid):
    text = dumps(Calvora.load(grid).description)
    assert "rows" not in text and "file = " in text
    again = write_toml(grid.parent, text, "again.toml")
    assert Calvora.load(again).price("net", demand(zone=2.0, weight=1.0)) == 8.5


@pytest.mark.parametrize("name, message", [
    ("../rates.csv", "may not step out of the description's folder"),
    ("sub/../../rates.csv", "may not step out of the description's folder"),
    ("..\\\\rates.csv", "may not step out of the description's folder"),
    ("/etc/rates.csv", "an absolute path"),
    ("C:/rates.csv", "an absolute path"),
    ("out.csv", "leads out of the description's folder (through a link)"),
    ("missing.csv", "no such file"),
    ("rates.txt", "unknown file format"),
])
def test_a_file_outside_the_folder_or_unknown_is_refused_at_the_source(tmp_path, name, message):
    outside = tmp_path / "rates.csv"
    outside.write_text(RATES)
    folder = tmp_path / "tariff"
    (folder / "sub").mkdir(parents=True)
    (folder / "out.csv").symlink_to(outside)
    path = write_toml(folder, matrix_toml(name))
    with pytest.raises(DescriptionError) as error:
        Calvora.load(path)
    [problem] = error.value.problems
    assert problem.path == "products.net.sources.rate.file" and message in problem.message
    assert problem.line == 6


def test_a_link_that_stays_inside_the_folder_is_read(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "rates-2027.csv").write_text(RATES)
    (tmp_path / "rates.csv").symlink_to(tmp_path / "data" / "rates-2027.csv")
    assert Calvora.load(write_toml(tmp_path, matrix_toml("rates.csv"))).price("net", demand(zone=1.0, weight=1.0)) == 5.5


@pytest.mark.parametrize("rates, place, message", [
    ('zone,weight_from,weight_to,price\n1,0,2,5.5\n1,2,"2,5",7\n', "row 3: column weight_to", '"2,5" is not a number'),
    ("zone,weight_from,weight_to,price\n1,0,2,5.5\n1,2,10,\n", "row 3: column price", "is empty"),
    ("zone,weight_from,weight_to,price\n1,0,2,base *\n", "row 2: column price", '"base *"'),
    ("zone,weight_from,weight_to,price\n1,0,,5.5\n", "row 2: column weight_to", "needs both bounds"),
])
def test_a_bad_cell_is_refused_at_its_row_and_column(tmp_path, rates, place, message):
    (tmp_path / "rates.csv").write_text(rates)
    with pytest.raises(DescriptionError) as error:
        Calvora.load(write_toml(tmp_path, matrix_toml("rates.csv")))
    [problem] = error.value.problems
    assert problem.path == f"rates.csv: {place}" and message in problem.message


@pytest.mark.parametrize("reader", ["calamine", "openpyxl"])
def test_a_bad_cell_of_a_workbook_names_the_sheet_and_the_row_as_the_spreadsheet_numbers_it(tmp_path, monkeypatch,
                                                                                           reader):
    if reader == "openpyxl":
        monkeypatch.setitem(sys.modules, "python_calamine", None)  # as where it is not installed
    rows = csv_rows(RATES)[:1] + [[1.0, float(w), float(w + 1), 5.0] for w in range(1300)]
    rows[1203][2] = "2,5"
    write_xlsx(tmp_path / "rates.xlsx", "courier", rows)
    path = write_toml(tmp_path, matrix_toml("rates.xlsx", 'sheet = "courier"'))
    with pytest.raises(DescriptionError) as error:
        Calvora.load(path)
    assert str(error.value) == f'{path}: rates.xlsx: sheet courier: row 1,204: column weight_to: "2,5" is not a number'


@pytest.mark.parametrize("extra, rates, message", [
    ('sheet = "tariff"', None, 'no sheet "tariff" (sheets: notes, courier)'),
    ("", "zone,weight_from,upto,price\n1,0,2,5\n", 'no column "weight_to" (columns: zone, weight_from, upto, price)'),
])
def test_a_missing_sheet_or_column_is_named_with_what_the_file_has(tmp_path, extra, rates, message):
    if rates is None:
        write_xlsx(tmp_path / "rates.xlsx", "courier", csv_rows(RATES))
        path = write_toml(tmp_path, matrix_toml("rates.xlsx", extra))
    else:
        (tmp_path / "rates.csv").write_text(rates)
        path = write_toml(tmp_path, matrix_toml("rates.csv", extra))
    with pytest.raises(DescriptionError) as error:
        Calvora.load(path)
    assert message in str(error.value)


def test_weight_breaks_in_a_file_take_the_band_they_close(tmp_path):
    # Breaks "up to and including": a weight on a break belongs to the band below it.
    (tmp_path / "rates.csv").write_text("zone,weight_above,weight_upto,price\nDE,0,1,4\nDE,1,2,5\nDE,2,31.5,9\n")
    text = matrix_toml("rates.csv").replace('weight_from = "attrs.weight.from", weight_to = "attrs.weight.to"',
                                            'weight_above = "attrs.weight.above", weight_upto = "attrs.weight.upto"')
    catalog = Calvora.load(write_toml(tmp_path, text))
    prices = [catalog.price("net", Calvora.DemandData(datetime(2027, 1, 1), attrs={"zone": "DE", "weight": w}), None)
              for w in (0.5, 1.0, 1.2, 2.0, 31.5, 31.6)]
    assert prices == [4.0, 4.0, 5.0, 5.0, 9.0, None]


def test_a_row_with_both_bounds_of_one_side_is_refused_at_its_cell(tmp_path):
    (tmp_path / "rates.csv").write_text("zone,weight_from,weight_above,weight_to,price\nDE,0,,1,4\nDE,1,1,2,5\n")
    text = matrix_toml("rates.csv").replace('weight_from = "attrs.weight.from",',
                                            'weight_from = "attrs.weight.from", weight_above = "attrs.weight.above",')
    with pytest.raises(DescriptionError) as error:
        Calvora.load(write_toml(tmp_path, text))
    assert "rates.csv: row 3: column weight_above" in str(error.value)


def test_text_columns_keep_what_the_file_says(tmp_path):
    (tmp_path / "articles.csv").write_text("article,price\n00123,4.5\n123,9\n")
    path = write_toml(tmp_path, """
[products.p]
entry = "m"
[products.p.sources.m]
kind = "matrix"
file = "articles.csv"
types = { article = "text" }
columns = { article = "attrs.article", price = "result" }
""")
    catalog = Calvora.load(path)
    assert [catalog.price("p", demand(article=a), None) for a in ("00123", "123", 123.0)] == [4.5, 9, None]


@pytest.mark.parametrize("columns", ["", 'columns = { article = "attrs.article" }'])
def test_a_matrix_file_without_its_result_column_is_refused_at_the_source(tmp_path, columns):
    (tmp_path / "articles.csv").write_text("article,price\n00123,4.5\n")
    path = write_toml(tmp_path, f"""
[products.p]
entry = "m"
[products.p.sources.m]
kind = "matrix"
file = "articles.csv"
{columns}
""")
    with pytest.raises(DescriptionError) as error:
        Calvora.load(path)
    assert str(error.value).startswith(f"{path}: products.p.sources.m.columns: line ")
    assert str(error.value).endswith(": a column must hold the row's result (price = \"result\")")


# ---- Lookups ---------------------------------------------------------------------------------

ZONES_TOML = """
[products.p]
entry = "zone"
[products.p.sources.zone]
kind = "lookup"
attribute = "country"
"""


@pytest.mark.parametrize("table", ['values = { DE = 1, AT = 2, FR = 2 }',
                                   'file = "zones.csv"\nkey = "country"\nvalue = "zone"'])
def test_a_lookup_maps_a_key_to_its_value_and_names_a_missing_key(tmp_path, table):
    (tmp_path / "zones.csv").write_text("country,zone\nDE,1\nAT,2\nFR,2\n")
    catalog = Calvora.load(write_toml(tmp_path, ZONES_TOML + table))
    assert [catalog.price("p", demand(country=c)) for c in ("DE", "AT", "FR")] == [1, 2, 2]
    missing = explain(catalog.product("p"), demand(country="XX"))
    assert missing.title == 'country "XX" is not in the table "zone"'


def test_a_lookup_to_environments_prices_its_source_with_the_key_s_variables():
    catalog = loads("""
[products.p]
entry = "group"
[products.p.sources.group]
kind = "lookup"
attribute = "article"
values = { A1 = "small", A2 = "large", A3 = "small" }
environments = { small = { factor = 1 }, large = { factor = 3 } }
then = "price"
[products.p.sources.price]
kind = "formula"
formula = "10 * factor"
""")
    catalog = Calvora.compile_description(catalog)
    assert [catalog.price("p", demand(article=a), None) for a in ("A1", "A2", "A3", "B")] == [10, 30, 10, None]


def test_a_lookup_of_a_computed_value_compares_numbers():
    catalog = Calvora.load({"products": {"p": {"entry": "names", "sources": {
        "weight": {"kind": "attribute", "attribute": "weight"},
        "band": {"kind": "ceil", "source": "weight"},
        "names": {"kind": "lookup", "source": "band", "values": {"1": 4.0, "2": 6.0}}}}}})
    assert [catalog.price("p", demand(weight=w), None) for w in (0.5, 1.5, 2.0, 2.5)] == [4, 6, 6, None]


@pytest.mark.parametrize("zones, message", [
    ("country,zone\nDE,1\nDE,2\n", 'row 3: column country: "DE" is already in the table'),
    ("country,zone\nDE,eins\n", 'row 2: column zone: "eins" is not a number'),
])
def test_a_bad_lookup_file_is_refused_at_its_row(tmp_path, zones, message):
    (tmp_path / "zones.csv").write_text(zones)
    with pytest.raises(DescriptionError) as error:
        Calvora.load(write_toml(tmp_path, ZONES_TOML + 'file = "zones.csv"\nkey = "country"\nvalue = "zone"'))
    assert f"zones.csv: {message}" in str(error.value)


# ---- Products that use products, and shared parts --------------------------------------------

SHARED = """
[parts.zone]
kind = "lookup"
attribute = "country"
values = { DE = 1, AT = 2 }

[products.net]
entry = "rate"
[products.net.sources.rate]
kind = "matrix"
by = { zone = "zone" }
rows = [
  { attrs = { zone = 1 }, result = 10 },
  { attrs = { zone = 2 }, result = 20 },
]

[products.gross]
entry = "gross"
[products.gross.sources.net]
kind = "product"
product = "net"
[products.gross.sources.gross]
kind = "formula"
formula = "net * 1.19"
inputs = { net = "net" }
"""


def test_a_product_prices_from_another_product_and_a_shared_part():
    catalog = Calvora.compile_description(loads(SHARED))
    assert [catalog.price("gross", demand(country=c), None) for c in ("DE", "AT", "XX")] == [pytest.approx(11.9), pytest.approx(23.8), None]
    assert [catalog.price("net", demand(country=c), None) for c in ("DE", "AT")] == [10, 20]


def test_the_explanation_shows_the_used_product_and_part_once_under_the_source_that_uses_them():
    steps = explain(Calvora.compile_description(loads(SHARED)).product("gross"), demand(country="AT")).steps
    names = [(s.depth, s.name) for s in steps]
    assert names[0] == (0, "gross") and (1, "net") in names
    assert [n for n in names if n[1] == "net.zone"][0][0] > 2  # under net.rate, under net
    assert [s.row for s in steps if s.name == "net.rate" and s.row is not None] == [1]  # the matrix's own row


def test_shared_parts_dump_to_the_canonical_form_and_price_alike():
    description = loads(SHARED)
    again = loads(dumps(description))
    assert again == description and "[parts.zone]" in dumps(description)


@pytest.mark.parametrize("text, place, message", [
    (SHARED + '[products.net.sources.back]\nkind = "product"\nproduct = "gross"\n'
              '[products.net.sources.both]\nkind = "max"\nsources = ["rate", "back"]\n',
     "products.gross.sources.net.product", "products use each other in a cycle: net -> gross -> net"),
    (SHARED.replace('product = "net"', 'product = "gross"'),
     "products.gross.sources.net.product", "cycle: gross -> gross"),
    (SHARED.replace('product = "net"', 'product = "nett"'),
     "products.gross.sources.net.product", 'unknown product "nett"; did you mean "net"?'),
    (SHARED + '[parts.twice]\nkind = "identity"\nsource = "rate"\n',
     "parts.twice.source", 'unknown part "rate"; a part refers to other parts only'),
    (SHARED + '[products.net.sources.zone]\nkind = "constant"\nvalue = 1\n',
     "products.net.sources.zone", 'a part is named "zone" too'),
])
def test_cycles_and_unknown_products_and_parts_are_refused_at_their_place(text, place, message):
    with pytest.raises(DescriptionError) as error:
        Calvora.compile_description(loads(text))
    assert any(p.path == place and message in p.message for p in error.value.problems), error.value.problems


def test_a_part_the_product_does_not_use_is_not_built_into_it():
    catalog = Calvora.compile_description(loads(SHARED + '[parts.unused]\nkind = "attribute"\nattribute = "x"\n'))
    assert "unused" not in catalog.product("gross").names.values()
    assert not [w for w in catalog.warnings if "unused" in w.path]


# ---- Periods ---------------------------------------------------------------------------------


@pytest.mark.parametrize("table", [
    'periods = [{ from = 2027-01-01T00:00:00, value = 0.10 }, { from = 2027-02-01T00:00:00, value = 0.12 }]',
    'file = "fuel.csv"\nfrom = "month"\nvalue = "surcharge"',
])
def test_periods_start_at_their_from_and_last_until_the_next(tmp_path, table):
    (tmp_path / "fuel.csv").write_text("month,surcharge\n2027-01-01,0.10\n2027-02-01,0.12\n")
    catalog = Calvora.load(write_toml(tmp_path, f'[products.p]\nentry = "fuel"\n[products.p.sources.fuel]\n'
                                                f'kind = "periods"\n{table}\n'))
    prices = [catalog.price("p", UnitaryDemand(d, 1, d, {}), None)
              for d in (datetime(2026, 12, 31, 23), datetime(2027, 1, 1), datetime(2027, 1, 31, 23, 59),
                        datetime(2027, 2, 1), datetime(2030, 1, 1))]
    assert prices == [None, 0.10, 0.10, 0.12, 0.12]


def test_periods_out_of_order_are_refused_at_the_row(tmp_path):
    (tmp_path / "fuel.csv").write_text("month,surcharge\n2027-02-01,0.10\n2027-01-01,0.12\n")
    with pytest.raises(DescriptionError) as error:
        Calvora.load(write_toml(tmp_path, '[products.p]\nentry = "fuel"\n[products.p.sources.fuel]\n'
                                          'kind = "periods"\nfile = "fuel.csv"\nfrom = "month"\nvalue = "surcharge"\n'))
    assert "fuel.csv: row 3: column month: 2027-01-01T00:00:00 does not come after" in str(error.value)


# ---- The file set as one version -------------------------------------------------------------


def test_files_read_lists_each_file_once_and_diff_sees_a_change_in_a_grid_file(tmp_path):
    table = ('[products.net.table]\nattributes = [{ name = "zone", domains = [1, 2] }, '
             '{ name = "weight", domains = [1, 5, 50] }]\n')
    for version, rates in (("old", RATES), ("new", RATES.replace("2,2,10,11", "2,2,10,12"))):
        (tmp_path / version).mkdir()
        (tmp_path / version / "rates.csv").write_text(rates)
        write_toml(tmp_path / version, matrix_toml("rates.csv") + table)
    description, _ = read_description(tmp_path / "old" / "tariff.toml")
    assert files_read(description, tmp_path / "old") == [(tmp_path / "old" / "rates.csv").resolve()]
    report = diff_catalogs(Calvora.load(tmp_path / "old" / "tariff.toml"), Calvora.load(tmp_path / "new" / "tariff.toml"))
    [product] = report.products
    assert sum(t.changed for t in product.tables) == 1


# ---- Warnings on rows read from a file -------------------------------------------------------


def test_warnings_about_rows_of_a_file_point_at_the_file_row(tmp_path):
    (tmp_path / "rates.csv").write_text(RATES)
    [warning] = Calvora.load(write_toml(tmp_path, matrix_toml("rates.csv"))).warnings
    assert (warning.code, warning.path) == ("overlap", "rates.csv: row 6: column weight_from")
    assert "overlaps row 2's [0, 2)" in warning.message and warning.line == 6


def test_an_overlap_is_found_after_thousands_of_rows_that_do_not_overlap():
    # One zone of 3,000 weight bands: comparing every pair would pass the comparison budget
    # long before the last row.
    rows = [{"attrs": {"zone": "eu", "weight": {"from": float(w), "to": float(w + 1)}}, "result": 1.0}
            for w in range(3000)]
    rows.append({"attrs": {"zone": "eu", "weight": {"from": 2999.5, "to": 4000.0}}, "result": 2.0})
    rows.append({"attrs": {"zone": "eu", "weight": {"from": 10.0, "to": 11.0}}, "result": 3.0})
    catalog = Calvora.load({"products": {"p": {"entry": "m", "sources": {"m": {"kind": "matrix", "rows": rows}}}}})
    assert [(w.code, w.path) for w in catalog.warnings] == [
        ("overlap", "products.p.sources.m.rows[3000].attrs.weight"),
        ("shadowed", "products.p.sources.m.rows[3001]")]


def test_the_catalog_lists_the_files_it_read(tmp_path):
    (tmp_path / "rates.csv").write_text(RATES)
    (tmp_path / "zones.csv").write_text("country,zone\nDE,1\n")
    text = matrix_toml("rates.csv") + '[parts.zone]\nkind = "lookup"\nattribute = "country"\nfile = "zones.csv"\n' \
        'key = "country"\nvalue = "zone"\n[products.other]\nentry = "same"\n[products.other.sources.same]\n' \
        'kind = "matrix"\nfile = "rates.csv"\ncolumns = { price = "result" }\n'
    catalog = Calvora.load(write_toml(tmp_path, text))
    assert catalog.files == [(tmp_path / "rates.csv").resolve(), (tmp_path / "zones.csv").resolve()]


@pytest.mark.parametrize("rates, name, expected", [
    ('zone,weight_from,weight_to,price\n1,0,"2,5",5\n', "rates.csv",
     'error: tariff.toml: rates.csv: row 2: column weight_to: "2,5" is not a number\n'),
    (RATES, "../rates.csv",
     "error: tariff.toml: products.net.sources.rate.file: line 6: \"../rates.csv\": a path may not step out of the "
     "description's folder (..)\n"),
])
def test_check_refuses_a_bad_file_with_its_place_and_exit_code_1(tmp_path, rates, name, expected):
    import subprocess
    import sys

    (tmp_path / "rates.csv").write_text(rates)
    write_toml(tmp_path, matrix_toml(name))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(Calvora.__file__).parents[1]),
                                                       os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-m", "Calvora", "check", "tariff.toml"], capture_output=True, text=True,
                         env=env, cwd=tmp_path, timeout=300)
    assert (run.returncode, run.stderr) == (1, expected)


def test_a_lookup_key_given_on_the_command_line_is_read_as_text(tmp_path):
    (tmp_path / "groups.csv").write_text("article,group\n10023,3\n00042,1\n")
    catalog = Calvora.load(write_toml(tmp_path, '[products.p]\nentry = "group"\n[products.p.sources.group]\n'
                                                'kind = "lookup"\nattribute = "article"\nfile = "groups.csv"\n'
                                                'types = { article = "text" }\nkey = "article"\nvalue = "group"\n'))
    product = catalog.product("p")
    assert [catalog.price("p", demand(article=product.parse_attr("article", a))) for a in ("10023", "00042")] == [3, 1]


BY_ROWS = [
    {"attrs": {"zone": 1.0, "weight": {"from": 0.0, "to": 2.0}}, "result": 5.5},
    {"attrs": {"weight": {"from": 0.0, "to": 100.0}}, "quantity": {"from": 10.0}, "result": 99.0},
    {"attrs": {"zone": 1.0, "weight": {"from": 0.0, "to": 10.0}}, "result": 7.0},
    {"attrs": {"zone": 2.0}, "result": 8.0},
    {"quantity": {"from": 5.0}, "result": 50.0},
]


@pytest.mark.parametrize("zone, weight, quantity", [
    (z, w, q) for z in (1.0, 2.0, 3.0) for w in (1.0, 5.0, 50.0) for q in (1.0, 5.0, 10.0)])
def test_a_matrix_by_a_computed_attribute_prices_as_one_reading_the_attribute(zone, weight, quantity):
    # The same rows, the zone once read from the demand and once the price of a source: rows
    # without a zone condition stay in their place between the others, so the first match wins.
    by_attribute = Calvora.load({"products": {"p": {"entry": "m", "sources": {
        "m": {"kind": "matrix", "rows": BY_ROWS}}}}})
    by_source = Calvora.load({"products": {"p": {"entry": "m", "sources": {
        "m": {"kind": "matrix", "rows": BY_ROWS, "by": {"zone": "z"}},
        "z": {"kind": "lookup", "attribute": "country", "values": {"DE": 1.0, "AT": 2.0, "FR": 3.0}}}}}})
    country = {1.0: "DE", 2.0: "AT", 3.0: "FR"}[zone]
    expected = by_attribute.price("p", UnitaryDemand(D, quantity, D, {"zone": zone, "weight": weight}), None)
    got = by_source.price("p", UnitaryDemand(D, quantity, D, {"country": country, "weight": weight}), None)
    assert got == expected


def test_a_matrix_by_a_computed_attribute_refuses_rows_comparing_it_with_text():
    with pytest.raises(DescriptionError) as error:
        Calvora.load({"products": {"p": {"entry": "m", "sources": {
            "m": {"kind": "matrix", "by": {"zone": "z"}, "rows": [{"attrs": {"zone": "eu"}, "result": 1.0}]},
            "z": {"kind": "constant", "value": 1.0}}}}})
    [problem] = error.value.problems
    assert problem.path == "products.p.sources.m.rows[0].attrs.zone"
    assert 'rows compare it with numbers; row 1 compares it with "eu"' in problem.message


def test_a_csv_file_with_semicolons_reads_with_its_separator_and_reports_decimal_commas(tmp_path):
    (tmp_path / "rates.csv").write_text("zone;weight_from;weight_to;price\n1;0;2;5.5\n1;2;10;7,25\n")
    path = write_toml(tmp_path, matrix_toml("rates.csv", 'separator = ";"'))
    with pytest.raises(DescriptionError) as error:
        Calvora.load(path)
    assert 'rates.csv: row 3: column price: "7,25": "," is not part of a number' in str(error.value)
    (tmp_path / "rates.csv").write_text("zone;weight_from;weight_to;price\n1;0;2;5.5\n1;2;10;7.25\n")
    assert Calvora.load(path).price("net", demand(zone=1.0, weight=3.0)) == 7.25


def test_decimal_columns_of_a_parquet_file_read_as_numbers(tmp_path):
    from decimal import Decimal

    pq.write_table(pa.table({"zone": [1.0], "weight_from": [0.0], "weight_to": [2.0],
                             "price": pa.array([Decimal("5.50")], pa.decimal128(9, 2))}), tmp_path / "rates.parquet")
    assert Calvora.load(write_toml(tmp_path, matrix_toml("rates.parquet"))).price("net", demand(zone=1.0, weight=1.0)) == 5.5


def test_check_of_products_that_reach_parts_warns_at_the_part_once():
    text = SHARED + """
[parts.rounded]
kind = "round"
source = "rate_of_zone"
[parts.rate_of_zone]
kind = "identity"
source = "zone"
[products.p]
entry = "twice"
[products.p.sources.twice]
kind = "formula"
formula = "r * 2"
inputs = { r = "rounded" }
[products.p.table]
attributes = [{ name = "country", domains = ["DE", "AT"] }]
[products.q]
entry = "also"
[products.q.sources.also]
kind = "formula"
formula = "r * 3"
inputs = { r = "rounded" }
"""
    catalog = Calvora.compile_description(loads(text))
    rounding = [w for w in catalog.warnings if w.code == "round-not-last"]
    assert [w.path for w in rounding] == ["parts.rounded"]
