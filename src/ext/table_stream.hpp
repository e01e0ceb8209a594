// TableSpec.table_size and TableSpec.table_stream: a product's table as an Arrow C stream of
// record batches (the PyCapsule stream protocol), defined in table_stream.cpp; and what they need
// from a TableSpec, defined beside it in tables.cpp.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/tables.hpp"
#include "ext/hold.hpp"

namespace calvora::ext {

// One product of a TableSpec, borrowed: valid while the spec is held.
struct TableProduct {
    PyObject* program = nullptr;  // the product's Program
    const ProductLayout* layout = nullptr;
};

HoldFlag& table_spec_hold(PyObject* spec);
// Raises IndexError "Product index {} out of range ({} products)" as generate_table does.
bool find_table_product(PyObject* spec, std::uint64_t index, TableProduct& out);

PyObject* table_spec_table_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_spec_table_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kTableSizeDoc[];
extern const char kTableStreamDoc[];

}  // namespace calvora::ext
