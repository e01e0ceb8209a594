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

from ..arrow_values import arrow_scalar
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
            # The indices' range is checked before the whole, so that the message names the row;
            # the parts first, so that their lengths can be believed.
            array.indices.validate(full=True)
            array.dictionary.validate(full=True)
            size = len(array.dictionary)
            outside = pc.or_(pc.less(array.indices, arrow_scalar(0, pa.int64())),
                             pc.greater_equal(array.indices, arrow_scalar(size, pa.int64())))
            row = pc.index(outside, arrow_scalar(True, pa.bool_())).as_py()
            if row >= 0:
                raise ArrowInputError(name, f"row {first + row} has the index {array.indices[row].as_py()}, "
                                            f"beyond its dictionary of {size}")
        array.validate(full=True)
    except pa.ArrowException as error:
        raise ArrowInputError(name, f"the Arrow data is invalid: {error}") from None


# Union tags of a message's header, and the fields read of each table (by their position in the
# Arrow format's schema): Message(header_type, header), DictionaryBatch(data),
# RecordBatch(buffers, compression).
_SCHEMA, _DICTIONARY_BATCH, _RECORD_BATCH = 1, 2, 3


def unpacked_sizes(body: Any) -> Any:
    """The bytes each record or dictionary batch of an Arrow IPC stream takes once unpacked, one
    message at a time, read from the messages' own headers and the length each compressed buffer
    carries before its bytes, without unpacking anything: a few kilobytes of zstd can claim
    gigabytes. Raises ValueError for a message it cannot read."""
    import pyarrow as pa

    reader = pa.ipc.MessageReader.open_stream(pa.BufferReader(body))
    while True:
        try:
            message = reader.read_next_message()
        except StopIteration:
            return
        meta = memoryview(message.metadata)
        root = _offset(meta, 0)
        kind = _scalar(meta, root, 1, "<B", 0)
        if kind not in (_DICTIONARY_BATCH, _RECORD_BATCH):
            continue
        header = _field_table(meta, root, 2)
        batch = _field_table(meta, header, 1) if kind == _DICTIONARY_BATCH else header
        compressed = _field_position(meta, batch, 3) is not None
        data = memoryview(message.body) if message.body is not None else memoryview(b"")
        total = 0
        for offset, length in _structs(meta, batch, 2):
            if compressed and length >= 8:
                (size,) = _unpack("<q", data, offset)
                total += length - 8 if size == -1 else size  # -1: the buffer was left as it was
            else:
                total += length
        yield total


def _unpack(fmt: str, data: memoryview, position: int) -> tuple[Any, ...]:
    import struct

    size = struct.calcsize(fmt)
    if position < 0 or position + size > len(data):
        raise ValueError("an Arrow message points outside itself")
    return struct.unpack_from(fmt, data, position)


def _offset(meta: memoryview, position: int) -> int:
    return position + int(_unpack("<I", meta, position)[0])


def _field_position(meta: memoryview, table: int, index: int) -> int | None:
    vtable = table - int(_unpack("<i", meta, table)[0])
    (vtable_size,) = _unpack("<H", meta, vtable)
    if 4 + 2 * index + 2 > vtable_size:
        return None
    (at,) = _unpack("<H", meta, vtable + 4 + 2 * index)
    return table + at if at else None


def _scalar(meta: memoryview, table: int, index: int, fmt: str, default: int) -> int:
    position = _field_position(meta, table, index)
    return default if position is None else int(_unpack(fmt, meta, position)[0])


def _field_table(meta: memoryview, table: int, index: int) -> int:
    position = _field_position(meta, table, index)
    if position is None:
        raise ValueError("an Arrow message lacks its header")
    return _offset(meta, position)


def _structs(meta: memoryview, table: int, index: int) -> list[tuple[int, int]]:
    """A vector of two-long structs (a batch's buffers: offset and length in the body)."""
    position = _field_position(meta, table, index)
    if position is None:
        return []
    vector = _offset(meta, position)
    (count,) = _unpack("<I", meta, vector)
    if vector + 4 + 16 * count > len(meta):
        raise ValueError("an Arrow message points outside itself")
    return [(int(o), int(n)) for o, n in (_unpack("<qq", meta, vector + 4 + 16 * i) for i in range(count))]
