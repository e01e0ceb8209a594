"""Demand values typed as the description declares them: the attributes a product reads and
their kinds, text read as that kind, unknown names refused with the closest one."""

from datetime import datetime

import pytest

import Calvora
from Calvora.catalog.inputs import attribute_readers, attributes_read, convert_value, json_converter, parse_value

ARTICLES = {"products": {"p": {
    "entry": "price",
    "sources": {
        "price": {"kind": "matrix", "rows": [
            {"attrs": {"article": "10023", "since": {"from": datetime(2027, 1, 1), "to": datetime(2028, 1, 1)}},
             "result": 4},
            {"attrs": {"article": "10024", "model": {"ref": "product.template", "id": 7}}, "result": 5}]},
        "w": {"kind": "attribute", "attribute": "weight"},
        "by_group": {"kind": "branch", "on": "attribute", "attribute": "group",
                     "branches": [{"equals": 1, "source": "price"}, {"equals": "one", "source": "price"}]},
    },
    "table": {"attributes": [{"name": "article", "domains": ["10023", "10024"]},
                             {"owner": "request", "name": "quantity", "domains": [1, 2]}]},
}}}


def test_attributes_and_their_kinds():
    product = Calvora.load(ARTICLES).product("p").product
    assert attributes_read(product) == {
        "article": {"string"}, "since": {"date-time"}, "model": {"reference"}, "weight": {"number"},
        "group": {"number", "string"}}
    assert attribute_readers(product) == {"article": ("price",), "since": ("price",), "model": ("price",),
                                          "weight": ("w",), "group": ("by_group",)}


@pytest.mark.parametrize("kinds, text, expected", [
    ({"string"}, "10023", "10023"),
    ({"string"}, '"10023"', "10023"),
    ({"string"}, "2027-01-01", "2027-01-01"),
    ({"number"}, "10023", 10023.0),
    ({"number"}, " 2.5", 2.5),
    ({"date-time"}, "2027-03-01", datetime(2027, 3, 1)),
    ({"date-time"}, "2027-03-01T10:30:00", datetime(2027, 3, 1, 10, 30)),
    ({"reference"}, "(product.template, 7)", Calvora.Reference("product.template", 7)),
    ({"reference"}, '{ref = "product.template", id = 7}', Calvora.Reference("product.template", 7)),
    # No kind, or several: a TOML value when it is one, else text.
    (set(), "2.5", 2.5),
    ({"number", "string"}, "eu", "eu"),
])
def test_text_is_read_as_the_declared_kind(kinds, text, expected):
    assert parse_value(text, frozenset(kinds)) == expected


@pytest.mark.parametrize("kinds, text, message", [
    ({"number"}, "heavy", 'expected a number, got "heavy"'),
    ({"number"}, "true", 'expected a number, got "true"'),
    ({"date-time"}, "March", "expected a date-time such as"),
    ({"reference"}, "model 7", "expected a reference such as"),
])
def test_text_of_the_wrong_form_is_refused(kinds, text, message):
    with pytest.raises(ValueError, match=message):
        parse_value(text, frozenset(kinds))


def test_typed_values_are_made_the_declared_kind():
    assert convert_value(10023, frozenset({"string"})) == "10023"
    assert convert_value(2.5, frozenset({"string"})) == "2.5"
    assert convert_value("3", frozenset({"number"})) == 3.0
    with pytest.raises(ValueError, match="expected a number"):
        convert_value(datetime(2027, 1, 1), frozenset({"number"}))


@pytest.mark.parametrize("kinds, value, expected", [
    ({"string"}, "10023", "10023"),
    ({"number"}, 3, 3.0),
    ({"date-time"}, "2027-03-01T10:30:00", datetime(2027, 3, 1, 10, 30)),
    ({"reference"}, {"ref": "product.template", "id": 7}, Calvora.Reference("product.template", 7)),
    ({"number", "string"}, "10", "10"),  # several kinds: text stays text
    # Sent with the wrong JSON type: refused, never read from text as the parsers above do.
    ({"string"}, 10023, "expected a string, got 10023"),
    ({"number"}, "3", 'expected a number, got "3"'),
    ({"date-time"}, 3, "expected a date-time"),
])
def test_json_values_are_taken_as_sent(kinds, value, expected):
    convert = json_converter(frozenset(kinds))
    if isinstance(expected, str) and expected.startswith("expected"):
        with pytest.raises(ValueError, match=expected):
            convert(value)
    else:
        assert convert(value) == expected


def test_a_string_article_given_as_digits_finds_its_row():
    catalog = Calvora.load(ARTICLES)
    product = catalog.product("p")
    demand = Calvora.catalog.inputs.demand_from_options("2027-03-01", 1, None, ["article=10023", "since=2027-02-01",
                                                                        "weight=4"], product.parse_attr)
    assert demand.attrs == {"article": "10023", "since": datetime(2027, 2, 1), "weight": 4.0}
    assert catalog.price("p", demand) == 4.0
    with pytest.raises(Calvora.DemandError, match='reads no attribute "artcle"; did you mean "article"'):
        product.parse_attr("artcle", "10023")


def test_demand_from_mapping():
    product = Calvora.load(ARTICLES).product("p")
    demand = product.demand_from_mapping({"date": "2027-03-01", "quantity": "2", "article": 10024,
                                          "model": {"ref": "product.template", "id": 7}, "weight": None})
    assert demand == Calvora.DemandData(datetime(2027, 3, 1), 2.0, None,
                                        {"article": "10024", "model": Calvora.Reference("product.template", 7)})
    assert Calvora.load(ARTICLES).price("p", demand) == 5.0
    for data, message in [({"quantity": 1}, "date: required"), ({"date": "x"}, "date: expected a date-time"),
                          ({"date": "2027-01-01", "quantity": "many"}, "quantity: expected a number"),
                          ({"date": "2027-01-01", "wieght": 1}, 'did you mean "weight"')]:
        with pytest.raises(Calvora.DemandError, match=message):
            product.demand_from_mapping(data)
