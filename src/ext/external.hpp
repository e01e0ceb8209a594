// ExternalObject instances made from engine references (see external.cpp).
#pragma once

#include <Python.h>

#include "core/base/values.hpp"
#include "ext/types.hpp"

namespace calvora::ext {

// A new reference to an instance of the base class ExternalObject; nullptr with an error set.
PyObject* new_external_object(const ModuleState& state, calvora::ExternalObject value);

}  // namespace calvora::ext
