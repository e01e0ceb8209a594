"""Expected prices: a table of cases (CSV, Parquet or TOML), each a demand and the price the team
promised for it, priced in one batch per product and compared.

Columns: `product` (optional when the description has one product), `date`, `quantity` (default
1), `start_date` (default: the date), one per attribute, named as the attribute (empty where the
case does not set it), `expected` (a number, or `undefined`) and `reason` (optional, shown with a
failure). A failure carries the case's inputs, the expected and the actual price, and the last
decisive steps of the explanation: the branches taken, the rows matched, where a price went
missing.
"""

from __future__ import annotations

import math
import os
import time
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import Any

from ..catalog.compile import Catalog, CompiledProduct
from ..catalog.demand import DemandData
from ..description.document import parse_text
from ..errors import CalvoraError, DemandError, DescriptionError, UnknownProductError
from ..description.schema import FormulaSource
from ..explanations.explain import Step, explain
from ..catalog.inputs import DEMAND_FIELDS, NUMBER
from ..undefined import Undefined
from ..values import ValueFormError, shown, to_datetime, to_number, value_text

FORMATS = (".csv", ".parquet", ".toml")
# Columns that describe a case rather than its demand.
CASE_FIELDS = ("product", "expected", "reason")
# Prices are compared to a millionth of a cent: far below any rounding a price list does, far
# above the float noise of a formula.
TOLERANCE = 1e-8
# How many of the explanation's deciding steps a failure shows (the last ones: nearest the price).
DECISIVE_STEPS = 4


class ExpectationError(CalvoraError, ValueError):
    """An expectations file that cannot be read: the message names the file, the row and the column."""


@dataclass(frozen=True)
class Case:
    """One expected price: where it is (`row`: in a CSV or Parquet file the header is row 1, in
    TOML the first case is), the product, the demand, the inputs as
    the file gave them (for messages), the expected price (None: undefined) and the reason."""

    row: int
    product: str
    demand: DemandData
    inputs: dict[str, Any]
    expected: float | None
    reason: str | None = None

    def label(self) -> str:
        shown_inputs = " ".join(f"{k}={value_text(v)}" for k, v in self.inputs.items())
        return f"row {self.row}: {self.product} {shown_inputs}"


@dataclass(frozen=True)
class Failure:
    case: Case
    actual: float | None
    title: str | None  # why there is no price, where there is none
    steps: list[str]  # the last decisive steps of the explanation, each its lines joined by newlines

    def message(self) -> str:
        actual = "undefined" + (f" ({self.title})" if self.title else "") if self.actual is None else value_text(self.actual)
        expected = "undefined" if self.case.expected is None else value_text(self.case.expected)
        return f"expected {expected}, got {actual}"


@dataclass
class ExpectationReport:
    """The outcome of a run: how many cases, which failed, how long it took."""

    file: str
    cases: int = 0
    failures: list[Failure] = field(default_factory=list)
    seconds: float = 0.0

    @property
    def passed(self) -> int:
        return self.cases - len(self.failures)

    @property
    def ok(self) -> bool:
        return not self.failures

    def summary(self) -> str:
        return (f"{self.file}: {self.cases:,} case{'s' * (self.cases != 1)}, {self.passed:,} passed, "
                f"{len(self.failures):,} failed ({self.seconds:.2f} s)")


# ---- Reading ---------------------------------------------------------------------------------


def _records(path: Path, null_values: Sequence[str] = ()) -> Iterator[dict[str, Any]]:
    """The file's rows as dicts, in order; CSV cells as text (None where empty or one of
    `null_values`). A column given twice is refused: a row as a dict would keep one of the two."""
    fmt = path.suffix.lower()
    if fmt == ".toml":
        try:
            data = parse_text(path.read_text(encoding="utf-8"), "toml")
        except DescriptionError as error:
            raise ExpectationError(f"{path}: {error.problems[0].render()}") from None
        cases = data.get("cases", data.get("case"))
        if not isinstance(cases, list) or not all(isinstance(c, dict) for c in cases):
            raise ExpectationError(f"{path}: expected [[cases]] tables, one per case")
        yield from cases
        return
    try:
        import pyarrow as pa
    except ImportError:  # pragma: no cover - depends on the installation
        raise ExpectationError("reading CSV or Parquet expectations needs pyarrow: pip install 'Calvora[arrow]' "
                               "(or write them as TOML)") from None
    from .price_file import DemandFileError, check_years, csv_convert_options, sheet_row

    try:
        if fmt == ".parquet":
            import pyarrow.parquet as pq

            names = pq.read_schema(path).names
        else:
            import pyarrow.csv as pcsv

            names = pcsv.open_csv(path).schema.names
        twice = next((name for k, name in enumerate(names) if name in names[:k]), None)
        if twice is not None:
            raise ExpectationError(f"{path}: column {shown(twice)} is given twice")
        if fmt == ".parquet":
            table = pq.read_table(path)
        else:
            table = pcsv.read_csv(path, convert_options=csv_convert_options(
                {name: pa.string() for name in names}, null_values))
    except (pa.ArrowInvalid, OSError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error).splitlines()[0]
        raise ExpectationError(f"{path}: cannot read the expectations: {reason}") from None
    for name in names:
        try:
            check_years(table.column(name), name)
        except DemandFileError as error:
            row = getattr(error, "row", None)
            raise ExpectationError(f"{path}: " + (f"row {sheet_row(row)}: " if row is not None else "") + str(error)) from None
    yield from table.to_pylist()


def read_expectations(catalog: Catalog, path: str | os.PathLike[str], null_values: Sequence[str] = ()) -> list[Case]:
    """Every case of an expectations file, its values typed as the description declares them;
    in a CSV only an empty cell, or one of `null_values`, is not set. Raises ExpectationError
    naming the row and column of the first value that does not fit."""
    path = Path(path)
    if path.suffix.lower() not in FORMATS:
        raise ExpectationError(f"{path}: unknown expectations format {path.suffix or '(no suffix)'}: "
                               "expected .csv, .parquet or .toml")
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        raise ExpectationError(f"{path}: cannot read the expectations: {error.strerror or error}") from None
    cases = []
    # A CSV or Parquet file's rows are numbered as a spreadsheet shows them (the header is row
    # 1); a TOML file's cases from 1.
    first = 1 if path.suffix.lower() == ".toml" else 2
    for row, record in enumerate(_records(path, null_values), start=first):
        try:
            cases.append(_case(catalog, row, record))
        except (DemandError, ValueFormError, CalvoraError) as error:
            raise ExpectationError(f"{path}: row {row}: {error}") from None
    return cases


def _case(catalog: Catalog, row: int, record: Mapping[str, Any]) -> Case:
    values = {k: v for k, v in record.items() if v is not None and v != ""}
    name = values.get("product")
    if name is None:
        if len(catalog.products) != 1:
            raise ExpectationError("product: required, as the description has several products")
        name = next(iter(catalog.products))
    try:
        product: CompiledProduct = catalog.product(str(name))
    except UnknownProductError as error:
        raise ExpectationError(f"product: {str(error).removeprefix(f'{catalog.file}: ')}") from None
    if "expected" not in values:
        raise ExpectationError("expected: required (a price, or undefined)")
    expected = _expected(values["expected"])
    demand_fields = {k: v for k, v in values.items() if k not in CASE_FIELDS}
    if isinstance(demand_fields.get("date"), str):
        demand_fields["date"] = _date(demand_fields["date"])
    demand = product.demand_from_mapping(demand_fields)
    inputs = {k: v for k, v in demand_fields.items() if k in DEMAND_FIELDS}
    inputs.update(demand.attrs)
    reason = values.get("reason")
    return Case(row, product.name, demand, inputs, expected, None if reason is None else str(reason))


def _date(text: str) -> datetime:
    try:
        return to_datetime(text.strip())
    except ValueFormError as error:
        raise ExpectationError(f"date: {error}") from None


def _expected(value: Any) -> float | None:
    if isinstance(value, str):
        if value.strip().lower() == "undefined":
            return None
        from ..catalog.inputs import parse_value

        try:
            return float(parse_value(value, frozenset({NUMBER})))
        except ValueFormError:
            raise ExpectationError(f"expected: a price or undefined, got {shown(value)}") from None
    try:
        return to_number(value)
    except ValueFormError:
        raise ExpectationError(f"expected: a price or undefined, got {shown(value)}") from None


# ---- Running ---------------------------------------------------------------------------------


def _decisive(step: Step) -> bool:
    """Whether a step chose something (a branch, a row) or lost the price."""
    return (step.branch is not None or step.row is not None or step.kind in ("matrix", "branch")
            or step.outcome != "value" or step.backtracks > 0)


def _deciding(step: Step, product: CompiledProduct) -> bool:
    """Whether a failure shows the step: a choice, a missing price, or a value a formula
    computed, which it shows with its values."""
    return _decisive(step) or isinstance(product.sources.get(step.name), FormulaSource)


def _chosen(steps: list[Step], product: CompiledProduct, count: int) -> list[int]:
    """Positions of the steps a failure shows, in the explanation's order: the entry's, then
    `count` decisive ones, the last to finish before the price. For a price those are the
    decisive steps nearest the entry; for a missing price, the decisive steps on the way from
    the entry down to the step the missing price comes from, which comes last (the steps beside
    that way priced something else)."""
    if not steps:
        return []
    if steps[0].outcome == "undefined":
        way = [0]
        while (below := _passed_on(steps, way[-1])) is not None:
            way.append(below)
        chosen = [i for i in way if i == way[-1] or _deciding(steps[i], product)][-count:]
    else:
        decisive = [i for i in range(len(steps)) if _deciding(steps[i], product)]
        chosen = sorted(sorted(decisive, key=lambda i: steps[i].depth)[:count])
    return chosen if 0 in chosen else [0, *chosen]


def _passed_on(steps: list[Step], at: int) -> int | None:
    """The step directly under `at` whose missing price `at` passed on: the first undefined one
    with the same reason (a formula keeps its first undefined input's), else the first undefined."""
    first = None
    j = at + 1
    while j < len(steps) and steps[j].depth > steps[at].depth:
        if steps[j].depth == steps[at].depth + 1 and steps[j].outcome == "undefined":
            if steps[j].title == steps[at].title:
                return j
            first = j if first is None else first
        j += 1
    return first


def decisive_steps(product: CompiledProduct, demand: DemandData, count: int = DECISIVE_STEPS) -> tuple[str | None, list[str]]:
    """Why the result is undefined (see `Calvora.explanations.reasons`), and the entry's step
    (the price it gave) followed by the last `count` steps of the explanation that decided the
    price, in the words of `calvora price --explain`: each formula with the values it computed
    with and its exact value before a rounding, each matched row with its result. A step's
    further lines follow its first, separated by newlines."""
    from ..explanations.reasons import reason
    from ..explanations.tree import step_texts

    explanation = explain(product, demand)
    texts = step_texts(explanation, product)
    return reason(explanation, product), ["\n".join(texts[i]) for i in _chosen(explanation.steps, product, count)]


def run_expectations(catalog: Catalog, cases: list[Case], file: str = "") -> ExpectationReport:
    """Price every case (one `execute_many` per product) and compare with its expected price."""
    report = ExpectationReport(file, len(cases))
    began = time.perf_counter()
    by_product: dict[str, list[Case]] = {}
    for case in cases:
        by_product.setdefault(case.product, []).append(case)
    failed: list[tuple[Case, float | None]] = []
    for name, group in by_product.items():
        product = catalog.product(name)
        prices = product.program.execute_many([c.demand.to_demand() for c in group], Undefined)
        for case, price in zip(group, prices):
            actual = price if isinstance(price, float) else None
            if not _same(case.expected, actual):
                failed.append((case, actual))
    for case, actual in sorted(failed, key=lambda item: item[0].row):
        title, steps = decisive_steps(catalog.product(case.product), case.demand)
        report.failures.append(Failure(case, actual, title, steps))
    report.seconds = time.perf_counter() - began
    return report


def _same(expected: float | None, actual: float | None) -> bool:
    if expected is None or actual is None:
        return expected is actual
    return math.isclose(expected, actual, rel_tol=TOLERANCE, abs_tol=TOLERANCE)


def verify_expectations(catalog: Catalog, path: str | os.PathLike[str], null_values: Sequence[str] = ()
                        ) -> ExpectationReport:
    """Read an expectations file and run it (see the module docstring for its columns)."""
    return run_expectations(catalog, read_expectations(catalog, path, null_values), str(path))


# ---- JUnit XML -------------------------------------------------------------------------------


def junit_xml(report: ExpectationReport, cases: list[Case] | None = None) -> str:
    """The report as JUnit XML, which CI services show: one test case per expectation (only the
    failures when `cases` is not given), each failure with its message and steps."""
    import xml.etree.ElementTree as ET

    failures = {f.case.row: f for f in report.failures}
    suite = ET.Element("testsuite", name=f"calvora test {report.file}", tests=str(report.cases),
                       failures=str(len(report.failures)), errors="0", time=f"{report.seconds:.3f}")
    for case in cases if cases is not None else [f.case for f in report.failures]:
        element = ET.SubElement(suite, "testcase", classname=case.product, name=case.label())
        failure = failures.get(case.row)
        if failure is not None:
            node = ET.SubElement(element, "failure", message=failure.message())
            node.text = "\n".join(_failure_lines(failure))
    root = ET.Element("testsuites")
    root.append(suite)
    ET.indent(root)
    return '<?xml version="1.0" encoding="utf-8"?>\n' + ET.tostring(root, encoding="unicode") + "\n"


def _failure_lines(failure: Failure) -> list[str]:
    lines = [failure.message()]
    if failure.case.reason:
        lines.append(f"because: {failure.case.reason}")
    if failure.steps:
        lines.append("last steps:")
        for step in failure.steps:
            first, *more = step.split("\n")
            lines += [f"  {first}", *(f"    {line}" for line in more)]
    return lines


def render_failure(failure: Failure) -> str:
    """A failure as the command line prints it: the case, then indented details."""
    return "\n".join([f"FAIL {failure.case.label()}", *(f"  {line}" for line in _failure_lines(failure))])


__all__ = ["Case", "ExpectationError", "Failure", "ExpectationReport", "decisive_steps", "junit_xml", "read_expectations",
           "render_failure", "run_expectations", "verify_expectations"]
