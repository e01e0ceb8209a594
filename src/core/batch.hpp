// Batch execution: many demands through one program on the process-wide work-stealing pool.
// The caller owns the demands and keeps the VM unchanged for the duration of the call.
#pragma once

#include <span>
#include <vector>

#include "core/vm.hpp"

namespace calvora {

// results[i] is the result of demands[i], whatever order the workers finish in. An InternalError
// raised in a worker is rethrown on the calling thread once every worker has stopped.
std::vector<ProcessResult> execute_batch(const VM& vm, ProcedureIndex entry,
                                         std::span<const UnitaryDemand* const> demands);

}  // namespace calvora
