// Formula language: trees, error texts, deep inputs, evaluation order and undefined results,
// and the formula procedure inside a VM.
#include "core/formulae/ast.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/formulae/escape.hpp"
#include "core/formulae/evaluate.hpp"
#include "core/formulae/grammar.hpp"
#include "core/formulae/utf8.hpp"
#include "core/base/frame.hpp"
#include "core/run/vm.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

// The tree of `code` in the notation of AST::to_string, or "error: <text>".
std::string tree_of(std::string_view code) {
    // from_code yields either a Formula or the error text, so a test sees both the tree and the
    // error as one string type.
    auto parsed = Formula::from_code(code);
    if (auto* error = std::get_if<std::string>(&parsed)) return "error: " + *error;
    return std::get<Formula>(parsed).ast().to_string();
}

// The reverse of tree_of: an unexpected success comes back as "parsed: " plus its tree, so a
// failing check prints what was built.
std::string error_of(std::string_view code) {
    auto parsed = Formula::from_code(code);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    return "parsed: " + std::get<Formula>(parsed).ast().to_string();
}

Formula parse(std::string_view code) {
    auto parsed = Formula::from_code(code);
    // Bad code throws with the parser's text, so a test that meant to parse valid code fails with
    // that message.
    if (auto* error = std::get_if<std::string>(&parsed)) throw std::runtime_error(*error);
    return std::get<Formula>(std::move(parsed));
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    // Reserving once keeps the 100,000-piece inputs below from reallocating over and over.
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Runs `job` on a thread with a 256 KiB stack: anything that recursed once per nesting level of
// a deep formula would overflow it.
void run_on_small_stack(const std::function<void()>& job) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // A captureless lambda converts to the plain function pointer that pthread_create needs; it
    // calls the std::function passed as the argument.
    const auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // pthread_create takes a non-const void*, hence the const_cast; inside body, the job is only
    // invoked through a const pointer.
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&job)), 0);
    // Joining before returning keeps job, which is held by reference, alive for the whole run.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// ---- trees ----

struct TreeCase {
    // The formula text.
    const char* code;
    // Its expected tree, in the notation of AST::to_string.
    const char* tree;
};

TEST(FormulaParser, BuildsTheTreesOfTheGrammar) {
    // Multiplication and division bind tighter than addition and subtraction, and operators of one
    // level group from the left. A sign is not part of a number token: "1 -2" is a subtraction,
    // while "1--2" subtracts the literal -2. Pairs of minus signs cancel, and a minus on a literal
    // folds into it; an odd count on anything else leaves one Negation. Numbers round to the
    // nearest double, overflow to inf and underflow to 0, while subnormals such as 1e-310 are
    // kept.
    const TreeCase cases[] = {
        {"1+2*3", "BinaryOperation(Add, LiteralNumber(1), BinaryOperation(Mult, LiteralNumber(2), LiteralNumber(3)))"},
        {"(1+2)*3", "BinaryOperation(Mult, BinaryOperation(Add, LiteralNumber(1), LiteralNumber(2)), LiteralNumber(3))"},
        {"1-2-3", "BinaryOperation(Sub, BinaryOperation(Sub, LiteralNumber(1), LiteralNumber(2)), LiteralNumber(3))"},
        {"8/4/2", "BinaryOperation(Div, BinaryOperation(Div, LiteralNumber(8), LiteralNumber(4)), LiteralNumber(2))"},
        {"1 + 2 - 3 * 4 / 5",
         "BinaryOperation(Sub, BinaryOperation(Add, LiteralNumber(1), LiteralNumber(2)), "
         "BinaryOperation(Div, BinaryOperation(Mult, LiteralNumber(3), LiteralNumber(4)), LiteralNumber(5)))"},
        {"1*2+3", "BinaryOperation(Add, BinaryOperation(Mult, LiteralNumber(1), LiteralNumber(2)), LiteralNumber(3))"},
        {"1-(2-3)", "BinaryOperation(Sub, LiteralNumber(1), BinaryOperation(Sub, LiteralNumber(2), LiteralNumber(3)))"},
        {"((x))", "Variable(x)"},
        // Unary minus binds to the factor and folds.
        {"-1*2", "BinaryOperation(Mult, LiteralNumber(-1), LiteralNumber(2))"},
        {"1--2", "BinaryOperation(Sub, LiteralNumber(1), LiteralNumber(-2))"},
        {"1 -2", "BinaryOperation(Sub, LiteralNumber(1), LiteralNumber(2))"},
        {"2*-3", "BinaryOperation(Mult, LiteralNumber(2), LiteralNumber(-3))"},
        {"--1", "LiteralNumber(1)"},
        {"-0", "LiteralNumber(-0)"},
        {"--x", "Variable(x)"},
        {"-(-x)", "Variable(x)"},
        {"---x", "Negation(Variable(x))"},
        {"-(1+2)", "Negation(BinaryOperation(Add, LiteralNumber(1), LiteralNumber(2)))"},
        {"-x*y", "BinaryOperation(Mult, Negation(Variable(x)), Variable(y))"},
        {"-#1", "Negation(Substep(1))"},
        // Names and substeps.
        {"x_1 + 'unit price' * rate",
         "BinaryOperation(Add, Variable(x_1), BinaryOperation(Mult, Variable(unit price), Variable(rate)))"},
        {"\"unit price\"", "Variable(unit price)"},
        {"a", "Variable(a)"},
        {"'a'", "Variable(a)"},
        {"\"a\"", "Variable(a)"},
        {"abc1", "Variable(abc1)"},
        {"'say \"hi\"'", "Variable(say \"hi\")"},
        {"\"it's\"", "Variable(it's)"},
        {"'line\nbreak'", "Variable(line\nbreak)"},
        {"#1 + $2", "BinaryOperation(Add, Substep(1), Substep(2))"},
        {"#2", "Substep(2)"},
        {"$2", "Substep(2)"},
        {"#18446744073709551615", "Substep(18446744073709551615)"},
        // Numbers: nearest double, saturating.
        {"1e5", "LiteralNumber(100000)"},
        {"1.5E-3", "LiteralNumber(0.0015)"},
        {"2.5e+1", "LiteralNumber(25)"},
        {"007", "LiteralNumber(7)"},
        {"0.1", "LiteralNumber(0.1)"},
        {"1e400", "LiteralNumber(inf)"},
        {"-1e400", "LiteralNumber(-inf)"},
        {"1e-400", "LiteralNumber(0)"},
        {"1e-310", "LiteralNumber(1e-310)"},
        {"0.00001e-320", "LiteralNumber(0)"},
        {"123456789012345678901234567890e300", "LiteralNumber(inf)"},
        {"1e99999999999999999999999999", "LiteralNumber(inf)"},
        {"1.7976931348623157e308", "LiteralNumber(1.7976931348623157e+308)"},
        // Unicode white space anywhere between tokens.
        {"\t1\n+\r\x0b\x0cx ", "BinaryOperation(Add, LiteralNumber(1), Variable(x))"},
        {"1\u3000+\u00a0x\u2028\u2029\u0085\u1680\u2000\u200a\u202f\u205f",
         "BinaryOperation(Add, LiteralNumber(1), Variable(x))"},
        // Quoted names are taken byte for byte, even malformed UTF-8.
        {"'\xff'", "Variable(\xff)"},
    };
    for (const auto& c : cases) EXPECT_EQ(tree_of(c.code), c.tree) << c.code;
}

TEST(FormulaParser, KeepsTheTextAsGiven) {
    // code() returns the text exactly as given, with its surrounding and inner white space.
    const Formula formula = parse("  1 +\tx  ");
    EXPECT_EQ(formula.code(), "  1 +\tx  ");
}

TEST(FormulaParser, NegativeZeroKeepsItsSign) {
    const Formula formula = parse("-0");
    const auto& root = formula.ast().root_node();
    ASSERT_TRUE(std::holds_alternative<AST::LiteralNumber>(root));
    // The folded literal must keep the sign bit of -0, which to_string shows as LiteralNumber(-0).
    EXPECT_TRUE(std::signbit(std::get<AST::LiteralNumber>(root).value));
}

TEST(FormulaAst, ConstructorsFoldNegationAsTheParserDoes) {
    // negate folds as the parser does: two negations cancel, and a literal changes sign.
    EXPECT_EQ(AST::negate(AST::negate(AST::new_var("x"))), AST::new_var("x"));
    EXPECT_EQ(AST::negate(AST::new_literal(5)), AST::new_literal(-5));
    // AST equality tells -0 from 0, so negating the literal 0 gives a different tree.
    EXPECT_NE(AST::negate(AST::new_literal(0)), AST::new_literal(0));
    EXPECT_EQ(AST::negate(AST::new_literal(0)), parse("-0").ast());
    const AST sum = AST::binary(BinaryOperator::Add, AST::new_literal(1), AST::new_literal(2));
    EXPECT_EQ(AST::negate(sum).to_string(),
              "Negation(BinaryOperation(Add, LiteralNumber(1), LiteralNumber(2)))");
    // Negating a Negation node removes it and gives back the original tree.
    EXPECT_EQ(AST::negate(AST::negate(sum)), sum);
    // Trees built by hand and by the parser have the same layout.
    const AST built = AST::binary(
        BinaryOperator::Mult, AST::new_substep(3),
        AST::binary(BinaryOperator::Add, AST::negate(AST::new_substep(7)), AST::new_var("x")));
    EXPECT_EQ(built, parse("#3 * (-#7 + x)").ast());
}

TEST(FormulaAst, MaxSubstepIndexIsTheLargestSubstepAnywhere) {
    // The maximum over every Substep leaf, reached through negations and parentheses. It is 0 when
    // the formula has none and can be as large as the largest uint64 value.
    EXPECT_EQ(parse("#3 * (-#7 + x)").max_substep_index(), 7u);
    EXPECT_EQ(parse("a + 1").max_substep_index(), 0u);
    EXPECT_EQ(parse("$2 - -(#9) / #4").max_substep_index(), 9u);
    EXPECT_EQ(parse("$18446744073709551615 + #1").max_substep_index(),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(FormulaTokenizer, DeliversPositionsKindsAndTexts) {
    // Positions are UTF-8 byte offsets, so the quoted é takes two bytes and the first token spans
    // 0 to 4. A number directly followed by a letter ends at the letter, giving "2.5e-3" and then
    // "x" with no space between.
    Tokenizer tokenizer("'é' #12\t2.5e-3x");
    struct Expected {
        std::size_t start;
        TokenKind kind;
        const char* text;
        std::size_t end;
    };
    const Expected expected[] = {{0, TokenKind::SingleQuotedName, "'é'", 4},
                                 {5, TokenKind::HashSubstep, "#12", 8},
                                 {9, TokenKind::Number, "2.5e-3", 15},
                                 {15, TokenKind::BareName, "x", 16}};
    for (const auto& e : expected) {
        Token token;
        // next fills in the token and returns Step::Token while tokens remain.
        ASSERT_EQ(tokenizer.next(token), Tokenizer::Step::Token);
        EXPECT_EQ(token.start, e.start);
        EXPECT_EQ(token.kind, e.kind);
        EXPECT_EQ(token.text, e.text);
        EXPECT_EQ(token.end, e.end);
    }
    Token token;
    // After the last token, next returns Step::End.
    EXPECT_EQ(tokenizer.next(token), Tokenizer::Step::End);
}

// ---- error texts ----

// The eight tokens that can start an operand, as error texts list them.
const std::string kStarters =
    R"~(["\"(\"", "\"-\"", "r#\"\\\"[^\\\"]+\\\"\"#", "r#\"#[1-9][0-9]*\"#", "r#\"'[^']+'\"#", )~"
    R"~("r#\"[a-zA-Z][a-zA-Z_0-9]*\"#", "r#\"\\\\$[1-9][0-9]*\"#", )~"
    R"~("r#\"\\\\d+(\\\\.\\\\d+)?([eE][\\\\-\\\\+]?\\\\d+)?\"#"])~";
// What error texts list as expected after a complete operand at the top level.
const std::string kOperators = R"~(["\"*\"", "\"+\"", "\"-\"", "\"/\""])~";
// What error texts list as expected after a complete operand inside parentheses, where a closing
// parenthesis may also come.
const std::string kCloseOrOperators = R"~(["\")\"", "\"*\"", "\"+\"", "\"-\"", "\"/\""])~";

std::string eof(std::size_t location, const std::string& expected) {
    // location is the byte offset where the text ran out; expected is one of the lists above.
    return "UnrecognizedEof { location: " + std::to_string(location) + ", expected: " + expected + " }";
}
std::string unexpected(std::size_t start, int kind, const std::string& literal, std::size_t end,
                       const std::string& expected) {
    // start and end are the byte offsets of the offending token, kind is the number the error text
    // gives for its kind, and literal is its already-escaped text in quotes.
    return "UnrecognizedToken { token: (" + std::to_string(start) + ", Token(" + std::to_string(kind) +
           ", " + literal + "), " + std::to_string(end) + "), expected: " + expected + " }";
}
std::string invalid(std::size_t location) {
    return "InvalidToken { location: " + std::to_string(location) + " }";
}

struct ErrorCase {
    // The formula text, held as std::string so that it can contain an embedded NUL.
    std::string code;
    // The full expected error text.
    std::string error;
};

TEST(FormulaErrors, TextsMatchByteForByte) {
    // The end-of-input location is just after the last token, not after trailing white space, as
    // "1 +   " reporting 3 shows. The first problem in reading order is the one reported: in "1 2
    // %" the misplaced number comes before the unknown character, and in "1 #999..." the misplaced
    // substep is reported before its size is checked. A substep that alone exceeds the 64-bit
    // range is refused with SubstepTooLarge at that token.
    const ErrorCase cases[] = {
        // Whole texts, written out.
        {"2 %", "InvalidToken { location: 2 }"},
        {"(1", R"~(UnrecognizedEof { location: 2, expected: ["\")\""] })~"},
        {"1 2", R"~(UnrecognizedToken { token: (2, Token(5, "2"), 3), expected: ["\"*\"", "\"+\"", "\"-\"", "\"/\""] })~"},
        {"1 )", R"~(UnrecognizedToken { token: (2, Token(7, ")"), 3), expected: [] })~"},
        {"\"a\"b", R"~(UnrecognizedToken { token: (3, Token(3, "b"), 4), expected: ["\"*\"", "\"+\"", "\"-\"", "\"/\""] })~"},
        {"",
         R"~(UnrecognizedEof { location: 0, expected: ["\"(\"", "\"-\"", "r#\"\\\"[^\\\"]+\\\"\"#", )~"
         R"~("r#\"#[1-9][0-9]*\"#", "r#\"'[^']+'\"#", "r#\"[a-zA-Z][a-zA-Z_0-9]*\"#", )~"
         R"~("r#\"\\\\$[1-9][0-9]*\"#", "r#\"\\\\d+(\\\\.\\\\d+)?([eE][\\\\-\\\\+]?\\\\d+)?\"#"] })~"},
        // An operand is required.
        {" \t\n", eof(0, kStarters)},
        {"1 +", eof(3, kStarters)},
        {"1 +   ", eof(3, kStarters)},
        {"(", eof(1, kStarters)},
        {"-", eof(1, kStarters)},
        {"2 * -", eof(5, kStarters)},
        {"1 + * 2", unexpected(4, 8, R"("*")", 5, kStarters)},
        {"+1", unexpected(0, 9, R"("+")", 1, kStarters)},
        {")", unexpected(0, 7, R"~(")")~", 1, kStarters)},
        {"(/", unexpected(1, 11, R"("/")", 2, kStarters)},
        {"()", unexpected(1, 7, R"~(")")~", 2, kStarters)},
        {"- +", unexpected(2, 9, R"("+")", 3, kStarters)},
        // An operand is complete.
        {"(1 ", eof(2, R"~(["\")\""])~")},
        {"((1) + 2", eof(8, R"~(["\")\""])~")},
        {"(1 2", unexpected(3, 5, R"("2")", 4, kCloseOrOperators)},
        {"1 (2)", unexpected(2, 6, R"("(")", 3, kOperators)},
        {"(1 (2))", unexpected(3, 6, R"("(")", 4, kCloseOrOperators)},
        {"(x))", unexpected(3, 7, R"~(")")~", 4, "[]")},
        {"x #1", unexpected(2, 1, R"("#1")", 4, kOperators)},
        {"x $1", unexpected(2, 4, R"("$1")", 4, kOperators)},
        {"x 'y'", unexpected(2, 2, R"("'y'")", 5, kOperators)},
        {"2x", unexpected(1, 3, R"("x")", 2, kOperators)},
        {"1e", unexpected(1, 3, R"("e")", 2, kOperators)},
        {"1e+5x", unexpected(4, 3, R"("x")", 5, kOperators)},
        {"1 2 %", unexpected(2, 5, R"("2")", 3, kOperators)},
        // No token at all.
        {".5", invalid(0)},
        {"_a", invalid(0)},
        {"#0", invalid(0)},
        {"#01", invalid(0)},
        {"# 1", invalid(0)},
        {"$", invalid(0)},
        {"'abc", invalid(0)},
        {"''", invalid(0)},
        {"\"\"", invalid(0)},
        {"\"abc", invalid(0)},
        {"5.", invalid(1)},
        {"1 +.5", invalid(3)},
        {"x ^ 2", invalid(2)},
        {"x 1 ^", unexpected(2, 5, R"("1")", 3, kOperators)},
        {"1 é", invalid(2)},
        {"1\u200b+2", invalid(1)},  // zero-width space is not white space
        {"1\u180e+2", invalid(1)},  // nor, since Unicode 6.3, the Mongolian vowel separator
        {"1 \xff", invalid(2)},
        {"\xe3\x80", invalid(0)},      // a truncated U+3000
        {"\xc0\xa0 1", invalid(0)},    // an overlong space
        {"\xed\xa0\x80 1", invalid(0)},  // a surrogate
        // Positions are UTF-8 byte offsets.
        {"'é' x", unexpected(5, 3, R"("x")", 6, kOperators)},
        {"'日本' + (2", eof(13, R"~(["\")\""])~")},
        {"\u3000'日本' 2", unexpected(12, 5, R"("2")", 13, kOperators)},
        {"'\U0001F600' %", invalid(7)},
        // Token texts are written as escaped literals.
        {"1 'a\tb'", unexpected(2, 2, R"("'a\tb'")", 7, kOperators)},
        {"1 'a\r\nb'", unexpected(2, 2, R"("'a\r\nb'")", 8, kOperators)},
        {std::string("1 'a\0b'", 7), unexpected(2, 2, R"("'a\0b'")", 7, kOperators)},
        {"1 'a\\b'", unexpected(2, 2, R"("'a\\b'")", 7, kOperators)},
        {"1 \"a'b\"", unexpected(2, 0, R"("\"a'b\"")", 7, kOperators)},
        {"1 'e\u0301'", unexpected(2, 2, R"("'e\u{301}'")", 7, kOperators)},
        {"1 '\u20dd\u0903'", unexpected(2, 2, R"("'\u{20dd}\u{903}'")", 10, kOperators)},
        {"1 'a\u200bb'", unexpected(2, 2, R"("'a\u{200b}b'")", 9, kOperators)},
        {"1 '\u00a0\u3000\u2028'", unexpected(2, 2, R"("'\u{a0}\u{3000}\u{2028}'")", 12, kOperators)},
        {"1 '\x01\x7f\u0085'", unexpected(2, 2, R"("'\u{1}\u{7f}\u{85}'")", 8, kOperators)},
        {"1 '\ue000\U0010fffd'", unexpected(2, 2, R"("'\u{e000}\u{10fffd}'")", 11, kOperators)},
        {"1 '\xcd\xb8'", unexpected(2, 2, R"("'\u{378}'")", 6, kOperators)},  // unassigned
        {"1 'é日 \U0001F600'", unexpected(2, 2, "\"'é日 \U0001F600'\"", 14, kOperators)},
        {"1 '\xff'", unexpected(2, 2, "\"'\xEF\xBF\xBD'\"", 5, kOperators)},
        // Substep numbers beyond 64 bits are refused at the substep.
        {"#18446744073709551616",
         R"~(SubstepTooLarge { token: (0, Token(1, "#18446744073709551616"), 21), max: 18446744073709551615 })~"},
        {"2 * $99999999999999999999999999 + 1",
         R"~(SubstepTooLarge { token: (4, Token(4, "$99999999999999999999999999"), 31), max: 18446744073709551615 })~"},
        {"1 #99999999999999999999999999", unexpected(2, 1, R"("#99999999999999999999999999")", 29, kOperators)},
    };
    // Each failing case prints its code, so the input is visible.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.code), c.error) << "code: " << c.code;
}

TEST(FormulaErrors, RenderedErrorsAreValidUtf8ForAnyInput) {
    // Every byte value inside a quoted name, one at a time.
    for (int byte = 0; byte < 256; ++byte) {
        // A quote would close the name, so it is skipped; every other byte stays inside the name.
        if (byte == '\'') continue;
        std::string code = "1 'a";
        code += static_cast<char>(byte);
        code += "'";
        const std::string error = error_of(code);
        // rfind from position 0 can only match at the start, so this checks the prefix up to the
        // inserted byte.
        ASSERT_EQ(error.rfind("UnrecognizedToken { token: (2, Token(2, \"'a", 0), 0u) << byte;
        // Decoding the whole error one character at a time must never meet an invalid sequence; a
        // malformed input byte comes out as U+FFFD, as the \xff case above shows.
        for (std::size_t pos = 0; pos < error.size();) {
            const Utf8Char c = decode_utf8(error, pos);
            ASSERT_TRUE(c.valid) << "byte " << byte;
            pos += c.length;
        }
    }
}

TEST(FormulaEscapes, CoverMarksAndWhatDoesNotPrint) {
    const char32_t escaped[] = {0x0, 0x1f, 0x7f, 0x85, 0xa0, 0xad, 0x300, 0x36f, 0x488, 0x903,
                                0x1680, 0x200b, 0x200d, 0x2028, 0x2066, 0x3000, 0xd800, 0xe000,
                                0xfeff, 0xfff0, 0xe0001, 0xe0100, 0xf0000, 0x10ffff};
    // Printable code points that are written as they are, including U+FFFD and characters beyond
    // the Basic Multilingual Plane.
    const char32_t printed[] = {' ', 'a', '~', '\'', 0xa1, 0xe9, 0x2d0, 0x3b1, 0x4e00, 0x20ac,
                                0xfffd, 0x1f600, 0x20000};
    for (char32_t c : escaped) EXPECT_TRUE(needs_unicode_escape(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : printed) EXPECT_FALSE(needs_unicode_escape(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(FormulaErrors, RandomTextsParseOrFailWithOneOfTheKnownForms) {
    const char* pieces[] = {"(", ")", "-", "+", "*", "/", "x", "'a b'", "\"q\"", "#1", "$2", "1.5",
                            "2e3", " ", "\u3000", "\xff", "#0", "'", "\"", "é", "\u0301",
                            "#99999999999999999999999", "%"};
    // A fixed seed makes the 20,000 random texts the same on every run.
    std::mt19937 rng(7);
    // Two procedures, so that #1 and $2 resolve; the runner returns 1.0 for any index.
    const std::vector<ProcedureIndex> procedures{1, 2};
    const auto run = [](ProcedureIndex) { return ProcessOutcome{ProcessResult::value(1.0)}; };
    for (int i = 0; i < 20000; ++i) {
        std::string code;
        for (unsigned n = rng() % 12; n > 0; --n) code += pieces[rng() % std::size(pieces)];
        // Cutting at a random byte can end the text inside a multi-byte character.
        if (rng() % 4 == 0 && !code.empty()) code.resize(rng() % code.size());  // may split a character
        auto parsed = Formula::from_code(code);
        if (auto* formula = std::get_if<Formula>(&parsed)) {
            // Anything that parses must evaluate to a result, never to an error.
            EXPECT_TRUE(std::holds_alternative<ProcessResult>(
                evaluate_ast(formula->ast(), ProcessFrame{}, procedures, SubstepRunner(run))));
            continue;
        }
        const std::string& error = std::get<std::string>(parsed);
        // Anything that fails to parse must fail with one of the four error forms tested above.
        const bool known = error.starts_with("InvalidToken { location: ") ||
                           error.starts_with("UnrecognizedEof { location: ") ||
                           error.starts_with("UnrecognizedToken { token: (") ||
                           error.starts_with("SubstepTooLarge { token: (");
        EXPECT_TRUE(known) << error;
    }
}

// ---- deep inputs ----

constexpr std::size_t kDeep = 100'000;

TEST(FormulaDeepInputs, ParseAndEvaluateWithoutRecursion) {
    // All the parsing, copying, evaluating, printing and error rendering below runs on the small
    // stack.
    run_on_small_stack([] {
        VM vm;
        const UnitaryDemand demand;
        Process process(vm, 0);
        const ProcessFrame root;
        // Parses the code, checks that a copy compares equal, and evaluates in the root frame with
        // no sub-procedures.
        const auto value_of = [&](const std::string& code) {
            const Formula formula = parse(code);
            const Formula copy = formula;  // copying and destroying must not recurse either
            EXPECT_EQ(copy, formula);
            return std::get<ProcessResult>(process.execute_formula(formula, root, demand, {}));
        };

        // 100,000 parentheses leave no node. An even run of minus signs cancels, an odd run leaves
        // one Negation, and on a literal the odd run folds into -2.
        EXPECT_EQ(tree_of(repeat("(", kDeep) + "1" + repeat(")", kDeep)), "LiteralNumber(1)");
        EXPECT_EQ(tree_of(repeat("-", kDeep) + "x"), "Variable(x)");
        EXPECT_EQ(tree_of(repeat("-", kDeep + 1) + "x"), "Negation(Variable(x))");
        EXPECT_EQ(tree_of(repeat("-(", kDeep) + "x" + repeat(")", kDeep)), "Variable(x)");
        EXPECT_EQ(tree_of(repeat("-", kDeep + 1) + "2"), "LiteralNumber(-2)");

        // A left chain and a right-nested chain: the second keeps every operand waiting.
        EXPECT_EQ(value_of(repeat("1+", kDeep) + "1"), ProcessResult::value(kDeep + 1.0));
        EXPECT_EQ(value_of(repeat("1+(", kDeep) + "1" + repeat(")", kDeep)),
                  ProcessResult::value(kDeep + 1.0));
        // Each level computes -(1 - inner) = inner - 1.
        EXPECT_EQ(value_of(repeat("-(1-", kDeep) + "1" + repeat(")", kDeep)),
                  ProcessResult::value(1.0 - kDeep));
        // Doubling 2 at each of 100,000 levels gives 2 to the power 100,001, which overflows to
        // infinity.
        EXPECT_EQ(value_of(repeat("(", kDeep) + "2" + repeat(")*2", kDeep)),
                  ProcessResult::value(std::numeric_limits<double>::infinity()));
        // The missing variable sits at the innermost level, and its titled undefined result rises
        // through every addition.
        EXPECT_EQ(value_of(repeat("1+(", kDeep) + "x" + repeat(")", kDeep)),
                  ProcessResult::annotated_undefined("Varible x is missing"));

        const AST right_nested = parse(repeat("1+(", kDeep) + "1" + repeat(")", kDeep)).ast();
        const std::string rendered = right_nested.to_string();
        EXPECT_EQ(rendered.rfind("BinaryOperation(Add, LiteralNumber(1), BinaryOperation(Add, ", 0), 0u);
        // Each level adds one fixed wrapper of text around its inner tree, so the length is
        // 100,000 wrappers plus the innermost literal.
        EXPECT_EQ(rendered.size(), kDeep * std::string("BinaryOperation(Add, LiteralNumber(1), )").size() +
                                       std::string("LiteralNumber(1)").size());

        // With the parentheses left open, the text ends at offset 100,000 where an operand is
        // expected, and, with the 1 added, one byte later where only a closing parenthesis may
        // come.
        EXPECT_EQ(error_of(repeat("(", kDeep)), eof(kDeep, kStarters));
        EXPECT_EQ(error_of(repeat("(", kDeep) + "1"), eof(kDeep + 1, R"~(["\")\""])~"));
        // The one closing parenthesis too many sits at offset 200,001, and after a complete
        // top-level formula nothing is expected.
        EXPECT_EQ(error_of(repeat("(", kDeep) + "1" + repeat(")", kDeep + 1)),
                  unexpected(2 * kDeep + 1, 7, R"~(")")~", 2 * kDeep + 2, "[]"));
    });
}

// ---- evaluation ----

// Plays scripted outcomes for sub-procedure indices and records the order of the calls.
struct Script {
    // The outcome returned for each sub-procedure index; at() throws on an index that is not
    // listed, so any such call fails the test.
    std::map<ProcedureIndex, ProcessOutcome> outcomes;
    // mutable so that the const call operator can record; holds the indices in call order.
    mutable std::vector<ProcedureIndex> calls;

    ProcessOutcome operator()(ProcedureIndex index) const {
        calls.push_back(index);
        return outcomes.at(index);
    }
    ProcessOutcome evaluate(std::string_view code, std::vector<ProcedureIndex> procedures,
                            const ProcessFrame& frame = {}) const {
        // Each evaluation starts with an empty call record.
        calls.clear();
        return evaluate_ast(parse(code).ast(), frame, procedures, SubstepRunner(*this));
    }
};

// An error outcome, as distinct from an undefined result; the tests below show that it ends
// evaluation at once.
const ProcessOutcome kSignal = ProcessError{BacktrackingSignal{}};

ProcessOutcome value(double x) { return ProcessResult::value(x); }
// An undefined result that carries a title.
ProcessOutcome titled(const char* title) { return ProcessResult::annotated_undefined(title); }

TEST(FormulaEvaluation, ArithmeticFollowsIEEE) {
    const Script script{{{1, value(2)}, {2, value(3)}}};
    struct Case {
        const char* code;
        double expected;
    };
    // "-#1 / #2" negates #1 before dividing, giving -2/3; "#1 - #2 * #1" is 2 - 6.
    const Case cases[] = {
        {"#1 + #2", 5}, {"#1 - #2 * #1", -4}, {"-#1 / #2", -2.0 / 3}, {"1/0", INFINITY},
        {"-1/0", -INFINITY}, {"1e308 * 10", INFINITY}, {"2 - -#2", 5}, {"-(#1 - #2)", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(script.evaluate(c.code, {1, 2}), value(c.expected)) << c.code;
    // 0/0 gives NaN, so the result is checked with isnan rather than by equality.
    const ProcessOutcome nan = script.evaluate("0/0", {});
    ASSERT_TRUE(std::holds_alternative<ProcessResult>(nan));
    EXPECT_TRUE(std::isnan(std::get<ProcessResult>(nan).as_value()));
}

TEST(FormulaEvaluation, LeftmostUndefinedLeafWinsWithItsTitle) {
    // The substeps map to procedures 1 to 4 in list order; procedure 4 is undefined and has no
    // title.
    const Script script{{{1, value(2)}, {2, titled("second")}, {3, titled("third")},
                         {4, ProcessResult::undefined()}}};
    EnvLink link;
    const Environment env{{"x", 10.0}};
    // Only x is bound in the frame, to 10; y and Y are not, since names are case sensitive.
    const ProcessFrame frame = ProcessFrame::with_environment(env, link);
    struct Case {
        const char* code;
        ProcessOutcome expected;
    };
    // Operands are evaluated left to right, and the leftmost undefined leaf decides the result,
    // titled or not, even when later leaves are undefined too. A missing variable counts as such a
    // leaf, and so does a substep past the procedure list, which is titled with its index.
    const Case cases[] = {
        {"#1 + #2", titled("second")},
        {"#2 + #3", titled("second")},
        {"#3 * (#2 - #1)", titled("third")},
        {"x + (#1 * (#3 / #2))", titled("third")},
        {"-#2", titled("second")},
        {"(y * #2) + x", titled("Varible y is missing")},
        {"#2 + y", titled("second")},
        {"x * 2 + Y", titled("Varible Y is missing")},
        {"#4 + y", ProcessResult::undefined()},
        {"#7 + #2", titled("IndexError 7")},
        {"#1 + $5", titled("IndexError 5")},
        {"x * #1", value(20)},
    };
    for (const auto& c : cases) EXPECT_EQ(script.evaluate(c.code, {1, 2, 3, 4}, frame), c.expected) << c.code;
    // With one procedure, #2 is past the end of the list.
    EXPECT_EQ(script.evaluate("#2", {1}), titled("IndexError 2"));
    // An empty frame binds no variable.
    EXPECT_EQ(script.evaluate("x * 2", {}), titled("Varible x is missing"));
}

TEST(FormulaEvaluation, SubstepsRunLeftToRightEachTimeTheyAreReached) {
    const Script script{{{10, value(1)}, {20, value(2)}, {30, titled("u")}, {40, value(4)}}};
    struct Case {
        const char* code;
        std::vector<ProcedureIndex> calls;
    };
    // A substep runs again each time it is reached, with no caching. One that is out of range
    // makes no call, while the other substeps still run.
    const Case cases[] = {
        {"#1 * #1", {10, 10}},
        {"(#3 - #1) * (#2 + #4)", {30, 10, 20, 40}},
        {"#2", {20}},                  // listed but never named: never run
        {"#3 + #3 + #1", {30, 30, 10}},  // an undefined operand does not stop the rest
        {"#9 + #1", {10}},
    };
    for (const auto& c : cases) {
        script.evaluate(c.code, {10, 20, 30, 40});
        EXPECT_EQ(script.calls, c.calls) << c.code;
    }
}

TEST(FormulaEvaluation, AnErrorLeavesAtOnce) {
    // Procedure 2 signals, and procedure 4 fails in the registry.
    const Script script{{{1, titled("u")}, {2, kSignal}, {3, value(3)},
                         {4, ProcessError{RegistryError::missing(99)}}}};
    EXPECT_EQ(script.evaluate("#1 + #2", {1, 2}), kSignal);
    // The undefined #1 does not stop #2, but #2's signal ends the evaluation.
    EXPECT_EQ(script.calls, (std::vector<ProcedureIndex>{1, 2}));
    EXPECT_EQ(script.evaluate("#1 + #2 * #3", {2, 3}), kSignal);
    // With the list {2, 3}, #1 is procedure 2, so its signal stops evaluation before #2 runs.
    EXPECT_EQ(script.calls, (std::vector<ProcedureIndex>{2}));
    EXPECT_EQ(script.evaluate("x + (1 - #2) + #1", {3, 4}), ProcessOutcome{ProcessError{RegistryError::missing(99)}});
    // The missing x does not stop the walk, but procedure 4's error ends it before #1 runs.
    EXPECT_EQ(script.calls, (std::vector<ProcedureIndex>{4}));
}

TEST(FormulaEvaluation, SubstepZeroFromAHandBuiltTreeIsOutOfRange) {
    const Script script;
    const std::vector<ProcedureIndex> procedures{1};
    // Substeps count from 1 and the parser refuses #0, so only a hand-built tree can ask for 0; it
    // is out of range and makes no call.
    EXPECT_EQ(evaluate_ast(AST::new_substep(0), {}, procedures, SubstepRunner(script)),
              titled("IndexError 0"));
    EXPECT_TRUE(script.calls.empty());
}

// ---- the formula procedure in a VM ----

FormulaProcedure make(std::string_view code, std::vector<ProcedureIndex> procedures) {
    // parse throws on bad code, so make only builds procedures from valid formulas.
    return FormulaProcedure{parse(code), std::move(procedures)};
}

class FormulaInVM : public ::testing::Test {
protected:
    void SetUp() override {
        // add_procedure gives a false value on success and the error otherwise. Procedures 1 and 2
        // are constants, 3 is undefined with title T, 4 reads x with 0.0 as its default, and 5
        // binds x to 1 around 4.
        ASSERT_FALSE(vm.add_procedure(1, ReturnConstant{2.0}));
        ASSERT_FALSE(vm.add_procedure(2, ReturnConstant{3.0}));
        ASSERT_FALSE(vm.add_procedure(3, ReturnUndefined{"T"}));
        ASSERT_FALSE(vm.add_procedure(4, GetVariable{"x", 0.0}));
        ASSERT_FALSE(vm.add_procedure(5, SetEnv{Environment{{"x", 1.0}}, 4}));
    }
    ProcessResult run(ProcedureIndex entry) const { return calvora::testing::execute_both(vm, demand, entry); }

    VM vm;
    const UnitaryDemand demand;
};

TEST_F(FormulaInVM, RegistrationChecksEverySubprocedureInListOrder) {
    // The list is checked in order, so 9 is reported and 8 never is.
    EXPECT_EQ(vm.add_procedure(10, make("#1", {1, 9, 8})), RegistryError::missing(9));
    // Index 1 is already taken, yet the missing 9 is what gets reported, so the list is checked
    // before the index.
    EXPECT_EQ(vm.add_procedure(1, make("#1", {1, 9})), RegistryError::missing(9));
    EXPECT_EQ(vm.add_procedure(1, make("#1", {2})), RegistryError::duplicated(1));
    // No check ties the substeps to the list's length.
    EXPECT_FALSE(vm.add_procedure(10, make("#2", {1})));
    EXPECT_EQ(run(10), ProcessResult::annotated_undefined("IndexError 2"));
    EXPECT_FALSE(vm.add_procedure(11, make("2 * 3", {})));
    EXPECT_EQ(run(11), ProcessResult::value(6.0));
}

TEST_F(FormulaInVM, SubstepsRunThroughTheProcess) {
    // 10 adds 2 and 3, and 11 meets the undefined procedure 3. 12 computes 5 * 5 - 5 from three
    // runs of 10, and in 13 dividing an undefined result by zero keeps it undefined with its
    // title.
    ASSERT_FALSE(vm.add_procedure(10, make("#1 + #2", {1, 2})));
    ASSERT_FALSE(vm.add_procedure(11, make("#1 + #2", {1, 3})));
    ASSERT_FALSE(vm.add_procedure(12, make("#1 * #2 - #1", {10, 10, 10})));
    ASSERT_FALSE(vm.add_procedure(13, make("#1 / 0", {3})));
    EXPECT_EQ(run(10), ProcessResult::value(5.0));
    EXPECT_EQ(run(11), ProcessResult::annotated_undefined("T"));
    EXPECT_EQ(run(12), ProcessResult::value(20.0));
    EXPECT_EQ(run(13), ProcessResult::annotated_undefined("T"));
}

TEST_F(FormulaInVM, SubproceduresSeeTheFormulasFrameAndBindingsStayInside) {
    // #1 binds x for itself only; the sibling #2 reads the formula's own frame.
    ASSERT_FALSE(vm.add_procedure(10, make("#1 + #2", {5, 4})));
    // #1 sees x = 1 from procedure 5, while #2 reads the formula's own frame, where x is unbound,
    // and gets 0.0; the sum is 1 + 0.
    EXPECT_EQ(run(10), ProcessResult::value(1.0));
    // Inside SetEnv {x: 2}, the formula and its sub-procedure both see x = 2.
    ASSERT_FALSE(vm.add_procedure(11, make("x * 10 + #1", {4})));
    ASSERT_FALSE(vm.add_procedure(12, SetEnv{Environment{{"x", 2.0}}, 11}));
    // The result is 2 * 10 + 2, because procedure 12 binds x = 2 before formula 11 and its
    // sub-procedure read it.
    EXPECT_EQ(run(12), ProcessResult::value(22.0));
    // A fallback supplies only what is not bound already.
    ASSERT_FALSE(vm.add_procedure(13, make("x + y", {})));
    ASSERT_FALSE(vm.add_procedure(14, SetFallback{Environment{{"x", 1.0}, {"y", 5.0}}, 13}));
    ASSERT_FALSE(vm.add_procedure(15, SetEnv{Environment{{"x", 2.0}}, 14}));
    // Procedure 15 binds x = 2, and the fallback in 14 supplies only y = 5, so x + y is 7; run
    // alone, 13 finds no x.
    EXPECT_EQ(run(15), ProcessResult::value(7.0));
    EXPECT_EQ(run(13), ProcessResult::annotated_undefined("Varible x is missing"));
}

TEST_F(FormulaInVM, ErrorsFromSubproceduresPassThroughUnchanged) {
    // Registration never lets a missing index in, so call the formula directly to see a
    // sub-procedure's error travel out of it.
    Process process(vm, 0);
    const Formula formula = parse("#1 + #2 + #3");
    // #1 is undefined and does not stop the walk; index 77 is not registered, so its error ends
    // evaluation before 88 is tried.
    const std::vector<ProcedureIndex> procedures{3, 77, 88};
    EXPECT_EQ(process.execute_formula(formula, ProcessFrame{}, demand, procedures),
              ProcessOutcome{ProcessError{RegistryError::missing(77)}});
}

TEST_F(FormulaInVM, LayeredFrameLetsVariablesOverrideAndDefaultsFill) {
    Process process(vm, 0);
    EnvLink link;
    const Environment outer{{"x", 1.0}};
    const ProcessFrame frame = ProcessFrame::with_environment(outer, link);
    const Formula formula = parse("x * 10 + y");
    const Formula x_only = parse("x");
    const Formula through_substep = parse("#1 * 100 + y");
    const Environment none;
    const std::vector<ProcedureIndex> get_x{4};

    // After the formula come the overriding variables, the defaults, the frame, the demand and the
    // sub-procedures. Here x = 2 overrides both the frame's 1 and the default 3, and the default
    // supplies y = 4, giving 2 * 10 + 4.
    EXPECT_EQ(process.execute_formula_with_envs(formula, {{"x", 2.0}}, {{"x", 3.0}, {"y", 4.0}}, frame, demand, {}),
              value(24.0));
    // Without overrides, the frame's x = 1 beats the default 3.
    EXPECT_EQ(process.execute_formula_with_envs(x_only, none, {{"x", 3.0}}, frame, demand, {}), value(1.0));
    EXPECT_EQ(process.execute_formula_with_envs(x_only, {{"x", 2.0}}, {{"x", 3.0}}, ProcessFrame{}, demand, {}),
              value(2.0));
    // With neither overrides nor a frame binding, the default applies.
    EXPECT_EQ(process.execute_formula_with_envs(x_only, none, {{"x", 3.0}}, ProcessFrame{}, demand, {}), value(3.0));
    // The sub-procedure reads x through the same layers, giving 2 * 100 + 4.
    EXPECT_EQ(process.execute_formula_with_envs(through_substep, {{"x", 2.0}}, {{"y", 4.0}}, frame, demand, get_x),
              value(204.0));
    EXPECT_EQ(process.execute_formula_with_envs(formula, none, none, ProcessFrame{}, demand, {}),
              titled("Varible x is missing"));
    // The layering does not write into the frame that was passed in.
    EXPECT_EQ(frame.lookup("x"), 1.0);  // the given frame is untouched
    EXPECT_EQ(frame.lookup("y"), std::nullopt);
}

TEST_F(FormulaInVM, ThreadsShareOneFormula) {
    // Inside SetEnv x = 4, procedure 10 computes (2 + 3) * 4 - 2 = 18.
    ASSERT_FALSE(vm.add_procedure(10, make("(#1 + #2) * x + -#1", {1, 2})));
    ASSERT_FALSE(vm.add_procedure(11, SetEnv{Environment{{"x", 4.0}}, 10}));
    std::vector<std::thread> threads;
    // Counts mismatches across the threads, so it must be atomic.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                if (!(run(11) == ProcessResult::value(18.0))) ++wrong;
        });
    for (auto& thread : threads) thread.join();
    // All 8,000 runs across the four threads must give 18.
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace calvora
