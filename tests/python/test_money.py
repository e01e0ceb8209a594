"""Money: a product's currency and places as the description declares them, its float prices
as exact decimals of those places (never a second rounding), and the command line's prices."""

import math

import pytest

import Calvora
from Calvora import DescriptionError
from Calvora.money import Money, MoneyError, exact_decimal, money_of
from test_cli import calvora

TOML = """\
[products.freight]
entry = "price"
{money}
[products.freight.sources.base]
kind = "formula"
formula = "{formula}"

[products.freight.sources.price]
kind = "round"
source = "base"
digits = 2
"""


def freight(tmp_path, money='currency = "EUR"', formula="3 * 28.3 + 0.1"):
    path = tmp_path / "freight.toml"
    path.write_text(TOML.format(money=money, formula=formula))
    return path


@pytest.mark.parametrize("money, message", [
    ('currency = "eur"', 'expected an ISO 4217 currency code of three capital letters such as "EUR", got "eur"'),
    ('currency = "EURO"', 'expected an ISO 4217 currency code of three capital letters such as "EUR", got "EURO"'),
    ('currency = "E1R"', 'expected an ISO 4217 currency code of three capital letters such as "EUR", got "E1R"'),
    ("currency = 978", 'expected an ISO 4217 currency code of three capital letters such as "EUR", got 978'),
    ('currency = "ABC"', 'expected an ISO 4217 currency code, got "ABC", which is none'),
    ("places = -1", "expected a whole number of decimal places from 0 to 9, got -1"),
    ("places = 10", "expected a whole number of decimal places from 0 to 9, got 10"),
    ("places = 2.0", "expected a whole number of decimal places from 0 to 9, got 2.0"),
    ("places = true", "expected a whole number of decimal places from 0 to 9, got true"),
])
def test_a_wrong_currency_or_places_is_refused_at_its_place_and_line(tmp_path, money, message):
    with pytest.raises(DescriptionError) as caught:
        Calvora.load(freight(tmp_path, money))
    field = money.split(" ")[0]
    assert [(p.path, p.line, p.message) for p in caught.value.problems] == [
        (f"products.freight.{field}", 3, message)]


@pytest.mark.parametrize("money, entry, expected", [
    ("", "round", Money(2, None)),  # the entry's digits
    ('currency = "KWD"\nplaces = 3', "round", Money(3, "KWD")),  # declared places win
    ('currency = "EUR"', "identity", Money(None, "EUR")),  # no places: prices stay floats
    ("", "identity", None),  # nothing declared: nothing changes
])
def test_places_default_to_the_digits_of_a_round_entry(tmp_path, money, entry, expected):
    path = freight(tmp_path, money)
    if entry == "identity":
        path.write_text(path.read_text().replace('kind = "round"', 'kind = "identity"').replace("digits = 2\n", ""))
    product = Calvora.load(path).product("freight")
    assert money_of(product.product) == expected


@pytest.mark.parametrize("fmt", ["toml", "json"])
def test_currency_and_places_are_written_back(tmp_path, fmt):
    catalog = Calvora.load(freight(tmp_path, 'currency = "CHF"\nplaces = 3'))
    text = Calvora.dumps(catalog.description, fmt)
    again = Calvora.loads(text, fmt)
    assert again == catalog.description
    assert money_of(again.products["freight"]) == Money(3, "CHF")


@pytest.mark.parametrize("price, places, amount", [
    (85.0, 2, "85.00"),
    (1.15, 2, "1.15"),  # 1.149999999999999911...: its binary value truncates to 1.14
    (79.13, 2, "79.13"),  # 79.129999999999995...
    (-2.5, 2, "-2.50"),
    (1200.0, 0, "1200"),
    (999_999_999.5, 9, "999999999.500000000"),  # the largest amounts a column of 9 places holds
])
def test_a_price_becomes_the_decimal_of_its_shortest_repr(price, places, amount):
    assert str(exact_decimal(price, places, "p")) == amount


@pytest.mark.parametrize("price, places, message", [
    (2.675, 2, 'product "p": price 2.675 has more decimal places than the 2 its money has'),
    (0.1 + 0.2, 2, 'product "p": price 0.30000000000000004 has more decimal places than the 2 its money has'),
    (1e16, 2, 'product "p": price 1e+16 has more than 16 digits before the point, more than a decimal column of '
              "2 places holds"),
    (float("inf"), 2, 'product "p": price inf is not an amount of money'),
    (float("nan"), 0, 'product "p": price nan is not an amount of money'),
])
def test_a_price_that_is_not_the_declared_money_is_refused(price, places, message):
    with pytest.raises(MoneyError) as caught:
        exact_decimal(price, places, "p")
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("money, formula, printed", [
    ('currency = "EUR"', "3 * 28.3 + 0.1", "freight: 85.00 EUR"),  # 85.00000000000001 in floats
    ("places = 3", "238.5", "freight: 238.500"),
    ("", "62.7", "freight: 62.70"),
])
def test_the_command_line_prints_a_price_with_its_places_and_currency(tmp_path, money, formula, printed):
    run = calvora("price", str(freight(tmp_path, money, formula)), "freight", "--date", "2027-01-01")
    assert (run.returncode, run.stdout.strip(), run.stderr) == (0, printed, "")


def test_the_command_line_keeps_a_float_price_where_no_places_are_declared(tmp_path):
    path = freight(tmp_path, "", "1200")
    path.write_text(path.read_text().replace('kind = "round"', 'kind = "identity"').replace("digits = 2\n", ""))
    run = calvora("price", str(path), "freight", "--date", "2027-01-01")
    assert (run.returncode, run.stdout.strip()) == (0, "freight: 1200.0")


def test_the_command_line_refuses_a_price_with_more_places_than_declared(tmp_path):
    path = freight(tmp_path, "places = 1", "3 * 28.3 + 0.125")
    path.write_text(path.read_text().replace('kind = "round"', 'kind = "identity"').replace("digits = 2\n", ""))
    run = calvora("price", str(path), "freight", "--date", "2027-01-01")
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr.strip() == (f'error: {path}: product "freight": price 85.025 has more decimal places than the 1 '
                                  "its money has; round it in the description (a round source as the entry) or declare "
                                  "more places")


def test_fewer_places_than_the_entry_rounds_to_are_refused_by_check(tmp_path):
    run = calvora("check", str(freight(tmp_path, "places = 1")))
    assert run.returncode == 1
    assert run.stderr.strip() == (f"error: {tmp_path / 'freight.toml'}: products.freight.places: line 3: 1, but the "
                                  'entry "price" rounds to 2 digits; declare at least as many places as the entry '
                                  "rounds to")


def test_a_price_column_becomes_the_decimals_exact_decimal_gives():
    """The column conversion takes a shortcut for most prices: on prices at the edges of where
    it applies (many places, large amounts, binary neighbours of a decimal, negative zero) it
    gives the amounts `exact_decimal` gives, and nulls stay null."""
    import random

    import pyarrow as pa

    from Calvora.money import to_decimals

    rng = random.Random(7)
    for places in (0, 2, 3, 9):
        prices = [round(rng.uniform(-1e4, 1e4), places) for _ in range(500)]
        prices += [-0.0, 0.0, 1.15, 79.13, 2**50 / 10**places, (2**50 - 1) / 10**places, 9.5e15 / 10**places,
                   (10 ** (18 - places) - 1) / 10**places, 1 / 10**places, 2.0**53 + 2, None]
        prices += [math.nextafter(p, math.inf) for p in prices[:50] if p]  # more places than declared
        kept = [p for p in prices if p is None or _fits(p, places)]
        column = to_decimals(pa.array(kept + kept[:20], pa.float64()), places, "p")
        expected = [None if p is None else exact_decimal(p, places, "p") for p in kept + kept[:20]]
        assert column.type == pa.decimal128(18, places)
        # As strings: equal decimals can differ in their places; through Arrow, as before.
        assert [str(a) for a in column.to_pylist()] == [str(a) for a in pa.array(expected, column.type).to_pylist()]


def _fits(price, places):
    try:
        exact_decimal(price, places, "p")
    except MoneyError:
        return False
    return True


@pytest.mark.parametrize("prices, places", [
    ([1.5, 2.675, 0.1 + 0.2], 2), ([3.0, 1e16], 2), ([1.0, float("inf")], 2), ([float("nan")], 0),
    ([1e17, 1e18], 0),
])
def test_a_price_column_is_refused_as_its_first_refused_price_is(prices, places):
    import pyarrow as pa

    from Calvora.money import to_decimals

    first = next(p for p in prices if not _fits(p, places))
    with pytest.raises(MoneyError) as expected:
        exact_decimal(first, places, "p", "f.toml")
    with pytest.raises(MoneyError) as caught:
        to_decimals(pa.array(prices, pa.float64()), places, "p", "f.toml")
    assert str(caught.value) == str(expected.value)
