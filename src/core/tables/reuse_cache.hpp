// The reuse plans and outcome caches of one table. A table is priced again and again (chunk after
// chunk, batch after batch, often by the same program), so its reuse plan is made once per
// program version and entry, and each worker's outcome cache is lent out and given back rather
// than filled afresh. The plan itself is table_reuse.hpp's ReusePlan.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/result.hpp"
#include "core/run/outcome_cache.hpp"

namespace calvora {

class VM;
class TablePlan;
class ReusePlan;

// The reuse plan of one table for the program last priced through it, and the workers' states,
// lent out one per running worker.
class ReuseCache {
public:
    std::shared_ptr<const ReusePlan> plan_for(const VM& vm, ProcedureIndex entry, const TablePlan& table);
    std::unique_ptr<OutcomeCache> borrow();
    void give_back(std::unique_ptr<OutcomeCache> state);

private:
    std::mutex mutex_;
    std::uint64_t version_ = 0;
    ProcedureIndex entry_ = 0;
    bool made_ = false;
    std::shared_ptr<const ReusePlan> plan_;
    std::vector<std::unique_ptr<OutcomeCache>> idle_;
};

}  // namespace calvora
