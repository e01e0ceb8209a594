// UnitaryDemand instances: an immutable engine demand behind a shared pointer, so that batches can
// read it with the interpreter lock released while the Python object keeps it alive.
#pragma once

#include <Python.h>

#include <memory>

#include "core/base/demand.hpp"
#include "ext/types.hpp"

namespace calvora::ext {

using DemandValue = std::shared_ptr<const UnitaryDemand>;

// The engine demand of a UnitaryDemand instance (shared, immutable); TypeError otherwise.
bool to_demand(PyObject* o, DemandValue& out);
// The same without touching the shared count: valid while `o` is alive. Raises like to_demand.
bool to_demand_ref(PyObject* o, const UnitaryDemand*& out);
// A new UnitaryDemand instance; nullptr with an error set.
PyObject* new_unitary_demand(const ModuleState& state, DemandValue demand);

}  // namespace calvora::ext
