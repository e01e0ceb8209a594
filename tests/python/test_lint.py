"""Warnings about valid descriptions: each finding's code and place on small descriptions that
show it, silence where there is nothing to find, and the command line's exit codes."""

import copy
import random
from pathlib import Path

import pytest

import Calvora
from Calvora.description.lint import CODES, parse_switches

from test_cli import PARCEL, PRICE_LIST, calvora


def product(sources, entry="price", table=None):
    data = {"entry": entry, "sources": sources}
    if table is not None:
        data["table"] = table
    return {"products": {"p": data}}


def matrix(*rows):
    return {"kind": "matrix", "rows": [{"result": i + 1, **row} for i, row in enumerate(rows)]}


def found(description):
    return [(w.code, w.path) for w in Calvora.load(description).warnings]


@pytest.mark.parametrize("rows, expected", [
    # An inverted range never matches.
    ([{"quantity": {"from": 250, "to": 50}}], [("empty-range", "rows[0].quantity")]),
    ([{"attrs": {"size": {"from": 9.0, "to": 9.0}}}], [("empty-range", "rows[0].attrs.size")]),
    # A later row inside an earlier row's conditions can never match; one with an extra
    # condition (a narrower row) after a broader one neither.
    ([{"quantity": {"from": 0, "to": 10}}, {"quantity": {"from": 2, "to": 8}}], [("shadowed", "rows[1]")]),
    ([{"attrs": {"zone": "eu"}}, {"attrs": {"zone": "eu"}, "quantity": 3}], [("shadowed", "rows[1]")]),
    ([{}, {"attrs": {"zone": "us"}}], [("shadowed", "rows[1]")]),
    # Overlapping ranges: the first row wins where they overlap.
    ([{"quantity": {"from": 0, "to": 10}}, {"quantity": {"from": 5, "to": 20}}], [("overlap", "rows[1].quantity")]),
    ([{"quantity": {"from": 0}}, {"quantity": {"to": 5}}], [("overlap", "rows[1].quantity")]),
    # Nothing to say: ranges that meet, different attributes' values, an exception before the
    # general row, a general row for everything else, values of kinds with no order.
    ([{"quantity": {"from": 0, "to": 10}}, {"quantity": {"from": 10}}], []),
    ([{"attrs": {"zone": "eu"}, "quantity": {"from": 0, "to": 10}},
      {"attrs": {"zone": "us"}, "quantity": {"from": 5, "to": 10}}], []),
    ([{"quantity": 5}, {"quantity": {"from": 0, "to": 10}}], []),
    ([{"attrs": {"zone": "eu"}, "quantity": {"from": 0, "to": 10}}, {"quantity": {"from": 0, "to": 10}}], []),
    ([{"attrs": {"code": {"from": "a", "to": "m"}}}, {"attrs": {"code": {"from": 1, "to": 5}}}], []),
])
def test_matrix_rows(rows, expected):
    warnings = found(product({"price": matrix(*rows)}))
    assert warnings == [(code, f"products.p.sources.price.{place}") for code, place in expected]


@pytest.mark.parametrize("branch, expected", [
    ({"on": "quantity", "branches": [{"from": 10, "to": 1, "source": "a"}]}, [("empty-range", "branches[0]")]),
    ({"on": "quantity", "branches": [{"from": 0, "to": 10, "source": "a"}, {"from": 5, "to": 20, "source": "b"}]},
     [("overlap", "branches[1]")]),
    ({"on": "date", "branches": [{"from": "2027-01-01T00:00:00", "source": "a"},
                                 {"from": "2027-06-01T00:00:00", "to": "2028-01-01T00:00:00", "source": "b"}]},
     [("shadowed", "branches[1]")]),
    ({"on": "attribute", "attribute": "g", "branches": [{"equals": "x", "source": "a"}, {"equals": "x", "source": "b"}]},
     [("shadowed", "branches[1]")]),
    # Backtracking falls through to later branches: overlaps are how it is meant to work.
    ({"on": "quantity", "backtrack": True,
      "branches": [{"from": 0, "to": 10, "source": "a"}, {"from": 5, "to": 20, "source": "b"}]}, []),
    ({"on": "attribute_range", "branches": [{"attribute": "x", "from": 0, "to": 10, "source": "a"},
                                            {"attribute": "y", "from": 5, "to": 20, "source": "b"}]}, []),
])
def test_branches(branch, expected):
    sources = {"a": {"kind": "constant", "value": 1}, "b": {"kind": "constant", "value": 2},
               "price": {"kind": "branch", "otherwise": "a", **branch}}
    warnings = [w for w in found(product(sources)) if w[0] != "unreachable"]  # b, in the one-branch case
    assert warnings == [(code, f"products.p.sources.price.{place}") for code, place in expected]


def band(low, high, a=1, b=2):
    return {low: a, high: b}


@pytest.mark.parametrize("bands, expected", [
    # Either kind of bound, and mixes of them, meet exactly where the next band starts.
    ([band("from", "to"), band("from", "to", 2, 3)], []),
    ([band("above", "upto"), band("above", "upto", 2, 3)], []),
    ([band("from", "upto"), band("above", "to", 2, 3)], []),
    ([band("above", "upto", 2, 3), band("from", "upto")], []),
    # The one value both leave out, or a stretch.
    ([band("from", "to"), band("above", "upto", 2, 3)], [("gap", 1, "= 2", "[2, 2]")]),
    ([band("above", "upto"), band("above", "upto", 3, 4)], [("gap", 1, "in (2, 3]", "(2, 3]")]),
    ([band("from", "to", 3, 4), band("from", "to"), band("from", "to", 5, 6)],
     [("gap", 0, "in [2, 3)", "[2, 3)"), ("gap", 2, "in [4, 5)", "[4, 5)")]),
    # A band that reaches over the next one leaves no gap behind it.
    ([{"from": 0, "to": 10}, band("from", "to", 2, 3), band("from", "to", 5, 6)],
     [("shadowed", 1, None, None), ("shadowed", 2, None, None)]),
    # Both hold the shared bound: they overlap there.
    ([band("from", "upto"), band("from", "to", 2, 3)], [("overlap", 1, None, None)]),
])
@pytest.mark.parametrize("where", ["rows", "branches"])
def test_gaps_and_overlaps_between_bands(bands, expected, where):
    if where == "rows":
        price = matrix(*[{"attrs": {"zone": "DE"}, "quantity": b} for b in bands])
        place = "rows[{}].quantity"
    else:
        price = {"kind": "branch", "on": "quantity", "branches": [{**b, "source": "a"} for b in bands]}
        place = "branches[{}]"
    sources = {"price": price} if where == "rows" else {"price": price, "a": {"kind": "constant", "value": 1}}
    warnings = Calvora.load(product(sources)).warnings
    assert [(w.code, w.path) for w in warnings] == [
        (code, f"products.p.sources.price.{(place if code != 'shadowed' else where + '[{}]').format(j)}")
        for code, j, _, _ in expected]
    for w, (code, _, where_text, gap) in zip(warnings, expected):
        if code == "gap":
            assert f"takes quantity {where_text}, between" in w.message


def test_gaps_are_found_per_sequence_and_not_where_otherwise_takes_them():
    # Each zone's breaks are one sequence: FR starting higher than DE ends is no gap.
    rows = [{"attrs": {"zone": "DE"}, "quantity": {"above": 0, "upto": 1}},
            {"attrs": {"zone": "DE"}, "quantity": {"above": 1, "upto": 2}},
            {"attrs": {"zone": "FR"}, "quantity": {"above": 5, "upto": 10}},
            {"attrs": {"zone": "FR"}, "quantity": {"above": 10, "to": 20}},
            {"attrs": {"zone": "FR"}, "quantity": {"above": 20, "upto": 30}}]
    warnings = Calvora.load(product({"price": matrix(*rows)})).warnings
    assert [(w.code, w.path, w.message) for w in warnings] == [
        ("gap", "products.p.sources.price.rows[4].quantity",
         "no row takes quantity = 20, between rows[3] and this row")]
    assert warnings[0].hint.startswith("start this band where rows[3]'s ends (from = 20)")
    sources = {"a": {"kind": "constant", "value": 1},
               "price": {"kind": "branch", "on": "value", "source": "a", "otherwise": "a",
                         "branches": [{"to": 1, "source": "a"}, {"above": 1, "source": "a"}]}}
    assert found(product(sources)) == []
    del sources["price"]["otherwise"]
    assert [w.message for w in Calvora.load(product(sources)).warnings] == [
        "no branch takes a = 1, between branches[0] and this branch"]


def test_unreachable_sources_and_rounding_before_a_formula():
    sources = {"spare": {"kind": "constant", "value": 1},
               "base": {"kind": "constant", "value": 2.345},
               "rounded": {"kind": "round", "source": "base"},
               "price": {"kind": "formula", "formula": "r * 1.1", "inputs": {"r": "rounded"}}}
    assert found(product(sources)) == [("unreachable", "products.p.sources.spare"),
                                       ("round-not-last", "products.p.sources.rounded")]
    # Rounding last, with pass-through sources around it, is what is meant.
    sources = {"base": {"kind": "formula", "formula": "2.345 * 1.1"}, "rounded": {"kind": "round", "source": "base"},
               "price": {"kind": "identity", "source": "rounded"}}
    assert found(product(sources)) == []
    # A formula over a rounded value whose result is rounded again: the price is rounded.
    sources = {"base": {"kind": "constant", "value": 2.345}, "rounded": {"kind": "round", "source": "base"},
               "gross": {"kind": "formula", "formula": "r * 1.19", "inputs": {"r": "rounded"}},
               "price": {"kind": "round", "source": "gross"}}
    assert found(product(sources)) == []
    # ...but not where another path from the entry reaches the formula unrounded.
    sources["total"] = {"kind": "max", "sources": ["price", "gross"]}
    assert found(product(sources, entry="total")) == [("round-not-last", "products.p.sources.rounded")]


@pytest.mark.parametrize("sources, expected", [
    # A formula naming the demand's date, which is no variable: no price on any demand.
    ({"price": {"kind": "formula", "formula": "days * 0.5 + date"}}, ["days", "date"]),
    # Names supplied by an input, an environment around it, a fallback, or a matrix row.
    ({"d": {"kind": "quantity"},
      "f": {"kind": "formula", "formula": "days * rate + fee", "inputs": {"days": "d"}},
      "env": {"kind": "environment", "variables": {"rate": 0.5}, "source": "f"},
      "price": {"kind": "fallback", "variables": {"fee": 1}, "source": "env"}}, []),
    ({"price": {"kind": "matrix", "rows": [
        {"quantity": {"to": 1}, "vars": {"base": 2}, "defaults": {"fee": 1}, "result": "base + fee"},
        {"quantity": {"from": 1}, "result": "base * tax"}]}}, ["tax"]),
])
def test_formula_names_that_nothing_supplies(sources, expected):
    warnings = Calvora.load(product(sources)).warnings
    assert [w.code for w in warnings] == ["unbound-name"] * len(expected)
    for warning, name in zip(warnings, expected):
        assert f'names "{name}"' in warning.message


def test_values_and_domains_against_the_table():
    table = {"attributes": [{"name": "group", "domains": ["retail", "trade", "staff"]},
                            {"name": "article", "domains": ["10023", "10024", {"sample": "10025", "included": False}]}]}
    sources = {"rows": matrix({"attrs": {"article": 10023}}, {"attrs": {"article": "10024"}}),
               "price": {"kind": "branch", "on": "attribute", "attribute": "group",
                         "branches": [{"equals": "retial", "source": "rows"}, {"equals": "trade", "source": "rows"}]}}
    warnings = {(w.code, w.path): w for w in Calvora.load(product(sources, table=table)).warnings}
    assert sorted(warnings) == sorted([
        ("unknown-value", "products.p.sources.rows.rows[0].attrs.article"),
        ("unknown-value", "products.p.sources.price.branches[0].equals"),
        ("unhandled-domain", "products.p.table.attributes[0].domains[0]"),  # retail: misspelt branch
        ("unhandled-domain", "products.p.table.attributes[0].domains[2]"),  # staff: no otherwise
        ("unhandled-domain", "products.p.table.attributes[1].domains[0]"),  # 10023 compared as a number
    ])
    assert 'did you mean "retail"?' in warnings["unknown-value", "products.p.sources.price.branches[0].equals"].hint
    # Without a close name the hint is only what to do, a sentence of its own.
    other = copy.deepcopy(sources)
    other["price"]["branches"][1]["equals"] = "wholesale"
    hints = {w.path: w.hint for w in Calvora.load(product(other, table=table)).warnings}
    assert hints["products.p.sources.price.branches[1].equals"] == "add it to table.attributes[0].domains"
    assert 'the domains hold "10023"' in warnings["unknown-value", "products.p.sources.rows.rows[0].attrs.article"].hint
    # An otherwise handles every other value; the excluded 10025 is never asked about.
    sources["price"]["otherwise"] = "rows"
    sources["rows"]["rows"][0]["attrs"]["article"] = "10023"
    sources["price"]["branches"][0]["equals"] = "retail"
    assert found(product(sources, table=table)) == []


def test_the_shipped_examples_and_the_generated_list_have_no_warnings(tmp_path):
    import subprocess
    import sys

    generated = tmp_path / "articles.toml"
    script = Path(PARCEL).parent / "generate_articles.py"
    subprocess.run([sys.executable, str(script), str(generated), "--articles", "2000"], check=True)
    for path in (PARCEL, PRICE_LIST, generated):
        assert Calvora.load(path).warnings == []


def test_switches():
    assert parse_switches(["overlap=off", "shadowed=off", "shadowed=on"]) == {"overlap"}
    with pytest.raises(ValueError, match='did you mean "overlap"'):
        parse_switches(["overlp=off"])
    with pytest.raises(ValueError, match="expected overlap=off or overlap=on"):
        parse_switches(["overlap"])
    assert set(CODES) >= {"empty-range", "shadowed", "overlap", "unreachable", "unknown-value", "unhandled-domain",
                          "round-not-last"}


def test_check_prints_warnings_with_file_place_line_and_fix(tmp_path):
    path = tmp_path / "p.toml"
    path.write_text('[products.p]\nentry = "price"\n\n[products.p.sources.price]\nkind = "matrix"\n'
                    'rows = [\n  { quantity = { from = 250, to = 50 }, result = 1 },\n]\n')
    run = calvora("check", str(path))
    assert run.returncode == 0
    assert run.stdout == f"{path}: valid (1 product: p), 1 warning\n"
    assert run.stderr.splitlines() == [
        f"warning: {path}: products.p.sources.price.rows[0].quantity: line 7: the quantity range [250, 50) is empty, "
        "so this row never matches [empty-range]",
        "  fix: swap the bounds: `from` is included, `to` excluded"]
    assert calvora("check", str(path), "--strict").returncode == 1
    run = calvora("check", str(path), "--strict", "--warn", "empty-range=off")
    assert (run.returncode, run.stderr, run.stdout) == (0, "", f"{path}: valid (1 product: p)\n")
    run = calvora("check", str(path), "--warn", "empty=off")
    assert run.returncode == 2 and 'unknown warning code "empty"' in run.stderr


def test_rows_found_by_bound_warn_as_comparing_every_pair_does():
    # Bands of every spelling, points, open sides, other kinds and rows without the pivot: the
    # rows the index passes over can neither shadow nor overlap.
    from Calvora.description.lint import _ProductLint, _row_conditions

    rng = random.Random(32)
    bounds = [("from", "to"), ("above", "upto"), ("from", "upto"), ("above", "to")]

    def condition(texts=False):
        roll = rng.random()
        if roll < 0.15:
            return float(rng.randrange(6))
        if roll < 0.2 and texts:
            return {"from": "a", "to": "c"}
        low, high = rng.choice(bounds)
        a = rng.randrange(6)
        band = {low: a, high: a + rng.randrange(1, 4)}
        if roll < 0.3 and not texts:  # attribute bands in a matrix need both sides
            del band[rng.choice([low, high])]
        return band

    for _ in range(60):
        rows = []
        for _ in range(rng.randrange(2, 14)):
            row = {"attrs": {"zone": rng.choice(["DE", "FR"])}} if rng.random() < 0.5 else {}
            if rng.random() < 0.85:
                row["quantity"] = condition()
            if rng.random() < 0.3:
                row.setdefault("attrs", {})["w"] = condition(texts=True)
            rows.append(row)
        description = product({"price": matrix(*rows)})
        source = Calvora.load(description).description.products["p"]
        pairs = _ProductLint("p", source)
        conditions = [(r, _row_conditions(row)) for r, row in enumerate(source.sources["price"].rows)]
        conditions = [(r, c) for r, c in conditions if not any(i.empty() for i in c.values())]
        for k, (r, c) in enumerate(conditions):
            pairs.row_against("price", source.sources["price"], r, c, conditions[:k])
        expected = [(w.code, w.path) for w in pairs.found]
        assert [(w.code, w.path) for w in Calvora.load(description).warnings
                if w.code in ("shadowed", "overlap")] == expected, rows
