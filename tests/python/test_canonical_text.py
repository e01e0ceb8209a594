"""The canonical TOML text, which version hashes are of: written as tomli_w writes it, so that a
description keeps the hash it had, on the shipped examples, a generated price list and a
document made of every kind of value and table layout."""

import hashlib
import math
import subprocess
import sys
from datetime import date, datetime, time, timezone
from decimal import Decimal
from pathlib import Path

import pytest
import tomli_w

import Calvora
from Calvora.catalog.version import _DOMAIN, catalog_hash
from Calvora.description import to_data
from Calvora.description.toml_text import dumps

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def tomli_w_hash(catalog):
    """The version hash as it was computed before the canonical text had its own writer."""
    hasher = hashlib.sha256(_DOMAIN)
    for data in (tomli_w.dumps(to_data(catalog.description)).encode(),):
        hasher.update(len(data).to_bytes(8, "big"))
        hasher.update(data)
    base = Path(catalog.file).parent
    for name, path in sorted((str(Path(f).relative_to(base)), f) for f in catalog.files):
        for data in (name.encode(), Path(path).read_bytes()):
            hasher.update(len(data).to_bytes(8, "big"))
            hasher.update(data)
    return hasher.hexdigest()


@pytest.fixture(scope="module")
def articles(tmp_path_factory):
    path = tmp_path_factory.mktemp("articles") / "articles.toml"
    subprocess.run([sys.executable, str(EXAMPLES / "generate_articles.py"), str(path), "--articles", "300"],
                   check=True)
    return path


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.toml")) + ["generated articles"])
def test_descriptions_keep_their_text_and_hash(name, articles):
    catalog = Calvora.load(articles if name == "generated articles" else EXAMPLES / name)
    data = to_data(catalog.description)
    assert dumps(data) == tomli_w.dumps(data)
    assert Calvora.dumps(catalog.description) == tomli_w.dumps(data)
    assert catalog_hash(catalog) == tomli_w_hash(catalog)


# Each layout tomli_w chooses between: values before tables, a header only where a table has
# values or no tables, lists of tables inline while each fits on a line of 100, as [[arrays]]
# otherwise (also nested in one), and strings and keys escaped and quoted where they must be.
DOCUMENTS = {
    "scalars": {"t": True, "f": False, "i": -3, "x": 1.5, "big": 1e300, "inf": math.inf, "ninf": -math.inf,
                "nan": math.nan, "when": datetime(2027, 1, 2, 3, 4, 5, 6), "day": date(2027, 1, 2),
                "at": time(12, 30), "d": Decimal("2.50"), "dint": Decimal("7"), "dexp": Decimal("1E+3"),
                "dnan": Decimal("NaN"), "dinf": Decimal("-Infinity")},
    "strings": {"plain": "a b", "quote": 'say "hi"', "slash": "a\\b", "tab": "a\tb",
                "controls": "\b\n\f\r\x00\x1f\x7f", "unicode": "Grüße €", "empty": ""},
    "keys": {"": 1, "a b": 2, "é": 3, "x.y": 4, 'q"': 5, "bare-key_1": 6, "new\nline": {"k": 1}},
    "nesting": {"top": 1, "only_tables": {"a": {"b": {"c": 1}}, "d": {}}, "empty": {},
                "lists": [[1, 2], [], [[3]], ["s", {"k": "v"}]], "none": []},
    "inline tables": {"rows": [{"a": 1, "b": "x"}, {}, {"c": [1, 2]}]},
    "array of tables": {"rows": [{"a": 1}, {"long": "x" * 120, "sub": {"k": 1}, "more": [{"z": 1}]},
                                 {"nested": [{"deep": "y" * 100}], "v": 2}]},
    "shared table": (lambda shared: {"one": [shared, shared], "two": {"t": shared}})({"k": "v" * 90}),
    "tuple": {"t": (1, "two", (3,))},
    # `{ k = "..." }` indented and followed by a comma: 100 characters fit, 101 do not.
    "line of 100": {"fits": [{"k": "x" * 85}], "does not": [{"k": "x" * 86}]},
}


@pytest.mark.parametrize("name", DOCUMENTS)
def test_every_layout_as_tomli_w_writes_it(name):
    assert dumps(DOCUMENTS[name]) == tomli_w.dumps(DOCUMENTS[name])


@pytest.mark.parametrize("document, error, message", [
    ({1: "x"}, TypeError, "Invalid mapping key '1' of type 'int'"),
    ({"k": object()}, TypeError, "Object of type 'object' is not TOML serializable"),
    ({"k": [{"a": object()}]}, TypeError, "not TOML serializable"),
    ({"k": time(1, tzinfo=timezone.utc)}, ValueError, "TOML does not support offset times"),
])
def test_what_toml_cannot_hold_is_refused(document, error, message):
    with pytest.raises(error, match=message):
        dumps(document)
    with pytest.raises(error, match=message):
        tomli_w.dumps(document)
