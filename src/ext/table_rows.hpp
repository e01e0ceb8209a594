// Pricing a range of a table's rows for Python callers, and turning priced rows into the items of
// generate_table and the chunks of TableChunkGenerator. The rows are priced on the pool with the
// interpreter lock released (price_table_rows); Python objects are made from the column buffers
// afterwards, one pass, no intermediate per-row values.
#pragma once

#include <Python.h>

#include <cstdint>
#include <variant>

#include "core/tables/table_batch.hpp"
#include "core/tables/table_cursor.hpp"
#include "ext/long_call.hpp"

namespace calvora::ext {

// Prices rows [first, first + count) as price_table_rows does, with the interpreter lock released
// and in slices between which signals are handled (long_call.hpp). The caller holds the lock and
// keeps the VM and plan unchanged. False with the handler's error set (KeyboardInterrupt) when
// interrupted; `out` is then left as it was. `pace`, when given, sizes the slices from the pace of
// earlier calls (a stream's batches after one another); otherwise the first slice measures it.
bool price_rows_interruptibly(const VM& vm, ProcedureIndex entry, const TablePlan& plan, std::uint64_t first,
                              std::size_t count, bool titles, std::variant<PricedRows, RowFailure>& out,
                              SliceClock* pace = nullptr);

// Prices rows [first, first + count) of `plan` with `program` (a Program, borrowed), holding it
// for shared use meanwhile. False with a Python error set: the hold is refused, the program is
// empty or a signal handler raised (`consumed` false: nothing was drawn), or a row's sample does
// not fit (ValueError with build_demand's message; `consumed` true: the rows count as drawn).
bool price_rows(PyObject* program, const TablePlan& plan, std::uint64_t first, std::size_t count, PricedRows& out,
                bool& consumed);

// Stores rows.count items (indices, price) into `list` from position `at` on: `indices` a list of
// ints, `price` a float or None. False with a Python error set.
bool store_table_items(const PricedRows& rows, std::size_t width, PyObject* list, std::size_t at);
// The chunk (combinations, prices) of TableChunkGenerator.__next__. New reference.
PyObject* chunk_of(const PricedRows& rows, std::size_t width);
// The whole table as generate_table's list. New reference.
PyObject* table_items(PyObject* program, const TablePlan& plan);

}  // namespace calvora::ext
