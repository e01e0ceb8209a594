// TableSpec.table_size and TableSpec.table_stream: a product's table as an Arrow C stream of
// record batches (the PyCapsule stream protocol), defined in table_stream.cpp. They read the
// TableSpec through tables.hpp.
#pragma once

#include <Python.h>

namespace calvora::ext {

PyObject* table_spec_table_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_spec_table_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kTableSizeDoc[];
extern const char kTableStreamDoc[];

}  // namespace calvora::ext
