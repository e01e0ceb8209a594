// Formula tokenizer and parser: text to a flat syntax tree, or a parse error that names the
// offending position (byte offsets into the UTF-8 text) and the tokens that could have followed.
// The parser is an operator-precedence loop over explicit stacks, so no input, however deeply
// nested, makes it recurse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/formulae/ast.hpp"

namespace calvora {

// The number of each kind is the one error texts show.
enum class TokenKind : std::uint8_t {
    DoubleQuotedName = 0,  // "any text without double quotes"
    HashSubstep = 1,       // #[1-9][0-9]*
    SingleQuotedName = 2,  // 'any text without single quotes'
    BareName = 3,          // [a-zA-Z][a-zA-Z_0-9]*
    DollarSubstep = 4,     // $[1-9][0-9]*
    Number = 5,            // \d+(\.\d+)?([eE][-+]?\d+)?
    OpenParen = 6,
    CloseParen = 7,
    Star = 8,
    Plus = 9,
    Minus = 10,
    Slash = 11,
};

// How a kind is named in an error's list of expected tokens.
std::string_view display_name(TokenKind kind) noexcept;
// The kind's own name, as spelled above ("BareName", "CloseParen").
std::string_view kind_name(TokenKind kind) noexcept;

struct Token {
    std::size_t start;
    TokenKind kind;
    std::string_view text;  // a view into the tokenized text
    std::size_t end;
};

// Delivers one token at a time, skipping Unicode white space (the White_Space property).
class Tokenizer {
public:
    enum class Step { Token, End, Invalid };

    explicit Tokenizer(std::string_view text) noexcept : text_(text) {}
    // Token: `token` is filled. End: the text is used up. Invalid: nothing matches at
    // invalid_position().
    Step next(Token& token) noexcept;
    std::size_t invalid_position() const noexcept { return position_; }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

// A token copied out of the text, so that an error outlives it.
struct OwnedToken {
    std::size_t start;
    TokenKind kind;
    std::string text;
    std::size_t end;
    bool operator==(const OwnedToken&) const = default;
};

struct InvalidTokenError {
    std::size_t location;
    bool operator==(const InvalidTokenError&) const = default;
};
struct UnrecognizedEofError {
    std::size_t location;  // end of the last token read; 0 when none was
    std::vector<TokenKind> expected;
    bool operator==(const UnrecognizedEofError&) const = default;
};
struct UnrecognizedTokenError {
    OwnedToken token;
    std::vector<TokenKind> expected;
    bool operator==(const UnrecognizedTokenError&) const = default;
};
// A substep whose number does not fit in 64 bits.
struct SubstepTooLargeError {
    OwnedToken token;
    bool operator==(const SubstepTooLargeError&) const = default;
};
using ParseError =
    std::variant<InvalidTokenError, UnrecognizedEofError, UnrecognizedTokenError, SubstepTooLargeError>;

// The text Formula::from_code reports, e.g. "InvalidToken { location: 2 }".
std::string render(const ParseError& error);

class FormulaParser {
public:
    FormulaParser() = default;
    // The tree of `text`, or the first problem met reading it from left to right.
    std::variant<AST, ParseError> parse(std::string_view text) const;
};

}  // namespace calvora
