// Decimal arithmetic against the results of Python's decimal module (default context, 28 digits)
// on the operands' shortest decimal forms, and rounding to fractional digits by each method.
#include "core/base/decimal_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
        OperationCase{5e-324, '*', 1e300, "5e-24"}, OperationCase{2.5, '-', 2.5, "0e0"}));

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
                      RoundingCase{1e20, 0, RoundingMethod::Up, "1e20"}));

}  // namespace
}  // namespace calvora
