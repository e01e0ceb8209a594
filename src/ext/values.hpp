// Conversions of the engine's typed values (numbers, strings, date-times, durations, references)
// and attribute maps between Python objects and engine values. Converters return false with a
// Python error set (see convert.hpp for convert()); from_* return new references or nullptr.
#pragma once

#include <Python.h>

#include <optional>

#include "core/base/demand.hpp"
#include "core/base/values.hpp"
#include "ext/types.hpp"

namespace calvora::ext {

// Binds the datetime C API for this layer; false with a Python error set.
bool import_datetime_api();

bool to_typed_value(PyObject* o, TypedValue& out);
bool to_optional_typed_value(PyObject* o, std::optional<TypedValue>& out);
bool to_datetime(PyObject* o, BareDateTime& out);
bool to_optional_datetime(PyObject* o, std::optional<BareDateTime>& out);
bool to_timedelta(PyObject* o, BareTimeDelta& out);
bool to_reference_tuple(PyObject* o, calvora::ExternalObject& out);
bool to_attr_map(PyObject* o, AttrMap& out);

PyObject* from_typed_value(const ModuleState& state, const TypedValue& v);
PyObject* from_datetime(const BareDateTime& v);
PyObject* from_timedelta(const BareTimeDelta& v);

}  // namespace calvora::ext
