"""What notebooks show of the package's results: HTML tables whose every cell, caption and header
is escaped as text (`html.escape`), so a name or value from a description never becomes markup.
Long tables show their first rows and say how many more there are."""

from __future__ import annotations

import html
from collections.abc import Sequence
from typing import Any

from .undefined import Undefined
from .values import value_text

# A notebook cell of a million rows would stall the browser; the rest are counted, not shown.
MAX_ROWS = 200


def cell_text(value: Any) -> str:
    """A value as a table shows it (`values.value_text`, to ten significant digits), a price
    wrapper as its price, no price as "no price", a missing value as an empty cell."""
    value = getattr(value, "value", value)  # a PriceWrapper shows its price
    if value is Undefined:
        return "no price"
    return "" if value is None else value_text(value, 10)


def html_table(caption: str, header: Sequence[str], rows: Sequence[Sequence[Any]], *,
               numeric: Sequence[bool] = (), max_rows: int = MAX_ROWS) -> str:
    """A table as an HTML fragment; `numeric` right-aligns the columns it marks."""
    right = list(numeric) + [False] * (len(header) - len(numeric))
    align = ['' if not r else ' style="text-align:right"' for r in right]
    head = "".join(f"<th{a}>{html.escape(str(h))}</th>" for h, a in zip(header, align))
    body = "".join("<tr>" + "".join(f"<td{a}>{html.escape(cell_text(v))}</td>" for v, a in zip(row, align)) + "</tr>"
                   for row in rows[:max_rows])
    more = len(rows) - max_rows
    foot = (f'<tfoot><tr><td colspan="{len(header)}">… {more:,} more row{"s" * (more != 1)}</td></tr></tfoot>'
            if more > 0 else "")
    return (f'<table class="calvora-table"><caption style="text-align:left">{html.escape(caption)}</caption>'
            f"<thead><tr>{head}</tr></thead><tbody>{body}</tbody>{foot}</table>")


__all__ = ["MAX_ROWS", "cell_text", "html_table"]
