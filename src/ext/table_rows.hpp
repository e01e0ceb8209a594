// Pricing a range of a table's rows for Python callers, and turning priced rows into the items of
// generate_table and the chunks of TableChunkGenerator. The rows are priced on the pool with the
// interpreter lock released (price_table_rows); Python objects are made from the column buffers
// afterwards, one pass, no intermediate per-row values.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/table_batch.hpp"
#include "core/table_cursor.hpp"

namespace calvora::ext {

// Prices rows [first, first + count) of `plan` with `program` (a Program, borrowed), holding it
// for shared use meanwhile. False with a Python error set: the hold is refused or the program is
// empty (`consumed` false: nothing was drawn), or a row's sample does not fit (ValueError with
// build_demand's message; `consumed` true: the rows count as drawn).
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
