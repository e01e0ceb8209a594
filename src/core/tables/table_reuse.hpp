// Tables priced by their structure. A table's rows are a Cartesian product enumerated with the
// last attribute turning fastest, and most of a program does not read most attributes: a matrix
// keyed by zone and weight band gives the same outcome on every row that agrees on those two.
// Once per program and table, ReusePlan works out for each procedure what it depends on: the
// demand fields it reads, the table attributes that set those fields, and whether variables from
// outside reach it. Each attribute's samples are then grouped into classes that no test of the
// procedure tells apart (two weights in one weight band are one class to a matrix that only asks
// for the band; a procedure that reads the weight itself sees every sample as its own class).
// While a worker enumerates rows, a chosen procedure's complete outcome (value, undefined with its
// title, or backtracking signal) is kept in a dense array indexed by the mixed-radix position of
// its attributes' classes and reused for every later row with the same position.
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

#include "core/base/result.hpp"
#include "core/tables/table_cursor.hpp"

namespace calvora {

class VM;
class ProcessFrame;

// What one program's procedures depend on within one table, and which outcomes are kept.
// Immutable once made; every worker reads one plan.
class ReusePlan {
public:
    // Nothing when no procedure's outcome would be reused often enough to pay for its look-up.
    static std::shared_ptr<const ReusePlan> make(const VM& vm, ProcedureIndex entry, const TablePlan& table);

    struct Dependency {
        std::uint32_t attribute;       // position in the table's attributes
        std::uint64_t stride;          // its weight in the procedure's position
        const std::uint32_t* classes;  // class of each of the attribute's included samples, by digit
    };
    struct Memo {
        std::vector<Dependency> dependencies;
        std::uint64_t size = 1;    // entries: the product of the dependencies' class counts
        std::uint64_t offset = 0;  // where its entries start in a worker's array
    };

    // The memo of the procedure stored at `position` in the VM, or -1.
    std::int32_t memo_at(std::size_t position) const noexcept {
        return position < memo_of_.size() ? memo_of_[position] : -1;
    }
    const Memo& memo(std::int32_t id) const noexcept { return memos_[static_cast<std::size_t>(id)]; }
    std::size_t memo_count() const noexcept { return memos_.size(); }
    std::uint64_t entries() const noexcept { return entries_; }
    std::uint64_t generation() const noexcept { return generation_; }
    // Whether every included sample fits its attribute, so that every row's demand can be built.
    bool every_sample_fits() const noexcept { return every_sample_fits_; }

private:
    std::vector<std::int32_t> memo_of_;  // by VM position
    std::vector<Memo> memos_;
    std::vector<std::vector<std::uint32_t>> class_tables_;  // what the dependencies point into
    std::vector<std::vector<std::uint32_t>> identity_;      // per attribute: every sample its own class
    std::uint64_t entries_ = 0;
    std::uint64_t generation_ = 0;  // unique per plan made: a worker's entries belong to one plan
    bool every_sample_fits_ = true;
};

// One worker's kept outcomes. Not shared between threads.
class ReuseState {
public:
    // Makes the state serve `plan` for rows read through `cursor`; outcomes kept for another plan
    // are dropped.
    void bind(const ReusePlan& plan, const TableCursor& cursor);

    std::int32_t memo_at(std::size_t position) const noexcept { return plan_->memo_at(position); }

    struct Entry {
        double value = 0;
        std::uint32_t title = 0;  // index into titles_ (undefined), the error's kind (registry error)
        std::uint8_t kind = 0;    // Kind below; 0: nothing kept yet
        std::uint8_t level = 0;   // the backtracking level the outcome was found at
    };
    enum Kind : std::uint8_t { Empty = 0, Value = 1, Undefined = 2, Signal = 3, RegistryError = 4 };

    // The entry of memo `id` for the current row.
    Entry& entry(std::int32_t id) noexcept {
        const ReusePlan::Memo& memo = plan_->memo(id);
        std::uint64_t at = memo.offset;
        for (const ReusePlan::Dependency& d : memo.dependencies) at += d.stride * d.classes[digits_[d.attribute]];
        return entries_[at];
    }
    // Memo `id`'s entries, by its position (ReusePlan::Memo's dependencies and strides).
    const Entry* entries(std::int32_t id) const noexcept { return entries_.data() + plan_->memo(id).offset; }
    ProcessOutcome outcome(const Entry& entry) const;
    // The title an Undefined entry keeps (none for id 0).
    const Title& title(const Entry& entry) const noexcept { return titles_[entry.title]; }
    void keep(Entry& entry, const ProcessOutcome& outcome, std::uint8_t level);

private:
    const ReusePlan* plan_ = nullptr;
    std::uint64_t generation_ = 0;
    const std::uint32_t* digits_ = nullptr;
    std::vector<Entry> entries_;
    std::vector<Title> titles_{Title{}};  // 0: no title
    std::unordered_map<std::string, std::uint32_t> title_ids_;
};

// Whether tables are priced with reuse: on unless the environment variable CALVORA_TABLE_REUSE is
// "0" when first asked (a switch for checking that both ways give the same tables).
bool table_reuse_enabled() noexcept;

// The reuse plan of one table for the program last priced through it, and the workers' states,
// lent out one per running worker.
class ReuseCache {
public:
    std::shared_ptr<const ReusePlan> plan_for(const VM& vm, ProcedureIndex entry, const TablePlan& table);
    std::unique_ptr<ReuseState> borrow();
    void give_back(std::unique_ptr<ReuseState> state);

private:
    std::mutex mutex_;
    std::uint64_t version_ = 0;
    ProcedureIndex entry_ = 0;
    bool made_ = false;
    std::shared_ptr<const ReusePlan> plan_;
    std::vector<std::unique_ptr<ReuseState>> idle_;
};

}  // namespace calvora
