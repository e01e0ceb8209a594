// Formula parser: text to a flat syntax tree.
// An operator-precedence loop over two explicit stacks (pending operators, completed operands in
// an AstBuilder); the tokenizer runs one token ahead of nothing, so a syntax error is reported
// before any invalid character that follows it.
#include "core/formulae/grammar.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <system_error>

#include "core/formulae/escape.hpp"
#include "core/formulae/utf8.hpp"

namespace calvora {

// Returns the kind's pattern or quoted character as a raw string, which append_expected passes to
// append_string_literal to build an error's expected list; the texts are fixed because error
// messages compare against them.
std::string_view display_name(TokenKind kind) noexcept {
    switch (kind) {
        case TokenKind::DoubleQuotedName: return R"~(r#"\"[^\"]+\""#)~";
        case TokenKind::HashSubstep: return R"~(r#"#[1-9][0-9]*"#)~";
        case TokenKind::SingleQuotedName: return R"~(r#"'[^']+'"#)~";
        case TokenKind::BareName: return R"~(r#"[a-zA-Z][a-zA-Z_0-9]*"#)~";
        case TokenKind::DollarSubstep: return R"~(r#"\\$[1-9][0-9]*"#)~";
        case TokenKind::Number: return R"~(r#"\\d+(\\.\\d+)?([eE][\\-\\+]?\\d+)?"#)~";
        case TokenKind::OpenParen: return R"("(")";
        case TokenKind::CloseParen: return R"~(")")~";
        case TokenKind::Star: return R"("*")";
        case TokenKind::Plus: return R"("+")";
        case TokenKind::Minus: return R"("-")";
        case TokenKind::Slash: return R"("/")";
    }
    // Reached only by a value outside the enumerators, such as an integer cast to TokenKind.
    return "?";
}

// Spells the enumerator itself; render does not use it, because error texts show the kind's number
// instead (append_token).
std::string_view kind_name(TokenKind kind) noexcept {
    switch (kind) {
        case TokenKind::DoubleQuotedName: return "DoubleQuotedName";
        case TokenKind::HashSubstep: return "HashSubstep";
        case TokenKind::SingleQuotedName: return "SingleQuotedName";
        case TokenKind::BareName: return "BareName";
        case TokenKind::DollarSubstep: return "DollarSubstep";
        case TokenKind::Number: return "Number";
        case TokenKind::OpenParen: return "OpenParen";
        case TokenKind::CloseParen: return "CloseParen";
        case TokenKind::Star: return "Star";
        case TokenKind::Plus: return "Plus";
        case TokenKind::Minus: return "Minus";
        case TokenKind::Slash: return "Slash";
    }
    return "?";
}

// ---- tokenizer ----

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The White_Space property: the complete list, stable across Unicode versions since 6.3.
bool is_white_space(char32_t c) noexcept {
    // In ASCII only the space and the control characters tab through carriage return (0x09 to
    // 0x0D) count as white space.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            // Covers the remaining run from en quad to hair space; each other code point above
            // 0x7F is not white space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// Skips white space, then picks the token kind from its first byte. On Invalid, position_ is left
// at the first byte of the offending character or token, and invalid_position() reports that
// offset. Each call resumes at the previous token's end.
Tokenizer::Step Tokenizer::next(Token& token) noexcept {
    const std::size_t size = text_.size();
    while (position_ < size) {
        const unsigned char byte = static_cast<unsigned char>(text_[position_]);
        // ASCII bytes are tested directly; only a lead byte of 0x80 or above goes through the
        // UTF-8 decoder.
        if (byte < 0x80) {
            // Break leaves position_ at the first byte of the token.
            if (!is_white_space(byte)) break;
            ++position_;
            continue;
        }
        const Utf8Char c = decode_utf8(text_, position_);
        // A malformed sequence, or a non-ASCII character that is not white space, stops the scan
        // at its first byte; in "a é" the error location is 2.
        if (!c.valid || !is_white_space(c.code_point)) return Step::Invalid;
        position_ += c.length;
    }
    // An empty text, or one made only of white space, ends at once.
    if (position_ == size) return Step::End;

    const std::size_t start = position_;
    // One byte by default, which is the whole token for the six single-character operators and
    // parentheses.
    std::size_t end = start + 1;
    TokenKind kind;
    const char first = text_[start];
    // Returns the first index at or after i that is not an ASCII digit, or size.
    const auto digits_from = [&](std::size_t i) {
        while (i < size && is_digit(text_[i])) ++i;
        return i;
    };
    switch (first) {
        case '(': kind = TokenKind::OpenParen; break;
        case ')': kind = TokenKind::CloseParen; break;
        case '*': kind = TokenKind::Star; break;
        case '+': kind = TokenKind::Plus; break;
        case '-': kind = TokenKind::Minus; break;
        case '/': kind = TokenKind::Slash; break;
        case '"':
        case '\'': {
            // One or more characters up to the same quote; no escapes.
            const std::size_t close = text_.find(first, start + 1);
            // An unclosed quote or an empty pair such as "" is invalid at the opening quote. find
            // searches raw bytes, so a quoted name may hold any UTF-8 text except its own quote.
            if (close == std::string_view::npos || close == start + 1) return Step::Invalid;
            kind = first == '"' ? TokenKind::DoubleQuotedName : TokenKind::SingleQuotedName;
            end = close + 1;
            break;
        }
        case '#':
        case '$':
            // The sign must be followed by 1 to 9, so "#0", "$x" and a lone "#" at the end are
            // invalid at the sign.
            if (end >= size || text_[end] < '1' || text_[end] > '9') return Step::Invalid;
            kind = first == '#' ? TokenKind::HashSubstep : TokenKind::DollarSubstep;
            // Starts at end + 1 because the digit at end has already been checked.
            end = digits_from(end + 1);
            break;
        default:
            if (is_letter(first)) {
                kind = TokenKind::BareName;
                // Only ASCII letters, digits and underscores continue a bare name, so "a-b" is
                // three tokens.
                while (end < size && (is_letter(text_[end]) || is_digit(text_[end]) || text_[end] == '_'))
                    ++end;
            } else if (is_digit(first)) {
                kind = TokenKind::Number;
                end = digits_from(end);
                // The fraction and the exponent are taken only when complete: "5." is the
                // number 5 and then an invalid ".", "1e" the number 1 and then the name e.
                if (end + 1 < size && text_[end] == '.' && is_digit(text_[end + 1]))
                    end = digits_from(end + 2);
                // Exponent digits are required after an optional sign: "2e+5" is one number, while
                // "2e+" is 2, the name e and then Plus.
                if (end < size && (text_[end] == 'e' || text_[end] == 'E')) {
                    std::size_t i = end + 1;
                    if (i < size && (text_[i] == '+' || text_[i] == '-')) ++i;
                    // Starts at i + 1 because text_[i] is already known to be a digit.
                    if (i < size && is_digit(text_[i])) end = digits_from(i + 1);
                }
            } else {
                // Any other ASCII byte, for example '.', '%' or ',', is invalid at its own
                // position.
                return Step::Invalid;
            }
    }
    // The token's text is a view, valid only while the text given to the constructor lives.
    token = Token{start, kind, text_.substr(start, end - start), end};
    position_ = end;
    return Step::Token;
}

// ---- error texts ----

namespace {

// Writes "(start, Token(kind number, quoted text), end)"; for ")" at offset 3 that reads "(3,
// Token(7, …), 4)", with 7 being CloseParen's number.
void append_token(std::string& out, const OwnedToken& token) {
    out += '(';
    out += std::to_string(token.start);
    out += ", Token(";
    out += std::to_string(static_cast<unsigned>(token.kind));
    out += ", ";
    append_string_literal(out, token.text);
    out += "), ";
    out += std::to_string(token.end);
    out += ')';
}

// Writes the expected kinds as a bracketed, comma-separated list of quoted display names, in the
// order of the given vector.
void append_expected(std::string& out, const std::vector<TokenKind>& expected) {
    out += '[';
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", ";
        append_string_literal(out, display_name(expected[i]));
    }
    out += ']';
}

}  // namespace

// Builds one text per ParseError alternative. The static_assert in the last branch turns any new
// alternative into a compile error until it gets its own branch.
std::string render(const ParseError& error) {
    std::string out;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, InvalidTokenError>) {
                out = "InvalidToken { location: " + std::to_string(e.location) + " }";
            } else if constexpr (std::is_same_v<T, UnrecognizedEofError>) {
                out = "UnrecognizedEof { location: " + std::to_string(e.location) + ", expected: ";
                append_expected(out, e.expected);
                out += " }";
            } else if constexpr (std::is_same_v<T, UnrecognizedTokenError>) {
                out = "UnrecognizedToken { token: ";
                append_token(out, e.token);
                out += ", expected: ";
                append_expected(out, e.expected);
                out += " }";
            } else {
                static_assert(std::is_same_v<T, SubstepTooLargeError>);
                out = "SubstepTooLarge { token: ";
                append_token(out, e.token);
                // The bound shown is the largest std::uint64_t, 18446744073709551615, which is the
                // limit that from_chars enforces in parse.
                out += ", max: " + std::to_string(std::numeric_limits<std::uint64_t>::max()) + " }";
            }
        },
        error);
    return out;
}

// ---- parser ----

namespace {

// The expected lists, each in the fixed display order of kinds.
const std::vector<TokenKind> kOperandStarters = {
    TokenKind::OpenParen,        TokenKind::Minus,       TokenKind::DoubleQuotedName,
    TokenKind::HashSubstep,      TokenKind::SingleQuotedName, TokenKind::BareName,
    TokenKind::DollarSubstep,    TokenKind::Number,
};
// Expected after an operand when no parenthesis is open; kCloseOrOperators is used in its place
// inside parentheses.
const std::vector<TokenKind> kOperators = {TokenKind::Star, TokenKind::Plus, TokenKind::Minus,
                                           TokenKind::Slash};
const std::vector<TokenKind> kCloseOrOperators = {TokenKind::CloseParen, TokenKind::Star,
                                                  TokenKind::Plus, TokenKind::Minus, TokenKind::Slash};
// Expected at the end of the text while a parenthesis is still open.
const std::vector<TokenKind> kClose = {TokenKind::CloseParen};

// What waits on the operator stack. Binary operators carry their precedence in their order.
enum class Pending : std::uint8_t { Add, Sub, Mult, Div, Negate, OpenParen };

// Negate and OpenParen rank 0, below every binary operator, so reduce_while for an incoming
// operator stops at them. Negate is removed only by complete_operand, and OpenParen only by ')'.
int precedence(Pending p) noexcept {
    switch (p) {
        case Pending::Add:
        case Pending::Sub: return 1;
        case Pending::Mult:
        case Pending::Div: return 2;
        case Pending::Negate:
        case Pending::OpenParen: return 0;
    }
    // Only a value outside the enumerators reaches here.
    return 0;
}

BinaryOperator to_operator(Pending p) noexcept {
    switch (p) {
        case Pending::Add: return BinaryOperator::Add;
        case Pending::Sub: return BinaryOperator::Sub;
        case Pending::Mult: return BinaryOperator::Mult;
        case Pending::Div: return BinaryOperator::Div;
        case Pending::Negate:
        case Pending::OpenParen: break;
    }
    return BinaryOperator::Add;  // not reached: only binary entries are combined
}

// Copies the viewed text into an owned string so the error stays valid after the parsed text is
// gone.
OwnedToken own(const Token& token) { return {token.start, token.kind, std::string(token.text), token.end}; }

// Nearest double, saturating: from_chars reports a value beyond the double range as out of
// range without a value, and the side of the range follows from the decimal exponent.
double to_double(std::string_view text) noexcept {
    // from_chars leaves value untouched and reports result_out_of_range when the decimal lies
    // beyond the double range; the code below picks infinity or zero from the decimal magnitude.
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc{}) return value;

    // Decimal exponent of the first significant digit plus the written exponent, saturated;
    // far from 0 in either direction whenever the value is out of range.
    std::size_t i = 0;
    std::int64_t magnitude = 0;
    bool significant = false;
    // The integer digits end at the first '.', 'e' or 'E', or at the end of the text.
    const std::size_t int_end = text.find_first_not_of("0123456789");
    const std::size_t int_len = int_end == std::string_view::npos ? text.size() : int_end;
    for (; i < int_len; ++i)
        if (text[i] != '0') {
            // The power of ten of the first nonzero integer digit: for "00120", i is 2, int_len is
            // 5 and magnitude is 2.
            magnitude = static_cast<std::int64_t>(int_len - i - 1);
            significant = true;
            break;
        }
    i = int_len;
    if (i < text.size() && text[i] == '.') {
        std::int64_t k = 0;
        for (++i; i < text.size() && is_digit(text[i]); ++i) {
            ++k;
            if (!significant && text[i] != '0') {
                // The first nonzero fraction digit sets a negative magnitude: for "0.001" it is
                // found at k = 3, so magnitude is -3.
                magnitude = -k;
                significant = true;
            }
        }
    }
    // All digits are zero, so the value is zero whatever exponent is written.
    if (!significant) return 0.0;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        // Accumulation stops once the exponent reaches 2^40, so a long run of exponent digits
        // cannot overflow int64; the sign of the result is all that matters below.
        constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
        for (; i < text.size(); ++i)
            if (exponent < kSaturated) exponent = exponent * 10 + (text[i] - '0');
        if (negative) exponent = -exponent;
    }
    // For "1e400", magnitude 0 plus exponent 400 gives infinity. For "0.001e-400", -3 plus -400
    // gives 0.0.
    return magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

// Alternates between wanting an operand (or a prefix '(' or '-') and wanting an operator or ')'.
// Binary operators wait in `pending` until one of lower or equal precedence, a ')' or the end of
// the text arrives. Operands accumulate in the AstBuilder, and combine_top and negate_top apply
// the operators in postfix order. The first error ends the parse.
std::variant<AST, ParseError> FormulaParser::parse(std::string_view text) const {
    Tokenizer tokenizer(text);
    AstBuilder operands;
    std::vector<Pending> pending;
    // Counts the OpenParen entries in `pending`, so ')' and the end-of-text check need not search
    // the stack.
    std::size_t open_parens = 0;
    // End of the last token read, used as the location of an unexpected end; it stays 0 for an
    // empty or all-white text.
    std::size_t last_end = 0;
    bool want_operand = true;

    const auto reduce_while = [&](auto condition) {
        while (!pending.empty() && condition(pending.back())) {
            operands.combine_top(to_operator(pending.back()));
            pending.pop_back();
        }
    };
    // A completed operand takes the unary minus signs written before it; they bind tightest.
    const auto complete_operand = [&] {
        // Every minus written before the operand applies to it here, one negate_top per sign:
        // "--x" negates x twice, and "-a*b" becomes (-a)*b.
        while (!pending.empty() && pending.back() == Pending::Negate) {
            operands.negate_top();
            pending.pop_back();
        }
        want_operand = false;
    };

    for (;;) {
        Token token;
        switch (tokenizer.next(token)) {
            case Tokenizer::Step::Invalid:
                return ParseError{InvalidTokenError{tokenizer.invalid_position()}};
            case Tokenizer::Step::End:
                // The text ended where an operand was due: it was empty, or it ended after an
                // operator, a '-' or a '('.
                if (want_operand) return ParseError{UnrecognizedEofError{last_end, kOperandStarters}};
                if (open_parens) return ParseError{UnrecognizedEofError{last_end, kClose}};
                // Only binary operators can remain at this point, because every Negate and
                // OpenParen has already been removed, so everything is combined.
                reduce_while([](Pending) { return true; });
                return std::move(operands).finish();
            case Tokenizer::Step::Token:
                break;
        }
        // Updated for every token, including one that is then rejected.
        last_end = token.end;

        if (want_operand) {
            switch (token.kind) {
                // '(' and a prefix '-' leave want_operand true, because an operand must still
                // follow.
                case TokenKind::OpenParen:
                    pending.push_back(Pending::OpenParen);
                    ++open_parens;
                    break;
                case TokenKind::Minus:
                    pending.push_back(Pending::Negate);
                    break;
                case TokenKind::BareName:
                    operands.push_variable(token.text);
                    complete_operand();
                    break;
                case TokenKind::DoubleQuotedName:
                case TokenKind::SingleQuotedName:
                    // Strips the quotes. The tokenizer guarantees at least one character between
                    // them, so the name is never empty.
                    operands.push_variable(token.text.substr(1, token.text.size() - 2));
                    complete_operand();
                    break;
                case TokenKind::HashSubstep:
                case TokenKind::DollarSubstep: {
                    std::uint64_t number = 0;
                    // Drops the '#' or '$'. The digits start with 1 to 9, so the number is at
                    // least 1.
                    const std::string_view digits = token.text.substr(1);
                    const auto [ptr, ec] =
                        std::from_chars(digits.data(), digits.data() + digits.size(), number);
                    // from_chars fails only when the value exceeds 2^64 - 1, for example
                    // "#18446744073709551616".
                    if (ec != std::errc{}) return ParseError{SubstepTooLargeError{own(token)}};
                    operands.push_substep(number);
                    complete_operand();
                    break;
                }
                case TokenKind::Number:
                    operands.push_literal(to_double(token.text));
                    complete_operand();
                    break;
                case TokenKind::CloseParen:
                case TokenKind::Star:
                case TokenKind::Plus:
                case TokenKind::Slash:
                    // A token that cannot start an operand, such as the ')' in "()" or the '*' in
                    // "*2"; '-' is not listed because here it is a prefix.
                    return ParseError{UnrecognizedTokenError{own(token), kOperandStarters}};
            }
            // Skips the operator-position handling below, since this token has been consumed.
            continue;
        }

        switch (token.kind) {
            case TokenKind::Plus:
            case TokenKind::Minus:
            case TokenKind::Star:
            case TokenKind::Slash: {
                // Example: in "a - b + c" the '+' first combines the pending Sub, giving (a - b) +
                // c; in "a + b * c" the '*' outranks the pending Add, which keeps waiting.
                const Pending op = token.kind == TokenKind::Plus    ? Pending::Add
                                   : token.kind == TokenKind::Minus ? Pending::Sub
                                   : token.kind == TokenKind::Star  ? Pending::Mult
                                                                    : Pending::Div;
                // Left associative: equal precedence is combined before the new operator waits.
                reduce_while([&](Pending p) { return precedence(p) >= precedence(op); });
                pending.push_back(op);
                want_operand = true;
                break;
            }
            case TokenKind::CloseParen:
                // A ')' with no '(' open is reported with an empty expected list.
                if (!open_parens) return ParseError{UnrecognizedTokenError{own(token), {}}};
                // Combines everything back to the matching OpenParen, which the next line pops.
                // The group then completes as one operand, so a minus before '(' applies to it, as
                // in "-(a + b)".
                reduce_while([](Pending p) { return p != Pending::OpenParen; });
                pending.pop_back();
                --open_parens;
                complete_operand();
                break;
            case TokenKind::OpenParen:
            case TokenKind::DoubleQuotedName:
            case TokenKind::HashSubstep:
            case TokenKind::SingleQuotedName:
            case TokenKind::BareName:
            case TokenKind::DollarSubstep:
            case TokenKind::Number:
                // An operand where an operator is due, as in "a b" or "2(3)"; ')' is offered only
                // while a parenthesis is open.
                return ParseError{
                    UnrecognizedTokenError{own(token), open_parens ? kCloseOrOperators : kOperators}};
        }
    }
}

// Returns the rendered parse error, or a Formula that keeps the source text together with its
// tree.
std::variant<Formula, std::string> Formula::from_code(std::string_view code) {
    auto parsed = FormulaParser{}.parse(code);
    if (auto* error = std::get_if<ParseError>(&parsed)) return render(*error);
    return Formula(std::string(code), std::get<AST>(std::move(parsed)));
}

}  // namespace calvora
