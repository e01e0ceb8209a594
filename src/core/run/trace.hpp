// Trace of one traced execution: a step per procedure visited, parents before their children
// (depth-first order), each with its outcome and, for branchings and matrices, what was chosen.
// Traced and untraced execution run the same arms. A Process without a trace pays one test of a
// null pointer per step and per branch or row choice, and records nothing.
// A trace belongs to the one process (and thread) that records it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace calvora {

enum class StepOutcome : std::uint8_t { Value, Undefined, Backtrack, Error };

struct TraceStep {
    std::uint32_t depth = 0;  // 0 for the entry procedure
    ProcedureIndex procedure = 0;
    std::string_view kind;  // the procedure kind's name (static storage), see procedure_kind_name
    StepOutcome outcome = StepOutcome::Value;
    double value = 0.0;                   // when the outcome is Value
    std::optional<std::string> title;     // when the outcome is Undefined
    std::optional<std::uint32_t> branch;  // branchings: position in the branch list of the branch
                                          // whose outcome was returned (the otherwise branch is last)
    std::optional<std::uint32_t> row;     // matrices: the row that matched
    std::uint32_t backtracks = 0;         // backtracking branchings: signals caught
};

class Trace {
public:
    // Steps past this many are still executed but no longer recorded, so that explaining a
    // runaway program cannot exhaust memory; omitted() counts them.
    static constexpr std::size_t kMaxSteps = std::size_t{1} << 20;

    // Opens the step of a procedure about to run; returns its handle for leave().
    std::size_t enter(ProcedureIndex procedure, std::string_view kind);
    // Closes the innermost open step with the procedure's outcome.
    void leave(std::size_t handle, const ProcessOutcome& outcome);

    // Notes about the innermost open step, made by the arms of branchings and matrices.
    void note_branch(std::size_t position);
    void note_backtrack();
    void note_row(std::size_t row);

    // Forgets every step, keeping the memory for the next execution traced into it.
    void clear() noexcept {
        steps_.clear();
        open_.clear();
        omitted_ = 0;
    }

    const std::vector<TraceStep>& steps() const noexcept { return steps_; }
    std::size_t omitted() const noexcept { return omitted_; }

private:
    static constexpr std::size_t kUnrecorded = static_cast<std::size_t>(-1);
    TraceStep* innermost() noexcept;

    std::vector<TraceStep> steps_;
    std::vector<std::size_t> open_;  // handles of the steps being executed, innermost last
    std::size_t omitted_ = 0;
};

// Which procedures decided an undefined result, read from its trace: `decider` is the first
// undefined step with the entry's title that passed on no undefined result of a step directly
// under it (the one that made the title itself); `tried` is, of the steps directly under the
// decider, the last one that backtracked (a backtracking branching whose every branch found
// nothing says why through it). Both empty where the trace holds no such step (a priced
// result, an untitled one). What a reason names is then only what these procedures test.
struct Decision {
    std::optional<ProcedureIndex> decider;
    std::optional<ProcedureIndex> tried;
};
Decision decision_of(const std::vector<TraceStep>& steps);

}  // namespace calvora
