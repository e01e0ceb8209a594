"""Periods in formulas: `days` and `months` sources count the days between calendar dates and
the whole calendar months between two of the demand's date, its start date and fixed dates;
tables that vary the dates price them as single executions do."""

from datetime import datetime

import pytest

import Calvora
from Calvora import DemandData, Program
from Calvora.tables.generate import generate_demand_datas

CHANGE = datetime(2027, 4, 1)


def energy(table=None):
    """A standing charge per day of the billing period, split pro rata at a price change on
    2027-04-01, and a service fee per whole month."""
    sources = {
        "days": {"kind": "days"},
        "before": {"kind": "days", "to": CHANGE},
        "after": {"kind": "days", "from": CHANGE, "to": "date"},
        "months": {"kind": "months", "from": "start_date", "to": "date"},
        "old_days": {"kind": "min", "sources": ["days", "before"]},
        "price": {"kind": "formula", "formula": "old * 0.4512 + (days - old) * 0.4987 + months * 2.5",
                  "inputs": {"old": "old_days", "days": "days", "months": "months"}},
        "probe": {"kind": "formula", "formula": "days * 1000000 + months * 1000 + before + after / 1000",
                  "inputs": {"days": "days", "months": "months", "before": "before", "after": "after"}},
    }
    product = {"entry": "price", "sources": sources}
    probe = {"entry": "probe", "sources": sources}
    if table is not None:
        product["table"] = table
    return Calvora.load({"products": {"bill": product, "probe": probe}})


@pytest.mark.parametrize("start, date, days, months, before", [
    (datetime(2027, 1, 15), datetime(2027, 5, 10), 115, 3, 76),
    # A month counts once its day comes round again: 31 January to 28 February is none.
    (datetime(2027, 1, 31), datetime(2027, 2, 28), 28, 0, 60),
    (datetime(2027, 1, 31), datetime(2027, 3, 31), 59, 2, 60),
    # Times of day: the days count calendar dates, the months wait for the time of day too.
    (datetime(2027, 1, 15, 18), datetime(2027, 2, 15, 9), 31, 0, 76),
    # A date before the start: negative periods.
    (datetime(2027, 5, 10), datetime(2027, 1, 15), -115, -3, -39),
    (datetime(1969, 12, 31, 23), datetime(1970, 1, 1, 1), 1, 0, 20910),
])
def test_days_and_months_between_dates(start, date, days, months, before):
    after = (date.date() - CHANGE.date()).days
    probe = energy().price("probe", DemandData(date, 1, start))
    assert probe == days * 1_000_000 + months * 1000 + before + after / 1000


def test_a_price_change_splits_the_days_pro_rata():
    bill = energy()
    # 76 days at 0.4512 (34.2912), 39 at 0.4987 (19.4493) and 3 whole months of fees (7.5).
    assert bill.price("bill", DemandData(datetime(2027, 5, 10), 1, datetime(2027, 1, 15))) == 61.2405
    # No formula name goes unsupplied (only the sources for the probe are unreachable here).
    assert {w.code for w in bill.warnings} == {"unreachable"}


def test_tables_over_dates_price_as_single_executions():
    dates = [datetime(2027, m, d) for m in (1, 3, 4, 6) for d in (1, 15, 31) if not (m in (4, 6) and d == 31)]
    table = {"attributes": [{"owner": "demand", "name": "start_date", "domains": dates},
                            {"owner": "demand", "name": "date", "domains": dates}]}
    catalog = energy(table)
    product = catalog.product("bill")
    t = product.table
    demands = [data.to_demand() for _, data in generate_demand_datas(t.attrs, t.seed)]
    rows = catalog.table_spec.generate_table(t.index, t.seed.to_demand())
    assert [price for _, price in rows] == [product.program.execute(d, None) for d in demands]


def test_period_ends_are_checked(make_demand):
    program = Program()
    with pytest.raises(ValueError, match='expected "date", "start_date" or a datetime, got \'today\''):
        program.add_days_procedure(1, "today", "date")
    with pytest.raises(TypeError) as info:
        program.add_months_procedure(1, "date", 20270101)
    assert info.value.__notes__ == ["while processing 'end'"]
    program.add_months_procedure(1, datetime(2027, 1, 31), "date")
    assert program.execute(make_demand(date=datetime(2026, 12, 31)), None) == -1.0
    with pytest.raises(Calvora.DescriptionError, match='expected "date", "start_date" or a date-time'):
        Calvora.load({"products": {"p": {"entry": "d", "sources": {"d": {"kind": "days", "from": "yesterday"}}}}})
