// The process-wide type objects of the module, and the conversions of typed values, date-times
// and durations between Python objects and engine values.
// Type objects are heap types created once per process (the module declares it does not support
// several interpreters) and kept here; nothing else in this layer is global.
#pragma once

#include <Python.h>

#include <memory>

#include "core/demand.hpp"
#include "core/values.hpp"
#include "ext/binding.hpp"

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
    PyObject* internal_error = nullptr;  // derives directly from BaseException
};

// Valid once ensure_types() has succeeded.
const Types& types() noexcept;
// Creates every type object the first time it is called. False with a Python error set.
bool ensure_types();

struct ExternalObjectObject {
    PyObject_HEAD
    calvora::ExternalObject value;
};

// Immutable: its engine demand is shared with batches, which read it with the lock released.
struct UnitaryDemandObject {
    PyObject_HEAD
    std::shared_ptr<const calvora::UnitaryDemand> demand;
};

// Converters (false with a Python error set; see binding.hpp for convert()).
bool to_typed_value(PyObject* o, TypedValue& out);
bool to_optional_typed_value(PyObject* o, std::optional<TypedValue>& out);
bool to_datetime(PyObject* o, BareDateTime& out);
bool to_optional_datetime(PyObject* o, std::optional<BareDateTime>& out);
bool to_timedelta(PyObject* o, BareTimeDelta& out);
bool to_reference_tuple(PyObject* o, calvora::ExternalObject& out);
bool to_attr_map(PyObject* o, AttrMap& out);
// The engine demand of a UnitaryDemand instance (shared, immutable).
bool to_demand(PyObject* o, std::shared_ptr<const calvora::UnitaryDemand>& out);
// The same without touching the shared count: valid while `o` is alive. Raises like to_demand.
bool to_demand_ref(PyObject* o, const calvora::UnitaryDemand*& out);

// New references; nullptr with a Python error set.
PyObject* from_typed_value(const TypedValue& v);
PyObject* from_datetime(const BareDateTime& v);
PyObject* from_timedelta(const BareTimeDelta& v);
PyObject* new_external_object(const calvora::ExternalObject& v);  // always the base class
PyObject* new_unitary_demand(std::shared_ptr<const calvora::UnitaryDemand> demand);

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

}  // namespace calvora::ext
