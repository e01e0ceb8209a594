// One parallel_for over the whole batch; oneTBB's default pool (one worker per logical
// processor) splits it adaptively. Nothing shared is written: each slot belongs to one task.
#include "core/run/batch.hpp"

#include "core/base/parallel.hpp"
#include "core/run/compiled_program.hpp"

namespace calvora {

void execute_batch_into(const VM& vm, ProcedureIndex entry, std::span<const UnitaryDemand* const> demands,
                        std::span<BatchResult> results) {
    if (demands.empty()) return;
    const CompiledProgram& program = vm.compiled();
    parallel_for(tbb::blocked_range<std::size_t>(0, demands.size()), [&](const tbb::blocked_range<std::size_t>& range) {
        CompiledProgram::Scratch scratch = program.scratch();
        for (std::size_t i = range.begin(); i != range.end(); ++i)
            results[i] = program.execute_value(*demands[i], entry, &scratch);
    });
}

std::vector<BatchResult> execute_batch(const VM& vm, ProcedureIndex entry,
                                       std::span<const UnitaryDemand* const> demands) {
    std::vector<BatchResult> results(demands.size());
    execute_batch_into(vm, entry, demands, results);
    return results;
}

}  // namespace calvora
