"""Price tables on Dask: a table as a lazy Dask DataFrame, and every table of a catalogue written
as partitioned Parquet datasets by a cluster's workers.

The work is cut into row ranges of one table; a task carries the description (a pydantic
model: plain data) and a digest of it, and a worker compiles that description once and keeps
the catalogue, so no native object ever crosses the wire. A range of one table is a range of rows
of the product's stream, priced by `TableSpec.table_stream` and laid out as the single-machine
files are (`tables.ProductFormat`): table attributes by value, the visible columns by value or
by domain position, then the price. A written range goes to a
temporary name first and is renamed when complete, so a rerun of a task whose worker died
replaces, never adds to, what an earlier attempt left. A run writes each product's datasets into
a new folder beside the product's folder and swaps it in at the end (`files.atomic_folder`), so
that a rerun that fails or is stopped leaves the previous datasets whole; each finished table's
folder carries a `_SUCCESS` marker.

Demands are priced the same way: a Dask DataFrame partition by partition (`price_frame`), or a
folder of order files a task per file (`price_files`), each worker receiving the description once
as one node of the graph, the output folder swapped in whole.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import hashlib
import importlib
import os
import re
import threading
import time
import warnings
from collections import OrderedDict
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..catalog.compile import Catalog, ProductTable, compile_description, load
from ..description.document import Description, dumps
from ..errors import CalvoraError
from ..money import money_of
from ..values import printable, shown
from .files import (
    atomic_folder,
    atomic_output,
    clean_leftovers,
    file_name,
    mark_complete,
    refuse_collisions,
    report_leftovers,
)
from .outputs import _pyarrow
from .generate import (
    DEFAULT_CHUNK_SIZE,
    ProductFormat,
    TableRange,
    TableStats,
    _products,
    _table_of,
    product_batches,
    table_ranges,
    table_rows,
)

from .._defaults import DEFAULT_PARTITION_ROWS as DEFAULT_PARTITION_ROWS

if TYPE_CHECKING:
    import pyarrow as pa



def _extra(name: str) -> Any:
    """A module of the dask extra (Dask and pandas ship no type information, so it is `Any`)."""
    try:
        return importlib.import_module(name)
    except ImportError:  # pragma: no cover - depends on the installation
        raise CalvoraError("distributed tables need Dask: pip install 'Calvora[dask]'") from None


# ---- Descriptions on workers -----------------------------------------------------------------


@dataclass(frozen=True)
class ShippedDescription:
    """A description as it travels to workers, with the digest that names it. The validated
    model itself travels (it is plain data and pickles), not its dumped form: validating that
    again on every worker would only repeat the work done here."""

    digest: str
    description: Description

    @classmethod
    def of(cls, description: Description) -> "ShippedDescription":
        digest = hashlib.sha256(dumps(description, "json").encode()).hexdigest()
        return cls(digest, description)

    def __hash__(self) -> int:
        return hash(self.digest)

    def __dask_tokenize__(self) -> str:
        # The digest names the content; tokenizing the model field by field would only be slower.
        return self.digest


_CATALOGS: OrderedDict[str, Catalog] = OrderedDict()
_CATALOGS_LOCK = threading.Lock()
_CATALOGS_KEPT = 8  # a worker serves a few descriptions at a time; older ones are rebuilt on demand


def catalog_of(shipped: ShippedDescription) -> Catalog:
    """The compiled catalogue of `shipped`, built once per process and kept. The lock is held
    while compiling so that a worker's threads do not all compile the same description."""
    with _CATALOGS_LOCK:
        catalog = _CATALOGS.get(shipped.digest)
        if catalog is None:
            catalog = compile_description(shipped.description)
            _CATALOGS[shipped.digest] = catalog
            while len(_CATALOGS) > _CATALOGS_KEPT:
                _CATALOGS.popitem(last=False)
        else:
            _CATALOGS.move_to_end(shipped.digest)
        return catalog


def _prepare(description: str | os.PathLike[str] | Mapping[str, Any] | Description | Catalog
             ) -> tuple[Catalog, ShippedDescription]:
    """The catalogue here (validated, so errors name the file and line before any task runs)
    and what workers rebuild it from."""
    if isinstance(description, Catalog):
        catalog = description
    else:
        catalog = load(description)
    shipped = ShippedDescription.of(catalog.description)
    with _CATALOGS_LOCK:
        _CATALOGS.setdefault(shipped.digest, catalog)
    return catalog, shipped


# ---- Row ranges ------------------------------------------------------------------------------


def _table_rows(catalog: Catalog, table: ProductTable) -> int:
    rows = table_rows(catalog, table)
    if rows >= 2**63:
        raise CalvoraError(f"a table of {rows:,} rows is beyond what a dataset can number")
    return rows


# A Dask graph of more tasks than this takes longer to build and schedule than any table is
# worth; a table that needs more partitions needs larger ones.
MAX_PARTITIONS = 10_000_000


def row_ranges(rows: int, partition_rows: int) -> list[tuple[int, int]]:
    """`[start, stop)` ranges of at most `partition_rows` rows covering `rows`; an empty table
    still has one (empty) range, so that its dataset has a file that carries the schema. More
    than `MAX_PARTITIONS` ranges are refused before any is made."""
    if partition_rows < 1:
        raise ValueError(f"partition_rows must be at least 1, got {partition_rows}")
    if -(-rows // partition_rows) > MAX_PARTITIONS:
        raise CalvoraError(f"a table of {rows:,} rows makes {-(-rows // partition_rows):,} partitions of "
                           f"{partition_rows:,} rows, more than the {MAX_PARTITIONS:,} a run can schedule; "
                           "choose larger partitions")
    return [(start, min(start + partition_rows, rows)) for start in range(0, rows, partition_rows)] or [(0, 0)]


def _table_range(catalog: Catalog, which: int | Mapping[str, Any], product: str) -> TableRange:
    """A table of the product by canonical position or by its table attributes' values."""
    tables = table_ranges(catalog, catalog.product(product))
    if isinstance(which, int):
        if not 0 <= which < len(tables):
            raise CalvoraError(f"product {product!r} has {len(tables)} table{'s' * (len(tables) != 1)}, "
                               f"no table {which}")
        return tables[which]
    wanted = dict(which)
    for part in tables:
        if part.key == wanted:
            return part
    compiled = _table_of(catalog.product(product))
    names = [compiled.attrs[p][1] for p in compiled.table_attrs]
    raise CalvoraError(f"product {product!r} has no table {wanted!r} "
                       f"(its table attributes: {', '.join(names) or 'none'})")


def shaped_batches(catalog: Catalog, product: str, position: int, start: int, stop: int,
                   chunk_size: int = DEFAULT_CHUNK_SIZE, *, files: bool = False) -> Iterator["pa.RecordBatch"]:
    """Rows `start` to `stop` of one table, batch by batch, in the columns the single-machine
    files have (with `files`, money and whole quantities as they are written; else the frames'
    floats): rows of the product's stream, offset by the rows of the tables before it."""
    compiled = catalog.product(product)
    table = _table_of(compiled)
    offset = position * table_rows(catalog, table)
    shape = ProductFormat.of_files(catalog, compiled) if files else ProductFormat.of(catalog, table)
    yield from product_batches(catalog, table, shape, offset + start, offset + stop, chunk_size)


# ---- One table as a Dask DataFrame -----------------------------------------------------------


def _as_frame(table: "pa.Table", start: int) -> Any:
    pd = _extra("pandas")
    # Arrow-backed columns: the partition keeps Arrow's buffers instead of converting to NumPy objects.
    frame = table.to_pandas(types_mapper=pd.ArrowDtype)
    frame.index = pd.RangeIndex(start, start + table.num_rows, name="row")
    return frame


@dataclass(frozen=True)
class _Partition:
    """Computes one partition of `table_frame` on a worker."""

    shipped: ShippedDescription
    product: str
    position: int
    schema: "pa.Schema"

    def __call__(self, rows: tuple[int, int]) -> Any:
        pa = _pyarrow()
        start, stop = rows
        catalog = catalog_of(self.shipped)
        batches = list(shaped_batches(catalog, self.product, self.position, start, stop))
        return _as_frame(pa.Table.from_batches(batches, schema=self.schema), start)


def table_frame(description: str | os.PathLike[str] | Mapping[str, Any] | Description | Catalog, product: str,
                table: int | Mapping[str, Any] = 0, *, partition_rows: int = DEFAULT_PARTITION_ROWS) -> Any:
    """One table of a product as a lazy Dask DataFrame, a partition per range of
    `partition_rows` rows, indexed by row number (known divisions).

    `table` is the table's position among the product's tables (canonical order) or the values
    of its table attributes (`{"zone": "eu"}`). The columns are those of the files
    `write_tables` writes: the table attributes by value, the visible columns, the price
    (null when undefined); Arrow-backed. Building the frame computes no row."""
    dd = _extra("dask.dataframe")
    pa = _pyarrow()
    catalog, shipped = _prepare(description)
    compiled = _table_of(catalog.product(product))
    position = _table_range(catalog, table, product).position
    ranges = row_ranges(_table_rows(catalog, compiled), partition_rows)
    schema = ProductFormat.of(catalog, compiled).schema
    meta = _as_frame(schema.empty_table(), 0)
    divisions = [start for start, _ in ranges] + [max(ranges[-1][1] - 1, 0)]
    return dd.from_map(_Partition(shipped, product, position, schema), ranges, meta=meta, divisions=divisions,
                       enforce_metadata=False, label=f"calvora-{product}")


# ---- Writing datasets ------------------------------------------------------------------------


def product_directory(out_dir: str | os.PathLike[str], product: str) -> Path:
    """Where a product's datasets go: a folder named for the product (`files.file_name`)."""
    return Path(out_dir) / file_name(product)


def _table_folder(position: int) -> str:
    return f"table-{position:04d}"


def table_directory(out_dir: str | os.PathLike[str], product: str, position: int) -> Path:
    """Where one table's dataset goes: a folder per product, one per table inside it."""
    return product_directory(out_dir, product) / _table_folder(position)


def _part_name(start: int) -> str:
    # Zero-padded start rows: the files sort by name in row order.
    return f"part-{start:020d}.parquet"


def write_part(shipped: ShippedDescription, product: str, position: int, start: int, stop: int,
               directory: str) -> tuple[int, int, float]:
    """Write rows `start` to `stop` of one table into `directory`, batch by batch; returns
    (rows, priced rows, seconds). Runs on a worker."""
    import pyarrow.parquet as pq

    began = time.perf_counter()
    catalog = catalog_of(shipped)
    schema = ProductFormat.of_files(catalog, catalog.product(product)).schema
    rows = priced = 0
    # The folder is made by the run; a task still running after its run stopped finds it gone
    # and must not make it again.
    with atomic_output(Path(directory) / _part_name(start), make_parents=False) as temporary:
        with pq.ParquetWriter(temporary, schema) as writer:
            for batch in shaped_batches(catalog, product, position, start, stop, files=True):
                writer.write_batch(batch)
                rows += batch.num_rows
                priced += batch.num_rows - batch.column(batch.num_columns - 1).null_count
    return rows, priced, time.perf_counter() - began


_OURS = re.compile(r"table-\d{4,}")
_OURS_INSIDE = re.compile(r"part-\d{20}\.parquet|_SUCCESS|\..*\.partial")


def _refuse_foreign(directory: Path) -> None:
    """A product's folder is replaced whole by a run; refuse, before anything is written, one
    that holds anything else than the tables an earlier run wrote."""
    if not directory.exists() and not directory.is_symlink():
        return
    if directory.is_symlink() or not directory.is_dir():
        raise CalvoraError(f"{directory}: is not a folder of tables; move it away or choose another output folder")
    for entry in directory.iterdir():
        if not (_OURS.fullmatch(entry.name) and entry.is_dir() and not entry.is_symlink()
                and all(_OURS_INSIDE.fullmatch(p.name) for p in entry.iterdir())):
            raise CalvoraError(f"{directory}: holds {printable(entry.name)}, which is not a table this program "
                               "wrote; move it away or choose another output folder")


def _default_client() -> Any:
    try:
        return importlib.import_module("distributed").default_client()
    except (ImportError, ValueError):  # no distributed, or no client made yet
        return None


def write_tables(description: str | os.PathLike[str] | Mapping[str, Any] | Description | Catalog,
                 out_dir: str | os.PathLike[str], *, client: Any = None,
                 products: Iterable[str] | None = None, partition_rows: int = DEFAULT_PARTITION_ROWS,
                 progress: bool = True) -> list[TableStats]:
    """Write every table of the named products (default: all with a table part) as Parquet
    datasets under `out_dir`, `out_dir/PRODUCT/table-NNNN/part-*.parquet` (PRODUCT in its
    file-name form, `files.file_name`), one file per range of `partition_rows` rows, by the
    workers of `client` (default: the current Dask client, else Dask's local threads). `out_dir`
    must be a path every worker sees.

    A product's folder is replaced whole, and only at the end: a run that fails or is stopped
    leaves the previous one's datasets as they were. Each table's folder holds a `_SUCCESS` file
    (JSON: rows, priced, parts) once complete. A product folder holding files this function did
    not write is refused before anything is written.

    Each table's rows, read back in file-name order, equal the single-machine file's rows of
    that table. Shows Dask's progress bar unless `progress` is false. Returns one record per
    table; its seconds are the workers' time summed over its parts."""
    dask = _extra("dask")
    catalog, shipped = _prepare(description)
    chosen = _products(catalog, products)
    row_ranges(0, partition_rows)  # checks the size before anything is removed
    ranges = {product.name: row_ranges(_table_rows(catalog, _table_of(product)), partition_rows) for product in chosen}
    targets = {product.name: product_directory(out_dir, product.name) for product in chosen}
    refuse_collisions(targets.items())
    for target in targets.values():
        _refuse_foreign(target)
    report_leftovers(out_dir)

    # One node of the graph holds the description: a worker receives it once, not with every task.
    description_node = dask.delayed(shipped, name=f"calvora-description-{shipped.digest}")
    parts: list[tuple[int, Any]] = []  # (table's place in the result, task)
    stats: list[TableStats] = []
    directories: list[Path] = []
    with contextlib.ExitStack() as swaps:
        for product in chosen:
            # Swapped in when the block ends without error, removed otherwise.
            folder = swaps.enter_context(atomic_folder(targets[product.name]))
            for part in table_ranges(catalog, product):
                directory = folder / _table_folder(part.position)
                directory.mkdir()
                directories.append(directory)
                stats.append(TableStats(product.name, part.key))
                for start, stop in ranges[product.name]:
                    # Pure keys: a task resubmitted after a lost worker is the same task.
                    task = dask.delayed(write_part, pure=True)(description_node, product.name, part.position,
                                                               start, stop, str(directory))
                    parts.append((len(stats) - 1, task))
        results = _compute([task for _, task in parts], client, progress, out_dir)
        for (place, _), (rows, priced, seconds) in zip(parts, results):
            stats[place].rows += rows
            stats[place].priced += priced
            stats[place].seconds += seconds
        for directory, record in zip(directories, stats):
            clean_leftovers(directory)  # of attempts whose worker died
            mark_complete(directory, {"rows": record.rows, "priced": record.priced,
                                      "parts": len(list(directory.glob("part-*.parquet")))})
    return stats


def _compute(tasks: list[Any], client: Any, progress: bool, out_dir: str | os.PathLike[str]) -> list[Any]:
    dask = _extra("dask")
    client = client or _default_client()
    futures = None
    try:
        if client is not None:
            futures = client.compute(tasks)
            if progress:
                _extra("distributed").progress(futures)
            return list(client.gather(futures))
        # The local threads run on a pool of our own, so that a failed or interrupted run waits
        # for the parts still being written before its folders are removed: a part finishing
        # later would land in a folder already gone, and leave it behind.
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            try:
                if progress:
                    with _extra("dask.diagnostics").ProgressBar():
                        return list(dask.compute(*tasks, scheduler="threads", pool=pool))
                return list(dask.compute(*tasks, scheduler="threads", pool=pool))
            except BaseException:
                pool.shutdown(wait=True, cancel_futures=True)
                raise
    except OSError as error:
        raise CalvoraError(f"cannot write under {out_dir}: {error.strerror or error}") from error
    except BaseException:
        if futures is not None:
            client.cancel(futures)  # the run's folders go next; its tasks must not write on
        raise


def write_tables_at(address: str, description: str | os.PathLike[str] | Mapping[str, Any] | Description,
                    out_dir: str | os.PathLike[str], products: Iterable[str] | None = None, *,
                    partition_rows: int = DEFAULT_PARTITION_ROWS, progress: bool = True) -> list[TableStats]:
    """`write_tables` through the Dask scheduler at `address` (what `calvora tables --dask`
    calls); the description is checked here before the scheduler is contacted."""
    distributed = _extra("distributed")
    catalog, _ = _prepare(description)
    try:
        # How long to try is Dask's setting (distributed.comm.timeouts.connect, 30 s by default).
        client = distributed.Client(address)
    except OSError as error:
        raise CalvoraError(f"cannot reach the Dask scheduler at {address}: {error}") from error
    with client:
        return write_tables(catalog, out_dir, client=client, products=products, partition_rows=partition_rows,
                            progress=progress)


# ---- Pricing demands on workers --------------------------------------------------------------


def _description_node(shipped: ShippedDescription) -> Any:
    """The description as one node of a graph: each worker receives it once, whatever the number
    of tasks that read it, and compiles it once (`catalog_of`)."""
    return _extra("dask").delayed(shipped, name=f"calvora-description-{shipped.digest}")


@dataclass(frozen=True)
class _PricedPartition:
    """Prices one partition of a Dask DataFrame on a worker: the partition's own columns with the
    price (and reason) columns added."""

    product: str
    reasons: bool
    price: str  # the names the new columns take beside the frame's own
    reason: str

    def __call__(self, frame: Any, shipped: ShippedDescription) -> Any:
        pa, pd = _pyarrow(), _extra("pandas")
        from ..jobs.frames import price_frame as price_in_memory

        # The index stays the partition's own: only the columns are priced.
        table = pa.Table.from_pandas(frame, preserve_index=False)
        priced = price_in_memory(catalog_of(shipped), self.product, table, reasons=self.reasons, warn_ignored=False,
                                 warn_untested=False)
        out = frame.copy(deep=False)
        n = table.num_columns
        out[self.price] = pd.Series(priced.column(n).to_pandas(types_mapper=pd.ArrowDtype).array, index=frame.index)
        if self.reasons:
            out[self.reason] = pd.Series(priced.column(n + 1).to_pandas(types_mapper=pd.ArrowDtype).array,
                                         index=frame.index)
        return out


def price_frame(description: str | os.PathLike[str] | Mapping[str, Any] | Description | Catalog, product: str,
                frame: Any, *, reasons: bool = False) -> Any:
    """Price every row of a Dask DataFrame for `product`, partition by partition on the workers:
    a lazy Dask DataFrame of `frame`'s columns followed by `price` (Arrow-backed doubles, null
    where there is none) and, with `reasons`, `reason`; same partitions, same index. Columns are
    read as `Catalog.price_frame` reads them; a missing date column and a column the product does
    not read are reported here, before any task runs. The description travels to each worker
    once, not with every task."""
    pa, pd = _pyarrow(), _extra("pandas")
    from ..jobs.frames import _WHERE
    from ..jobs.price_file import _free_name, plan_columns

    if not (hasattr(frame, "map_partitions") and hasattr(frame, "_meta")):
        raise CalvoraError(f"expected a Dask DataFrame, got {type(frame).__name__}; for a frame in memory use "
                           "Catalog.price_frame")
    catalog, shipped = _prepare(description)
    compiled = catalog.product(product)
    names = [str(name) for name in frame.columns]
    plan = plan_columns(names, compiled.inputs, _WHERE)
    for name, why in plan.ignored.items():
        warnings.warn(f"column {shown(name)} is ignored: {why}", UserWarning, stacklevel=2)
    price = _free_name("price", set(names))
    reason = _free_name("reason", set(names) | {price})
    meta = frame._meta.copy()
    meta[price] = pd.Series([], dtype=pd.ArrowDtype(pa.float64()), index=meta.index)
    if reasons:
        meta[reason] = pd.Series([], dtype=pd.ArrowDtype(pa.string()), index=meta.index)
    return frame.map_partitions(_PricedPartition(product, reasons, price, reason), _description_node(shipped),
                                meta=meta, enforce_metadata=False, align_dataframes=False)


_DEMAND_FILE = re.compile(r"[^/\\]+\.(parquet|csv)", re.IGNORECASE)


def _priced_name(source: Path) -> str:
    return source.with_suffix(".parquet").name


def price_part(shipped: ShippedDescription, product: str, source: str, target: str,
               null_values: tuple[str, ...] = ()) -> tuple[int, int, float, dict[str, str]]:
    """Price one file of demands into the Parquet file `target`, batch by batch, read as
    `price_file` reads it; returns (rows, priced rows, seconds, ignored columns). Runs on a
    worker."""
    import pyarrow.parquet as pq

    from ..jobs.price_file import _output_schema, as_written, check_columns, open_demands, plan_columns, priced_batches

    pa = _pyarrow()
    began = time.perf_counter()
    compiled = catalog_of(shipped).product(product)
    schema, _, batches = open_demands(source, compiled.inputs, null_values=null_values)
    names = schema.names
    plan = dataclasses.replace(plan_columns(names, compiled.inputs, source), cells=source.lower().endswith(".csv"))
    check_columns(schema, plan, source)
    rows = priced = 0
    money = money_of(compiled.product)
    # The folder is made by the run; a task still running after its run stopped finds it gone
    # and must not make it again.
    with atomic_output(Path(target), make_parents=False) as temporary, contextlib.ExitStack() as open_writer:
        writer = None
        for given, out in priced_batches(compiled, plan, batches, source, schema=schema):
            out = as_written(out, given, plan, money, product, None)
            if writer is None:
                writer = open_writer.enter_context(pq.ParquetWriter(temporary, out.schema))
            writer.write_batch(out)
            rows += out.num_rows
            priced += out.num_rows - out.column(out.num_columns - 2).null_count
        if writer is None:  # no row: the file still carries the columns
            pq.write_table(_output_schema(pa.schema([(n, pa.null()) for n in names]), money).empty_table(), temporary)
    return rows, priced, time.perf_counter() - began, plan.ignored


def demand_files(pattern: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[Path]:
    """The demand files a glob pattern (or a list of paths) names, sorted; none is refused."""
    import glob

    if isinstance(pattern, (str, os.PathLike)):
        files = sorted(Path(p) for p in glob.glob(os.fspath(pattern)))
        if not files:
            raise CalvoraError(f"{os.fspath(pattern)}: no demand file matches")
    else:
        files = [Path(p) for p in pattern]
        if not files:
            raise CalvoraError("no demand file given")
    for path in files:
        if not _DEMAND_FILE.fullmatch(path.name):
            raise CalvoraError(f"{path}: unknown demand file format {path.suffix or '(no suffix)'}: "
                               "expected .parquet or .csv")
    return files


def _refuse_unsafe_output(out_dir: Path, files: list[Path]) -> None:
    """The output folder is replaced whole: refuse one that holds anything else than the priced
    files of an earlier run, or that holds the demands themselves."""
    seen: dict[str, Path] = {}
    for path in files:
        if (name := _priced_name(path)) in seen:
            raise CalvoraError(f"{seen[name]} and {path}: both would be priced into the file {name}")
        seen[name] = path
        if out_dir.resolve() in path.resolve().parents:
            raise CalvoraError(f"{path}: the demands are inside the output folder {out_dir}, which is replaced "
                               "whole; choose another output folder")
    if not out_dir.exists() and not out_dir.is_symlink():
        return
    if out_dir.is_symlink() or not out_dir.is_dir():
        raise CalvoraError(f"{out_dir}: is not a folder of priced files; move it away or choose another output folder")
    for entry in out_dir.iterdir():
        if not (entry.is_dir() and not entry.is_symlink()
                and all(p.name.endswith(".parquet") or _OURS_INSIDE.fullmatch(p.name) for p in entry.iterdir())):
            raise CalvoraError(f"{out_dir}: holds {printable(entry.name)}, which is not a folder of priced files "
                               "this program wrote; move it away or choose another output folder")


@dataclass
class PricedFiles:
    """What `price_files` did: the rows and time summed over the files, and the columns that no
    file's product reads, each with the reason."""

    stats: TableStats
    files: int
    ignored: dict[str, str]


def price_files(description: str | os.PathLike[str] | Mapping[str, Any] | Description | Catalog, product: str,
                demands: str | os.PathLike[str] | Iterable[str | os.PathLike[str]], out_dir: str | os.PathLike[str],
                *, client: Any = None, progress: bool = True, null_values: Sequence[str] = ()) -> PricedFiles:
    """Price every demand file that `demands` names (a glob pattern such as `orders/*.parquet`,
    or a list of paths) by the workers of `client` (default: the current Dask client, else Dask's
    local threads), a task per file, each written as a Parquet file of its own name into
    `out_dir/PRODUCT/` (`orders/2027-01.csv` to `priced/copy_paper/2027-01.parquet`; PRODUCT in its
    file-name form, `files.file_name`) with `price` and `reason` added as `price_file` adds them.
    Paths must be ones every worker sees.

    `out_dir` is the run's folder, replaced whole and only at the end: a run that fails or is
    stopped leaves the previous one's files as they were; the finished product folder holds a
    `_SUCCESS` file (JSON: rows, priced, parts). An output folder holding anything else than priced files, or the demands
    themselves, is refused before anything is written. `null_values` are CSV cells that also mean
    "not set", as for `price_file`."""
    catalog, shipped = _prepare(description)
    catalog.product(product)
    files = demand_files(demands)
    out = Path(out_dir)
    _refuse_unsafe_output(out, files)
    report_leftovers(out.parent if out.parent != out else out)
    node = _description_node(shipped)
    dask = _extra("dask")
    stats = TableStats(product, {})
    ignored: dict[str, str] = {}
    with atomic_folder(out) as folder:
        directory = folder / file_name(product)
        directory.mkdir()
        # Pure keys: a task resubmitted after a lost worker is the same task.
        tasks = [dask.delayed(price_part, pure=True)(node, product, str(path), str(directory / _priced_name(path)),
                                                     tuple(null_values))
                 for path in files]
        for rows, priced, seconds, skipped in _compute(tasks, client, progress, out):
            stats.rows += rows
            stats.priced += priced
            stats.seconds += seconds
            ignored.update(skipped)
        clean_leftovers(directory)  # of attempts whose worker died
        mark_complete(directory, {"rows": stats.rows, "priced": stats.priced, "parts": len(files)})
    return PricedFiles(stats, len(files), ignored)


def price_files_at(address: str, description: str | os.PathLike[str] | Mapping[str, Any] | Description,
                   product: str, demands: str | os.PathLike[str], out_dir: str | os.PathLike[str], *,
                   progress: bool = True, null_values: Sequence[str] = ()) -> PricedFiles:
    """`price_files` through the Dask scheduler at `address` (what `calvora price --demands
    PATTERN --out FOLDER --dask ADDRESS` calls); the description, the product and the files are
    checked here before the scheduler is contacted."""
    distributed = _extra("distributed")
    catalog, _ = _prepare(description)
    catalog.product(product)
    files = demand_files(demands)
    _refuse_unsafe_output(Path(out_dir), files)
    try:
        client = distributed.Client(address)
    except OSError as error:
        raise CalvoraError(f"cannot reach the Dask scheduler at {address}: {error}") from error
    with client:
        return price_files(catalog, product, files, out_dir, client=client, progress=progress,
                           null_values=null_values)
