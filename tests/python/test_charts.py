"""Price charts: files of the requested size written by the command line in a subprocess, and the
drawn lines read back from the Figure against the prices of the product's own table stream."""

import math
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from datetime import datetime
from pathlib import Path

import pyarrow as pa
import pytest
from PIL import Image

import Calvora
from Calvora.tables.charts import ChartError, chart_data
from Calvora.tables import generate_demand_datas

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PARCEL = str(EXAMPLES / "parcel.toml")


@pytest.fixture(scope="module")
def parcel():
    return Calvora.load(PARCEL)


def calvora(*args):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "MPLBACKEND", "WAYLAND_DISPLAY")}
    env["PYTHONPATH"] = os.pathsep.join([str(Path(Calvora.__file__).parents[1]), os.environ.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-m", "Calvora", *args], capture_output=True, text=True, env=env,
                          timeout=300)


def stream_prices(catalog, product, fixed):
    """{(x sample, series sample): price} for every row of the product's own table whose other
    attributes hold the `fixed` samples: the whole table through the catalog's stream."""
    table = catalog.product(product).table
    names = table.names
    prices = {}
    key_attrs = [table.attrs[p] for p in table.table_attrs]
    for indices, seed in generate_demand_datas(key_attrs, table.seed):
        key = {name: domains[i][1] for (_, name, domains), i in zip(key_attrs, indices)}
        if any(fixed.get(n, v) != v for n, v in key.items()):
            continue
        batch = pa.table(catalog.table_spec.table_stream(table.index, seed.to_demand()))
        row_names = [names[p] for p in table.row_attrs]
        rows = {n: batch.column(i).combine_chunks().dictionary_decode().to_pylist() for i, n in enumerate(row_names)}
        rows.update({n: [v] * batch.num_rows for n, v in key.items()})
        for r, price in enumerate(batch.column("price").to_pylist()):
            if all(rows[n][r] == v for n, v in fixed.items() if n in rows):
                prices[tuple(rows[n][r] for n in names if n not in fixed)] = price
    return names, prices


def drawn(figure):
    """{gid: (xdata, ydata)} of the price lines and the undefined markers under them."""
    return {line.get_gid(): (list(line.get_xdata()), list(line.get_ydata()))
            for axes in figure.axes for line in axes.lines if line.get_gid()}


@pytest.mark.parametrize("suffix", [".png", ".svg"])
def test_the_command_writes_a_chart_of_the_requested_size(tmp_path, suffix):
    out = tmp_path / f"parcel{suffix}"
    run = calvora("chart", PARCEL, "parcel", "--x", "weight", "--series", "service", "--fix", "zone=eu",
                  "--fix", "date=2027-03-01", "--out", str(out), "--size", "900x533")
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith(str(out))
    if suffix == ".png":
        with Image.open(out) as image:
            assert image.size == (900, 533)
    else:
        svg = ElementTree.parse(out).getroot()
        # SVG lengths are points, three quarters of a CSS pixel.
        assert [float(svg.get(a).removesuffix("pt")) / 0.75 for a in ("width", "height")] == pytest.approx([900, 533])
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".partial")]


@pytest.mark.parametrize("x, series, fix", [
    ("weight", "service", {"zone": "eu", "date": datetime(2027, 3, 1), "quantity": 5}),
    ("quantity", "zone", {"date": datetime(2027, 9, 1), "service": "express", "weight": 2.5}),
    ("date", "zone", {"service": "economy", "weight": 1.0, "quantity": 20}),
    ("service", None, {"zone": "domestic", "date": datetime(2027, 8, 1), "weight": 10.0, "quantity": 1}),
    ("date", "service", {"zone": "world", "weight": 0.5, "quantity": 100}),  # x before the series attribute
])
def test_drawn_lines_hold_the_stream_prices_with_gaps_where_undefined(parcel, x, series, fix):
    figure = Calvora.chart(parcel, "parcel", x, series, fix)
    names, expected = stream_prices(parcel, "parcel", fix)
    lines = drawn(figure)
    data = chart_data(parcel, "parcel", x, series, fix)
    seen = 0
    for line in data.series:
        xs, ys = lines[f"price:{line.label}"]
        assert len(xs) == len(ys) == len(line.x)
        gaps = []
        for i, (sample, y) in enumerate(zip(line.x, ys)):
            values = {x: sample, **({series: line.sample} if series else {})}
            price = expected[tuple(values[n] for n in names if n not in fix)]
            if price is None:
                assert math.isnan(y)
                gaps.append(xs[i])
            else:
                assert y == price
            seen += 1
        assert lines.get(f"undefined:{line.label}", ([], []))[0] == gaps
    assert seen == len(expected)  # every row the stream has for these fixed values is drawn


def test_undefined_regions_show_as_gaps_with_a_legend_entry(parcel):
    # The world zone has no second-half-year tariff, and December 2026 precedes both.
    figure = Calvora.chart(parcel, "parcel", "date", "zone", {"service": "standard"})
    lines = drawn(figure)
    world_gaps = lines["undefined:world"][0]
    assert world_gaps == [datetime(2026, 12, 1)] + [datetime(2027, m, 1) for m in range(7, 13)]
    assert lines["undefined:eu"][0] == [datetime(2026, 12, 1)]
    xs, ys = lines["price:world"]
    assert [math.isnan(y) for y in ys] == [x in world_gaps for x in xs]
    legend = [t.get_text() for t in figure.axes[0].get_legend().get_texts()]
    assert legend[:3] == ["domestic", "eu", "world"] and legend[3].startswith("no price")


def test_titles_name_the_fixed_and_defaulted_attributes(parcel):
    figure = Calvora.chart(parcel, "parcel", "weight", "service", {"zone": "eu"})
    title = figure.get_suptitle()
    subtitle = figure.axes[0].get_title()
    assert "parcel" in title and "weight" in title and "zone = eu" in title
    assert "date = 2026-12-01" in subtitle and "quantity = 1" in subtitle
    assert "first sample" in subtitle and "date, quantity" in subtitle
    # Every price is undefined in December 2026, so the x label sits under the no-price strip.
    assert (figure.axes[-1].get_xlabel(), figure.axes[0].get_ylabel()) == ("weight", "price")


def test_an_attribute_left_free_is_held_at_its_first_included_sample():
    # An excluded domain is in no table, so a chart never holds an attribute there by default.
    catalog = Calvora.load({"products": {"p": {"entry": "price", "sources": {
        "price": {"kind": "attribute", "attribute": "weight"}}, "table": {"attributes": [
            {"owner": "demand", "name": "date", "domains": [{"sample": datetime(2027, 1, 1), "included": False},
                                                            datetime(2027, 2, 1)]},
            {"name": "zone", "domains": [{"sample": "moon", "included": False}, "eu"]},
            {"name": "weight", "domains": [0.5, 2]}]}}}})
    data = chart_data(catalog, "p", "weight")
    assert (data.fixed, data.defaulted) == ({"date": datetime(2027, 2, 1), "zone": "eu"}, ["date", "zone"])
    assert [(s.x, s.prices) for s in data.series] == [([0.5, 2.0], [0.5, 2.0])]


def test_a_category_axis_labels_each_sample(parcel):
    figure = Calvora.chart(parcel, "parcel", "service", "zone", {"date": datetime(2027, 3, 1)})
    axes = figure.axes[0]
    assert [t.get_text() for t in axes.get_xticklabels()] == ["economy", "standard", "express"]
    assert drawn(figure)["price:eu"][0] == [0, 1, 2]


def test_thousands_of_text_samples_get_thinned_labels(tmp_path):
    description = tmp_path / "articles.toml"
    subprocess.run([sys.executable, str(Path(__file__).resolve().parents[2] / "examples" / "generate_articles.py"),
                    str(description), "--articles", "2000"], check=True)
    figure = Calvora.chart(Calvora.load(description), "article", "article", "customer_group", {"quantity": 10},
                           size=(1200, 700))
    labels = [t.get_text() for t in figure.axes[0].get_xticklabels()]
    step = int(labels[1]) - int(labels[0])
    # Evenly thinned, first sample first, few enough to stand side by side on 1200 pixels.
    assert labels[0] == "10000" and step > 1 and all(int(b) - int(a) == step for a, b in zip(labels, labels[1:]))
    assert len(labels) <= 1200 * 0.8 / 14
    assert f"every {step}th of 2,000 samples labelled" in figure.axes[0].get_xlabel()
    assert len(drawn(figure)["price:retail"][0]) == 2000  # every price still drawn


@pytest.mark.parametrize("args, message", [
    (["--x", "wieght"], "error: --x: unknown attribute 'wieght'; did you mean 'weight'? "
                        "(choices: zone, date, service, weight, quantity)"),
    (["--x", "weight", "--series", "colour"], "error: --series: unknown attribute 'colour' "
                                              "(choices: zone, date, service, weight, quantity)"),
    (["--x", "weight", "--series", "weight"], "error: --series: 'weight' is already the x attribute; choose another"),
    (["--x", "weight", "--fix", "zones=eu"], "error: --fix: unknown attribute 'zones'; did you mean 'zone'?"),
    (["--x", "weight", "--fix", "weight=2"], "error: --fix weight: 'weight' is the x attribute, so it varies"),
    (["--x", "weight", "--fix", "zone=mars"],
     "error: --fix zone=mars: not a sample of 'zone' (choices: domestic, eu, world, moon)"),
    (["--x", "weight", "--fix", "zone"], "error: --fix zone: expected name=value"),
    (["--x", "weight", "--out", "chart.pdf"], "unknown chart format .pdf: expected .png or .svg"),
])
def test_bad_choices_are_refused_naming_the_choices(tmp_path, args, message):
    if "--out" not in args:
        args = [*args, "--out", str(tmp_path / "c.png")]
    run = calvora("chart", PARCEL, "parcel", *args)
    assert run.returncode == 1
    assert message in run.stderr
    assert not list(tmp_path.iterdir())


def test_a_product_without_a_table_part_cannot_be_charted():
    catalog = Calvora.load({"products": {"p": {"entry": "c", "sources": {"c": {"kind": "constant", "value": 1}}}}})
    with pytest.raises(ChartError, match="has no table part"):
        Calvora.chart(catalog, "p", "x")


def test_without_matplotlib_the_error_says_which_extra_to_install(parcel, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ChartError, match=r"pip install 'Calvora\[charts\]'"):
        Calvora.chart(parcel, "parcel", "weight")


def test_importing_the_package_loads_no_matplotlib():
    code = "import sys, Calvora, Calvora.cli; sys.exit('matplotlib' in sys.modules)"
    env = dict(os.environ, PYTHONPATH=str(Path(Calvora.__file__).parents[1]))
    assert subprocess.run([sys.executable, "-c", code], env=env, timeout=120).returncode == 0
