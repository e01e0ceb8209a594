"""Explanations as HTML for notebooks: the terminal tree's labels (`tree._step_label`), the same
phrases and the same nesting, as nested lists. Every name, value, title and formula from a
description or a demand is escaped as text (`html.escape`); only the markup written here, and
styles from the fixed table below, reach the page.
"""

from __future__ import annotations

import html
from typing import Any

from ..catalog.compile import CompiledProduct
from ..undefined import Undefined
from . import explain as _explain
from .explain import Explanation
from .tree import _Label, _inputs_label, _origins, _step_label, _value

# The tree's rich styles as CSS: the only styles a label's phrases can name.
_CSS = {"bold": "font-weight:bold", "dim": "opacity:0.65", "green": "color:#1a7f37", "red": "color:#cf222e",
        "yellow": "color:#9a6700", "cyan": "color:#0969da"}


def _span(text: str, style: str) -> str:
    css = ";".join(_CSS[word] for word in style.split() if word in _CSS)
    escaped = html.escape(text)
    return f'<span style="{css}">{escaped}</span>' if css else escaped


def label_html(label: _Label) -> str:
    """A tree label's lines of phrases, each line its own block."""
    lines = []
    for line in label.lines:
        lines.append("".join(html.escape(sep if i else "") + _span(text, style)
                             for i, (sep, text, style) in enumerate(line)))
    return "<br>".join(lines)


def explanation_html(explanation: Explanation, product: CompiledProduct | None = None) -> str:
    """The explanation as an HTML fragment: the price or why there is none, the demand's inputs,
    then each procedure under its caller with its formula and the values it computed with."""
    if explanation.price is Undefined:
        head = _span(f"{explanation.product}: ", "bold") + _span("no price", "bold red") + (
            html.escape(f" ({explanation.title})") if explanation.title else "")
    else:
        head = _span(f"{explanation.product}: ", "bold") + _span(f"price {_value(explanation.price)}", "bold green")
    root: list[Any] = [head, []]  # [label, children]
    if (inputs := _inputs_label(explanation)) is not None:
        root[1].append([label_html(inputs), []])
    parents: list[Any] = [root]
    path: list[Any] = []
    origins = _origins(explanation.steps)
    for i, step in enumerate(explanation.steps):
        source = product.product.sources.get(step.name) if product is not None else None
        del path[step.depth:]
        node = [label_html(_step_label(explanation, i, path, product, i in origins)), []]
        del parents[step.depth + 1:]
        level = min(step.depth, len(parents) - 1)
        parents[level][1].append(node)
        parents.append(node)
        path.append(source)
    if explanation.omitted:
        root[1].append([_span(f"... {explanation.omitted:,} more steps not recorded", "dim"), []])
    return ('<div class="calvora-explanation" style="font-family:monospace;line-height:1.4">'
            + _node(root, top=True) + "</div>")


def _node(node: list[Any], top: bool = False) -> str:
    label, children = node
    inner = "".join(f"<li>{_node(child)}</li>" for child in children)
    nested = f'<ul style="margin:0;padding-left:1.6em">{inner}</ul>' if children else ""
    return (f"<div>{label}</div>" if top else label) + nested


_explain.html_renderer = explanation_html

__all__ = ["explanation_html", "label_html"]
