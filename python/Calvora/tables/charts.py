"""Price charts: a product's price against one table attribute, one line per value of a second
attribute, every other attribute fixed to one sample.

The rows come from one `table_stream` call on a specification made for the chart: the product's
attributes in their canonical order, all of them varying within one table, each fixed attribute
with only its chosen sample included. The stream then holds exactly the x-by-series rows, so a
chart of a product with millions of rows prices only the few hundred it draws. matplotlib (Agg,
no display) draws the figure; steps hold a price until the next sample, undefined prices are
gaps with a marker under them.
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from datetime import datetime, timedelta
from difflib import get_close_matches
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .._lowlevel import TableSpec, UnitaryDemand
from ..catalog.compile import Catalog, ProductTable
from ..catalog.inputs import parse_attr
from ..description.schema import included_domains
from ..errors import CalvoraError, DemandError
from ..values import ValueFormError, for_module, to_typed_value, value_text

if TYPE_CHECKING:
    from matplotlib.figure import Figure

DEFAULT_SIZE = (1200, 700)  # pixels
_DPI = 100
_FORMATS = (".png", ".svg")
# SVG lengths are points; a CSS pixel is 3/4 of a point, so an SVG of the requested pixel size
# is that many pixels in a browser.
_SVG_POINTS_PER_PIXEL = 0.75
# More series than this make the legend the largest thing in the figure; it gets columns.
_LEGEND_ROWS = 18
# An error lists this many of an attribute's samples; a long domain list would bury the message.
_CHOICES_SHOWN = 20


class ChartError(CalvoraError, ValueError):
    """A chart that cannot be drawn as asked: an unknown attribute, a value no domain has, a
    product without a table part, an unknown output format, a missing extra."""


@dataclass(frozen=True)
class Series:
    """One line: the series attribute's sample (None when the chart has no series attribute),
    the x attribute's samples in domain order, and the price at each (None: undefined, with
    the undefined result's title in `reasons` where it has one)."""

    sample: Any
    x: list[Any]
    prices: list[float | None]
    reasons: list[str | None]

    @property
    def label(self) -> str:
        return "price" if self.sample is None else _text(self.sample)


@dataclass(frozen=True)
class ChartData:
    """What a chart shows, before any drawing: the fixed attributes in canonical order with
    their samples, which of them fell back to their first included domain, and the lines."""

    product: str
    x: str
    series_attr: str | None
    fixed: dict[str, Any]
    defaulted: list[str]
    table_attrs: list[str]
    series: list[Series]

    def _image(self, fmt: str) -> bytes:
        import io

        figure = draw_chart(self, fmt=fmt)
        out = io.BytesIO()
        figure.savefig(out, format=fmt[1:], dpi=_DPI)
        return out.getvalue()

    def _repr_png_(self) -> bytes:
        """The chart as `calvora chart --out FILE.png` draws it, for notebooks."""
        return self._image(".png")

    def _repr_svg_(self) -> str:
        """The chart as SVG; matplotlib writes every text as escaped XML character data."""
        return self._image(".svg").decode("utf-8")

    @property
    def reasons(self) -> list[str]:
        """The distinct titles of the undefined prices, in order of first appearance."""
        seen: dict[str, None] = {}
        for line in self.series:
            for reason in line.reasons:
                if reason:
                    seen.setdefault(reason)
        return list(seen)


def _text(value: Any) -> str:
    # An absent sample is a domain of its own on an axis or in a legend, so it needs a name.
    return "(absent)" if value is None else value_text(value, digits=10)


def _attribute(table: ProductTable, name: str, option: str) -> int:
    names = table.names
    if name in names:
        return names.index(name)
    hint = get_close_matches(name, names, n=1)
    raise ChartError(f"{option}: unknown attribute {name!r}" + (f"; did you mean {hint[0]!r}?" if hint else "")
                     + f" (choices: {', '.join(names)})")


def _matching_domain(domains: list[tuple[bool, Any]], name: str, value: Any) -> int:
    try:
        wanted = for_module(to_typed_value(value)) if value is not None else None
    except ValueFormError as error:
        raise ChartError(f"--fix {name}: {error}") from None
    for i, (_, sample) in enumerate(domains):
        if sample == wanted and type(sample) is type(wanted):
            return i
    shown = [_text(s) for _, s in domains[:_CHOICES_SHOWN]]
    if len(domains) > _CHOICES_SHOWN:
        shown.append(f"… {len(domains):,} samples in all")
    choices = ", ".join(shown)
    raise ChartError(f"--fix {name}={_text(wanted)}: not a sample of {name!r} (choices: {choices})")


def chart_data(catalog: Catalog, product: str, x: str, series: str | None = None,
               fix: Mapping[str, Any] | None = None, *, held: Mapping[str, Any] | None = None,
               seed: UnitaryDemand | None = None, x_values: Sequence[Any] | None = None) -> ChartData:
    """The prices a chart of `product` draws: against table attribute `x`, one series per
    included sample of `series`, every other attribute fixed to its value in `fix` (a sample
    of its domain list, as the description writes it) or to its first included domain.

    A demand being explored holds its attributes at any value, not only at samples: `held`
    maps table attributes to values in the module's form (a value no domain has becomes the
    attribute's one sample), `seed` is the demand the rows start from (what the table part does
    not set), and `x_values` replaces the x attribute's samples (to draw the price between them)."""
    compiled = catalog.product(product)
    if compiled.table is None:
        raise ChartError(f"product {product!r} has no table part, and a chart draws its table's rows")
    table = compiled.table
    x_at = _attribute(table, x, "--x")
    series_at = _attribute(table, series, "--series") if series is not None else None
    if series_at == x_at:
        raise ChartError(f"--series: {series!r} is already the x attribute; choose another")
    fixed_at: dict[int, int] = {}
    for name, value in (fix or {}).items():
        p = _attribute(table, name, "--fix")
        if p in (x_at, series_at):
            raise ChartError(f"--fix {name}: {name!r} is the {'x' if p == x_at else 'series'} attribute, so it varies")
        fixed_at[p] = _matching_domain(table.attrs[p][2], name, value)
    own: dict[int, Any] = {}
    for name, value in (held or {}).items():
        at = table.names.index(name) if name in table.names else None
        if at is None or at in (x_at, series_at) or at in fixed_at:
            continue
        found = next((i for i, (_, sample) in enumerate(table.attrs[at][2])
                      if sample == value and type(sample) is type(value)), None)
        if found is None:
            own[at] = value
        else:
            fixed_at[at] = found

    attrs = []
    defaulted = []
    for p, (owner, name, domains) in enumerate(table.attrs):
        if p == x_at and x_values is not None:
            attrs.append((owner, name, [(True, v) for v in x_values]))
            continue
        if p in (x_at, series_at):
            attrs.append((owner, name, domains))
            continue
        if p in own:
            attrs.append((owner, name, [(True, own[p])]))
            continue
        if p not in fixed_at:
            first = next((i for i, _ in included_domains(domains)), None)
            if first is None:
                raise ChartError(f"attribute {name!r} has no included sample; fix it to one with --fix {name}=VALUE")
            fixed_at[p] = first
            defaulted.append(name)
        attrs.append((owner, name, [(i == fixed_at[p], sample) for i, (_, sample) in enumerate(domains)]))

    spec = TableSpec()
    spec.add_product(compiled.program, attrs, [], [([p], True, True) for p in range(len(attrs))])
    start = seed if seed is not None else table.seed.to_demand()
    batches = _pyarrow().table(spec.table_stream(0, start, reasons=True))
    # The stream's columns are the attributes in order, then price and reason; names may carry
    # suffixes, positions do not.
    x_index = _indices(batches.column(x_at))
    s_index = _indices(batches.column(series_at)) if series_at is not None else [None] * batches.num_rows
    prices = batches.column(len(attrs)).to_pylist()
    reasons = batches.column(len(attrs) + 1).to_pylist()

    x_samples = attrs[x_at][2]
    lines: dict[Any, dict[int, tuple[float | None, str | None]]] = {}
    for xi, si, price, reason in zip(x_index, s_index, prices, reasons):
        lines.setdefault(si, {})[xi] = (price, reason)
    result = []
    for si, points in sorted(lines.items(), key=lambda item: -1 if item[0] is None else item[0]):
        order = sorted(points)
        sample = table.attrs[series_at][2][si][1] if series_at is not None and si is not None else None
        result.append(Series(sample, [x_samples[i][1] for i in order], [points[i][0] for i in order],
                             [points[i][1] for i in order]))
    fixed = {table.attrs[p][1]: own[p] if p in own else table.attrs[p][2][fixed_at[p]][1]
             for p in sorted([*fixed_at, *own])}
    return ChartData(product, x, series, fixed, defaulted, [table.attrs[p][1] for p in table.table_attrs], result)


def value_axis(samples: Sequence[Any], also: Sequence[Any] = (), points: int = 200) -> list[Any] | None:
    """The x values that show where a price changes between the samples of a number or
    date-time attribute: the samples, the values in `also` (a demand's own), and `points`
    evenly spaced values from the least to the greatest (date-times on whole days where the
    samples are). None for other kinds, whose samples are all there is to draw."""
    values = [v for v in [*samples, *also] if v is not None]
    if not values or points < 2:
        return None
    kind = _kind(values)
    lo, hi = min(values), max(values)
    grid: list[Any]
    if kind == "number" and not any(isinstance(v, bool) for v in values):
        grid = [lo + (hi - lo) * k / (points - 1) for k in range(points)]
        values = [float(v) for v in values]
    elif kind == "datetime":
        span = hi - lo
        step = span / (points - 1)
        if all(v.hour == v.minute == v.second == v.microsecond == 0 for v in values):
            step = max(timedelta(days=1), timedelta(days=round(step / timedelta(days=1))))
        grid = []
        at = lo
        while at <= hi and step > timedelta(0):
            grid.append(at)
            at += step
    else:
        return None
    return sorted(set(values) | set(grid))


def _indices(column: Any) -> list[int]:
    indices: list[int] = column.combine_chunks().indices.to_pylist()
    return indices


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:  # pragma: no cover - depends on the installation
        raise ChartError("charts need pyarrow and matplotlib: pip install 'Calvora[charts]'") from None
    return pyarrow


def _matplotlib() -> Any:
    try:
        import matplotlib
    except ImportError:  # pragma: no cover - depends on the installation
        raise ChartError("charts need matplotlib: pip install 'Calvora[charts]'") from None
    return matplotlib


# ---- Drawing ---------------------------------------------------------------------------------


def _kind(samples: list[Any]) -> str:
    """How the x axis places samples: "number" and "datetime" at their values, "duration" as
    days, anything else (strings, references, mixed kinds) one category per sample."""
    kinds = {type(s) for s in samples}
    if kinds <= {float, int}:
        return "number"
    if kinds == {datetime}:
        return "datetime"
    if kinds == {timedelta}:
        return "duration"
    return "category"


def _subtitle(data: ChartData) -> str:
    # Fixed table attributes are in the heading already.
    parts = [f"{name} = {_text(sample)}" for name, sample in data.fixed.items() if name not in data.table_attrs]
    line = ", ".join(parts) if parts else "no other attributes"
    if data.defaulted:
        line += f"\n({', '.join(data.defaulted)}: not given, so the first sample)"
    return line


# Categories beyond this many are drawn as thin lines with small markers.
_DENSE_CATEGORIES = 60
# Pixels a vertical tick label needs across the axis (one line of text at the chart's font).
_TICK_LABEL_PIXELS = 14


def category_step(count: int, width: int) -> int:
    """Label every step-th of `count` categories on an axis `width` pixels wide: all of them
    while they fit side by side, else evenly thinned so that they do."""
    room = max(2, int(width * 0.8) // _TICK_LABEL_PIXELS)
    return max(1, math.ceil(count / room))


def figure_size(width: int, height: int, fmt: str = ".png") -> tuple[float, float]:
    """The figure size in inches that renders to `width` by `height` pixels: PNG at the chart's
    dots per inch, SVG in CSS pixels (the renderer truncates, so the size is nudged up)."""
    per_inch = 72 / _SVG_POINTS_PER_PIXEL if fmt == ".svg" else _DPI

    def inches(pixels: int) -> float:
        size = pixels / per_inch
        while int(size * per_inch) < pixels:
            size = math.nextafter(size, math.inf)
        return size

    return inches(width), inches(height)


def draw_chart(data: ChartData, *, size: tuple[int, int] = DEFAULT_SIZE, fmt: str = ".png") -> "Figure":
    """`data` as a matplotlib Figure (not attached to pyplot, so nothing shows a window).

    The price lines are on the first axes, labelled with the series sample, gid "price:LABEL".
    Where a line has no price, a strip under the plot shows a marker in the line's colour on the
    line's own row (gid "undefined:LABEL", at the undefined samples' x values)."""
    _matplotlib()
    from matplotlib import dates as mdates
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    xs = [s for line in data.series for s in line.x]
    kind = _kind(xs)
    categories: dict[Any, int] = {}
    if kind == "category":
        for s in xs:
            categories.setdefault(s, len(categories))

    def placed(values: list[Any]) -> list[Any]:
        if kind == "category":
            return [categories[v] for v in values]
        if kind == "duration":
            return [v / timedelta(days=1) for v in values]
        return values

    gapped = [line for line in data.series if None in line.prices]
    figure = Figure(figsize=figure_size(*size, fmt), dpi=_DPI, layout="constrained")
    if gapped:
        # The strip grows with its rows but never outweighs the plot.
        strip_height = min(0.4, 0.05 * len(gapped) + 0.06)
        axes, strip = figure.subplots(2, 1, sharex=True, height_ratios=[1, strip_height])
    else:
        axes, strip = figure.add_subplot(), None
    # A price holds from its sample to the next one; categories have no "next", so their points
    # are only joined by a faint line to follow one series across them.
    style = (dict(linestyle=(0, (2, 3)), linewidth=1.0, marker="o", markersize=6.5) if kind == "category"
             else dict(drawstyle="steps-post", linewidth=1.8, marker="o", markersize=3.5))
    if kind == "category" and len(categories) > _DENSE_CATEGORIES:
        # Thousands of articles: large markers and dashes would merge into one band.
        style = dict(linestyle="none", marker="o", markersize=2.0)
    colours = {}
    for line in data.series:
        y = [math.nan if p is None else p for p in line.prices]
        (drawn,) = axes.plot(placed(line.x), y, label=line.label, gid=f"price:{line.label}", **style)
        colours[line.label] = drawn.get_color()
    if strip is not None:
        for row, line in enumerate(gapped):
            gaps = [x for x, p in zip(line.x, line.prices) if p is None]
            strip.plot(placed(gaps), [row] * len(gaps), linestyle="none", marker="x", markersize=7,
                       markeredgewidth=1.8, color=colours[line.label], gid=f"undefined:{line.label}")
        strip.set_yticks(range(len(gapped)), [line.label for line in gapped])
        strip.set_ylim(len(gapped) - 0.5, -0.5)  # first series on top, as in the legend
        strip.set_ylabel("no price", rotation=0, ha="right", va="center", labelpad=10)
        strip.tick_params(axis="y", length=0)
        strip.grid(True, axis="x", color="0.9")
        strip.set_axisbelow(True)
        axes.tick_params(axis="x", labelbottom=False)
    if all(p is None for line in data.series for p in line.prices):
        reasons = "; ".join(data.reasons)
        axes.text(0.5, 0.5, "no price anywhere in this chart" + (f"\n({reasons})" if reasons else "")
                  + "\nfix other attributes to other samples", transform=axes.transAxes, ha="center",
                  va="center", color="0.3", fontsize="large")
        axes.set_yticks([])
    below = strip if strip is not None else axes
    if kind == "category":
        step = category_step(len(categories), size[0])
        shown_at = range(0, len(categories), step)
        texts = [_text(c) for c in categories]
        below.set_xticks(list(shown_at), [texts[i] for i in shown_at],
                         rotation=90 if step > 1 or len(categories) > _DENSE_CATEGORIES // 2 else 0)
        if step > 1:
            below.set_xlabel(f"{data.x} (every {step}th of {len(categories):,} samples labelled; "
                             f"--fix or fewer domains for a readable axis)")
    elif kind == "datetime":
        # matplotlib.dates has no annotations for these two constructors.
        locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
        below.xaxis.set_major_locator(locator)
        below.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call]
    if not below.get_xlabel():
        below.set_xlabel(data.x + (" (days)" if kind == "duration" else ""))
    axes.margins(x=0.08 if kind == "category" else 0.02, y=0.05)
    axes.set_ylabel("price")
    axes.grid(True, color="0.9")
    axes.set_axisbelow(True)

    heading = f"{data.product}: price by {data.x}" + (f", one line per {data.series_attr}" if data.series_attr else "")
    table_fixed = [f"{n} = {_text(data.fixed[n])}" for n in data.table_attrs if n in data.fixed]
    if table_fixed:
        heading += f" ({', '.join(table_fixed)})"
    figure.suptitle(heading, fontweight="bold", fontsize="large")
    axes.set_title(_subtitle(data), fontsize="medium", color="0.25")

    handles, labels = axes.get_legend_handles_labels()
    if gapped:
        reasons_list = data.reasons
        handles.append(Line2D([], [], linestyle="none", marker="x", markersize=7, markeredgewidth=1.8, color="0.35"))
        labels.append("no price" + (f" ({reasons_list[0]})" if len(reasons_list) == 1 else ""))
    if len(data.series) > 1 or gapped:
        axes.legend(handles, labels, title=data.series_attr, loc="upper left", bbox_to_anchor=(1.01, 1.0),
                    ncols=max(1, math.ceil(len(handles) / _LEGEND_ROWS)), frameon=False)
    return figure


def chart(catalog: Catalog, product: str, x: str, series: str | None = None, fix: Mapping[str, Any] | None = None,
          *, size: tuple[int, int] = DEFAULT_SIZE) -> "Figure":
    """A chart of `product`'s price against attribute `x` (see `chart_data`), as a matplotlib
    Figure that notebooks show inline. `size` is in pixels."""
    return draw_chart(chart_data(catalog, product, x, series, fix), size=size)


def write_chart(catalog: Catalog, product: str, out: str | os.PathLike[str], x: str, series: str | None = None,
                fix: Mapping[str, Any] | None = None, *, size: tuple[int, int] = DEFAULT_SIZE) -> Path:
    """Draw the chart and save it to `out`, PNG or SVG by suffix, `size` pixels (CSS pixels
    for SVG). Returns the path written."""
    path = Path(out)
    fmt = path.suffix.lower()
    if fmt not in _FORMATS:
        raise ChartError(f"{out}: unknown chart format {fmt or '(no suffix)'}: expected .png or .svg")
    figure = draw_chart(chart_data(catalog, product, x, series, fix), size=size, fmt=fmt)
    from .files import atomic_output

    with atomic_output(path) as temporary:
        figure.savefig(temporary, format=fmt[1:], dpi=_DPI)
    return path


def fixes_from_options(options: Sequence[str]) -> dict[str, Any]:
    """`ATTR=VALUE` texts as the command line's --fix takes them, values read as --attr reads
    them (TOML when the text is a TOML value, else a string)."""
    fixes = {}
    for option in options:
        try:
            name, value = parse_attr(option)
        except DemandError as error:
            raise ChartError(f"--fix {option}: {str(error).removeprefix(f'--attr {option}: ')}") from None
        fixes[name] = value
    return fixes


def parse_size(text: str) -> tuple[int, int]:
    """`WIDTHxHEIGHT` in pixels, as the command line takes it."""
    width, sep, height = text.lower().partition("x")
    try:
        size = (int(width), int(height))
    except ValueError:
        size = (0, 0)
    if not sep or min(size) < 50 or max(size) > 10_000:
        raise ValueError(f"expected WIDTHxHEIGHT in pixels, each from 50 to 10000, got {text}")
    return size


__all__ = ["ChartData", "ChartError", "Series", "chart", "chart_data", "draw_chart", "write_chart"]
