"""Errors a user can cause: each names the file, the place inside the description and, where the
format tells it, the line, so that every message reads as one sentence a user can act on."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any


class CalvoraError(Exception):
    """Base of the package's own errors (bad input, not bugs)."""


@dataclass(frozen=True)
class Problem:
    """One thing wrong with a description: where it is and what is wrong.

    `path` is the dotted place inside the document (`products.parcel.sources.tariff.rows[3]`),
    empty for the document as a whole; `line` and `column` count from 1 and are None where the
    format does not say (for a formula, the column counts the formula's own characters).
    `detail` holds extra lines (a formula with a caret under the offending token) shown under
    the message; `engine` the runtime's own text of a refusal, which the message words for a
    reader (the command line shows it with --verbose).
    """

    path: str
    message: str
    line: int | None = None
    column: int | None = None
    detail: str | None = None
    loc: tuple[Any, ...] = field(default=(), compare=False, repr=False)  # `path` as keys and positions
    engine: str | None = field(default=None, compare=False)

    def render(self, file: str | None = None) -> str:
        where = [part for part in (file, self.path) if part]
        position = [f"line {self.line}"] if self.line is not None else []
        if self.column is not None:
            position.append(f"column {self.column}")
        if position:
            where.append(", ".join(position))
        return ": ".join(where + [self.message])


class DescriptionError(CalvoraError, ValueError):
    """A description that cannot be read, validated or compiled; `problems` lists every finding."""

    def __init__(self, problems: list[Problem], file: str | os.PathLike[str] | None = None) -> None:
        self.problems = list(problems)
        self.file = str(file) if file is not None else None
        super().__init__("\n".join(p.render(self.file) for p in self.problems))
        for problem in self.problems:
            if problem.detail:
                self.add_note(problem.detail)


class DemandError(CalvoraError, ValueError):
    """A demand given on the command line or to `Catalog.price` that cannot be built."""


class UnknownProductError(CalvoraError, KeyError):
    """A product name that the description does not define."""

    def __str__(self) -> str:  # KeyError would quote the whole message
        return str(self.args[0])
