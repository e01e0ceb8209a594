"""The workbench page, rendered on the server: the product choice, a demand form built from the
product's attributes, and the places that `static/workbench.js` fills in (price, explanation,
chart, table browser). Every text from the description is escaped here."""

from __future__ import annotations

import json
from datetime import datetime, time as dtime
from html import escape
from pathlib import Path
from string import Template
from typing import Any

from ..description.schema import included_domains
from .live import Snapshot
from .schema import Attribute, to_json

TEMPLATE = Template((Path(__file__).parent / "static" / "workbench.html").read_text(encoding="utf-8"))


def _value_text(value: Any) -> str:
    shown = to_json(value)
    if isinstance(shown, bool):
        return "true" if shown else "false"
    if isinstance(shown, dict):
        if set(shown) == {"ref", "id"}:
            return f"{shown['ref']} #{shown['id']}"
        return ", ".join(f"{k} {v}" for k, v in shown.items() if v)
    if isinstance(shown, float):
        return f"{shown:g}"
    return str(shown).replace("T00:00:00", "")


def _suggestions(field: str, domains: list[tuple[bool, Any]] | None) -> str:
    """The samples as a datalist: offered while typing, never the only values allowed."""
    options = []
    for included, sample in domains or []:
        if sample is None:
            continue
        value = _value_text(sample) if not isinstance(sample, dict) else json.dumps(to_json(sample))
        label = "" if included else ' label="not in the tables"'
        options.append(f'<option value="{escape(value)}"{label}></option>')
    return f'<datalist id="list-{escape(field)}">{"".join(options)}</datalist>' if options else ""


def _is_date(values: list[Any]) -> bool:
    return all(isinstance(v, datetime) and v.time() == dtime() for v in values)


def _input(field: str, kind: str, value: Any, domains: list[tuple[bool, Any]] | None = None) -> str:
    """A typed input for one field: numbers, dates (date-times where a sample has a time of day),
    text; anything else (several kinds, durations, references) as text read as JSON where it
    parses. The samples are suggestions."""
    samples = [s for _, s in domains or [] if s is not None]
    if kind == "boolean":
        chosen = "" if value is None else "true" if value is True else "false"
        options = "".join(f'<option value="{v}"{" selected" if v == chosen else ""}>{label}</option>'
                          for v, label in (("", "(absent)"), ("true", "true"), ("false", "false")))
        return f'<select id="field-{escape(field)}" name="{escape(field)}" data-kind="boolean">{options}</select>'
    input_type, step = "text", ""
    if kind == "number":
        input_type, step = "number", ' step="any"'
    elif kind == "datetime":
        whole_days = _is_date([*samples, *([value] if isinstance(value, datetime) else [])])
        input_type, step = ("date", "") if whole_days else ("datetime-local", ' step="1"')
    text = "" if value is None else _value_text(value) if input_type != "datetime-local" else value.isoformat()
    datalist = _suggestions(field, domains)
    listed = f' list="list-{escape(field)}"' if datalist else ""
    return (f'<input id="field-{escape(field)}" name="{escape(field)}" type="{input_type}"{step}{listed} '
            f'data-kind="{kind}" value="{escape(text)}">{datalist}')


def _field(label: str, field: str, control: str, note: str = "") -> str:
    note_html = f'<span class="note">{escape(note)}</span>' if note else ""
    return f'<label for="field-{escape(field)}"><span>{escape(label)}</span>{control}{note_html}</label>'


def _first_included(domains: list[tuple[bool, Any]] | None) -> Any:
    return next((s for _, s in included_domains(domains or []) if s is not None), None)


def demand_form(snap: Snapshot, product: str) -> str:
    """The form's fields: date, quantity and start date, then one per attribute the demand
    carries, each a typed input starting at the table's seed (or first sample) with the samples
    offered as suggestions."""
    attributes = snap.attributes[product]
    table = snap.catalog.products[product].table
    seed = table.seed if table is not None else None
    fields = []

    def special(name: str, owner: str) -> list[tuple[bool, Any]] | None:
        a = attributes.get(name)
        return a.domains if a is not None and a.owner == owner and a.domains else None

    date = special("date", "demand")
    default_date = seed.date if seed else datetime(2027, 1, 1)
    fields.append(_field("date", "date", _input("date", "datetime", default_date, date), "demand date"))
    quantity = special("quantity", "request")
    fields.append(_field("quantity", "quantity",
                         _input("quantity", "number", seed.quantity if seed else 1.0, quantity)))
    start = special("start_date", "commodity")
    fields.append(_field("start date", "start_date",
                         _input("start_date", "datetime", seed.start_date if seed else None, start),
                         "empty: the demand date"))
    for attribute in attributes.values():
        if not attribute.is_demand_attr:
            continue
        kind = next(iter(attribute.kinds)) if len(attribute.kinds) == 1 else "any"
        if kind not in ("number", "datetime", "string", "boolean"):
            kind = "any"
        name = f"attr.{attribute.name}"
        seeded = seed.attrs.get(attribute.name) if seed else None
        value = seeded if seeded is not None else _first_included(attribute.domains)
        if value is not None and kind == "any":
            value = json.dumps(to_json(value)) if not isinstance(value, str) else value
        note = "" if kind != "any" else "a number, text or JSON value"
        fields.append(_field(attribute.name, name, _input(name, kind, value, attribute.domains), note))
    return "\n".join(fields)


def _problems(health: dict[str, Any]) -> str:
    items = [f'<li class="problem">{escape(p["text"])}</li>' for p in health.get("problems", [])]
    items += [f'<li class="warning">{escape(w)}</li>' for w in health.get("warnings", [])]
    if not items:
        return '<p class="quiet">The description has no problems and no warnings.</p>'
    return "<ul>" + "".join(items) + "</ul>"


def render_page(snap: Snapshot, health: dict[str, Any], chosen: str | None, *, token_needed: bool) -> str:
    products = list(snap.catalog.products)
    product = chosen if chosen in snap.catalog.products else (products[0] if products else None)
    options = "".join(f'<option value="{escape(p)}"{" selected" if p == product else ""}>{escape(p)}</option>'
                      for p in products)
    compiled = snap.catalog.products.get(product) if product else None
    table = compiled.table if compiled else None
    table_names = [n for _, n, _ in table.attrs] if table else []
    row_names = [table.attrs[i][1] for i in table.row_attrs] if table else []
    chart_x = "".join(f'<option value="{escape(n)}">{escape(n)}</option>' for n in table_names)
    chart_series = '<option value="">(none)</option>' + chart_x
    failure = health.get("status") == "degraded"
    banner = ""
    if failure:
        banner = ("The last edit of the description did not compile; the prices still come from version "
                  f"{snap.version}. See the problems below.")
    return TEMPLATE.substitute(
        product_options=options,
        product=escape(product or ""),
        product_json=escape(json.dumps(product)),
        form=demand_form(snap, product) if product else '<p class="quiet">The description has no products.</p>',
        version=snap.version,
        description=escape(health.get("description", "")),
        banner=escape(banner),
        banner_hidden="" if failure else "hidden",
        problems=_problems(health),
        chart_x=chart_x,
        chart_series=chart_series,
        table_hidden="" if table else "hidden",
        no_table_hidden="hidden" if table else "",
        row_names=escape(", ".join(row_names)),
        token_hidden="" if token_needed else "hidden",
    )


# The page answered without the token, where one is needed: it shows only the token's box.
LOCKED = (Path(__file__).parent / "static" / "locked.html").read_text(encoding="utf-8")
