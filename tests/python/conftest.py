import atexit
import os
import shutil
import signal
import tempfile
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


# A shell starts background commands with SIGINT ignored, and Python then leaves it ignored:
# the Ctrl-C tests (here and in the children they start, which inherit the disposition) need
# the interpreter's own handler whatever started the suite.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


# Large descriptions keep their parse in the user's cache folder: the suite's (and its children's)
# go to a folder of the run's own, removed at its end, never into the home of whoever runs it.
_CACHE = tempfile.mkdtemp(prefix="calvora-test-cache-")
os.environ["XDG_CACHE_HOME"] = _CACHE
atexit.register(shutil.rmtree, _CACHE, True)


class Sentinel:
    """An undefined marker whose identity the tests can check."""

    def __repr__(self):
        return "U"


@pytest.fixture
def undefined():
    return Sentinel()
