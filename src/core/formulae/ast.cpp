// Tree construction with negation folding, and the queries that walk the flat node list.
// Every walk is a loop over the postfix nodes or over an explicit stack, never a recursion.
#include "core/formulae/ast.hpp"

#include "core/base/environment.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace calvora {

std::string_view to_string(BinaryOperator op) noexcept {
    // Every enumerator returns its name; the trailing "?" covers a value outside the four
    // enumerators.
    switch (op) {
        case BinaryOperator::Add: return "Add";
        case BinaryOperator::Sub: return "Sub";
        case BinaryOperator::Mult: return "Mult";
        case BinaryOperator::Div: return "Div";
    }
    return "?";
}

bool AST::LiteralNumber::operator==(const LiteralNumber& other) const noexcept {
    // Two NaN literals compare equal here, unlike with plain ==, so a tree containing NaN still
    // equals itself.
    if (std::isnan(value)) return std::isnan(other.value);
    // Zero and negative zero differ only by sign bit, so the sign bit is compared separately.
    return value == other.value && std::signbit(value) == std::signbit(other.value);
}

// ---- building ----

void AstBuilder::note_push() {
    // The new node was appended last, so it is the root of the new operand; stack_depth_ records
    // the most operands ever waiting at once.
    roots_.push_back(nodes_.size() - 1);
    stack_depth_ = std::max(stack_depth_, roots_.size());
}

void AstBuilder::push_variable(std::string_view name) {
    nodes_.emplace_back(AST::Variable{std::string(name), Environment::hash(name)});
    note_push();
}

void AstBuilder::push_substep(std::uint64_t number) {
    nodes_.emplace_back(AST::Substep{number});
    note_push();
}

void AstBuilder::push_literal(double value) {
    nodes_.emplace_back(AST::LiteralNumber{value});
    note_push();
}

void AstBuilder::negate_top() {
    // The operand on top was completed last, so its root is the last node: folding only ever
    // rewrites or drops the last node and the layout stays postfix with no dead nodes.
    AST::Node& root = nodes_.back();
    if (auto* negation = std::get_if<AST::Negation>(&root)) {
        // In postfix order the negated operand ends right before the Negation node, so dropping
        // that node leaves the operand's root at the back again; for example, nodes [x, Neg(0)]
        // become [x].
        roots_.back() = negation->operand;
        nodes_.pop_back();
    } else if (auto* literal = std::get_if<AST::LiteralNumber>(&root)) {
        // No node is added; negating 2 stores -2 and negating 0 stores -0.0.
        literal->value = -literal->value;
    } else {
        nodes_.emplace_back(AST::Negation{roots_.back()});
        roots_.back() = nodes_.size() - 1;
    }
}

void AstBuilder::combine_top(BinaryOperator op) {
    // With fewer than two operands the builder throws std::logic_error before changing anything.
    if (roots_.size() < 2) throw std::logic_error("combine_top needs two operands");
    const AST::NodeIndex rhs = roots_.back();
    roots_.pop_back();
    const AST::NodeIndex lhs = roots_.back();
    nodes_.emplace_back(AST::BinaryOperation{op, lhs, rhs});
    // The left operand's slot now holds the combined root, so two waiting operands become one.
    roots_.back() = nodes_.size() - 1;
}

AST AstBuilder::finish() && {
    // Zero operands or uncombined leftovers throw std::logic_error.
    if (roots_.size() != 1) throw std::logic_error("an AST needs exactly one root");
    AST ast;
    ast.nodes_ = std::move(nodes_);
    ast.stack_depth_ = stack_depth_;
    return ast;
}

AST AST::new_var(std::string_view name) {
    AstBuilder builder;
    builder.push_variable(name);
    return std::move(builder).finish();
}

AST AST::new_literal(double value) {
    AstBuilder builder;
    builder.push_literal(value);
    return std::move(builder).finish();
}

AST AST::new_substep(std::uint64_t number) {
    AstBuilder builder;
    builder.push_substep(number);
    return std::move(builder).finish();
}

AST AST::negate(AST operand) {
    AstBuilder builder;
    builder.nodes_ = std::move(operand.nodes_);
    // The operand's root is its last node, so the builder resumes with one operand on top and
    // folding applies to it as if it had just been pushed.
    builder.roots_.push_back(builder.nodes_.size() - 1);
    builder.stack_depth_ = operand.stack_depth_;
    builder.negate_top();
    return std::move(builder).finish();
}

AST AST::binary(BinaryOperator op, AST lhs, AST rhs) {
    AST result = std::move(lhs);
    const NodeIndex shift = result.nodes_.size();
    result.nodes_.reserve(shift + rhs.nodes_.size() + 1);
    // Rhs indices are relative to its own vector, so every index field is shifted by the lhs node
    // count. Example: lhs [x, y, Add(0,1)] and rhs [z, Neg(0)] give shift 3, so Neg becomes Neg(3)
    // at index 4.
    for (Node& node : rhs.nodes_) {
        if (auto* b = std::get_if<BinaryOperation>(&node)) {
            b->lhs += shift;
            b->rhs += shift;
        } else if (auto* n = std::get_if<Negation>(&node)) {
            n->operand += shift;
        }
        result.nodes_.push_back(std::move(node));
    }
    const NodeIndex lhs_root = shift - 1;
    // Continuing the example, the new node is BinaryOperation(op, 2, 4) at index 5, which keeps
    // postfix order with the root last.
    result.nodes_.emplace_back(BinaryOperation{op, lhs_root, result.nodes_.size() - 1});
    // The left result waits on the stack while the right operand is evaluated.
    result.stack_depth_ = std::max(result.stack_depth_, rhs.stack_depth_ + 1);
    return result;
}

// ---- queries ----

std::uint64_t AST::max_substep_index() const noexcept {
    // Every node is reachable, so a scan sees exactly the tree's substeps.
    std::uint64_t largest = 0;
    for (const Node& node : nodes_)
        if (const auto* substep = std::get_if<Substep>(&node)) largest = std::max(largest, substep->number);
    return largest;
}

std::string AST::to_string() const {
    // Pre-order walk on an explicit stack; separators are queued as pending text.
    struct Item {
        NodeIndex node;
        const char* text;  // when non-null, text to write instead of a node
    };
    std::string out;
    std::vector<Item> pending{{root(), nullptr}};
    char buffer[64];
    while (!pending.empty()) {
        const Item item = pending.back();
        pending.pop_back();
        // Text items carry node index 0 only as filler; the index is never read for them.
        if (item.text) {
            out += item.text;
            continue;
        }
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, Variable>) {
                    out += "Variable(";
                    out += node.name;
                    out += ')';
                } else if constexpr (std::is_same_v<T, Substep>) {
                    out += "Substep(";
                    out += std::to_string(node.number);
                    out += ')';
                } else if constexpr (std::is_same_v<T, LiteralNumber>) {
                    // Plain digits for ordinary magnitudes, the shortest exponent form beyond.
                    const double magnitude = std::fabs(node.value);
                    // Zero, including -0.0, prints as fixed; infinity and NaN fail the range test
                    // and take the general form. Examples: 100000 gives 100000, and 1e-310 gives
                    // 1e-310.
                    const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
                    auto [end, ec] =
                        plain ? std::to_chars(buffer, buffer + sizeof buffer, node.value, std::chars_format::fixed)
                              : std::to_chars(buffer, buffer + sizeof buffer, node.value);
                    out += "LiteralNumber(";
                    // If to_chars fails, nothing is written between the parentheses.
                    out.append(buffer, ec == std::errc{} ? end : buffer);
                    out += ')';
                } else if constexpr (std::is_same_v<T, BinaryOperation>) {
                    out += "BinaryOperation(";
                    out += calvora::to_string(node.op);
                    out += ", ";
                    // Pending is a stack, so the pieces are pushed in reverse: lhs pops first,
                    // then the comma, rhs and the closing parenthesis.
                    pending.push_back({0, ")"});
                    pending.push_back({node.rhs, nullptr});
                    pending.push_back({0, ", "});
                    pending.push_back({node.lhs, nullptr});
                } else {
                    static_assert(std::is_same_v<T, Negation>);
                    out += "Negation(";
                    pending.push_back({0, ")"});
                    pending.push_back({node.operand, nullptr});
                }
            },
            nodes_[item.node]);
    }
    return out;
}

}  // namespace calvora
