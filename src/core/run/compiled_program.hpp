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
#include <string>
#include <type_traits>
#include <vector>

#include "core/base/demand.hpp"
#include "core/base/environment.hpp"
#include "core/formulae/ast.hpp"
#include "core/program/predicates.hpp"
#include "core/program/procedures.hpp"
#include "core/base/decimal_number.hpp"
#include "core/base/result.hpp"
#include "core/base/rounding.hpp"
#include "core/formulae/evaluate.hpp"

namespace calvora {

class VM;
class Matrix;
struct GetVariable;

class CompiledProgram {
public:
    // Lays out every procedure `vm` holds. The VM must not change while this program lives.
    explicit CompiledProgram(const VM& vm);

    struct Scratch;

    // What vm.execute(demand, entry) gives without a trace or reuse, identical in every respect.
    // `scratch`, when given, is this thread's (see Scratch) and makes the answer no different.
    ProcessResult execute(const UnitaryDemand& demand, ProcedureIndex entry, Scratch* scratch = nullptr) const;
    // The same execution's value only: nothing when undefined, and no title is made.
    std::optional<double> execute_value(const UnitaryDemand& demand, ProcedureIndex entry,
                                        Scratch* scratch = nullptr) const;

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
    // A node: its op and the fields that op reads, one member of `fields` per group of ops. Plain
    // data of one size for every op, so the nodes of a program lie in one array.
    struct Node {
        struct Constant {
            double value;
        };
        struct Undefined {
            std::uint32_t title;
        };
        struct Attribute {
            const std::string* name;
            std::uint32_t missing_title, wrong_type_title;
            std::uint32_t hint;  // where a Scratch remembers the attribute's position in the last demand
        };
        struct Variable {
            const GetVariable* variable;
        };
        struct Scope {  // SetEnv, SetFallback
            const Environment* environment;
            std::uint32_t sub;
        };
        struct Unary {  // Identity, Round, Ceil, Floor
            std::uint32_t sub;
            RoundingMethod method;  // Round
            std::uint8_t digits;    // Round
        };
        struct Formula {  // Formula, DecimalFormula
            std::uint32_t code;  // in formulas_
            std::optional<DecimalRounding> rounding;  // DecimalFormula
        };
        struct Branching {  // Branch, BacktrackingBranch, ValueBranch, ValueBacktrackingBranch
            std::uint32_t first_test, tests;  // tests_[first_test, first_test + tests)
            std::uint32_t source;             // the value branchings' source node
        };
        struct Matrix {  // Matrix, DecimalMatrix
            const calvora::Matrix* matrix;
            std::uint32_t first_row;   // children_[first_row + i]: row i's formula, or kFixedRow
            std::uint32_t first_hint;  // one hint per attribute the matrix names
            std::optional<DecimalRounding> rounding;  // DecimalMatrix
        };
        struct Select {  // Minimum, Maximum
            std::uint32_t first_child, children;  // children_[first_child, first_child + children)
        };
        struct Interpret {
            const Procedure* procedure;
        };
        union Fields {
            Constant constant;
            Undefined undefined;
            Attribute attribute;
            Variable variable;
            Scope scope;
            Unary unary;
            Formula formula;
            Branching branching;
            Matrix matrix;
            Select select;
            Interpret interpret;
            Fields() noexcept : interpret{nullptr} {}
        };

        Op op = Op::Interpret;
        Fields fields;
    };
    static_assert(sizeof(Node) <= 32 && std::is_trivially_copyable_v<Node>);

    // What one thread keeps from one execution to the next: where each attribute the program reads
    // was found in the last demand. Demands of one table, or of one batch, mostly list the same
    // attributes, so the remembered position answers a look-up with one comparison of names.
    // It also keeps the last entry it ran and that entry's node: a loop runs one entry for every
    // demand, and finds it once. Belongs to one thread; made by scratch().
    struct Scratch {
        static constexpr std::uint32_t kNoNode = UINT32_MAX;
        std::vector<std::uint32_t> positions;
        ProcedureIndex entry = 0;
        std::uint32_t node = kNoNode;  // entry's node, once found
    };
    Scratch scratch() const { return Scratch{std::vector<std::uint32_t>(hints_, 0)}; }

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
        // AttributeSubstep, LeafBranchSubstep: a sub-step that reads an attribute, or a branching
        // on the demand whose branches are all constants. Neither runs any step below it, so the
        // formula calls its arm directly rather than through the dispatcher and its stack guard.
        enum Kind : std::uint8_t {
            Literal, Variable, Substep, AttributeSubstep, LeafBranchSubstep, Missing, Add, Sub, Mult, Div, Negate
        };
        Kind kind;
        // Substep and its two kinds: the child node; Variable, Missing: the title id; Literal of a decimal formula:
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
    // How a formula runs its laid-out sub-step `sub`.
    FormulaOp::Kind substep_kind(const Node& sub) const noexcept;
    PredicateTest compile_test(const Predicate& predicate, std::uint32_t child, bool on_value) const;

    const VM& vm_;
    std::vector<Node> nodes_;  // one per procedure, in the VM's registration order
    std::vector<Title> titles_;
    std::vector<PredicateTest> tests_;
    std::vector<std::uint32_t> children_;
    std::vector<FormulaOp> formula_ops_;
    std::vector<std::optional<DecimalNumber>> decimal_literals_;
    std::vector<FormulaCode> formulas_;
    std::uint32_t hints_ = 0;  // a Scratch's positions
};

}  // namespace calvora
