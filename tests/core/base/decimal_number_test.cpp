// Decimal arithmetic against the results of Python's decimal module (default context, 28 digits)
// on the operands' shortest decimal forms, and rounding to fractional digits by each method.
#include "core/base/decimal_number.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace calvora {
namespace {

// Coefficient without trailing zeros, then the exponent: 39.2350 is "39235e-3", zero "0e0".
std::string normalized(DecimalNumber x) {
    if (x.is_zero()) return "0e0";
    while (x.coefficient % 10 == 0) {
        x.coefficient /= 10;
        ++x.exponent;
    }
    std::string digits;
    for (auto c = x.coefficient; c; c /= 10) digits.insert(digits.begin(), static_cast<char>('0' + int(c % 10)));
    return (x.negative ? "-" : "") + digits + "e" + std::to_string(x.exponent);
}

DecimalNumber of(double x) { return *DecimalNumber::from_double(x); }

// The shortest round-trip text of `x`, normalized as above: what the decimal form must hold.
std::string shortest_text(double x) {
    char text[64];
    const char* end = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific).ptr;
    const char* e = static_cast<const char*>(std::memchr(text, 'e', static_cast<std::size_t>(end - text)));
    std::string digits;
    bool negative = false;
    int fraction = 0;
    bool after_point = false;
    for (const char* p = text; p < e; ++p) {
        if (*p == '-') negative = true;
        else if (*p == '.') after_point = true;
        else {
            digits += *p;
            if (after_point) ++fraction;
        }
    }
    int exponent = std::stoi(std::string(e + 1, end)) - fraction;
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (digits == "0") return "0e0";
    return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

struct OperationCase {
    double a;
    char op;
    double b;
    const char* expected;
};

class DecimalOperation : public ::testing::TestWithParam<OperationCase> {};

TEST_P(DecimalOperation, GivesWhatPythonsDecimalGives) {
    const auto& c = GetParam();
    std::optional<DecimalNumber> r;
    switch (c.op) {
        case '+': r = add(of(c.a), of(c.b)); break;
        case '-': r = subtract(of(c.a), of(c.b)); break;
        case '*': r = multiply(of(c.a), of(c.b)); break;
        case '/': r = divide(of(c.a), of(c.b)); break;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(normalized(*r), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalOperation,
    ::testing::Values(
        // The half-cent ties that binary floating point misses (39.23499999999999, 4.484999999999999).
        OperationCase{41.3, '*', 0.95, "39235e-3"}, OperationCase{4.6, '*', 0.975, "4485e-3"},
        // Inexact quotients: 28 digits, ties to even on the remainder.
        OperationCase{1.0, '/', 3.0, "3333333333333333333333333333e-28"},
        OperationCase{2.0, '/', 3.0, "6666666666666666666666666667e-28"},
        OperationCase{1e6, '/', 0.0007, "1428571428571428571428571429e-18"},
        OperationCase{-7.5, '/', 0.0001, "-75e3"}, OperationCase{0.1, '+', 0.2, "3e-1"},
        // An addend far below the 28th digit only rounds (and may carry into a new digit).
        OperationCase{1e20, '+', 1e-20, "1e20"}, OperationCase{12345.0, '+', -1e-40, "12345e0"},
        OperationCase{1e28, '-', 1e-30, "1e28"}, OperationCase{9.999999999999999e27, '+', 1.0, "1e28"},
        // Products wider than 28 digits are rounded once; the smallest subnormal is 5e-324.
        OperationCase{123456.7891, '*', 987654.3219, "12193263132251181129e-8"},
        OperationCase{1.0000000000000002, '*', 1.0000000000000002, "10000000000000004e-16"},
        OperationCase{5e-324, '*', 1e300, "5e-24"}, OperationCase{2.5, '-', 2.5, "0e0"},
        // Short operands: sums, products and quotients that end are exact without rounding.
        OperationCase{62.5, '*', 100.0, "625e1"}, OperationCase{110000.0, '/', 5000.0, "22e0"},
        OperationCase{2.5, '/', 10.0, "25e-2"}, OperationCase{-7.0, '/', 8.0, "-875e-3"},
        OperationCase{22.0, '-', 20.0, "2e0"}, OperationCase{-0.5, '+', 0.5, "0e0"},
        OperationCase{0.1, '-', 0.25, "-15e-2"}, OperationCase{1e-5, '+', 123456789012.0, "12345678901200001e-5"},
        OperationCase{9999999999999.0, '*', 999999999999999.0, "9999999999998990000000000001e0"},
        OperationCase{3.0, '/', 7.0, "4285714285714285714285714286e-28"}));

TEST(DecimalNumber, ShortFormsAgreeWithTheShortestText) {
    // Prices (few decimals), quotients, wide magnitudes and arbitrary bit patterns: every float's
    // decimal form holds the digits of its shortest text, and that decimal gives the float back.
    std::mt19937_64 random(20270101);
    std::uniform_int_distribution<std::int64_t> units(-10'000'000'000, 10'000'000'000);
    std::uniform_int_distribution<int> scale(0, 17);
    for (int i = 0; i < 200'000; ++i) {
        double x = 0;
        switch (i % 4) {
        case 0: x = static_cast<double>(units(random)) / std::pow(10.0, scale(random)); break;
        case 1: x = static_cast<double>(units(random) % 100000) / 3.0; break;
        case 2: x = std::ldexp(static_cast<double>(units(random)), scale(random) * 4 - 40); break;
        default: {
            const std::uint64_t bits = random();
            std::memcpy(&x, &bits, sizeof x);
            if (!std::isfinite(x)) continue;
        }
        }
        ASSERT_EQ(normalized(of(x)), shortest_text(x)) << x;
        ASSERT_EQ(of(x).to_double(), x) << x;
    }
}

TEST(DecimalNumber, ShortestFormsAndBack) {
    EXPECT_EQ(normalized(of(39.23499999999999)), "3923499999999999e-14");
    EXPECT_EQ(normalized(of(6.666666666666666e19)), "6666666666666666e4");  // not its exact binary value
    EXPECT_EQ(normalized(of(-0.0)), "0e0");
    EXPECT_FALSE(DecimalNumber::from_double(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(DecimalNumber::from_double(std::numeric_limits<double>::quiet_NaN()));
    for (double x : {39.235, 0.1, 1e300, 5e-324, -123456.7891, 1.7976931348623157e308})
        EXPECT_EQ(of(x).to_double(), x) << x;
    EXPECT_FALSE(std::signbit(negate(of(0.0)).to_double()));
}

TEST(DecimalNumber, DivisionByZeroAndRunawayExponentsHaveNoResult) {
    EXPECT_FALSE(divide(of(1.0), of(0.0)));
    std::optional<DecimalNumber> x = of(1e300);
    for (int i = 0; i < 400 && x; ++i) x = multiply(*x, of(1e300));
    EXPECT_FALSE(x);
}

struct RoundingCase {
    double value;
    std::uint8_t digits;
    RoundingMethod method;
    const char* expected;
};

class DecimalRoundingTable : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(DecimalRoundingTable, RoundsTheDecimalItself) {
    const auto& c = GetParam();
    EXPECT_EQ(normalized(round_to_digits(of(c.value), c.digits, c.method)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalRoundingTable,
    ::testing::Values(RoundingCase{39.235, 2, RoundingMethod::HalfUp, "3924e-2"},
                      RoundingCase{39.23499999999999, 2, RoundingMethod::HalfUp, "3923e-2"},
                      RoundingCase{-2.5, 0, RoundingMethod::HalfUp, "-3e0"},
                      RoundingCase{-2.5, 0, RoundingMethod::Up, "-3e0"},
                      RoundingCase{-2.5, 0, RoundingMethod::Down, "-2e0"},
                      RoundingCase{9.995, 2, RoundingMethod::HalfUp, "1e1"},
                      RoundingCase{0.0004, 2, RoundingMethod::Up, "1e-2"},      // every digit dropped
                      RoundingCase{0.00049, 3, RoundingMethod::HalfUp, "0e0"},
                      RoundingCase{0.0005, 3, RoundingMethod::HalfUp, "1e-3"},
                      RoundingCase{-0.0004, 2, RoundingMethod::Down, "0e0"},     // never a negative zero
                      RoundingCase{1.5, 4, RoundingMethod::Up, "15e-1"},
                      RoundingCase{1e20, 0, RoundingMethod::Up, "1e20"},
                      // The directions of ceil and floor.
                      RoundingCase{22.0, 0, RoundingMethod::Ceiling, "22e0"},
                      RoundingCase{2.0000001, 0, RoundingMethod::Ceiling, "3e0"},
                      RoundingCase{-2.5, 0, RoundingMethod::Ceiling, "-2e0"},
                      RoundingCase{-2.5, 0, RoundingMethod::Floor, "-3e0"},
                      RoundingCase{2.5, 0, RoundingMethod::Floor, "2e0"},
                      RoundingCase{-0.4, 0, RoundingMethod::Ceiling, "0e0"},
                      RoundingCase{1.25, 1, RoundingMethod::Floor, "12e-1"},
                      RoundingCase{-1.25, 1, RoundingMethod::Floor, "-13e-1"}));

}  // namespace
}  // namespace calvora
