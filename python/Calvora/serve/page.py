"""The workbench page, rendered on the server: the product choice, a demand form built from the
product's attributes, and the places that `static/workbench.js` fills in (price, explanation,
chart, table browser). Every text from the description is escaped here."""

from __future__ import annotations

import json
from html import escape
from pathlib import Path
from string import Template
from typing import Any

from .live import Snapshot
from .schema import Attribute, to_json

TEMPLATE = Template((Path(__file__).parent / "static" / "workbench.html").read_text(encoding="utf-8"))


def _value_text(value: Any) -> str:
    shown = to_json(value)
    if isinstance(shown, dict):
        if set(shown) == {"ref", "id"}:
            return f"{shown['ref']} #{shown['id']}"
        return ", ".join(f"{k} {v}" for k, v in shown.items() if v)
    if isinstance(shown, float):
        return f"{shown:g}"
    return str(shown).replace("T00:00:00", "")


def _choices(name: str, field: str, domains: list[tuple[bool, Any]], kind: str) -> str:
    options = []
    for included, sample in domains:
        if sample is None:
            continue
        label = escape(_value_text(sample)) + ("" if included else " (not in the tables)")
        options.append(f'<option value="{escape(json.dumps(to_json(sample)))}">{label}</option>')
    return (f'<select id="field-{escape(field)}" name="{escape(field)}" data-kind="{kind}" data-json="1">'
            + "".join(options) + "</select>")


def _input(field: str, kind: str, value: str = "") -> str:
    input_type = {"number": "number", "datetime": "datetime-local"}.get(kind, "text")
    step = ' step="any"' if kind == "number" else (' step="1"' if kind == "datetime" else "")
    return (f'<input id="field-{escape(field)}" name="{escape(field)}" type="{input_type}"{step} '
            f'data-kind="{kind}" value="{escape(value)}">')


def _field(label: str, field: str, control: str, note: str = "") -> str:
    note_html = f'<span class="note">{escape(note)}</span>' if note else ""
    return f'<label for="field-{escape(field)}"><span>{escape(label)}</span>{control}{note_html}</label>'


def demand_form(snap: Snapshot, product: str) -> str:
    """The form's fields: date, quantity and start date (choices where the table gives them),
    then one per attribute the demand carries."""
    attributes = snap.attributes[product]
    table = snap.catalog.products[product].table
    seed = table.seed if table is not None else None
    fields = []

    def special(name: str, owner: str) -> Attribute | None:
        a = attributes.get(name)
        return a if a is not None and a.owner == owner and a.domains else None

    date = special("date", "demand")
    default_date = seed.date.isoformat() if seed else "2027-01-01T00:00:00"
    fields.append(_field("date", "date", _choices("date", "date", date.domains, "datetime") if date and date.domains
                         else _input("date", "datetime", default_date), "demand date"))
    quantity = special("quantity", "request")
    fields.append(_field("quantity", "quantity",
                         _choices("quantity", "quantity", quantity.domains, "number") if quantity and quantity.domains
                         else _input("quantity", "number", f"{seed.quantity:g}" if seed else "1")))
    start = special("start_date", "commodity")
    fields.append(_field("start date", "start_date",
                         _choices("start_date", "start_date", start.domains, "datetime") if start and start.domains
                         else _input("start_date", "datetime"), "empty: the demand date"))
    for attribute in attributes.values():
        if not attribute.is_demand_attr:
            continue
        kind = next(iter(attribute.kinds)) if len(attribute.kinds) == 1 else "any"
        name = f"attr.{attribute.name}"
        if attribute.domains:
            control = _choices(attribute.name, name, attribute.domains, kind)
        else:
            seeded = seed.attrs.get(attribute.name) if seed else None
            control = _input(name, kind, "" if seeded is None else str(to_json(seeded)))
        note = "" if kind != "any" else "a number, text or JSON value"
        fields.append(_field(attribute.name, name, control, note))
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
