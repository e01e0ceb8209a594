"""A small description the service tests serve and edit: a box priced by size (a branch on a
string attribute) times its weight (a number attribute), with one table per size."""

from __future__ import annotations

from pathlib import Path

import pytest

PARCEL = str(Path(__file__).resolve().parents[2] / "examples" / "parcel.toml")


def arrow_body(table):
    """A table as the body of an Arrow IPC stream request."""
    import pyarrow as pa

    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()

BOX = """
[products.box]
entry = "price"

[products.box.sources]
small = {{ kind = "constant", value = {small} }}
large = {{ kind = "constant", value = 4.0 }}
none = {{ kind = "undefined", title = "no such size" }}
weight = {{ kind = "attribute", attribute = "weight" }}
price = {{ kind = "formula", formula = "base * kg", inputs = {{ base = "by_size", kg = "weight" }} }}

[products.box.sources.by_size]
kind = "branch"
on = "attribute"
attribute = "size"
branches = [{{ equals = "S", source = "small" }}, {{ equals = "L", source = "large" }}]
otherwise = "none"

[products.box.table]
table_attributes = ["size"]
seed = {{ date = 2027-01-01T00:00:00 }}
attributes = [{{ name = "size", domains = ["S", "L"] }}, {{ name = "weight", domains = [1, 2, 3, 4, 5] }}]

[products.note]
entry = "price"
sources = {{ price = {{ kind = "constant", value = 1.5 }} }}
"""

BROKEN = BOX.replace('source = "large"', 'source = "larg"')


def box(small: float = 2.5) -> str:
    return BOX.format(small=small)


def broken() -> str:
    return BROKEN.format(small=2.5)


@pytest.fixture
def box_file(tmp_path):
    """The box description in a file of its own, for a service to serve and a test to edit."""
    path = tmp_path / "box.toml"
    path.write_text(box())
    return path


@pytest.fixture
def live(box_file):
    """The served catalogue of `box_file`. The tests write each version whole before they call
    `check`: nothing to wait for."""
    from Calvora.serve.live import LiveCatalog

    return LiveCatalog(box_file, settle=0)

