// Formula evaluation: one pass over the postfix nodes with a stack of doubles, so evaluation
// never recurses on the tree's depth and allocates nothing for trees of ordinary depth.
// Sub-procedures are reached through a SubstepRunner, which the formula procedure binds to the
// running process (and tests bind to a script).
#pragma once

#include <optional>
#include <span>

#include "core/base/decimal_number.hpp"
#include "core/formulae/ast.hpp"
#include "core/base/result.hpp"
#include "core/base/rounding.hpp"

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

// Rounding of a decimal result to `digits` fractional digits.
struct DecimalRounding {
    std::uint8_t digits;
    RoundingMethod method;
    bool operator==(const DecimalRounding&) const = default;
};

// As evaluate_ast, same order, undefined results and errors, but in decimal: every leaf (literal,
// variable, sub-procedure value) at its shortest decimal form, every operation's exact result
// rounded to 28 significant digits, ties to even; then, with `rounding`, the result rounded by its
// method on the decimal, and only then made a float. An operation with no decimal result (a
// division by zero, a non-finite leaf) gives the float formula's value, rounded as `round` does.
ProcessOutcome evaluate_ast_decimal(const AST& ast, const ProcessFrame& frame,
                                    std::span<const ProcedureIndex> procedures, SubstepRunner run,
                                    const std::optional<DecimalRounding>& rounding);

// One operand of a decimal evaluation, for executors that run formulas their own way: the decimal
// value, and the float computed alongside, which answers when an operation has no decimal result.
// The decimal is worked on in place: copying optional decimals through temporaries costs more
// than the arithmetic of short numbers.
struct DecimalOperand {
    double binary = 0.0;
    DecimalNumber decimal;
    bool exact = false;  // whether `decimal` holds the value

    static DecimalOperand of(double x, const std::optional<DecimalNumber>& form) noexcept {
        return form ? DecimalOperand{x, *form, true} : DecimalOperand{x, {}, false};
    }
    static DecimalOperand of(double x) noexcept { return of(x, DecimalNumber::from_double(x)); }
    void apply(BinaryOperator op, const DecimalOperand& rhs) noexcept {
        switch (op) {
            case BinaryOperator::Add: binary = binary + rhs.binary; break;
            case BinaryOperator::Sub: binary = binary - rhs.binary; break;
            case BinaryOperator::Mult: binary = binary * rhs.binary; break;
            case BinaryOperator::Div: binary = binary / rhs.binary; break;
        }
        if (!exact || !rhs.exact) {
            exact = false;
            return;
        }
        switch (op) {
            case BinaryOperator::Add: exact = add_to(decimal, rhs.decimal); break;
            case BinaryOperator::Sub: exact = add_to(decimal, calvora::negate(rhs.decimal)); break;
            case BinaryOperator::Mult: exact = multiply_by(decimal, rhs.decimal); break;
            case BinaryOperator::Div: {
                const std::optional<DecimalNumber> quotient = divide(decimal, rhs.decimal);
                if (quotient) decimal = *quotient;
                exact = quotient.has_value();
                break;
            }
        }
    }
    void negate() noexcept {
        binary = -binary;
        if (exact) decimal = calvora::negate(decimal);
    }
};
// The value a decimal formula gives for its final operand: the decimal rounded by `rounding` when
// given, made a float; without a decimal, the float rounded as `round` does.
double decimal_result(const DecimalOperand& x, const std::optional<DecimalRounding>& rounding) noexcept;

// How formulas of a decimal procedure compute: in decimal, then rounded when `rounding` is given.
struct DecimalEvaluation {
    std::optional<DecimalRounding> rounding;
    bool operator==(const DecimalEvaluation&) const = default;
};

// `value` taken at its shortest decimal form and rounded by `decimal.rounding` (unchanged without
// one): what a decimal procedure gives for a fixed number. A non-finite value comes back unchanged.
double round_shortest(double value, const DecimalEvaluation& decimal) noexcept;

}  // namespace calvora
