// libFuzzer target for the engine's formula parser, built with ASan and UBSan by
// scripts/fuzz.sh parser. Besides surviving any bytes, a parse must be deterministic, keep its
// error positions and tokens inside the text, build a tree in postfix order, and a tree printed
// back as fully parenthesised text must parse to the very same tree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/formulae/grammar.hpp"

namespace {

using calvora::AST;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "property failed: %s\ntext: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

void check_token(const calvora::OwnedToken& token, std::string_view text) {
    if (token.start > token.end || token.end > text.size()) fail("token outside the text", text);
    if (text.substr(token.start, token.end - token.start) != token.text) fail("token text differs", text);
}

// A number as text that reads back as the same double: 17 significant digits, or a literal
// too large for a double for infinity. The sign goes into a negation, which folds into it.
std::string number_text(double value) {
    std::string out;
    double magnitude = std::fabs(value);
    if (std::isinf(magnitude)) {
        out = "1e999";
    } else {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17e", magnitude);
        out = buffer;
    }
    return std::signbit(value) ? "(-" + out + ")" : out;
}

// The tree as text with every operation in parentheses, so that the parse cannot regroup it.
std::string print(const AST& ast) {
    std::vector<std::string> texts;
    for (const AST::Node& node : ast.nodes()) {
        std::string text;
        if (auto* v = std::get_if<AST::Variable>(&node)) {
            text = v->name.find('"') == std::string::npos ? "\"" + v->name + "\"" : "'" + v->name + "'";
        } else if (auto* s = std::get_if<AST::Substep>(&node)) {
            text = "#" + std::to_string(s->number);
        } else if (auto* l = std::get_if<AST::LiteralNumber>(&node)) {
            text = number_text(l->value);
        } else if (auto* b = std::get_if<AST::BinaryOperation>(&node)) {
            static const char* const kSigns[] = {" + ", " - ", " * ", " / "};
            text = "(" + texts[b->lhs] + kSigns[static_cast<int>(b->op)] + texts[b->rhs] + ")";
        } else {
            text = "(-" + texts[std::get<AST::Negation>(node).operand] + ")";
        }
        texts.push_back(std::move(text));
    }
    return texts.back();
}

void check_tree(const AST& ast, std::string_view text) {
    if (ast.nodes().empty()) fail("empty tree", text);
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < ast.nodes().size(); ++i) {
        const AST::Node& node = ast.nodes()[i];
        if (auto* b = std::get_if<AST::BinaryOperation>(&node)) {
            if (!(b->lhs < b->rhs && b->rhs < i)) fail("operands not in postfix order", text);
        } else if (auto* n = std::get_if<AST::Negation>(&node)) {
            if (n->operand >= i) fail("negated operand not before its negation", text);
            if (std::holds_alternative<AST::Negation>(ast.nodes()[n->operand]) ||
                std::holds_alternative<AST::LiteralNumber>(ast.nodes()[n->operand]))
                fail("a negation left unfolded", text);
        } else if (auto* s = std::get_if<AST::Substep>(&node)) {
            if (s->number == 0) fail("substep 0", text);
            largest = std::max(largest, s->number);
        }
    }
    if (ast.max_substep_index() != largest) fail("max_substep_index", text);
    if (ast.stack_depth() == 0 || ast.stack_depth() > ast.nodes().size()) fail("stack depth", text);
    (void)ast.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    calvora::FormulaParser parser;
    auto first = parser.parse(text);
    if (parser.parse(text) != first) fail("two parses differ", text);
    if (auto* error = std::get_if<calvora::ParseError>(&first)) {
        if (calvora::render(*error).empty()) fail("empty error text", text);
        std::visit([&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, calvora::InvalidTokenError> || std::is_same_v<E, calvora::UnrecognizedEofError>) {
                if (e.location > text.size()) fail("error location beyond the text", text);
            } else {
                check_token(e.token, text);
            }
        }, *error);
        return 0;
    }
    const AST& ast = std::get<AST>(first);
    check_tree(ast, text);
    std::string printed = print(ast);
    auto again = parser.parse(printed);
    if (!std::holds_alternative<AST>(again) || !(std::get<AST>(again) == ast)) fail("printed tree parses differently", text);
    return 0;
}
