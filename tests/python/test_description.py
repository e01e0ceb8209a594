"""Reading descriptions: every error at its place (and line, in TOML), values in their
documented forms, and the canonical rendering that loads back to the same prices."""

import json
from datetime import datetime, timedelta
from pathlib import Path

import pytest

import Calvora
from Calvora import DescriptionError, Reference

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

VALID = """\
[products.parcel]
entry = "price"

[products.parcel.sources.price]
kind = "matrix"
rows = [
  { quantity = { from = 0, to = 5 }, result = 1 },
  { quantity = { from = 5 }, result = "2 * base", vars = { base = 3 } },
]
"""


def problems_of(text, suffix, tmp_path):
    path = tmp_path / f"prices{suffix}"
    path.write_text(text)
    with pytest.raises(DescriptionError) as caught:
        Calvora.load(path)
    assert caught.value.file == str(path)
    return [(p.path, p.line, p.message) for p in caught.value.problems]


@pytest.mark.parametrize("old, new, place, line, message", [
    ("{ from = 5 }, result = \"2", "\"ten\", result = \"2", "products.parcel.sources.price.rows[1].quantity", 8,
     'expected a number, got "ten"'),
    ("kind = \"matrix\"", "kind = \"matrx\"", "products.parcel.sources.price", 4,
     'unknown kind "matrx"; did you mean "matrix"?'),
    ("vars = {", "varz = {", "products.parcel.sources.price.rows[1].varz", 8, 'unknown field; did you mean "vars"?'),
    ('entry = "price"', "", "products.parcel.entry", 1, "required, but missing"),
    ("result = 1 }", "result = true }", "products.parcel.sources.price.rows[0].result", 7,
     "expected a number or a formula, got true"),
    ("{ quantity = { from = 0, to = 5 }", "{ date = 2027-01-01T00:00:00+01:00",
     "products.parcel.sources.price.rows[0].date", 7,
     "expected a local date-time without a time zone, got 2027-01-01T00:00:00+01:00"),
    ("{ quantity = { from = 0, to = 5 }", '{ attrs = { model = { ref = "product", id = -1 } }',
     "products.parcel.sources.price.rows[0].attrs.model", 7,
     "expected the reference's id as a whole number from 0 to 2**64-1, got -1"),
    ("{ quantity = { from = 0, to = 5 }", '{ attrs = { model = ["product", 4] }',
     "products.parcel.sources.price.rows[0].attrs.model", 7,
     'expected true or false, a number, string, date-time, duration or reference, got ["product", 4]'),
    ('entry = "price"', 'entry = "prize"', "products.parcel.entry", 2, 'unknown source "prize"; did you mean "price"?'),
])
def test_toml_errors_name_place_line_and_problem(tmp_path, old, new, place, line, message):
    assert old in VALID
    assert (place, line, message) in problems_of(VALID.replace(old, new), ".toml", tmp_path)


@pytest.mark.parametrize("text, suffix, line, column, start", [
    ("[products.parcel]\nentry = \"price\n", ".toml", 2, 15, "malformed TOML: Illegal character"),
    ("[products]\n[products]\n", ".toml", 2, 10, "malformed TOML: Cannot declare"),
    ('{"products": {\n  "p": [}\n}', ".json", 2, 9, "malformed JSON: Expecting value"),
])
def test_malformed_files_report_line_and_column(tmp_path, text, suffix, line, column, start):
    [(place, got_line, message)] = problems_of(text, suffix, tmp_path)
    with pytest.raises(DescriptionError) as caught:
        Calvora.load(tmp_path / f"prices{suffix}")
    assert (place, got_line, caught.value.problems[0].column) == ("", line, column)
    assert message.startswith(start)


def test_unreadable_or_unknown_files_are_description_errors(tmp_path):
    for path, message in [(tmp_path / "missing.toml", "cannot read the description: No such file or directory"),
                          (tmp_path / "prices.yaml", "unknown description format .yaml: expected a .toml or .json file")]:
        with pytest.raises(DescriptionError) as caught:
            Calvora.load(path)
        assert str(caught.value) == f"{path}: {message}"


def test_every_problem_is_reported_with_the_file_in_front(tmp_path):
    text = VALID.replace("result = 1 }", "result = [1] }").replace('{ base = 3 }', '{ base = "x" }')
    found = problems_of(text, ".toml", tmp_path)
    assert [p for p, _, _ in found] == ["products.parcel.sources.price.rows[0].result",
                                         "products.parcel.sources.price.rows[1].vars.base"]
    with pytest.raises(DescriptionError) as caught:
        Calvora.load(tmp_path / "prices.toml")
    assert str(caught.value).splitlines()[1] == (
        f"{tmp_path / 'prices.toml'}: products.parcel.sources.price.rows[1].vars.base: line 8: "
        'expected a number, got "x"')


def test_values_in_every_documented_form_reach_the_engine():
    catalog = Calvora.load({"products": {"p": {"entry": "m", "sources": {"m": {"kind": "matrix", "rows": [
        {"attrs": {"ref": {"ref": "product.template", "id": 42}}, "result": 1},
        {"attrs": {"ref": Reference("product.template", 43)}, "result": 2},
        {"attrs": {"wait": {"days": 1, "hours": 2}}, "result": 3},
        {"attrs": {"wait": timedelta(hours=3)}, "result": 4},
        {"attrs": {"when": {"datetime": "2027-01-01T10:00:00"}}, "result": 5},
        {"attrs": {"n": 7}, "result": 6},
    ]}}}}})
    price = lambda **attrs: catalog.price("p", Calvora.DemandData(datetime(2027, 1, 1), 1, attrs=attrs))
    assert [price(ref=("product.template", 42)), price(ref=Reference("product.template", 43)),
            price(wait=timedelta(days=1, hours=2)), price(wait=timedelta(hours=3)),
            price(when=datetime(2027, 1, 1, 10)), price(n=7.0), price(n="7")] == [1, 2, 3, 4, 5, 6, Calvora.Undefined]


# Domains in every form the canonical writer can choose: bare samples of each type, an included
# domain without a sample (written `{}`), excluded ones with and without a sample.
ODD_DOMAINS = {"products": {"p": {
    "entry": "m",
    "sources": {"m": {"kind": "matrix", "rows": [{"attrs": {"zone": "eu"}, "result": 1}]}},
    "table": {"attributes": [
        {"name": "zone", "domains": ["eu", {}, {"sample": "us", "included": False}, {"included": False}]},
        {"name": "model", "domains": [{"ref": "product.template", "id": 7}, {"days": 1, "seconds": 30},
                                      {"datetime": "2027-01-01T00:00:00"}, 2.5]},
    ]},
}}}


@pytest.mark.parametrize("fmt", ["toml", "json"])
def test_canonical_form_of_every_domain_form_reads_back(fmt):
    original = Calvora.load(ODD_DOMAINS)
    text = Calvora.dumps(original.description, fmt)
    again = Calvora.load(json.loads(text) if fmt == "json" else Calvora.loads(text))
    assert again.description == original.description
    assert Calvora.dumps(again.description, fmt) == text
    seed = original.products["p"].table.seed.to_demand()
    assert again.table_spec.generate_table(0, seed) == original.table_spec.generate_table(0, seed)


@pytest.mark.parametrize("name", ["parcel.toml", "price_list.toml"])
@pytest.mark.parametrize("fmt", ["toml", "json"])
def test_canonical_form_loads_to_the_same_description_and_prices(name, fmt):
    original = Calvora.load(EXAMPLES / name)
    text = Calvora.dumps(original.description, fmt)
    again = Calvora.load(json.loads(text) if fmt == "json" else Calvora.loads(text))
    assert again.description == original.description
    assert Calvora.dumps(again.description, fmt) == text
    for product in original.products.values():
        table = product.table
        seed = table.seed.to_demand()
        twin = again.products[product.name].table
        assert again.table_spec.generate_table(twin.index, seed) == original.table_spec.generate_table(table.index, seed)


@pytest.mark.parametrize("old, new, place", [
    ('result = "2 * base"', 'result = "2 * b\udce1se"', "products.parcel.sources.price.rows[1].result"),
    ("{ quantity = { from = 0, to = 5 }", '{ attrs = { zone = "\udce1" }', "products.parcel.sources.price.rows[0].attrs.zone"),
    ('entry = "price"', 'entry = "pr\udce1ce"', "products.parcel.entry"),
    ("vars = { base = 3 }", 'vars = { "b\udce1se" = 3 }', 'products.parcel.sources.price.rows[1].vars.'),
])
def test_text_with_lone_surrogates_is_a_description_error(old, new, place):
    # Text decoded with errors="surrogateescape" has no UTF-8 form for the runtime to take.
    with pytest.raises(DescriptionError) as caught:
        Calvora.loads(VALID.replace(old, new))
    [problem] = caught.value.problems
    assert problem.path.startswith(place) and "lone surrogates" in problem.message
    str(caught.value).encode("utf-8")  # the message itself prints


def test_dumps_takes_a_dict_as_load_does():
    data = {"products": {"p": {"entry": "c", "sources": {"c": {"kind": "constant", "value": 1}}}}}
    assert Calvora.dumps(data) == Calvora.dumps(Calvora.load(data).description)
    assert Calvora.dumps(data, "json").startswith("{")
    with pytest.raises(Calvora.DescriptionError, match='products.p.entry: unknown source|expected'):
        Calvora.dumps({"products": {"p": {"entry": "c", "sources": {"c": {"kind": "constant", "value": "x"}}}}})
