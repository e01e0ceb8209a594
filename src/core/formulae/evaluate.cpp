// Formula evaluation, in binary floating point or in decimal.
// An undefined result needs no arithmetic of its own: combining results keeps the leftmost
// undefined operand, so a whole tree is undefined exactly when one of its leaves is, and then
// it is the first undefined leaf in evaluation order. Evaluation therefore runs on doubles,
// remembers that first undefined leaf, and builds its title only if the formula ends with it.
#include "core/formulae/evaluate.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/base/decimal_number.hpp"
#include "core/base/frame.hpp"
#include "core/base/titles.hpp"

namespace calvora {

namespace {

// Operands held on the C stack; deeper trees (long right-nested chains) use the heap.
constexpr std::size_t kInlineStackDepth = 32;

std::string missing_title(const AST::Node& leaf) {
    if (const auto* variable = std::get_if<AST::Variable>(&leaf))
        return missing_variable_title(variable->name);
    return missing_substep_title(std::get<AST::Substep>(leaf).number);
}

// Binary floating point: the formula language's own arithmetic.
struct FloatArithmetic {
    using Value = double;
    static Value leaf(double x) noexcept { return x; }
    static void apply(BinaryOperator op, Value& lhs, Value rhs) noexcept {
        switch (op) {
            case BinaryOperator::Add: lhs = lhs + rhs; break;
            case BinaryOperator::Sub: lhs = lhs - rhs; break;
            case BinaryOperator::Mult: lhs = lhs * rhs; break;
            case BinaryOperator::Div: lhs = lhs / rhs; break;
        }
    }
    static void negate(Value& x) noexcept { x = -x; }
    static ProcessResult finish(Value x) noexcept { return ProcessResult::value(x); }
};

// Decimal arithmetic on the leaves' shortest decimal forms, with the float result computed
// alongside: an operation that has no decimal result (a division by zero, a non-finite leaf)
// leaves the float as the answer, so such a formula gives what the float formula gives.
struct DecimalArithmetic {
    using Value = DecimalOperand;
    const std::optional<DecimalRounding>& rounding;

    static Value leaf(double x) noexcept { return DecimalOperand::of(x); }
    static void apply(BinaryOperator op, Value& lhs, const Value& rhs) noexcept { lhs.apply(op, rhs); }
    static void negate(Value& x) noexcept { x.negate(); }
    ProcessResult finish(const Value& x) const noexcept { return ProcessResult::value(decimal_result(x, rounding)); }
};

template <class Arithmetic>
ProcessOutcome evaluate_postfix(const Arithmetic& arithmetic, const AST& ast, const ProcessFrame& frame,
                                std::span<const ProcedureIndex> procedures, SubstepRunner run) {
    using Value = typename Arithmetic::Value;
    Value inline_stack[kInlineStackDepth];
    std::vector<Value> heap_stack;
    Value* stack = inline_stack;
    if (ast.stack_depth() > kInlineStackDepth) {
        heap_stack.resize(ast.stack_depth());
        stack = heap_stack.data();
    }
    std::size_t top = 0;

    // The first undefined leaf: a missing variable or substep (title built on return), or the
    // undefined result of a sub-procedure.
    const AST::Node* first_missing = nullptr;
    std::optional<ProcessResult> first_undefined;
    const auto undefined_seen = [&] { return first_missing || first_undefined; };
    std::optional<ProcessError> error;

    for (const AST::Node& node : ast.nodes()) {
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, AST::LiteralNumber>) {
                    stack[top++] = Arithmetic::leaf(n.value);
                } else if constexpr (std::is_same_v<T, AST::Variable>) {
                    const std::optional<double> value = frame.lookup(n.name, n.hash);
                    if (!value && !undefined_seen()) first_missing = &node;
                    stack[top++] = Arithmetic::leaf(value.value_or(0.0));
                } else if constexpr (std::is_same_v<T, AST::Substep>) {
                    if (n.number == 0 || n.number > procedures.size()) {
                        if (!undefined_seen()) first_missing = &node;
                        stack[top++] = Arithmetic::leaf(0.0);
                        return;
                    }
                    ProcessOutcome outcome = run(procedures[n.number - 1]);
                    if (auto* failure = std::get_if<ProcessError>(&outcome)) {
                        error = std::move(*failure);
                        return;
                    }
                    ProcessResult& result = std::get<ProcessResult>(outcome);
                    if (result.is_value()) {
                        stack[top++] = Arithmetic::leaf(result.as_value());
                    } else {
                        if (!undefined_seen()) first_undefined = std::move(result);
                        stack[top++] = Arithmetic::leaf(0.0);
                    }
                } else if constexpr (std::is_same_v<T, AST::BinaryOperation>) {
                    --top;
                    Arithmetic::apply(n.op, stack[top - 1], stack[top]);
                } else {
                    static_assert(std::is_same_v<T, AST::Negation>);
                    Arithmetic::negate(stack[top - 1]);
                }
            },
            node);
        if (error) return std::move(*error);
    }

    if (first_missing) return ProcessResult::annotated_undefined(missing_title(*first_missing));
    if (first_undefined) return std::move(*first_undefined);
    return arithmetic.finish(stack[0]);
}

}  // namespace

double decimal_result(const DecimalOperand& x, const std::optional<DecimalRounding>& rounding) noexcept {
    if (!x.exact) return rounding ? round(rounding->method, x.binary, rounding->digits) : x.binary;
    if (!rounding) return x.decimal.to_double();
    return round_to_digits(x.decimal, rounding->digits, rounding->method).to_double();
}

ProcessOutcome evaluate_ast(const AST& ast, const ProcessFrame& frame,
                            std::span<const ProcedureIndex> procedures, SubstepRunner run) {
    return evaluate_postfix(FloatArithmetic{}, ast, frame, procedures, run);
}

ProcessOutcome evaluate_ast_decimal(const AST& ast, const ProcessFrame& frame,
                                    std::span<const ProcedureIndex> procedures, SubstepRunner run,
                                    const std::optional<DecimalRounding>& rounding) {
    return evaluate_postfix(DecimalArithmetic{rounding}, ast, frame, procedures, run);
}

double round_shortest(double value, const DecimalEvaluation& decimal) noexcept {
    if (!decimal.rounding) return value;
    const std::optional<DecimalNumber> exact = DecimalNumber::from_double(value);
    if (!exact) return value;
    return round_to_digits(*exact, decimal.rounding->digits, decimal.rounding->method).to_double();
}

}  // namespace calvora
