// Batch execution: many demands through one program on the process-wide work-stealing pool.
// The caller owns the demands and keeps the VM unchanged for the duration of the call.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/run/vm.hpp"

namespace calvora {

// The result of one demand of a batch: its number, or nothing when undefined. Titles serve
// diagnosis inside the engine and never cross the batch boundary, so a batch result stays a
// small trivially-copyable value (a tenth of the memory traffic of a full ProcessResult).
using BatchResult = std::optional<double>;

// results[i] is the result of demands[i], whatever order the workers finish in. An InternalError
// raised in a worker is rethrown on the calling thread once every worker has stopped.
std::vector<BatchResult> execute_batch(const VM& vm, ProcedureIndex entry,
                                       std::span<const UnitaryDemand* const> demands);
// As execute_batch, into `results` (as many as the demands), for a caller that owns the memory.
void execute_batch_into(const VM& vm, ProcedureIndex entry, std::span<const UnitaryDemand* const> demands,
                        std::span<BatchResult> results);

}  // namespace calvora
