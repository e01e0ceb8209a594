"""Values as text: the one form in which explanations, charts, expected-price failures and diffs
print a value, so that a price or a sample reads the same wherever it appears."""

from datetime import datetime

import pytest

from Calvora.values import Reference, value_text


@pytest.mark.parametrize(("value", "digits", "text"), [
    (5.0, None, "5"),                                    # a whole number loses its ".0"
    (-0.0, 10, "0"),
    (12345678901.0, 10, "12345678901"),                  # whole numbers are never cut short
    (23.085000000000004, 10, "23.085"),                  # float noise is not the reader's
    (0.1 + 0.2, None, "0.30000000000000004"),            # without digits, every digit that counts
    (1234.5678, 6, "1234.57"),
    (1e17, 10, "1e+17"),
    (float("nan"), 10, "nan"),
    (7, None, "7"),
    (datetime(2027, 3, 1), None, "2027-03-01"),          # midnight is the date
    (datetime(2027, 3, 1, 12, 30), None, "2027-03-01 12:30:00"),
    (("product.template", 7), None, "(product.template, 7)"),
    (Reference("product.template", 7), None, "(product.template, 7)"),
    ("A3", None, "A3"),                                  # strings without quotes
])
def test_value_text_is_what_a_reader_writes(value, digits, text):
    assert value_text(value, digits=digits) == text
