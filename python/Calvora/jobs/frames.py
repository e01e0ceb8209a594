"""Pricing data frames in memory: any object that exports an Arrow stream (pyarrow tables and
readers, polars and pandas frames, DuckDB relations) or a mapping of columns, priced batch by
batch and returned as a pyarrow Table of its own columns followed by `price` (and `reason`).

The columns are read exactly as `price_file` reads a file's (`price_file.priced_batches`): the
date, quantity and start date, and one column per attribute in its declared kind. Columns that
already hold their kinds go to `Program.execute_arrow` as they are, so no Python object is made
per row; the returned table keeps the input's own columns, unconverted.
"""

from __future__ import annotations

import warnings
from collections import deque
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any

from ..catalog import compile as _compile
from ..catalog.compile import Catalog
from ..values import shown
from ..tables.generate import TableStats
from .price_file import (BatchResult, DemandFileError, check_columns, _count_untested, _output_schema, plan_columns,
                         priced_batches)

if TYPE_CHECKING:
    import pyarrow as pa

# How errors name the rows of a frame: after the parameter that brought them.
_WHERE = "data"


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:  # pragma: no cover - depends on the installation
        raise DemandFileError("pricing a data frame needs pyarrow: pip install 'Calvora[arrow]'") from None
    return pyarrow


def read_frame(data: Any) -> "pa.RecordBatchReader":
    """`data` as a stream of record batches: an object of the Arrow PyCapsule stream interface
    (read as it streams, not copied whole), or a mapping of column names to columns."""
    pa = _pyarrow()
    try:
        if hasattr(data, "__arrow_c_stream__"):
            return pa.RecordBatchReader.from_stream(data)
        if isinstance(data, Mapping):
            return pa.table(dict(data)).to_reader()
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError, TypeError, ValueError) as error:
        raise DemandFileError(f"{_WHERE}: cannot read the columns: {str(error).splitlines()[0]}") from None
    raise DemandFileError(f"{_WHERE}: expected a data frame (an object with __arrow_c_stream__: pyarrow, polars, "
                          f"pandas 2.2 or later, DuckDB) or a mapping of columns, got {type(data).__name__}")


def _engine_type(t: "pa.DataType") -> "pa.DataType | None":
    """The type the runtime reads a view column as (polars exports its text as string views);
    None for a column it reads as it is."""
    pa = _pyarrow()
    if pa.types.is_string_view(t):
        return pa.large_string()
    if pa.types.is_binary_view(t):
        return pa.large_binary()
    if pa.types.is_dictionary(t) and (value := _engine_type(t.value_type)) is not None:
        return pa.dictionary(t.index_type, value)
    return None


def _without_views(batch: "pa.RecordBatch") -> "pa.RecordBatch":
    pa = _pyarrow()
    targets = [_engine_type(column.type) for column in batch.columns]
    if all(t is None for t in targets):
        return batch
    columns = [column if t is None else column.cast(t) for column, t in zip(batch.columns, targets)]
    return pa.RecordBatch.from_arrays(columns, names=batch.schema.names)


def price_frame(catalog: Catalog, product: str, data: Any, *, reasons: bool = False,
                warn_ignored: bool = True, warn_untested: bool = True, stacklevel: int = 2) -> "pa.Table":
    """Price every row of `data` for `product`: a pyarrow Table of `data`'s columns, unchanged,
    followed by `price` (null where there is none) and, with `reasons`, `reason` (why not).
    Where `data` already has a column named `price` (or `reason`), the new one takes the first
    free name of `price_2`, `price_3`, ...

    Columns: `date` (required), `quantity` (default 1), `start_date` (default: the date) and one
    per attribute, read as the description declares it; nulls leave an attribute unset. A column
    the product does not read is left out of the demands, with a warning unless `warn_ignored`
    is false (`stacklevel` as for `warnings.warn`: the caller's line by default); so is each
    column with values that no branch or matrix row of the product tests, unless
    `warn_untested` is false. Polars and
    pandas users get their own frame back with `polars.from_arrow(table)`
    or `table.to_pandas()`."""
    pa = _pyarrow()
    compiled = catalog.product(product)
    reader = read_frame(data)
    schema = reader.schema
    if len(set(schema.names)) != len(schema.names):
        twice = next(n for n in schema.names if schema.names.count(n) > 1)
        raise DemandFileError(f"{_WHERE}: column {shown(twice)} appears twice")
    plan = plan_columns(schema.names, compiled.inputs, _WHERE)
    check_columns(schema, plan, _WHERE)
    if warn_ignored:
        for name, why in plan.ignored.items():
            warnings.warn(f"column {shown(name)} is ignored: {why}", UserWarning, stacklevel=stacklevel)
    out_schema = _output_schema(schema)
    if not reasons:
        out_schema = out_schema.remove(len(out_schema) - 1)

    originals: deque[Any] = deque()  # record batches

    def read() -> Iterator[Any]:
        for batch in reader:
            if batch.num_rows:
                originals.append(batch)
                yield _without_views(batch)

    # Values no test compares with (a lower-case "de" where "DE" is tested), warned about once,
    # as `calvora price --demands` does.
    found = BatchResult(TableStats(compiled.name, {}))
    tested = {name: values for name, values in compiled.tested.items() if name in plan.attrs and warn_untested}
    priced = []
    try:
        for _, out in priced_batches(compiled, plan, read(), _WHERE, reasons=reasons, header=False):
            _count_untested(out, plan, tested, found, compiled.tested_keys)
            # The input's own columns go out, not the normalized ones the pricing read.
            extra = [out.column(out.num_columns - 2)] + ([out.column(out.num_columns - 1)] if reasons else [])
            priced.append(pa.RecordBatch.from_arrays([*originals.popleft().columns, *extra], schema=out_schema))
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError) as error:
        raise DemandFileError(f"{_WHERE}: cannot price the columns: {str(error).splitlines()[0]}") from None
    for text in found.untested_warnings(_WHERE) if warn_untested else []:
        warnings.warn(text, UserWarning, stacklevel=stacklevel)
    return pa.Table.from_batches(priced, schema=out_schema)


def _catalog_price_frame(catalog: Catalog, product: str, data: Any, *, reasons: bool = False) -> "pa.Table":
    # The warnings point at the line that called `Catalog.price_frame`, two calls up.
    return price_frame(catalog, product, data, reasons=reasons, warn_ignored=True, stacklevel=4)


# `Catalog.price_frame` prices through this module (see `compile.frame_pricer`).
_compile.frame_pricer = _catalog_price_frame

__all__ = ["price_frame", "read_frame"]
