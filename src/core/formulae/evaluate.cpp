// Formula evaluation.
// An undefined result needs no arithmetic of its own: combining results keeps the leftmost
// undefined operand, so a whole tree is undefined exactly when one of its leaves is, and then
// it is the first undefined leaf in evaluation order. Evaluation therefore runs on doubles,
// remembers that first undefined leaf, and builds its title only if the formula ends with it.
#include "core/formulae/evaluate.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/frame.hpp"

namespace calvora {

namespace {

// Operands held on the C stack; deeper trees (long right-nested chains) use the heap.
constexpr std::size_t kInlineStackDepth = 32;

std::string missing_title(const AST::Node& leaf) {
    if (const auto* variable = std::get_if<AST::Variable>(&leaf))
        // Text fixed by the module's interface, oddities included: keep it byte for byte.
        return "Varible " + variable->name + " is missing";
    return "IndexError " + std::to_string(std::get<AST::Substep>(leaf).number);
}

}  // namespace

ProcessOutcome evaluate_ast(const AST& ast, const ProcessFrame& frame,
                            std::span<const ProcedureIndex> procedures, SubstepRunner run) {
    double inline_stack[kInlineStackDepth];
    std::vector<double> heap_stack;
    double* stack = inline_stack;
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
                    stack[top++] = n.value;
                } else if constexpr (std::is_same_v<T, AST::Variable>) {
                    const std::optional<double> value = frame.lookup(n.name, n.hash);
                    if (!value && !undefined_seen()) first_missing = &node;
                    stack[top++] = value.value_or(0.0);
                } else if constexpr (std::is_same_v<T, AST::Substep>) {
                    if (n.number == 0 || n.number > procedures.size()) {
                        if (!undefined_seen()) first_missing = &node;
                        stack[top++] = 0.0;
                        return;
                    }
                    ProcessOutcome outcome = run(procedures[n.number - 1]);
                    if (auto* failure = std::get_if<ProcessError>(&outcome)) {
                        error = std::move(*failure);
                        return;
                    }
                    ProcessResult& result = std::get<ProcessResult>(outcome);
                    if (result.is_value()) {
                        stack[top++] = result.as_value();
                    } else {
                        if (!undefined_seen()) first_undefined = std::move(result);
                        stack[top++] = 0.0;
                    }
                } else if constexpr (std::is_same_v<T, AST::BinaryOperation>) {
                    const double rhs = stack[--top];
                    double& lhs = stack[top - 1];
                    switch (n.op) {
                        case BinaryOperator::Add: lhs = lhs + rhs; break;
                        case BinaryOperator::Sub: lhs = lhs - rhs; break;
                        case BinaryOperator::Mult: lhs = lhs * rhs; break;
                        case BinaryOperator::Div: lhs = lhs / rhs; break;
                    }
                } else {
                    static_assert(std::is_same_v<T, AST::Negation>);
                    stack[top - 1] = -stack[top - 1];
                }
            },
            node);
        if (error) return std::move(*error);
    }

    if (first_missing) return ProcessResult::annotated_undefined(missing_title(*first_missing));
    if (first_undefined) return std::move(*first_undefined);
    return ProcessResult::value(stack[0]);
}

}  // namespace calvora
