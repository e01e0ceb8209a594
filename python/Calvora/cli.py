"""The command line, `calvora` and `python -m Calvora`: a thin shell over the package's public
functions (argparse for the options, rich for progress bars and the summary).

Exit codes: 0 success, 1 invalid input (the message names the file and the place), 2 usage
error (argparse's own), 130 interrupted (Ctrl-C), 143 terminated (SIGTERM). Names and values
from a description are printed with their control characters escaped (`values.printable`)."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
import time
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from .catalog.compile import Catalog, load
from ._defaults import DEFAULT_PARTITION_ROWS, DIFF_CHUNK_ROWS
from .catalog.inputs import demand_from_options
from .description.document import dumps, read_description
from .errors import CalvoraError, DescriptionError
from .money import money_of
from .tables.generate import DEFAULT_CHUNK_SIZE, TableStats, write_tables
from .undefined import Undefined
from .values import printable, shown


def _error(message: str) -> None:
    print("error: " + _printable_lines(message), file=sys.stderr)


def _printable_lines(text: str) -> str:
    return "\n".join(printable(line) for line in text.split("\n"))


def run_check(args: argparse.Namespace) -> int:
    from .jobs.check import check

    report = check(args.description, warn=args.warn or ())
    if report.problems:
        raise DescriptionError(report.problems, report.file)
    for warning in report.warnings:
        print(_printable_lines(f"warning: {warning.render(report.file)}\n  fix: {warning.hint}"), file=sys.stderr)
    print(printable(report.summary()))
    return 1 if args.strict and report.warnings else 0


def run_price(args: argparse.Namespace) -> int:
    from .explanations.explain import explain

    if args.demands is not None:
        return run_price_file(args)
    if args.dask:
        raise _Usage("price: --dask needs --demands PATTERN and --out FOLDER")
    if args.date is None:
        raise _Usage("price: --date is required (or --demands FILE --out FILE to price a file)")
    if args.null_values:
        raise _Usage("price: --null-values goes with --demands: it says which cells of the file are not set")
    if args.strict:
        raise _Usage("price: --strict goes with --demands: it refuses a file at its first row that cannot be read")
    catalog = load(args.description)
    product = catalog.product(args.product)
    demand = demand_from_options(args.date, args.quantity, args.start_date, args.attr or (), product.parse_attr)
    if args.explain:
        from .explanations.tree import print_explanation

        print_explanation(explain(product, demand), product)
        return 0
    price = catalog.price(args.product, demand)
    if price is Undefined:
        from .explanations.reasons import reason

        # Only a traced execution knows why.
        why = reason(explain(product, demand), product)
        print(printable(f"{args.product}: no price" + (f": {why}" if why else "")))
    else:
        money = money_of(product.product)
        print(printable(f"{args.product}: {price if money is None else money.text(price, args.product, catalog.file)}"))
    return 0


def run_price_file(args: argparse.Namespace) -> int:
    from .jobs.price_file import price_file
    from .tables.outputs import shown_url

    if args.out is None:
        raise _Usage("price: --demands needs --out FILE (.parquet or .csv) for the priced rows")
    given = [option for option, value in (("--date", args.date), ("--start-date", args.start_date),
                                          ("--attr", args.attr), ("--explain", args.explain or None)) if value]
    if given:
        raise _Usage(f"price: {', '.join(given)} cannot go with --demands: the file gives every demand")
    if args.dask:
        return run_price_files(args)
    catalog = load(args.description)
    catalog.product(args.product)
    bars = None if args.quiet else _Bars()
    null_values = _null_values(args.null_values)
    if bars:
        with bars.progress:
            result = price_file(catalog, args.product, args.demands, args.out, progress=bars, null_values=null_values,
                                raw_csv=args.raw_csv, strict=args.strict)
    else:
        result = price_file(catalog, args.product, args.demands, args.out, null_values=null_values,
                            raw_csv=args.raw_csv, strict=args.strict)
    for column, reason in result.ignored.items():
        _warning(f"{args.demands}: column {shown(column)} is ignored: {reason}")
    for text in result.untested_warnings(args.demands):
        _warning(text)
    s = result.stats
    refused = sum(result.errors.values())
    rate = f" ({s.rows / s.seconds:,.0f} rows/s)" if s.seconds > 0 else ""
    print(f"{shown_url(args.out)}: {s.rows:,} rows in {s.seconds:.2f} s{rate}: {s.priced:,} priced, "
          f"{s.undefined - refused:,} without a price" + (f", {refused:,} not read (see the error column)" if refused else ""))
    for kind, count in result.errors.most_common():
        print(printable(f"  {count:,} × {kind}"))
    return 0


def run_price_files(args: argparse.Namespace) -> int:
    from .tables.dask import price_files_at

    result = price_files_at(args.dask, args.description, args.product, args.demands, args.out,
                            progress=not args.quiet, null_values=_null_values(args.null_values))
    for column, reason in result.ignored.items():
        _warning(f"{args.demands}: column {shown(column)} is ignored: {reason}")
    s = result.stats
    print(f"{args.out}: {result.files:,} file{'s' * (result.files != 1)}, {s.rows:,} rows: {s.priced:,} priced, "
          f"{s.undefined:,} without a price")
    return 0


def _null_values(options: list[str] | None) -> list[str]:
    """`--null-values NA,null --null-values N/A` as one list of markers."""
    return [marker for option in options or () for marker in option.split(",") if marker]


def _warning(message: str) -> None:
    print(f"warning: {printable(message)}", file=sys.stderr)


class _Usage(Exception):
    """A combination of options that argparse cannot express; exits 2 like argparse's own."""


class _Bars:
    """A progress bar per table on standard error.

    Redrawn by the batches' own progress, at most every tenth of a second, rather than by rich's
    refresh thread: that thread is a daemon that is told to stop but never joined, so a command
    could end while it still ran, leaving its memory to the interpreter's exit (which a leak
    checker reports)."""

    _INTERVAL = 0.1

    def __init__(self) -> None:
        from rich.console import Console
        from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

        self.progress = Progress(TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                                 TimeRemainingColumn(), console=Console(stderr=True), auto_refresh=False)
        self.task: Any = None
        self._drawn = 0.0

    def _refresh(self, force: bool = False) -> None:
        now = time.monotonic()
        if force or now - self._drawn >= self._INTERVAL:
            self.progress.refresh()
            self._drawn = now

    def start(self, product: str, key: dict[str, Any], rows: int) -> None:
        self.task = self.progress.add_task(_table_label(product, key), total=rows)
        self._refresh(force=True)

    def advance(self, rows: int) -> None:
        self.progress.advance(self.task, rows)
        self._refresh()

    def finish(self, stats: TableStats) -> None:
        self.progress.update(self.task, completed=stats.rows, total=stats.rows)
        self._refresh(force=True)


def _table_label(product: str, key: dict[str, Any]) -> str:
    from rich.markup import escape

    return escape(printable(product + "".join(f" {k}={v}" for k, v in key.items())))


def _summary(stats: list[TableStats], width: int) -> Any:
    """The table of tables written, for a terminal `width` columns wide."""
    from rich import box
    from rich.cells import cell_len
    from rich.table import Table
    from rich.text import Text

    def cells(rows: int, priced: int, seconds: float) -> list[str]:
        rate = f"{rows / seconds:,.0f}" if seconds > 0 else "-"
        return [f"{rows:,}", f"{priced:,}", f"{rows - priced:,}", f"{seconds:.2f}", rate]

    numbers = [cells(s.rows, s.priced, s.seconds) for s in stats]
    numbers.append(cells(sum(s.rows for s in stats), sum(s.priced for s in stats), sum(s.seconds for s in stats)))
    headers = ("rows", "priced", "undefined", "seconds", "rows/s")
    # A table's key has one name=value pair a line, so that a pair is broken only when it cannot fit
    # beside the numbers and a few letters of the product, which fold first. One space between
    # columns and none at the edges leave room for the 80 columns a terminal often has.
    keys = [[printable(f"{k}={v}") for k, v in s.key.items()] or ["-"] for s in stats]
    gaps = len(headers) + 1
    beside = sum(max(cell_len(row[i]) for row in [list(headers), *numbers]) for i in range(len(headers))) + gaps
    longest = max((cell_len(pair) for pairs in keys for pair in pairs), default=0)
    fits = longest + beside + len("product") <= width
    table = Table(title="Tables written", box=box.SIMPLE_HEAD, padding=(0, 1, 0, 0), pad_edge=False)
    table.add_column("product", overflow="fold", min_width=len("product"))
    table.add_column("table", no_wrap=fits, overflow="fold")
    for column in headers:
        table.add_column(column, justify="right", no_wrap=True, min_width=len(column))
    for s, key, row in zip(stats, keys, numbers):
        table.add_row(Text(printable(s.product)), Text("\n".join(key)), *row)
    table.add_section()
    table.add_row(Text("total"), Text(""), *numbers[-1])
    return table


def run_tables(args: argparse.Namespace) -> int:
    from rich.console import Console

    if args.dask:
        from .tables.dask import write_tables_at

        if args.reasons:
            raise CalvoraError("--reasons is not available with --dask")

        stats = write_tables_at(args.dask, args.description, args.out, args.product,
                                partition_rows=args.partition_rows, progress=not args.quiet)
        console = Console(highlight=False)
        console.print(_summary(stats, console.width))
        return 0
    catalog: Catalog = load(args.description)
    bars = None if args.quiet else _Bars()
    if bars:
        with bars.progress:
            stats = write_tables(catalog, args.out, args.product, chunk_size=args.chunk_size, progress=bars,
                                 reasons=args.reasons, raw_csv=args.raw_csv)
    else:
        stats = write_tables(catalog, args.out, args.product, chunk_size=args.chunk_size, reasons=args.reasons,
                             raw_csv=args.raw_csv)
    console = Console(highlight=False)
    console.print(_summary(stats, console.width))
    return 0


def run_chart(args: argparse.Namespace) -> int:
    from .tables.charts import fixes_from_options, write_chart

    fix = fixes_from_options(args.fix or ())
    path = write_chart(load(args.description), args.product, args.out, args.x, args.series, fix, size=args.size)
    print(f"{path}: {args.product} by {args.x}" + (f" per {args.series}" if args.series else ""))
    return 0


def run_test(args: argparse.Namespace) -> int:
    from .jobs.expectations import junit_xml, read_expectations, render_failure, run_expectations
    from .tables.files import atomic_output

    catalog = load(args.description)
    cases = read_expectations(catalog, args.expectations, null_values=_null_values(args.null_values))
    report = run_expectations(catalog, cases, args.expectations)
    for failure in report.failures:
        print(render_failure(failure))
    print(report.summary())
    if args.junit:
        path = Path(args.junit)
        with atomic_output(path) as temporary:
            temporary.write_text(junit_xml(report, cases), encoding="utf-8")
    return 0 if report.ok else 1


def run_diff(args: argparse.Namespace) -> int:
    from rich.console import Console

    from .jobs.diff import diff_catalogs, render_report

    old, new = load(args.old), load(args.new)
    if args.demands is not None:
        return _diff_orders(args, old, new)
    if args.by or args.null_values:
        raise _Usage(f"diff: {'--by' if args.by else '--null-values'} goes with --demands ORDERS, an order file")
    report = diff_catalogs(old, new, args.product, out=args.out, chunk_size=args.chunk_size, raw_csv=args.raw_csv)
    console = Console(highlight=False)
    for part in render_report(report):
        console.print(part)
    return 0


def _diff_orders(args: argparse.Namespace, old: Catalog, new: Catalog) -> int:
    from rich.console import Console

    from .jobs.diff_orders import diff_orders, render_orders_diff

    products = args.product or []
    if len(products) > 1:
        raise _Usage("diff: --demands takes one --product (for a file without a product column)")
    report = diff_orders(old, new, args.demands, product=products[0] if products else None, by=args.by or (),
                         out=args.out, null_values=_null_values(args.null_values), raw_csv=args.raw_csv)
    # Into a pipe a table row is one line, however long: a reader greps and cuts it.
    console = Console(highlight=False)
    piped = not console.is_terminal
    if piped:
        console = Console(highlight=False, width=1 << 16, soft_wrap=True)
    for part in render_orders_diff(report, None if piped else console.width):
        console.print(part)
    return 0


def run_dump(args: argparse.Namespace) -> int:
    description, _ = read_description(args.description)
    sys.stdout.write(dumps(description, args.format))
    return 0


def run_serve(args: argparse.Namespace) -> int:
    import logging
    import os

    from .serve import TOKEN_VARIABLE, _require, run
    from .serve.app import Settings

    _require()
    # An empty token (an unset variable given as --token "$TOKEN") is refused when the
    # application is made, never taken for no token.
    token = args.token if args.token is not None else os.environ.get(TOKEN_VARIABLE)
    if args.host not in ("127.0.0.1", "localhost", "::1") and token is None:
        print(f"warning: serving on {args.host} without a token: anyone who reaches the port can use the API "
              f"(give --token or set {TOKEN_VARIABLE})", file=sys.stderr)
    logging.basicConfig(level=args.log_level.upper(), format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    settings = Settings(max_body_bytes=args.max_body_bytes, max_decoded_bytes=args.max_decoded_bytes,
                        body_timeout=args.body_timeout, max_demands=args.max_demands, max_rows=args.max_rows,
                        token=token, cors_origins=args.cors_origin or [], log_values=args.log_values,
                        decision_log=args.decision_log, decision_log_max_bytes=args.decision_log_max_bytes,
                        decision_log_keep=args.decision_log_keep, decision_log_fsync=args.decision_log_fsync)
    run(args.description, host=args.host, port=args.port, reload=args.reload, reload_interval=args.reload_interval,
        settings=settings, log_level=args.log_level, header_timeout=args.header_timeout,
        idle_timeout=args.idle_timeout, workers=args.workers)
    return 0


def _cores() -> int:
    """The cores this process may run on (its affinity, where the system tells it)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text}")
    return value


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number of 0 or more, got {text}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0.05 <= value <= 3600:
        raise argparse.ArgumentTypeError(f"expected seconds from 0.05 to 3600, got {text}")
    return value


def _port(text: str) -> int:
    value = int(text) if text.isdigit() else -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"expected a port from 0 to 65535, got {text}")
    return value


def _size(text: str) -> tuple[int, int]:
    from .tables.charts import parse_size

    try:
        return parse_size(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _warn_switch(text: str) -> str:
    from .description.lint import parse_switches

    try:
        parse_switches([text])
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def _warning_codes() -> list[str]:
    from .description.lint import CODES

    return list(CODES)


RAW_CSV_HELP = ("write CSV text cells exactly as they are; by default a cell beginning with = + - @, a tab or a "
                "carriage return gets a leading ' so that a spreadsheet shows it instead of running it")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="calvora", description="Price products from a pricing description.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    # Every command reads a description, so every command can show the runtime's own texts.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--verbose", action="store_true",
                        help="also show the runtime's own text of each refused formula")

    check = commands.add_parser("check", parents=[common], help="validate a description and list every problem")
    check.add_argument("description", metavar="DESCRIPTION", help="a .toml or .json pricing description")
    check.add_argument("--strict", action="store_true", help="exit 1 when there is any warning")
    check.add_argument("--warn", action="append", metavar="CODE=off", type=_warn_switch,
                       help="silence one kind of warning (repeatable; codes: " + ", ".join(_warning_codes()) + ")")
    check.set_defaults(run=run_check)

    price = commands.add_parser("price", parents=[common], help="price one demand of a product")
    price.add_argument("description", metavar="DESCRIPTION")
    price.add_argument("product", metavar="PRODUCT")
    price.add_argument("--date", help="the demand date (ISO 8601; a date alone is midnight); required "
                                      "unless --demands")
    price.add_argument("--start-date", help="the start date (default: the demand date)")
    price.add_argument("--quantity", type=float, default=1.0, help="the quantity (default 1)")
    price.add_argument("--attr", action="append", metavar="NAME=VALUE",
                       help="an attribute; the value is read as TOML when it is one (2.5, \"10\", "
                            "2027-01-01T00:00:00, {ref = \"model\", id = 7}), else as text")
    price.add_argument("--explain", action="store_true", help="show how the price was found")
    price.add_argument("--demands", metavar="FILE",
                       help="price every row of this .csv or .parquet file (columns date, quantity, start_date "
                            "and one per attribute) instead of one demand; needs --out")
    price.add_argument("--out", metavar="FILE", help="with --demands: the priced rows, .parquet, .csv or .xlsx (with --dask: "
                                                  "a folder, replaced whole, of a priced Parquet file per demand file)")
    price.add_argument("--dask", metavar="SCHEDULER_ADDRESS",
                       help="with --demands: price through the workers of this Dask scheduler (tcp://host:8786), a "
                            "task per file; --demands is then a glob pattern ('orders/*.parquet') of paths every "
                            "worker sees")
    price.add_argument("--quiet", action="store_true", help="with --demands: no progress bar")
    price.add_argument("--null-values", action="append", metavar="TEXT,...",
                       help="with --demands: CSV cells that also mean 'not set', besides an empty one "
                            "(comma-separated, repeatable; none by default, so NA or null is a value)")
    price.add_argument("--raw-csv", action="store_true", help=RAW_CSV_HELP)
    price.add_argument("--strict", action="store_true",
                       help="with --demands: refuse the file at its first row that cannot be read, instead of "
                            "writing that row with an error column and pricing the others")
    price.set_defaults(run=run_price)

    tables = commands.add_parser("tables", parents=[common], help="write every table of the products to files or a database")
    tables.add_argument("description", metavar="DESCRIPTION")
    tables.add_argument("--out", required=True, metavar="PATH|URL",
                        help="output file, .parquet, .csv or .xlsx ({product} stands for the product's name), "
                             "or a database, duckdb:///FILE or postgresql://..., with one table per product")
    tables.add_argument("--reasons", action="store_true", help="add a reason column: why a price is undefined")
    tables.add_argument("--product", action="append", metavar="NAME", help="only this product (repeatable)")
    tables.add_argument("--chunk-size", type=_positive, default=DEFAULT_CHUNK_SIZE, metavar="N",
                        help=f"demands priced per step (default {DEFAULT_CHUNK_SIZE})")
    tables.add_argument("--quiet", action="store_true", help="no progress bars")
    tables.add_argument("--raw-csv", action="store_true", help=RAW_CSV_HELP)
    tables.add_argument("--dask", metavar="SCHEDULER_ADDRESS",
                        help="write through the workers of this Dask scheduler (tcp://host:8786); --out is "
                             "then a directory that gets a Parquet dataset per product and table")
    tables.add_argument("--partition-rows", type=_positive, default=DEFAULT_PARTITION_ROWS, metavar="N",
                        help=f"with --dask, rows per task and file (default {DEFAULT_PARTITION_ROWS:,})")
    tables.set_defaults(run=run_tables)

    chart = commands.add_parser("chart", parents=[common], help="draw a product's price against one attribute, PNG or SVG")
    chart.add_argument("description", metavar="DESCRIPTION")
    chart.add_argument("product", metavar="PRODUCT")
    chart.add_argument("--x", required=True, metavar="ATTR", help="the table attribute along the x axis")
    chart.add_argument("--series", metavar="ATTR", help="one line per sample of this attribute")
    chart.add_argument("--fix", action="append", metavar="ATTR=VALUE",
                       help="hold an attribute at one of its samples (default: its first included one); "
                            "the value is read as for --attr")
    chart.add_argument("--out", required=True, metavar="FILE", help="the chart file, .png or .svg")
    chart.add_argument("--size", type=_size, default="1200x700", metavar="WxH", help="pixels (default 1200x700)")
    chart.set_defaults(run=run_chart)

    test = commands.add_parser("test", parents=[common], help="price a file of cases and compare with the expected prices")
    test.add_argument("description", metavar="DESCRIPTION")
    test.add_argument("expectations", metavar="EXPECTATIONS",
                      help="a .csv, .parquet or .toml file: product, date, quantity, start_date, one column per "
                           "attribute, expected (a price or undefined), reason")
    test.add_argument("--junit", metavar="FILE", help="also write a JUnit XML report for CI")
    test.add_argument("--null-values", action="append", metavar="TEXT,...",
                      help="CSV cells that also mean 'not set', besides an empty one (comma-separated, repeatable)")
    test.set_defaults(run=run_test)

    diff = commands.add_parser("diff", parents=[common], help="compare every table of two versions of a description, row by row")
    diff.add_argument("old", metavar="OLD", help="the version customers have today")
    diff.add_argument("new", metavar="NEW", help="the version to publish")
    diff.add_argument("--product", action="append", metavar="NAME", help="only this product (repeatable)")
    diff.add_argument("--out", metavar="FILE",
                      help="write every changed row (.parquet, .csv, .xlsx or a database URL): the table's columns, old_price, new_price, "
                           "change; {product} stands for the product's name")
    diff.add_argument("--chunk-size", type=_positive, default=DIFF_CHUNK_ROWS, metavar="N",
                      help=f"rows compared per step (default {DIFF_CHUNK_ROWS:,})")
    diff.add_argument("--raw-csv", action="store_true", help=RAW_CSV_HELP)
    diff.add_argument("--demands", metavar="ORDERS",
                      help="price this .csv or .parquet order file with both versions and report the revenue change "
                           "(a product column, or --product for a file of one product)")
    diff.add_argument("--by", action="append", metavar="COLUMN",
                      help="with --demands: also total the revenue by this column of the file (repeatable)")
    diff.add_argument("--null-values", action="append", metavar="TEXT,...",
                      help="with --demands: CSV cells that also mean 'not set', besides an empty one")
    diff.set_defaults(run=run_diff)

    serve = commands.add_parser("serve", parents=[common], help="serve prices over HTTP, with the workbench page at /")
    serve.add_argument("description", metavar="DESCRIPTION")
    serve.add_argument("--host", default="127.0.0.1", help="the address to bind (default 127.0.0.1: this machine only)")
    serve.add_argument("--port", type=_port, default=8000, help="the port (default 8000)")
    serve.add_argument("--reload", action="store_true",
                       help="watch the description and swap in each edit that compiles (a broken edit keeps the "
                            "old prices serving and is reported)")
    serve.add_argument("--reload-interval", type=_seconds, default=1.0, metavar="SECONDS",
                       help="how often --reload looks at the file (default 1)")
    serve.add_argument("--token", help="require 'Authorization: Bearer TOKEN' on the API and the metrics "
                                       "(or set CALVORA_SERVE_TOKEN)")
    serve.add_argument("--cors-origin", action="append", metavar="ORIGIN",
                       help="let pages from this origin call the API (repeatable; none by default)")
    serve.add_argument("--max-body-bytes", type=_positive, default=64 * 1024 * 1024, metavar="N",
                       help="the largest request body (default 64 MiB)")
    serve.add_argument("--max-decoded-bytes", type=_positive, default=None, metavar="N",
                       help="the most bytes an Arrow body may unpack to, compressed buffers and all "
                            "(default 4 x --max-body-bytes)")
    serve.add_argument("--header-timeout", type=_seconds, default=10.0, metavar="SECONDS",
                       help="close a connection whose request headers have not all arrived this long after it "
                            "opened or after its last answer (default 10)")
    serve.add_argument("--body-timeout", type=_seconds, default=60.0, metavar="SECONDS",
                       help="answer 408 to a request whose body has not all arrived this long after its headers "
                            "(default 60)")
    serve.add_argument("--idle-timeout", type=_seconds, default=5.0, metavar="SECONDS",
                       help="close a kept-alive connection that sends no new request for this long (default 5)")
    serve.add_argument("--max-demands", type=_positive, default=1_000_000, metavar="N",
                       help="the most demands in one request (default 1,000,000)")
    serve.add_argument("--max-rows", type=_positive, default=1_000_000, metavar="N",
                       help="the most table rows or chart points in one request (default 1,000,000)")
    serve.add_argument("--log-values", action="store_true",
                       help="also write every demand with its attribute values and price as a plain line of the "
                            "server's log; off by default, the request log never holds attribute values "
                            "(--decision-log keeps the full record)")
    serve.add_argument("--decision-log", metavar="FILE",
                       help="record every answered demand as a JSON line in FILE: request id, time, route, product, "
                            "demand, price or reason, and the description's content hash")
    serve.add_argument("--decision-log-max-bytes", type=_positive, default=64 * 1024 * 1024, metavar="N",
                       help="rotate the decision log before it passes N bytes (default 64 MiB)")
    serve.add_argument("--decision-log-keep", type=_count, default=5, metavar="N",
                       help="rotated decision logs kept, FILE's stem .1 to .N (default 5)")
    serve.add_argument("--decision-log-fsync", action="store_true",
                       help="wait for each answer's lines to reach the disk before answering (survives a crash of "
                            "the machine, at the cost of a disk flush per request)")
    serve.add_argument("--workers", type=_positive, default=_cores(), metavar="N",
                       help="processes answering on the port, each with its own compiled description; they reload "
                            "together and /metrics on any of them counts all (default: the number of cores, "
                            f"{_cores()} here; 1: one process, no supervisor)")
    serve.add_argument("--log-level", choices=("debug", "info", "warning", "error"), default="info")
    serve.set_defaults(run=run_serve)

    dump = commands.add_parser("dump", parents=[common], help="print a description in canonical form")
    dump.add_argument("description", metavar="DESCRIPTION")
    dump.add_argument("--format", choices=("toml", "json"), default="toml")
    dump.set_defaults(run=run_dump)
    return parser


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the process is, so that it stops as after Ctrl-C: temporaries
    removed, earlier results left as they were."""


def _terminate(signum: int, frame: Any) -> None:
    raise Terminated


def _show_warning(message: Any, category: Any, filename: str, lineno: int, file: Any = None, line: Any = None) -> None:
    _warning(str(message))


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    on_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _terminate) if on_main_thread else None
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _show_warning
            return _run(args, parser)
    except Terminated:
        _error("terminated")
        return 143
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    try:
        return int(args.run(args))
    except _Usage as error:
        parser.print_usage(sys.stderr)
        print(f"calvora: error: {error}", file=sys.stderr)
        return 2
    except DescriptionError as error:
        for problem in error.problems:
            _error(problem.render(error.file))
            if problem.detail:
                print(_printable_lines(problem.detail), file=sys.stderr)
            if problem.engine and getattr(args, "verbose", False):
                print(f"    runtime: {printable(problem.engine)}", file=sys.stderr)
        return 1
    except (CalvoraError, OSError) as error:
        _error(_os_message(error) if isinstance(error, OSError) else str(error))
        return 1


def _os_message(error: OSError) -> str:
    name = error.filename or ""
    return f"{name}: {error.strerror}" if name and error.strerror else str(error)
