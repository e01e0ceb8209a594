// Formula evaluation: one pass over the postfix nodes with a stack of doubles, so evaluation
// never recurses on the tree's depth and allocates nothing for trees of ordinary depth.
// Sub-procedures are reached through a SubstepRunner, which the formula procedure binds to the
// running process (and tests bind to a script).
#pragma once

#include <span>

#include "core/formulae/ast.hpp"
#include "core/result.hpp"

namespace calvora {

class ProcessFrame;

// A non-owning reference to a callable ProcessOutcome(ProcedureIndex); it must outlive the call.
class SubstepRunner {
public:
    template <class F>
    explicit SubstepRunner(const F& run) noexcept
        : target_(&run), call_([](const void* target, ProcedureIndex index) -> ProcessOutcome {
              return (*static_cast<const F*>(target))(index);
          }) {}
    ProcessOutcome operator()(ProcedureIndex index) const { return call_(target_, index); }

private:
    const void* target_;
    ProcessOutcome (*call_)(const void*, ProcedureIndex);
};

// Evaluates `ast` left operand before right operand. Substep k runs procedures[k - 1] through
// `run` each time it is reached; an error it returns ends the evaluation at once. A missing
// variable is undefined "Varible {} is missing", a substep beyond the list "IndexError {}".
// Undefined results spread as in the ProcessResult arithmetic: the leftmost one wins.
ProcessOutcome evaluate_ast(const AST& ast, const ProcessFrame& frame,
                            std::span<const ProcedureIndex> procedures, SubstepRunner run);

}  // namespace calvora
