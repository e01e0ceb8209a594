"""Checking a description as `calvora check` does: every problem that makes it invalid, or the
warnings about parts that are valid but almost certainly mistakes, in one report that the
command line prints and a notebook shows as a table."""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any

from ..catalog.compile import load
from ..description.document import Description
from ..description.lint import CheckWarning, parse_switches
from ..errors import DescriptionError, Problem


@dataclass(frozen=True)
class CheckReport:
    """What checking a description found: `problems` (it is invalid when there is any), and,
    for a valid one, its products and the `warnings` not switched off."""

    source: str
    file: str | None
    products: list[str]
    problems: list[Problem]
    warnings: list[CheckWarning]

    @property
    def valid(self) -> bool:
        return not self.problems

    def summary(self) -> str:
        """The line `calvora check` ends with."""
        if self.problems:
            count = len(self.problems)
            return f"{self.source}: invalid, {count} problem{'s' * (count != 1)}"
        names = ", ".join(self.products) or "none"
        count = len(self.warnings)
        return (f"{self.source}: valid ({len(self.products)} product{'s' * (len(self.products) != 1)}: {names})"
                + (f", {count} warning{'s' * (count != 1)}" if count else ""))

    def _repr_html_(self) -> str:
        from ..notebook import html_table

        rows: list[list[Any]] = [["problem", p.path, p.line, p.message] for p in self.problems]
        rows += [[f"warning [{w.code}]", w.path, w.line, f"{w.message}; fix: {w.hint}"] for w in self.warnings]
        return html_table(self.summary(), ["finding", "where", "line", "what"], rows)


def check(description: str | os.PathLike[str] | Mapping[str, Any] | Description, *,
          warn: Iterable[str] = ()) -> CheckReport:
    """Check `description` (a file, data or a model) as `calvora check` does; `warn` takes the
    command line's `CODE=off` switches. A file that cannot be read raises OSError."""
    off = parse_switches(warn)
    source = os.fspath(description) if isinstance(description, (str, os.PathLike)) else "description"
    try:
        catalog = load(description)
    except DescriptionError as error:
        return CheckReport(source, error.file, [], error.problems, [])
    shown = [w for w in catalog.warnings if w.code not in off]
    return CheckReport(source, catalog.file, list(catalog.products), [], shown)


__all__ = ["CheckReport", "check"]
