"""What notebooks show: an explanation as the terminal's tree, price tables, check reports and
charts; every name and value from a description escaped as text, never markup."""

import io
import re
import xml.etree.ElementTree as ElementTree
from datetime import datetime
from html.parser import HTMLParser
from pathlib import Path

import pytest

import Calvora
from Calvora.jobs.check import check
from Calvora.notebook import MAX_ROWS

PARCEL = str(Path(__file__).resolve().parents[2] / "examples" / "parcel.toml")
HOSTILE = "<img src=x onerror=alert(1)>"


def hostile_description():
    """A product, a source, a sample and a matched value all named with markup; an unreached
    source and an unhandled domain, so the check warns about them by name."""
    return {"products": {HOSTILE: {
        "entry": "total",
        "sources": {
            "total": {"kind": "formula", "formula": "base * 2", "inputs": {"base": HOSTILE}},
            HOSTILE: {"kind": "matrix", "rows": [{"attrs": {"zone": HOSTILE}, "result": 4.5},
                                                 {"attrs": {"zone": "eu"}, "result": 3}]},
            "unused": {"kind": "constant", "value": 1},
        },
        "table": {"attributes": [{"name": "zone", "domains": [HOSTILE, "eu", "x"]}]},
    }}}


class Markup(HTMLParser):
    """The tags and attributes of an HTML fragment, its text by line (a line per list item,
    block and break) with each line's list depth."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.attributes, self.lines, self.depth = set(), set(), [], 0
        self.feed(text)
        self.lines = [(d, t.strip()) for d, t in self.lines if t.strip()]

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        self.attributes.update(name for name, _ in attrs)
        self.depth += tag == "ul"
        if tag in ("li", "br", "div", "tr", "caption"):
            self.lines.append((self.depth, ""))

    def handle_endtag(self, tag):
        self.depth -= tag == "ul"

    def handle_data(self, data):
        if not self.lines:
            self.lines.append((self.depth, ""))
        depth, text = self.lines[-1]
        self.lines[-1] = (depth, text + data)


def renderings():
    catalog = Calvora.load(hostile_description())
    product = catalog.product(HOSTILE)
    priced = Calvora.explain(product, Calvora.DemandData(datetime(2027, 1, 1), 1, attrs={"zone": HOSTILE}))
    missing = Calvora.explain(product, Calvora.DemandData(datetime(2027, 1, 1), 1, attrs={"zone": "nowhere"}))
    invalid = hostile_description()
    invalid["products"][HOSTILE]["entry"] = HOSTILE + "!"
    return {"explanation": priced, "explanation without a price": missing,
            "price table": next(Calvora.generate_tables(catalog)), "check warnings": check(hostile_description()),
            "check problems": check(invalid)}


RENDERINGS = renderings()


@pytest.mark.parametrize("shown", RENDERINGS.values(), ids=RENDERINGS.keys())
def test_names_and_values_from_a_description_are_text_never_markup(shown):
    page = shown._repr_html_()
    markup = Markup(page)
    assert markup.tags <= {"div", "span", "ul", "li", "br", "table", "caption", "thead", "tbody", "tfoot", "tr",
                           "th", "td"}
    assert markup.attributes <= {"class", "style", "colspan"}
    assert "<img" not in page and "&lt;img src=x onerror=alert(1)&gt;" in page
    assert any(HOSTILE in text for _, text in markup.lines)


def terminal_lines(explanation, product):
    from rich.console import Console

    from Calvora.explanations.tree import print_explanation

    out = io.StringIO()
    print_explanation(explanation, product, Console(file=out, width=10_000, no_color=True))
    lines = []
    for line in out.getvalue().splitlines():
        text = line.lstrip("│├└─ ")
        depth = (len(line) - len(text)) // 4
        lines.append((depth, text.strip()))
    return lines


@pytest.mark.parametrize("date, attrs", [
    (datetime(2027, 3, 1), {"zone": "eu", "service": "express", "weight": 2.5}),
    (datetime(2027, 3, 1), {"zone": "moon", "service": "express", "weight": 2.5}),  # no price, and why
    (datetime(2028, 3, 1), {"zone": "eu", "service": "economy", "weight": 31.0}),
])
def test_an_explanation_shows_the_terminal_tree_line_for_line(date, attrs):
    product = Calvora.load(PARCEL).product("parcel")
    explanation = Calvora.explain(product, Calvora.DemandData(date, 5, attrs=attrs))
    shown = Markup(explanation._repr_html_()).lines
    expected = terminal_lines(explanation, product)
    # The same phrases on the same lines, each line at its depth in the tree: a formula's line
    # with the values it computed with sits under its step, as in the terminal.
    assert [text for _, text in shown] == [text for _, text in expected]
    assert [d for d, _ in shown] == [d for d, _ in expected]
    assert any(text.startswith("formula ") and " = " in text for text in [t for _, t in shown])


def test_a_long_price_table_shows_its_first_rows_and_counts_the_rest():
    table = next(Calvora.generate_tables(Calvora.load(PARCEL)))
    assert len(table.rows) > MAX_ROWS
    lines = [text for _, text in Markup(table._repr_html_()).lines]
    assert lines[0] == "parcel, zone = domestic"
    assert lines[1] == "".join(table.header)  # one header row
    body = lines[2:-1]
    assert len(body) == MAX_ROWS
    assert lines[-1] == f"… {len(table.rows) - MAX_ROWS:,} more rows"
    prices = [row[-1].value for row in table.rows[:MAX_ROWS]]
    assert [line.endswith("no price") for line in body] == [p is Calvora.Undefined for p in prices]


def test_a_check_report_is_what_the_command_line_prints():
    report = check(hostile_description(), warn=["unreachable=off"])
    assert report.valid and [w.code for w in report.warnings] == ["unhandled-domain"]
    assert report.summary() == f"description: valid (1 product: {HOSTILE}), 1 warning"
    invalid = hostile_description()
    invalid["products"][HOSTILE]["entry"] = "nothing"
    report = check(invalid)
    assert not report.valid and report.products == [] and report.summary() == "description: invalid, 1 problem"
    rows = Markup(report._repr_html_()).lines
    assert rows[0][1] == "description: invalid, 1 problem"
    assert rows[-1][1].startswith("problem") and "nothing" in rows[-1][1]


def test_check_refuses_an_unknown_warning_code():
    with pytest.raises(ValueError, match='unknown warning code "unreached"'):
        check(hostile_description(), warn=["unreached=off"])


def test_a_chart_shows_as_png_and_as_svg_with_its_names_as_text():
    pytest.importorskip("matplotlib")
    from Calvora.tables.charts import chart_data

    data = chart_data(Calvora.load(hostile_description()), HOSTILE, "zone")
    png = data._repr_png_()
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    svg = data._repr_svg_()
    root = ElementTree.fromstring(svg)  # well-formed XML: no name broke out of its text
    tags = {re.sub(r"\{.*\}", "", element.tag) for element in root.iter()}
    assert "img" not in tags and not any(name.lower().startswith("on") for e in root.iter() for name in e.attrib)
