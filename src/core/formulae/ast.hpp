// Formula syntax trees and the Formula record (text plus tree).
// A tree is one flat vector of nodes linked by index and kept in postfix order: every node comes
// after its operands and a left operand's nodes come before the right operand's, so the root is
// the last node. Copying, destroying and evaluating a tree are loops, whatever its depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/environment.hpp"
#include "core/base/result.hpp"

namespace calvora {

enum class BinaryOperator : std::uint8_t { Add = 0, Sub = 1, Mult = 2, Div = 3 };

std::string_view to_string(BinaryOperator op) noexcept;

class AST {
public:
    using NodeIndex = std::size_t;

    struct Variable {
        std::string name;
        std::size_t hash = 0;  // Environment::hash(name), kept for frame look-ups
        bool operator==(const Variable& other) const noexcept { return name == other.name; }
    };
    // 1-based position in the formula procedure's sub-procedure list.
    struct Substep {
        std::uint64_t number;
        bool operator==(const Substep&) const = default;
    };
    struct LiteralNumber {
        double value;
        // Tells -0.0 from 0.0: the sign of a literal is part of the tree.
        bool operator==(const LiteralNumber& other) const noexcept;
    };
    struct BinaryOperation {
        BinaryOperator op;
        NodeIndex lhs;
        NodeIndex rhs;
        bool operator==(const BinaryOperation&) const = default;
    };
    struct Negation {
        NodeIndex operand;
        bool operator==(const Negation&) const = default;
    };
    using Node = std::variant<Variable, Substep, LiteralNumber, BinaryOperation, Negation>;

    static AST new_var(std::string_view name);
    static AST new_literal(double value);
    static AST new_substep(std::uint64_t number);
    // Folds as it goes: a double negation cancels out and a literal takes the sign itself
    // (its sign bit flips, so negating 0 gives -0.0); anything else gets a Negation node.
    static AST negate(AST operand);
    // A BinaryOperation with `lhs` and `rhs` as operands.
    static AST binary(BinaryOperator op, AST lhs, AST rhs);

    // Nodes in postfix order; every node is reachable from the root.
    std::span<const Node> nodes() const noexcept { return nodes_; }
    NodeIndex root() const noexcept { return nodes_.size() - 1; }
    const Node& root_node() const noexcept { return nodes_.back(); }

    // The largest Substep number in the tree; 0 when there is none.
    std::uint64_t max_substep_index() const noexcept;
    // How many operands a postfix evaluation holds at once, at most.
    std::size_t stack_depth() const noexcept { return stack_depth_; }

    // The tree in the notation BinaryOperation(Add, LiteralNumber(1), Variable(x)); numbers in
    // their shortest round-trip form (1, -0, 0.5, 100000, 1e-310, inf).
    std::string to_string() const;

    // Structural equality: the postfix layout of a tree is unique.
    bool operator==(const AST& other) const { return nodes_ == other.nodes_; }

private:
    friend class AstBuilder;
    AST() = default;

    std::vector<Node> nodes_;
    std::size_t stack_depth_ = 1;
};

// Builds one tree bottom-up for the parser: operands are pushed as they are completed and
// combined on top, so the nodes stay in postfix order with no copying of subtrees.
class AstBuilder {
public:
    void push_variable(std::string_view name);
    void push_substep(std::uint64_t number);
    void push_literal(double value);
    // Negates the operand on top, with the folding of AST::negate.
    void negate_top();
    // Replaces the two operands on top (left below right) by their BinaryOperation.
    void combine_top(BinaryOperator op);
    std::size_t operand_count() const noexcept { return roots_.size(); }
    // Precondition: exactly one operand is left.
    AST finish() &&;

private:
    friend class AST;
    void note_push();

    std::vector<AST::Node> nodes_;
    std::vector<AST::NodeIndex> roots_;  // roots of the operands not yet combined, oldest first
    std::size_t stack_depth_ = 0;
};

// A formula's text together with its tree. Immutable once made; copies are deep.
class Formula {
public:
    Formula(std::string code, AST ast) : code_(std::move(code)), ast_(std::move(ast)) {}

    // Parses `code`; on failure, the error text (never throws on malformed text).
    static std::variant<Formula, std::string> from_code(std::string_view code);

    const std::string& code() const noexcept { return code_; }
    const AST& ast() const noexcept { return ast_; }
    std::uint64_t max_substep_index() const noexcept { return ast_.max_substep_index(); }

    friend bool operator==(const Formula&, const Formula&) = default;

private:
    std::string code_;
    AST ast_;
};

}  // namespace calvora
