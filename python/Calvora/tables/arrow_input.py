"""Arrow data from outside checked in full before anything reads its cells: offsets, buffer sizes,
UTF-8, dictionary indices, null counts, as pyarrow's full validation checks them, and a dictionary
index outside its dictionary named by its row.

The engine's own reader (`Program.execute_arrow`) sees only the C data interface, which carries
no buffer sizes: it refuses what it can check without them and trusts the rest, so a caller with
data it did not make checks it here first. Arrays that pyarrow reads from an IPC stream are not
checked by the reader: a body may claim rows its buffers do not hold.
"""

from __future__ import annotations

from typing import Any

from ..values import shown


class ArrowInputError(ValueError):
    """Arrow data that cannot be read as it claims, with the column (and row) at fault."""

    def __init__(self, column: str, message: str) -> None:
        super().__init__(f"column {shown(column)}: {message}")
        self.column = column


def check_arrow(data: Any) -> None:
    """Raises ArrowInputError for the first column of `data` (a pyarrow Table or RecordBatch)
    whose arrays are not valid Arrow data; rows are numbered from 0 across a column's chunks."""
    for name, column in zip(data.schema.names, data.columns):
        first = 0
        for chunk in getattr(column, "chunks", [column]):
            _check_array(name, chunk, first)
            first += len(chunk)


def _check_array(name: str, array: Any, first: int) -> None:
    import pyarrow as pa
    import pyarrow.compute as pc

    try:
        if pa.types.is_dictionary(array.type):
            # Checked before the rest, so that the message names the row.
            array.indices.validate(full=True)
            size = len(array.dictionary)
            outside = pc.or_(pc.less(array.indices, 0), pc.greater_equal(array.indices, size))
            row = pc.index(outside, True).as_py()
            if row >= 0:
                raise ArrowInputError(name, f"row {first + row} has the index {array.indices[row].as_py()}, "
                                            f"beyond its dictionary of {size}")
        array.validate(full=True)
    except pa.ArrowException as error:
        raise ArrowInputError(name, f"the Arrow data is invalid: {error}") from None
