// The process-wide type objects of the module. They are heap types created once per process (the
// module declares it does not support several interpreters) and kept here; nothing else in this
// layer is global.
#pragma once

#include <Python.h>

namespace calvora::ext {

struct Types {
    PyTypeObject* program = nullptr;
    PyTypeObject* null_demand = nullptr;
    PyTypeObject* external_object = nullptr;
    PyTypeObject* price_wrapper = nullptr;
    PyTypeObject* unitary_demand = nullptr;
    PyTypeObject* matrix_procedure = nullptr;
    PyTypeObject* matrix_row = nullptr;
    PyTypeObject* table_spec = nullptr;
    PyTypeObject* table_chunk_generator = nullptr;
    PyTypeObject* table_stream = nullptr;
    PyTypeObject* arrow_prices = nullptr;
    PyObject* internal_error = nullptr;  // derives directly from BaseException
};

// Valid once ensure_types() has succeeded.
const Types& types() noexcept;
// Creates every type object the first time it is called. False with a Python error set.
bool ensure_types();

// Type constructors, one per class, defined beside each class.
PyTypeObject* create_program_type();
PyTypeObject* create_null_demand_type();
PyTypeObject* create_external_object_type();
PyTypeObject* create_price_wrapper_type();
PyTypeObject* create_unitary_demand_type();
PyTypeObject* create_matrix_procedure_type();
PyTypeObject* create_matrix_row_type();
PyTypeObject* create_table_spec_type();
PyTypeObject* create_table_chunk_generator_type();
PyTypeObject* create_table_stream_type();
PyTypeObject* create_arrow_prices_type();

}  // namespace calvora::ext
