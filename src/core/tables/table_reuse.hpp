// Tables priced by their structure. A table's rows are a Cartesian product enumerated with the
// last attribute turning fastest, and most of a program does not read most attributes: a matrix
// keyed by zone and weight band gives the same outcome on every row that agrees on those two.
// Once per program and table, ReusePlan works out for each procedure what it depends on: the
// demand fields it reads, the table attributes that set those fields, and whether variables from
// outside reach it. Each attribute's samples are then grouped into classes that no test of the
// procedure tells apart (two weights in one weight band are one class to a matrix that only asks
// for the band; a procedure that reads the weight itself sees every sample as its own class).
// While a worker enumerates rows, a chosen procedure's complete outcome (value, undefined with its
// title, or backtracking signal) is kept in the worker's OutcomeCache (run/outcome_cache.hpp), a
// dense array indexed by the mixed-radix position of its attributes' classes, and reused for
// every later row with the same position.
// The reuse is exact: a procedure's outcome is a function of the fields it reads, of the
// variables in its frame (only procedures no outside variable reaches are chosen, or ones always
// run in the empty root frame) and of the frame's backtracking level (kept with each outcome).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/run/outcome_cache.hpp"
#include "core/tables/reuse_cache.hpp"
#include "core/tables/table_cursor.hpp"

namespace calvora {

class VM;
class ProcessFrame;

// What one program's procedures depend on within one table, and which outcomes are kept: the
// layout of the workers' outcome caches, with the class tables its dependencies point into.
// Immutable once made; every worker reads one plan.
class ReusePlan : public OutcomeLayout {
public:
    // Nothing when no procedure's outcome would be reused often enough to pay for its look-up.
    static std::shared_ptr<const ReusePlan> make(const VM& vm, ProcedureIndex entry, const TablePlan& table);

    // Whether every included sample fits its attribute, so that every row's demand can be built.
    bool every_sample_fits() const noexcept { return every_sample_fits_; }

private:
    std::vector<std::vector<std::uint32_t>> class_tables_;  // what the dependencies point into
    std::vector<std::vector<std::uint32_t>> identity_;      // per attribute: every sample its own class
    bool every_sample_fits_ = true;
};

// Whether tables are priced with reuse: on unless the environment variable CALVORA_TABLE_REUSE is
// "0" when first asked (a switch for checking that both ways give the same tables).
bool table_reuse_enabled() noexcept;

}  // namespace calvora
