// Recording a traced execution: steps open in visiting order and close with their outcomes.
#include "core/run/trace.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace calvora {

namespace {

// Clamps rather than wraps: any count above 4294967295 is stored as 4294967295.
std::uint32_t narrow(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Past kMaxSteps a step is counted in omitted_ and kUnrecorded is still pushed, so open_ keeps one
// entry per open step and each later leave pops the right one. Depth counts every open step,
// recorded or not.
std::size_t Trace::enter(ProcedureIndex procedure, std::string_view kind) {
    if (steps_.size() >= kMaxSteps) {
        ++omitted_;
        open_.push_back(kUnrecorded);
        return kUnrecorded;
    }
    TraceStep& step = steps_.emplace_back();
    step.depth = narrow(open_.size());
    step.procedure = procedure;
    step.kind = kind;
    open_.push_back(steps_.size() - 1);
    return steps_.size() - 1;
}

// Pops unconditionally, so each leave must pair with the most recent unmatched enter. An
// unrecorded handle only pops.
void Trace::leave(std::size_t handle, const ProcessOutcome& outcome) {
    open_.pop_back();
    if (handle == kUnrecorded) return;
    TraceStep& step = steps_[handle];
    if (const auto* result = std::get_if<ProcessResult>(&outcome)) {
        if (result->is_value()) {
            step.outcome = StepOutcome::Value;
            step.value = result->as_value();
        } else {
            step.outcome = StepOutcome::Undefined;
            step.title = result->title();
        }
    } else if (std::holds_alternative<BacktrackingSignal>(std::get<ProcessError>(outcome))) {
        step.outcome = StepOutcome::Backtrack;
    } else {
        step.outcome = StepOutcome::Error;
    }
}

// When the innermost open step went unrecorded, the notes are dropped rather than attached to an
// outer step.
TraceStep* Trace::innermost() noexcept {
    if (open_.empty() || open_.back() == kUnrecorded) return nullptr;
    return &steps_[open_.back()];
}

void Trace::note_branch(std::size_t position) {
    if (TraceStep* step = innermost()) step->branch = narrow(position);
}

void Trace::note_backtrack() {
    if (TraceStep* step = innermost()) ++step->backtracks;
}

void Trace::note_row(std::size_t row) {
    if (TraceStep* step = innermost()) step->row = narrow(row);
}

// Only a root that is undefined with a title yields a decision. Scanning in visiting order, the
// first undefined step with that same title whose direct children include no undefined one is the
// decider. For root R (undefined T) with child A (undefined T) whose children all give values or
// backtrack, R passes on and A decides.
Decision decision_of(const std::vector<TraceStep>& steps) {
    Decision out;
    if (steps.empty() || steps[0].outcome != StepOutcome::Undefined || !steps[0].title) return out;
    const std::string& title = *steps[0].title;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const TraceStep& step = steps[i];
        if (step.outcome != StepOutcome::Undefined || !step.title || *step.title != title) continue;
        bool passed_on = false;
        std::optional<ProcedureIndex> tried;
        // Steps are laid out depth-first, so a step's subtree is the run of later steps deeper
        // than it. Only depth + 1 children count, and `tried` keeps the last child that
        // backtracked.
        for (std::size_t j = i + 1; j < steps.size() && steps[j].depth > step.depth; ++j) {
            if (steps[j].depth != step.depth + 1) continue;
            passed_on |= steps[j].outcome == StepOutcome::Undefined;
            if (steps[j].outcome == StepOutcome::Backtrack) tried = steps[j].procedure;
        }
        if (!passed_on) {
            out.decider = step.procedure;
            out.tried = tried;
            return out;
        }
    }
    return out;
}

}  // namespace calvora
