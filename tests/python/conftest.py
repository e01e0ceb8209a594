from datetime import datetime

import pytest

from Calvora import UnitaryDemand


@pytest.fixture
def day():
    return datetime(2024, 1, 15, 12, 30)


@pytest.fixture
def make_demand(day):
    """A demand with the given attributes (and optionally quantity/dates)."""

    def make(attrs=None, quantity=1.0, date=None, start_date=None):
        return UnitaryDemand(date or day, quantity, start_date or date or day, attrs or {})

    return make


class Sentinel:
    """An undefined marker whose identity the tests can check."""

    def __repr__(self):
        return "U"


@pytest.fixture
def undefined():
    return Sentinel()
