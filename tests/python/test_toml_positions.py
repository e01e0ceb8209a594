"""Lines of places in TOML text: keys after strings that hold quotes, brackets and line breaks,
dotted and quoted keys, arrays of tables, inline tables and arrays spanning lines."""

import tomllib

import pytest
import tomli_w
from hypothesis import given, settings, strategies as st

import Calvora
from Calvora import DescriptionError
from Calvora.description.positions import locate_toml

TEXT = '''\
[products.p]                                   # 1
note = "x\\"[y"                                 # 2: an escaped quote, then a bracket
entry = "price"                                # 3
doc = """                                      # 4
[products.fake]
entry = "nothing"
"""                                            # 7
raw = \'\'\'
[products.fake2] \'\'\'                          # 9
path = 'C:\\'                                   # 10: a literal string ends at its first quote
"quoted.key" = 1                               # 11
a.b . c = 2                                    # 12
tricky = """ends with quotes"""""               # 13

[products.p.sources.price]                     # 15
kind = "matrix"
rows = [                                       # 17
  { quantity = { from = 0, to = 5 }, result = 1 },   # 18
  # a comment with a ] and a {
  { attrs = { zone = "e]u", "odd key" = 2 }, result = "2 ] 3" },   # 20
]
after = 2027-01-01 10:00:00                    # 22

[[products.p.table.attributes]]                # 24
name = "zone"                                  # 25
domains = ["eu", "us"]

[[products.p.table.attributes]]                # 28
name = "weight"                                # 29
[products.p.table.attributes.extra]            # 30
x = 1                                          # 31

[[products.q.list]]                            # 33
[[products.q.list.inner]]                      # 34
[[products.q.list]]                            # 35
[[products.q.list.inner]]                      # 36
v = 1                                          # 37
'''


@pytest.mark.parametrize("loc, line", [
    (("products", "p", "entry"), 3),
    (("products", "p", "doc"), 4),
    (("products", "p", "raw"), 8),
    (("products", "p", "path"), 10),
    (("products", "p", "quoted.key"), 11),
    (("products", "p", "a", "b", "c"), 12),
    (("products", "p", "tricky"), 13),
    (("products", "p", "sources", "price", "kind"), 16),
    (("products", "p", "sources", "price", "rows"), 17),
    (("products", "p", "sources", "price", "rows", 0, "quantity", "from"), 18),
    (("products", "p", "sources", "price", "rows", 1), 20),
    (("products", "p", "sources", "price", "rows", 1, "attrs", "odd key"), 20),
    (("products", "p", "sources", "price", "after"), 22),
    (("products", "p", "table", "attributes", 0, "name"), 25),
    (("products", "p", "table", "attributes", 1, "name"), 29),
    (("products", "p", "table", "attributes", 1, "extra", "x"), 31),
    (("products", "q", "list", 1, "inner", 0, "v"), 37),
    (("products", "q", "list", 0, "inner", 0), 34),
    (("products", "q", "list", 1), 35),
    # The deepest place the text names: a missing field of a table is at the table's header.
    (("products", "p", "table", "attributes", 0, "owner"), 24),
    (("products", "p", "sources", "price", "=matrix", "rows", 0, "result"), 18),  # union tags are no place
    # Text inside strings names nothing: these places are only as deep as "products" (line 1).
    (("products", "fake", "entry"), 1),
    (("products", "fake2"), 1),
    (("elsewhere",), None),
])
def test_places_get_the_line_that_names_them(loc, line):
    tomllib.loads(TEXT)  # the text is valid TOML, as the locator's input always is
    assert locate_toml(TEXT, loc) == line


def test_a_problem_after_a_string_with_quotes_and_brackets_has_its_line(tmp_path):
    path = tmp_path / "prices.toml"
    path.write_text('[products.p]\nnote = "x\\"[y"\nentry = "price"\n\n'
                    '[products.p.sources.price]\nkind = "constant"\nvalue = "ten"\n'
                    'doc = """\n[products.fake]\n"""\n')
    with pytest.raises(DescriptionError) as caught:
        Calvora.load(path)
    assert sorted((p.path, p.line) for p in caught.value.problems) == [
        ("products.p.note", 2), ("products.p.sources.price.doc", 8), ("products.p.sources.price.value", 7)]


KEYS = st.sampled_from(["a", "k-1", "with space", 'q"uote', "x.y", "é", "[t]", "#"])
SCALARS = st.one_of(st.integers(-5, 5), st.booleans(),
                    st.sampled_from(['x\\"[y', '"""\n[products.fake]\n"""', "multi\nline [a]\n", "'", "a]b", "#"]))
DOCUMENTS = st.dictionaries(KEYS, st.recursive(SCALARS, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(KEYS, inner, max_size=3)), max_leaves=12), min_size=1, max_size=4)


def leaves(value, place=()):
    if isinstance(value, dict):
        for key, item in value.items():
            yield from leaves(item, (*place, key))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from leaves(item, (*place, index))
    else:
        yield place


@settings(max_examples=300, deadline=None)
@given(document=DOCUMENTS, multiline=st.booleans())
def test_every_key_of_a_written_document_is_found_on_its_line(document, multiline):
    # tomli_w writes tables as headers, lists of tables as arrays of tables, and strings with
    # line breaks as multi-line strings when asked to.
    text = tomli_w.dumps(document, multiline_strings=multiline)
    lines = text.splitlines()
    for place in leaves(document):
        line = locate_toml(text, place)
        assert line is not None, place
        if isinstance(place[-1], str):
            written_key = tomli_w.dumps({place[-1]: 0}).split(" = ")[0]
            assert written_key in lines[line - 1], (place, line, text)
