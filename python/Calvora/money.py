"""Prices as money: a product's currency (ISO 4217) and decimal places, and its float prices
turned into exact decimals with those places wherever they leave the package as money.

The engine prices in floats; a rounded price is the double nearest to a decimal of its places,
and its shortest repr is that decimal. So a price becomes a decimal through `repr`, never
through its binary value (which sits just above or below: 2.675 is 2.67499999...). A price that
needs more places than declared is refused, not rounded again: rounding is the description's
to say, and an output must not round a second time behind its back.
"""

from __future__ import annotations

from dataclasses import dataclass
from decimal import Decimal, InvalidOperation
from typing import TYPE_CHECKING, Any

from .errors import CalvoraError

if TYPE_CHECKING:
    import pyarrow as pa

# Decimal columns hold 18 digits in all (an int64 in Parquet and DuckDB); at most 9 of them
# after the point, so that a price of up to a billion always fits.
PRECISION = 18
MAX_PLACES = 9

# The active codes of ISO 4217, funds and metals included (XXX: no currency; XTS: testing).
CURRENCIES = frozenset("""
AED AFN ALL AMD ANG AOA ARS AUD AWG AZN BAM BBD BDT BGN BHD BIF BMD BND BOB BOV BRL BSD BTN BWP
BYN BZD CAD CDF CHE CHF CHW CLF CLP CNY COP COU CRC CUC CUP CVE CZK DJF DKK DOP DZD EGP ERN ETB
EUR FJD FKP GBP GEL GHS GIP GMD GNF GTQ GYD HKD HNL HTG HUF IDR ILS INR IQD IRR ISK JMD JOD JPY
KES KGS KHR KMF KPW KRW KWD KYD KZT LAK LBP LKR LRD LSL LYD MAD MDL MGA MKD MMK MNT MOP MRU MUR
MVR MWK MXN MXV MYR MZN NAD NGN NIO NOK NPR NZD OMR PAB PEN PGK PHP PKR PLN PYG QAR RON RSD RUB
RWF SAR SBD SCR SDG SEK SGD SHP SLE SLL SOS SRD SSP STN SVC SYP SZL THB TJS TMT TND TOP TRY TTD
TWD TZS UAH UGX USD USN UYI UYU UYW UZS VED VES VND VUV WST XAF XAG XAU XBA XBB XBC XBD XCD XCG
XDR XOF XPD XPF XPT XSU XTS XUA XXX YER ZAR ZMW ZWG ZWL
""".split())

# The Arrow field metadata key that carries a price column's currency.
CURRENCY_KEY = b"currency"


class MoneyError(CalvoraError, ValueError):
    """A price that cannot be written as the money its product declares."""


@dataclass(frozen=True)
class Money:
    """How a product's prices are written: with `places` decimal places (None: as floats) and
    in `currency` (None: not said)."""

    places: int | None = None
    currency: str | None = None

    def text(self, price: float, product: str, file: str | None = None) -> str:
        """A price as the command line prints it: `85.00 EUR` with places and a currency, the
        float's repr without places (as before products declared money)."""
        amount = str(exact_decimal(price, self.places, product, file)) if self.places is not None else str(price)
        return f"{amount} {self.currency}" if self.currency else amount

    def xlsx_format(self) -> str:
        """A spreadsheet number format that shows the places and, after the amount, the currency."""
        places = self.places or 0
        number = "#,##0" + ("." + "0" * places if places else "")
        return number + (f' "{self.currency}"' if self.currency else "")


def money_of(product: Any) -> Money | None:
    """A product's money as its description gives it: `places` where declared, or else the
    digits of the `round` source that is its entry (when they fit a decimal column); `currency`
    where declared. None when it says neither, so that its prices stay the floats they were."""
    places = product.places
    if places is None:
        entry = product.sources.get(product.entry)
        if getattr(entry, "kind", None) == "round" and entry.digits <= MAX_PLACES:
            places = entry.digits
    if places is None and product.currency is None:
        return None
    return Money(places, product.currency)


def exact_decimal(price: float, places: int, product: str, file: str | None = None) -> Decimal:
    """`price` with `places` places, exact: its shortest repr, padded with zeros. Refuses a price
    that needs more places, and one too large for a decimal column, naming the product (and the
    description's `file`, where known)."""
    where = f'{file}: product "{product}"' if file else f'product "{product}"'
    try:
        shortest = Decimal(repr(float(price)))
        if not shortest.is_finite():
            raise InvalidOperation
        amount = shortest.quantize(Decimal(1).scaleb(-places))
    except InvalidOperation:
        raise MoneyError(f"{where}: price {price!r} is not an amount of money") from None
    if amount != shortest:
        raise MoneyError(f"{where}: price {price!r} has more decimal places than the {places} its "
                         "money has; round it in the description (a round source as the entry) or declare "
                         "more places")
    if abs(amount) >= Decimal(10) ** (PRECISION - places):
        raise MoneyError(f"{where}: price {price!r} has more than {PRECISION - places} digits before "
                         f"the point, more than a decimal column of {places} places holds")
    return amount


def decimal_type(places: int) -> "pa.DataType":
    import pyarrow as pa

    return pa.decimal128(PRECISION, places)


def price_field(name: str, money: Money | None) -> "pa.Field":
    """The price column's field: decimal with places, float64 without; the currency in the
    field's metadata, which Parquet and Arrow readers keep with the column."""
    import pyarrow as pa

    kind = decimal_type(money.places) if money is not None and money.places is not None else pa.float64()
    metadata = {CURRENCY_KEY: money.currency.encode()} if money is not None and money.currency else None
    return pa.field(name, kind, metadata=metadata)


def to_decimals(prices: "pa.Array", places: int, product: str, file: str | None = None) -> "pa.Array":
    """A float price column as decimals of `places` places (`exact_decimal` on each value). Each
    distinct price is converted once: a table holds far fewer prices than rows."""
    import pyarrow as pa

    if isinstance(prices, pa.ChunkedArray):
        prices = prices.combine_chunks()
    encoded = prices.dictionary_encode()
    kind = decimal_type(places)
    scale = 10**places
    words = []
    for price in encoded.dictionary.to_pylist():
        # A price of a few thousand distinct ones: its digits at `places` places found in float
        # and integer arithmetic, which give what `exact_decimal` gives wherever they apply: a
        # decimal of `places` places that reads back as the price is its shortest repr (no
        # shorter decimal reads back as it), and below 2**50 units the price's neighbours lie
        # less than half a unit away, so no other decimal of those places reads back as it.
        # Anything else (more places, too large, not finite) goes the exact way, which refuses it.
        try:
            units = round(price * scale)
            exact = -_EXACT_UNITS < units < _EXACT_UNITS and units / scale == price
        except (OverflowError, ValueError):
            exact = False
        if not exact:
            units = int(exact_decimal(price, places, product, file).scaleb(places))
        words.append(units.to_bytes(16, "little", signed=True))
    amounts = pa.Array.from_buffers(kind, len(words), [None, pa.py_buffer(b"".join(words))])
    return amounts.take(encoded.indices)


# Below this many units of the last place, a double's neighbours differ by less than half a unit.
_EXACT_UNITS = 2**50


def currency_of(field: "pa.Field") -> str | None:
    """The currency a price column's metadata carries, if it is a known code: the metadata of a
    schema given from outside reaches number formats and SQL comments only as such a code."""
    value = (field.metadata or {}).get(CURRENCY_KEY, b"").decode(errors="replace")
    return value if value in CURRENCIES else None
