// Procedure: the closed set of procedure variants a program is made of. Procedures name their
// sub-procedures by index; the VM owns them all. Copies are deep.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/environment.hpp"
#include "core/formulae/ast.hpp"
#include "core/formulae/evaluate.hpp"
#include "core/program/matrix.hpp"
#include "core/program/period.hpp"
#include "core/program/predicates.hpp"
#include "core/base/result.hpp"
#include "core/base/rounding.hpp"

namespace calvora {

struct ReturnConstant {
    double value;
};
struct ReturnUndefined {
    std::optional<std::string> title;
};
struct GetAttribute {
    std::string name;
};
struct GetVariable {
    GetVariable(std::string variable, double fallback)
        : name(std::move(variable)), default_value(fallback), name_hash(Environment::hash(name)) {}
    std::string name;
    double default_value;
    // Hashed once here rather than at every execution, as formulas keep their variables' hashes.
    std::size_t name_hash;
};
struct SetEnv {
    Environment environment;
    ProcedureIndex sub;
};
struct SetFallback {
    Environment environment;
    ProcedureIndex sub;
};
struct Identity {
    ProcedureIndex sub;
};
struct Round {
    std::uint8_t digits;
    RoundingMethod method;
    ProcedureIndex sub;
};
struct Ceil {
    ProcedureIndex sub;
};
struct Floor {
    ProcedureIndex sub;
};
// Substep k of the formula names procedures[k - 1].
struct FormulaProcedure {
    Formula formula;
    std::vector<ProcedureIndex> procedures;
};

// The formula computed in decimal (see evaluate_ast_decimal), rounded on the decimal result
// when `rounding` is given.
struct DecimalFormulaProcedure {
    Formula formula;
    std::vector<ProcedureIndex> procedures;
    DecimalEvaluation decimal;
};
// The matrix with its row results computed in decimal and rounded as a DecimalFormulaProcedure.
struct DecimalMatrix {
    Matrix matrix;
    DecimalEvaluation decimal;
};
// The demand's quantity.
struct GetQuantity {};

// The smallest or largest of the sub-procedures' values: every one runs in order, an error
// (a backtracking signal) ends the run at once, and the first undefined one is the result.
struct Minimum {
    std::vector<ProcedureIndex> procedures;
};
struct Maximum {
    std::vector<ProcedureIndex> procedures;
};

// Runs the procedure of the first branch whose predicate holds.
struct MatchBranch {
    BranchList branches;
};
// As MatchBranch, but a branch that signals backtracking hands over to the next matching one.
struct MatchBacktrackingBranch {
    BranchList branches;
};
// Branches on the value of `source`, run first in the caller's frame: its undefined result or
// its error is the branching's outcome. The predicates are Value ranges, then Otherwise; with
// `backtracking`, the branches run as MatchBacktrackingBranch runs them.
struct MatchValueBranch {
    ProcedureIndex source;
    BranchList branches;
    bool backtracking;
};

using Procedure = std::variant<ReturnConstant, ReturnUndefined, GetAttribute, GetVariable, SetEnv,
                               SetFallback, Identity, Round, Ceil, Floor, FormulaProcedure, MatchBranch,
                               MatchBacktrackingBranch, Matrix, DecimalFormulaProcedure, DecimalMatrix,
                               GetQuantity, Minimum, Maximum, MatchValueBranch, Period>;

// Calls `visit(index)` for every sub-procedure index `procedure` holds, in checking order; stops
// at the first call that returns false.
template <class Visit>
void for_each_subprocedure(const Procedure& procedure, Visit&& visit) {
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (requires { p.procedures; }) {
                for (ProcedureIndex i : p.procedures)
                    if (!visit(i)) return;
            } else if constexpr (std::is_same_v<T, MatchValueBranch>) {
                if (!visit(p.source)) return;
                for (const Branch& branch : p.branches)
                    if (!visit(branch.procedure)) return;
            } else if constexpr (requires { p.branches; }) {
                for (const Branch& branch : p.branches)
                    if (!visit(branch.procedure)) return;
            } else if constexpr (requires { p.sub; }) {
                visit(p.sub);
            } else {
                static_assert(std::is_same_v<T, ReturnConstant> || std::is_same_v<T, ReturnUndefined> ||
                              std::is_same_v<T, GetAttribute> || std::is_same_v<T, GetVariable> ||
                              std::is_same_v<T, Matrix> || std::is_same_v<T, DecimalMatrix> ||
                              std::is_same_v<T, GetQuantity> || std::is_same_v<T, Period>);
            }
        },
        procedure);
}

}  // namespace calvora
