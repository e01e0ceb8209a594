"""Exact numbers, checked against Python's decimal module on generated price lists.

Each generated price list is a description whose inputs (constants, numeric attributes of the
demand, variables bound by an environment, matrix row variables) have at most 4 decimals and
magnitudes up to 10**6, combined by formulas of up to 6 operations (+, -, *, / by such a
number), and rounded by a `round` source by every method (UP, DOWN, HALF-UP) to 0-4 digits.
Generated tariffs add what decides between prices: a chargeable quantity that is the larger or
smaller of an attribute and a computed one, `ceil` or `floor` of a computed quantity, bands that
a value branch finds for the computed quantity, a minimum charge, and a rounding under the last
one. The model computes the same with `decimal` in its default context (28 digits) on the
inputs' shortest decimal forms and quantizes the result; every priced row must equal it.

    .venv/bin/python scripts/decimal_property.py [--cases 1000000] [--seed 1]

prints the number of cases and of differences (and the first few differences), and exits 1 if
there is any. tests/python/test_decimal_rounding.py runs a small sample of the same generator.
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from datetime import datetime
from dataclasses import dataclass, field
from decimal import ROUND_CEILING, ROUND_DOWN, ROUND_FLOOR, ROUND_HALF_UP, ROUND_UP, Context, Decimal, localcontext
from typing import Any

import Calvora
from Calvora import UnitaryDemand, Undefined

METHODS = {"UP": ROUND_UP, "DOWN": ROUND_DOWN, "HALF-UP": ROUND_HALF_UP}
ROUNDINGS = [(digits, method) for digits in range(5) for method in METHODS]
OPERATORS = "+-*/"
DAY = datetime(2027, 1, 1)
# Quantizing a 28-digit value to 4 decimals may need more than 28 digits; the rounding itself is exact.
_WIDE = Context(prec=1000)


def number(rng: random.Random, nonzero: bool = False) -> float:
    """A price-list number: at most 4 decimals, magnitude below 10**6."""
    while True:
        decimals = rng.randint(0, 4)
        whole_digits = rng.randint(0, 6)
        units = rng.randrange(10 ** (whole_digits + decimals))
        value = float(Decimal(units).scaleb(-decimals)) * rng.choice((1, -1))
        if value or not nonzero:
            return value


@dataclass
class Expr:
    """A formula tree over named leaves; `text` renders it, `model` computes it in decimal."""

    op: str | None = None
    left: "Expr | None" = None
    right: "Expr | None" = None
    leaf: str | None = None

    def text(self) -> str:
        if self.leaf is not None:
            return self.leaf
        assert self.left is not None and self.right is not None
        return f"({self.left.text()} {self.op} {self.right.text()})"

    def model(self, values: dict[str, Decimal]) -> Decimal:
        if self.leaf is not None:
            return values[self.leaf]
        assert self.left is not None and self.right is not None
        a, b = self.left.model(values), self.right.model(values)
        return {"+": a + b, "-": a - b, "*": a * b}[self.op] if self.op != "/" else a / b

    def divisors(self) -> set[str]:
        if self.leaf is not None:
            return set()
        assert self.left is not None and self.right is not None
        own = {self.right.leaf} if self.op == "/" and self.right.leaf is not None else set()
        return own | self.left.divisors() | self.right.divisors()


def expression(rng: random.Random, ops: int, leaves: list[str], divisors: list[str] | None = None) -> Expr:
    """A random tree of `ops` operations; a divisor is always a single leaf, one of `divisors`
    (by default any leaf), which the caller makes non-zero."""
    if ops == 0:
        return Expr(leaf=rng.choice(leaves))
    op = rng.choice(OPERATORS)
    if op == "/":
        return Expr(op, expression(rng, ops - 1, leaves, divisors), Expr(leaf=rng.choice(divisors or leaves)))
    left_ops = rng.randint(0, ops - 1)
    return Expr(op, expression(rng, left_ops, leaves, divisors), expression(rng, ops - 1 - left_ops, leaves, divisors))


@dataclass
class PriceList:
    """One generated description: products `p0`... that round the same sources by each
    rounding, the demands to price, and the model's inputs for each demand."""

    description: dict[str, Any]
    demands: list[UnitaryDemand] = field(default_factory=list)
    models: list[Decimal] = field(default_factory=list)  # the unrounded decimal value per demand
    texts: list[str] = field(default_factory=list)


def _products(sources: dict[str, Any], entry_source: str) -> dict[str, Any]:
    products = {}
    for k, (digits, method) in enumerate(ROUNDINGS):
        rounded = dict(sources)
        rounded["price"] = {"kind": "round", "source": entry_source, "digits": digits, "method": method}
        products[f"p{k}"] = {"entry": "price", "sources": rounded}
    return {"products": products}


def formula_list(rng: random.Random, demands: int) -> PriceList:
    """Constants, attributes and environment variables combined by one formula, or by a formula
    whose inputs include another formula (the two together of at most 6 operations)."""
    ops = rng.randint(1, 6)
    names = [f"x{i}" for i in range(rng.randint(1, 5))]
    kinds = {name: rng.choice(("constant", "attribute", "variable")) for name in names}
    inner_ops = rng.randint(0, ops - 1) if ops > 1 and rng.random() < 0.5 else 0
    inner = expression(rng, inner_ops, names) if inner_ops else None
    outer_leaves = names + (["inner"] if inner else [])
    outer = expression(rng, ops - inner_ops, outer_leaves, names)
    divisors = outer.divisors() | (inner.divisors() if inner else set())
    constants = {n: number(rng, nonzero=n in divisors) for n in names if kinds[n] != "attribute"}
    sources: dict[str, Any] = {}
    inputs = {}
    for n in names:
        if kinds[n] == "constant":
            sources[f"s_{n}"] = {"kind": "constant", "value": constants[n]}
            inputs[n] = f"s_{n}"
        elif kinds[n] == "attribute":
            sources[f"s_{n}"] = {"kind": "attribute", "attribute": n}
            inputs[n] = f"s_{n}"
    variables = {n: constants[n] for n in names if kinds[n] == "variable"}

    def used(text: str, candidates: dict[str, str]) -> dict[str, str]:
        found = {tok.strip("()") for tok in text.replace("(", " ").replace(")", " ").split()}
        return {k: v for k, v in candidates.items() if k in found}

    outer_text = outer.text()
    if inner:
        inner_text = inner.text()
        sources["inner"] = {"kind": "formula", "formula": inner_text, "inputs": used(inner_text, inputs)}
        outer_inputs = used(outer_text, {**inputs, "inner": "inner"})
    else:
        outer_inputs = used(outer_text, inputs)
    sources["outer"] = {"kind": "formula", "formula": outer_text, "inputs": outer_inputs}
    sources["bound"] = {"kind": "environment", "variables": variables, "source": "outer"}
    price_list = PriceList(_products(sources, "bound"))
    for _ in range(demands):
        attrs = {n: number(rng, nonzero=n in divisors) for n in names if kinds[n] == "attribute"}
        values = {n: Decimal(repr(v)) for n, v in {**constants, **attrs}.items()}
        with localcontext() as context:
            context.prec = 28
            if inner:
                values["inner"] = inner.model(values)
            model = outer.model(values)
        price_list.demands.append(UnitaryDemand(DAY, 1, DAY, attrs))
        price_list.models.append(model)
        price_list.texts.append(f"{outer_text} with inner = {inner.text() if inner else '-'}, {values}")
    return price_list


def matrix_list(rng: random.Random, demands: int) -> PriceList:
    """A matrix whose rows, keyed by the attribute `row`, bind variables and compute a formula
    over them; each demand picks a row."""
    rows, models, texts = [], [], []
    for r in range(demands):
        names = [f"v{i}" for i in range(rng.randint(1, 4))]
        expr = expression(rng, rng.randint(1, 6), names)
        values = {n: number(rng, nonzero=n in expr.divisors()) for n in names}
        text = expr.text()
        rows.append({"attrs": {"row": float(r)}, "vars": values, "result": text})
        with localcontext() as context:
            context.prec = 28
            models.append(expr.model({n: Decimal(repr(v)) for n, v in values.items()}))
        texts.append(f"{text} with {values}")
    sources = {"table": {"kind": "matrix", "rows": rows}}
    price_list = PriceList(_products(sources, "table"), models=models, texts=texts)
    price_list.demands = [UnitaryDemand(DAY, 1, DAY, {"row": float(r)}) for r in range(demands)]
    return price_list


def tariff_list(rng: random.Random, demands: int) -> PriceList:
    """A parcel tariff: chargeable = max or min(kg, l * w * h / divisor); the started (ceil) or
    whole (floor) steps of it above a threshold priced per step; bands on the chargeable quantity
    from a value branch, the last one open and priced by the steps; a minimum charge; a surcharge
    rounded by any method; VAT."""
    divisor = rng.choice((4000, 5000))
    threshold = rng.randint(0, 30)
    step = rng.choice((1, 0.5, 2.5))
    pick = rng.choice(("max", "min"))
    whole = rng.choice(("ceil", "floor"))
    # Bounds at whole and half kilograms, where exact chargeable quantities often fall.
    bounds = sorted({rng.randint(0, 60) / rng.choice((1, 2, 4)) for _ in range(rng.randint(1, 4))})
    bands = [round(rng.uniform(1, 30), 2) for _ in bounds]
    per_step, top = rng.randint(0, 99999) / 10000, round(rng.uniform(5, 40), 2)
    minimum = round(rng.uniform(0, 15), 2)
    fuel, vat = 1 + rng.randint(0, 200) / 1000, 1 + rng.randint(0, 25) / 100
    inner_digits, inner_method = rng.randint(0, 3), rng.choice(list(METHODS))
    sources: dict[str, Any] = {
        "kg": {"kind": "attribute", "attribute": "kg"},
        "l": {"kind": "attribute", "attribute": "l"},
        "w": {"kind": "attribute", "attribute": "w"},
        "h": {"kind": "attribute", "attribute": "h"},
        "volumetric": {"kind": "formula", "formula": f"l * w * h / {divisor}", "inputs": {"l": "l", "w": "w", "h": "h"}},
        "chargeable": {"kind": pick, "sources": ["kg", "volumetric"]},
        "above": {"kind": "formula", "formula": f"(c - {threshold}) / {step}", "inputs": {"c": "chargeable"}},
        "steps": {"kind": whole, "source": "above"},
        "heavy": {"kind": "formula", "formula": f"{top} + steps * {per_step!r}", "inputs": {"steps": "steps"}},
        "band": {"kind": "branch", "on": "value", "source": "chargeable", "otherwise": "heavy", "branches": [
            {"from": lower, "to": upper, "source": f"band{i}"} if lower is not None else {"to": upper, "source": f"band{i}"}
            for i, (lower, upper) in enumerate(zip([None, *bounds[:-1]], bounds))]},
        "minimum": {"kind": "constant", "value": minimum},
        "charged": {"kind": "max", "sources": ["band", "minimum"]},
        "with_fuel": {"kind": "formula", "formula": f"charged * {fuel!r}", "inputs": {"charged": "charged"}},
        "net": {"kind": "round", "source": "with_fuel", "digits": inner_digits, "method": inner_method},
        "gross": {"kind": "formula", "formula": f"net * {vat!r}", "inputs": {"net": "net"}},
    }
    for i, price in enumerate(bands):
        sources[f"band{i}"] = {"kind": "constant", "value": price}
    price_list = PriceList(_products(sources, "gross"))
    D = lambda x: Decimal(repr(x))  # noqa: E731
    for _ in range(demands):
        attrs = {"kg": rng.randint(0, 6000) / rng.choice((10, 100)),
                 **{n: rng.randint(10, 1500) / 10 for n in ("l", "w", "h")}}
        with localcontext() as context:
            context.prec = 28
            volumetric = D(attrs["l"]) * D(attrs["w"]) * D(attrs["h"]) / divisor
            chargeable = (max if pick == "max" else min)(D(attrs["kg"]), volumetric)
            above = (chargeable - threshold) / D(step)
            steps = above.to_integral_value(ROUND_CEILING if whole == "ceil" else ROUND_FLOOR)
            band = next((D(p) for b, p in zip(bounds, bands) if chargeable < D(b)), D(top) + steps * D(per_step))
            charged = max(band, D(minimum))
            net = (charged * D(fuel)).quantize(Decimal(1).scaleb(-inner_digits), rounding=METHODS[inner_method],
                                               context=_WIDE)
            model = net * D(vat)
        price_list.demands.append(UnitaryDemand(DAY, 1, DAY, attrs))
        price_list.models.append(model)
        price_list.texts.append(f"tariff {pick} {whole} /{divisor} over {threshold} by {step}, bounds {bounds}, "
                                f"{attrs}: chargeable {chargeable}, steps {steps}, net {net}")
    return price_list


def expected(model: Decimal, digits: int, method: str) -> float:
    return float(model.quantize(Decimal(1).scaleb(-digits), rounding=METHODS[method], context=_WIDE))


def check(cases: int, seed: int, demands: int = 50, report: int = 5) -> tuple[int, list[str]]:
    """Generates price lists until `cases` rows are priced; returns the number of cases and a
    description of each difference."""
    rng = random.Random(seed)
    done, differences = 0, []
    while done < cases:
        draw = rng.random()
        make = formula_list if draw < 0.45 else matrix_list if draw < 0.7 else tariff_list
        price_list = make(rng, demands)
        catalog = Calvora.load(price_list.description)
        for k, (digits, method) in enumerate(ROUNDINGS):
            prices = catalog.product(f"p{k}").program.execute_many(price_list.demands, Undefined)
            for price, model, text in zip(prices, price_list.models, price_list.texts):
                want = expected(model, digits, method)
                if price is Undefined or price != want:
                    differences.append(f"{method} to {digits} digits: got {price!r}, expected {want!r} "
                                       f"(decimal value {model}) for {text}")
            done += len(prices)
    return done, differences


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    start = time.perf_counter()
    done, differences = check(args.cases, args.seed)
    for line in differences[:10]:
        print(line)
    print(f"{done:,} cases, {len(differences):,} differences from decimal ({time.perf_counter() - start:.0f} s)")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
