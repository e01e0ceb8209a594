// One parallel_for over the whole batch; oneTBB's default pool (one worker per logical
// processor) splits it adaptively. Nothing shared is written: each slot belongs to one task.
#include "core/batch.hpp"

#include "core/parallel.hpp"

namespace calvora {

std::vector<BatchResult> execute_batch(const VM& vm, ProcedureIndex entry,
                                       std::span<const UnitaryDemand* const> demands) {
    std::vector<BatchResult> results(demands.size());
    parallel_for(tbb::blocked_range<std::size_t>(0, demands.size()), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            results[i] = vm.execute_value(*demands[i], entry);
        }
    });
    return results;
}

}  // namespace calvora
