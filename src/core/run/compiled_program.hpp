// CompiledProgram: a VM's procedures laid out as flat nodes that one tight loop runs. Children are
// node positions rather than indices to look up, a step's outcome is a tag, a double and a title
// id rather than a variant holding a string, formulas are postfix code with their constant parts
// folded (in float formulas), and predicates on dates and quantities are typed comparisons. Decimal
// formulas and matrices run the same code on decimal operands. Procedures it does not model run
// through the interpreter from the same frame, so every result, title, signal and refusal is the
// interpreter's own.
// Made for one version of a VM, read-only afterwards: any number of threads may run it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/demand.hpp"
#include "core/base/environment.hpp"
#include "core/formulae/ast.hpp"
#include "core/program/predicates.hpp"
#include "core/base/decimal_number.hpp"
#include "core/base/result.hpp"
#include "core/base/rounding.hpp"

namespace calvora {

class VM;
class Matrix;
struct GetVariable;

class CompiledProgram {
public:
    // Lays out every procedure `vm` holds. The VM must not change while this program lives.
    explicit CompiledProgram(const VM& vm);

    // What vm.execute(demand, entry) gives without a trace or reuse, identical in every respect.
    ProcessResult execute(const UnitaryDemand& demand, ProcedureIndex entry) const;
    // The same execution's value only: nothing when undefined, and no title is made.
    std::optional<double> execute_value(const UnitaryDemand& demand, ProcedureIndex entry) const;

    // The outcome of one step, as the executor passes it around.
    struct Outcome {
        enum Kind : std::uint8_t { Value = 0, Undefined = 1, Signal = 2, RegistryError = 3 };
        double value;
        std::uint32_t title;  // Undefined: an id into the program's titles, or a run's own
        std::uint8_t kind;
    };

    enum class Op : std::uint8_t {
        Constant, Undefined, Attribute, Variable, SetEnv, SetFallback, Identity, Round, Ceil, Floor,
        Formula, Branch, BacktrackingBranch, ValueBranch, ValueBacktrackingBranch, Matrix, Quantity,
        Minimum, Maximum, DecimalFormula, DecimalMatrix, Interpret
    };
    struct Node {
        Op op = Op::Interpret;
        RoundingMethod method = RoundingMethod::Up;  // Round; decimal ops that round (`rounds`)
        std::uint8_t digits = 0;
        bool rounds = false;
        std::uint32_t a = 0, b = 0, c = 0;  // children, ranges or title ids, by op
        double value = 0;
        const void* data = nullptr;  // the procedure's own data the op reads (Interpret: the procedure)
    };
    // A predicate as the executor tests it: typed bounds for the usual kinds.
    struct PredicateTest {
        enum class Kind : std::uint8_t { Date, StartDate, Quantity, Value, Always, Never, Other };
        Kind kind = Kind::Other;
        bool has_lower = false, has_upper = false;
        double lower = 0, upper = 0;
        BareDateTime date_lower, date_upper;
        const Predicate* predicate = nullptr;
        std::uint32_t child = 0;
    };
    struct FormulaOp {
        enum Kind : std::uint8_t { Literal, Variable, Substep, Missing, Add, Sub, Mult, Div, Negate };
        Kind kind;
        // Substep: the child node; Variable, Missing: the title id; Literal of a decimal formula:
        // its shortest decimal form in decimal_literals_
        std::uint32_t arg = 0;
        double value = 0;
        const AST::Variable* variable = nullptr;
    };
    struct FormulaCode {
        std::uint32_t begin = 0, size = 0, depth = 1;
    };

private:
    friend class CompiledRun;

    std::uint32_t title_id(Title title);
    // `innermost`, when given, is the overriding layer the formula always runs under: the names it
    // binds are constants of the formula.
    // Operations on literals are computed once here: in float, or for a `decimal` formula only
    // where the float result holds the decimal one exactly.
    std::uint32_t compile_formula(const AST& ast, const std::vector<ProcedureIndex>& substeps,
                                  const Environment* innermost = nullptr, bool decimal = false);
    std::uint32_t node_of(ProcedureIndex index) const;
    PredicateTest compile_test(const Predicate& predicate, std::uint32_t child, bool on_value) const;

    const VM& vm_;
    std::vector<Node> nodes_;  // one per procedure, in the VM's registration order
    std::vector<Title> titles_;
    std::vector<PredicateTest> tests_;
    std::vector<std::uint32_t> children_;
    std::vector<FormulaOp> formula_ops_;
    std::vector<std::optional<DecimalNumber>> decimal_literals_;
    std::vector<FormulaCode> formulas_;
};

}  // namespace calvora
