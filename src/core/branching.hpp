// Branching: the evaluator of a branch list, for plain and for backtracking branching.
// A backtracking branching runs its branches in a frame one level deeper than its caller's; the
// level tells a source with no answer (an exhausted inner branching, a matrix with no matching
// row) that an enclosing backtracking branching is there to try the next alternative.
#pragma once

#include <span>

#include "core/predicates.hpp"
#include "core/vm.hpp"

namespace calvora {

inline constexpr const char* kNoBranchMatchedTitle = "No branch matched";
inline constexpr const char* kNoMatchingBranchTitle = "No matching branch";
// Title of the result of a backtracking branching whose frame would need a level above the
// maximum; no signal can be raised there, so the search is refused as a whole.
inline constexpr const char* kBacktrackingTooDeepTitle = "Backtracking branches nested too deeply";

// Made for one evaluation; refers to the procedure's own list, which must outlive it.
class BranchingProcedure {
public:
    explicit BranchingProcedure(std::span<const Branch> branches) noexcept : branches_(branches) {}
    // A branching on `value`, which its Value predicates test.
    BranchingProcedure(std::span<const Branch> branches, double value) noexcept
        : branches_(branches), value_(value) {}

    // The first branch whose predicate holds runs in `frame`; its outcome is returned unchanged.
    // No branch holds: undefined "No branch matched", never a signal.
    ProcessOutcome execute_in_frame(const Process& process, const ProcessFrame& frame,
                                    const UnitaryDemand& demand) const;
    // `frame` is the one already spawned for this branching (level >= 1). Branches whose
    // predicate holds run in turn until one answers with a result or a registry error; a
    // backtracking signal moves on to the next. Exhausted: a signal when another backtracking
    // branching encloses this one (level > 1), else undefined "No matching branch".
    ProcessOutcome execute_in_frame_with_backtracking(const Process& process, const ProcessFrame& frame,
                                                      const UnitaryDemand& demand) const;

private:
    bool holds(const Branch& branch, const UnitaryDemand& demand) const noexcept {
        return value_ ? branch.predicate.execute_predicate(demand, *value_) : branch.predicate.execute_predicate(demand);
    }

    std::span<const Branch> branches_;
    std::optional<double> value_;
};

}  // namespace calvora
