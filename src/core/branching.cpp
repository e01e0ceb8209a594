// Dispatch arms of the plain and backtracking branching procedures.
#include "core/branching.hpp"

namespace calvora {

// Branches are tried in list order, so when several predicates hold the earliest one wins and
// later predicates are not evaluated.
ProcessOutcome BranchingProcedure::execute_in_frame(const Process& process, const ProcessFrame& frame,
                                                    const UnitaryDemand& demand) const {
    for (const Branch& branch : branches_) {
        if (!holds(branch, demand)) continue;
        // The traced index is the branch's position in the list, got from the pointer difference
        // into the span.
        if (Trace* trace = process.trace()) [[unlikely]]
            trace->note_branch(static_cast<std::size_t>(&branch - branches_.data()));
        return process.execute_in_frame(frame, demand, branch.procedure);
    }
    return ProcessResult::fixed_undefined(kNoBranchMatchedTitle);
}

ProcessOutcome BranchingProcedure::execute_in_frame_with_backtracking(const Process& process,
                                                                      const ProcessFrame& frame,
                                                                      const UnitaryDemand& demand) const {
    for (const Branch& branch : branches_) {
        if (!holds(branch, demand)) continue;
        ProcessOutcome outcome = process.execute_in_frame(frame, demand, branch.procedure);
        const auto* error = std::get_if<ProcessError>(&outcome);
        // Any outcome other than a backtracking signal ends the search: a value, an undefined
        // result or a registry error goes back to the caller as it is.
        if (!error || !std::holds_alternative<BacktrackingSignal>(*error)) {
            if (Trace* trace = process.trace()) [[unlikely]]
                trace->note_branch(static_cast<std::size_t>(&branch - branches_.data()));
            return outcome;
        }
        // A signal means the chosen branch found no answer deeper down; the trace records the
        // retreat and the loop tries the next holding branch.
        if (Trace* trace = process.trace()) [[unlikely]]
            trace->note_backtrack();
    }
    // Level 1 is the outermost backtracking branching on this path: nobody is left to catch a
    // signal, so the miss is final.
    if (frame.backtracking_level() > 1) return ProcessError{BacktrackingSignal{}};
    return ProcessResult::fixed_undefined(kNoMatchingBranchTitle);
}

ProcessOutcome execute_procedure(const Process& process, const MatchBranch& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    // Built without a value, so holds() calls the demand-only form of each predicate.
    return BranchingProcedure(procedure.branches).execute_in_frame(process, frame, demand);
}

ProcessOutcome execute_procedure(const Process& process, const MatchBacktrackingBranch& procedure,
                                 const ProcessFrame& frame, const UnitaryDemand& demand) {
    // The inner frame sits one backtracking level deeper; an empty optional means that level would
    // pass the maximum.
    const std::optional<ProcessFrame> inner = frame.spawn_backtracking_frame();
    if (!inner) return ProcessResult::fixed_undefined(kBacktrackingTooDeepTitle);
    return BranchingProcedure(procedure.branches).execute_in_frame_with_backtracking(process, *inner, demand);
}

}  // namespace calvora
