"""Demand data: the readable, pure-Python form of a demand (the module's `UnitaryDemand` has no
readable fields), and the rule by which a table attribute's sample changes it."""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field, replace
from datetime import datetime, timedelta
from typing import Any

from .._lowlevel import ExternalObject, Program, TableSpec, UnitaryDemand
from ..values import Reference, for_module

EPOCH = datetime(1970, 1, 1)


@dataclass(frozen=True)
class DemandData:
    """A demand as plain data. `start_date` None means "the same as `date`"."""

    date: datetime = EPOCH
    quantity: float = 1.0
    start_date: datetime | None = None
    attrs: Mapping[str, Any] = field(default_factory=dict)

    def to_demand(self) -> UnitaryDemand:
        attrs = {name: for_module(value) for name, value in self.attrs.items()}
        return UnitaryDemand(self.date, self.quantity, self.start_date or self.date, attrs)


def _sample_text(sample: Any) -> str:
    """A sample as the module's invalid-sample messages show it: `None` or `Some(Kind(value))`,
    each kind in the module's own diagnostic form (`Number(1.5)`, `Str("a \\"b\\"")`,
    `DateTime(2027-01-01T00:00:00.000000000)`, `Duration(86400s 0ns)`, `Reference("m", 7)`)."""
    if sample is None:
        return "None"
    if isinstance(sample, bool) or isinstance(sample, (int, float)):
        number = float(sample)
        text = ("-nan" if math.copysign(1.0, number) < 0 else "nan") if math.isnan(number) else f"{number:.17g}"
        value = f"Number({text})"
    elif isinstance(sample, str):
        escaped = sample.replace("\\", "\\\\").replace('"', '\\"')
        value = f'Str("{escaped}")'
    elif isinstance(sample, datetime):
        value = f"DateTime({sample.replace(tzinfo=None).isoformat(timespec='seconds')}.{sample.microsecond * 1000:09d})"
    elif isinstance(sample, ExternalObject):
        return _engine_sample_text(sample)
    elif isinstance(sample, (Reference, tuple)):
        name, id = (sample.name, sample.id) if isinstance(sample, Reference) else sample
        value = f'Reference("{name}", {int(id)})'
    elif isinstance(sample, timedelta):
        value = f"Duration({sample.days * 86_400 + sample.seconds}s {sample.microseconds * 1000}ns)"
    else:
        value = repr(sample)
    return f"Some({value})"


def _engine_sample_text(sample: ExternalObject) -> str:
    # An ExternalObject shows neither its name nor its id to Python: the module renders it, by
    # refusing it as a quantity sample of a one-row table.
    program = Program()
    program.add_constant_procedure(1, 0.0)
    spec = TableSpec()
    spec.add_product(program, [("request", "quantity", [(True, sample)])], [], [])
    try:
        spec.generate_table(0, UnitaryDemand.default())
    except ValueError as error:
        return str(error).removeprefix("Invalid sample ").removesuffix(" for attribute 'quantity'")
    raise AssertionError("the module took a reference as a quantity")  # pragma: no cover


def apply_sample(owner: str, name: str, sample: Any, data: DemandData) -> DemandData:
    """`data` with one attribute's sample applied: a demand "date" sets the date, a request
    "quantity" the quantity, a commodity "start_date" the start date (None: same as the date),
    any other commodity attribute its entry (None removes it); other demand and request
    attributes change nothing. A sample that does not fit raises ValueError."""
    if owner == "demand":
        if name != "date":
            return data
        if not isinstance(sample, datetime):
            raise ValueError(f"Invalid sample {_sample_text(sample)} for attribute 'date'")
        return replace(data, date=sample)
    if owner == "request":
        if name != "quantity":
            return data
        if not isinstance(sample, (int, float)):
            raise ValueError(f"Invalid sample {_sample_text(sample)} for attribute 'quantity'")
        return replace(data, quantity=float(sample))
    if name == "start_date":
        if sample is not None and not isinstance(sample, datetime):
            raise ValueError(f"Invalid sample {_sample_text(sample)} for attribute 'start_date'")
        return replace(data, start_date=sample)
    attrs = dict(data.attrs)
    if sample is None:
        attrs.pop(name, None)
    else:
        attrs[name] = sample
    return replace(data, attrs=attrs)
