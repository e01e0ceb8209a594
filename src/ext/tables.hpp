// TableSpec, the table-generation input (one ProductTable per product, with the Program that
// prices it), and TableChunkGenerator, defined in tables.cpp; this header gives the other table
// entry points (table_stream.cpp) what they read of a TableSpec.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/tables/tables.hpp"
#include "ext/hold.hpp"
#include "ext/pyref.hpp"

namespace calvora::ext {

// One product of a TableSpec: its table and the caller's Program itself, so that procedures
// added to the program later take effect.
struct TableSpecEntry {
    PyRef program;
    ProductTable table;
};

HoldFlag& table_spec_hold(PyObject* spec);
// The product at `index` of the TableSpec `spec`, valid while the spec is held; nullptr with
// IndexError "Product index {} out of range ({} products)" as generate_table raises it.
const TableSpecEntry* find_table_product(PyObject* spec, std::uint64_t index);

}  // namespace calvora::ext
