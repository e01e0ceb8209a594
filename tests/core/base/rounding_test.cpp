// Decimal rounding and the Round, Ceil and Floor procedures. Besides tables of known cases, the
// closed-form normalisation is checked against a slow reference that writes out the float's exact
// decimal expansion as a digit string and cuts it back literally, one digit at a time.
#include "core/base/rounding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/run/vm.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using u128 = unsigned __int128;

// Writes the decimal digits of a 128-bit coefficient; zero needs its own case because the loop
// emits nothing for it.
std::string to_string(u128 v) {
    if (v == 0) return "0";
    std::string s;
    for (; v != 0; v /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    return s;
}

// Seventeen significant digits tell any two doubles apart, so a failure message shows the exact
// float.
std::string describe(double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", x);
    return buffer;
}

// Same float, the sign of zero included (and any NaN matches any NaN).
::testing::AssertionResult same_float(double actual, double expected) {
    // Plain == would make 0.0 equal -0.0 and NaN unequal to itself, so NaN is matched first and
    // the sign bit is compared as well.
    if (std::isnan(actual) && std::isnan(expected)) return ::testing::AssertionSuccess();
    if (actual == expected && std::signbit(actual) == std::signbit(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << describe(actual) << ", expected " << describe(expected);
}

constexpr RoundingMethod kUp = RoundingMethod::Up;
constexpr RoundingMethod kDown = RoundingMethod::Down;
constexpr RoundingMethod kHalfUp = RoundingMethod::HalfUp;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RoundCase {
    double value;
    int digits;
    RoundingMethod method;
    double expected;
};

// Rounding works on the decimal form, not on the binary value: 2.675 is stored just below 2.675,
// yet its form is 2675e-3 and HalfUp gives 2.68; likewise 0.1 + 0.2 has the form 3e-1, so even 20
// digits give 0.3.
TEST(Rounding, WorkedExamples) {
    const RoundCase cases[] = {
        {2.675, 2, kHalfUp, 2.68},
        {2.665, 2, kHalfUp, 2.67},
        {1.005, 2, kHalfUp, 1.01},
        {-1.005, 2, kHalfUp, -1.01},
        {0.125, 2, kHalfUp, 0.13},
        {0.125, 2, kDown, 0.12},
        {2.5, 0, kHalfUp, 3.0},
        {-2.5, 0, kHalfUp, -3.0},
        {1.001, 2, kUp, 1.01},
        {-1.001, 2, kUp, -1.01},
        {1.009, 2, kDown, 1.0},
        {-1.009, 2, kDown, -1.0},
        {0.1 + 0.2, 1, kUp, 0.3},
        {0.30000000000000004, 20, kUp, 0.3},
        {0.3, 0, kUp, 1.0},
        {2.0 / 3.0, 20, kUp, 0.666666666666667},
        {123.456, 0, kDown, 123.0},
        {99.995, 2, kHalfUp, 100.0},
        {1234.5678, 255, kUp, 1234.5678},
        {-0.001, 2, kHalfUp, 0.0},
        {-0.001, 2, kUp, -0.01},
        {-0.0, 2, kHalfUp, 0.0},
    };
    for (const RoundCase& c : cases) {
        SCOPED_TRACE(describe(c.value) + " to " + std::to_string(c.digits) + " digits, method " +
                     std::to_string(static_cast<int>(c.method)));
        EXPECT_TRUE(same_float(round(c.method, c.value, static_cast<std::uint8_t>(c.digits)), c.expected));
    }
}

TEST(Rounding, FurtherEdges) {
    const RoundCase cases[] = {
        // Whole values and digit counts at or above the scale only normalise.
        {-7.0, 0, kUp, -7.0},
        {1e22, 0, kDown, 1e22},
        {0x1p96 - 0x1p43, 0, kHalfUp, 0x1p96 - 0x1p43},
        {0.1, 1, kUp, 0.1},
        {1.0 / 3.0, 255, kDown, 0.3333333333333333},
        // Between 2^52 / 10 and 2^52 no fractional digit survives: a half rounds up first.
        {2251799813685248.5, 5, kDown, 2251799813685249.0},
        // With leading digits >= 4503599627370496 only 15 significant digits survive.
        {450359962737049.6, 3, kDown, 450359962737050.0},
        // Rounding carries into a new leading digit; signs follow the magnitude.
        {9.999, 2, kHalfUp, 10.0},
        {-9.999, 2, kUp, -10.0},
        {-9.999, 2, kDown, -9.99},
        {0.05, 1, kHalfUp, 0.1},
        {0.049999, 1, kHalfUp, 0.0},
        {-0.049999, 1, kUp, -0.1},
        {-0.4, 0, kDown, 0.0},
        // Tiny magnitudes: the scale never exceeds 28, and below about 1e-28 nothing is left.
        // Beyond 22 digits the scale-down divides by an inexact float 10^s, so 1e-28 itself
        // comes back as 1 / 1e28, one unit above the float nearest to 10^-28.
        {1e-28, 28, kDown, 1 / 1e28},
        {1.5e-28, 30, kDown, 2 / 1e28},
        {9.4e-29, 30, kUp, 0.0},
        {-9.4e-29, 30, kUp, 0.0},
        {9.5e-29, 30, kDown, 1 / 1e28},
        {-1.25e-23, 24, kHalfUp, -13 / 1e24},
        {5e-324, 0, kUp, 0.0},
        {-5e-324, 255, kHalfUp, 0.0},
        {1e-20, 19, kUp, 1e-19},
        {1e-20, 19, kHalfUp, 0.0},
        // No decimal form: the value comes back as it is.
        {0x1p96, 0, kDown, 0x1p96},
        {-0x1p96, 2, kUp, -0x1p96},
        {1e300, 0, kHalfUp, 1e300},
        {kInf, 2, kHalfUp, kInf},
        {-kInf, 0, kDown, -kInf},
        {kNaN, 2, kUp, kNaN},
    };
    for (const RoundCase& c : cases) {
        SCOPED_TRACE(describe(c.value) + " to " + std::to_string(c.digits) + " digits, method " +
                     std::to_string(static_cast<int>(c.method)));
        EXPECT_TRUE(same_float(round(c.method, c.value, static_cast<std::uint8_t>(c.digits)), c.expected));
    }
}

// The names are matched exactly: case, separators and surrounding spaces all count.
TEST(Rounding, ParseMethodAcceptsExactlyTheThreeNames) {
    EXPECT_EQ(parse_method("UP"), kUp);
    EXPECT_EQ(parse_method("DOWN"), kDown);
    EXPECT_EQ(parse_method("HALF-UP"), kHalfUp);
    for (const char* text : {"HALF_UP", "up", "half-up", "Down", "UP ", " UP", "", "HALF-UPX"})
        EXPECT_EQ(parse_method(text), std::nullopt) << text;
    // A view of length 3 holding "UP" and a NUL differs from "UP", so the whole length takes part
    // in the match.
    EXPECT_EQ(parse_method(std::string_view("UP\0", 3)), std::nullopt);
}

struct DecimalCase {
    double value;
    std::optional<Decimal> expected;
};

// Decimal is sign, coefficient and scale, worth coefficient × 10^-scale; Decimal{} is zero. For
// 2.0 / 3.0 the 16 digits 6666666666666666 reach 2^52 (4503599627370496), so one more digit is cut
// and rounded up, giving 666666666666667e-15, while 1.0 / 3.0 keeps all 16.
TEST(Rounding, DecimalFormKeepsOnlyTheDigitsAFloatVouchesFor) {
    const DecimalCase cases[] = {
        {0.1, Decimal{false, 1, 1}},
        {2.675, Decimal{false, 2675, 3}},
        {0.1 + 0.2, Decimal{false, 3, 1}},
        {1.0 / 3.0, Decimal{false, 3333333333333333, 16}},
        {2.0 / 3.0, Decimal{false, 666666666666667, 15}},
        {-1234.5, Decimal{true, 12345, 1}},
        {123456789.123456789, Decimal{false, 1234567891234568, 7}},
        {450359962737049.5, Decimal{false, 4503599627370495, 1}},
        {4503599627370495.5, Decimal{false, 4503599627370496, 0}},
        {2251799813685248.5, Decimal{false, 2251799813685249, 0}},
        {3.0, Decimal{false, 3, 0}},
        {0x1p96 - 0x1p43, Decimal{false, (u128{1} << 96) - (u128{1} << 43), 0}},
        {1.5e-28, Decimal{false, 2, 28}},
        {9.5e-29, Decimal{false, 1, 28}},
        {9.4e-29, Decimal{}},
        {-0.0, Decimal{}},
        {5e-324, Decimal{}},
        {0x1p96, std::nullopt},
        {-0x1p96, std::nullopt},
        {kInf, std::nullopt},
        {kNaN, std::nullopt},
    };
    for (const DecimalCase& c : cases) {
        SCOPED_TRACE(describe(c.value));
        const std::optional<Decimal> actual = to_decimal(c.value);
        // Checked with ASSERT so that the dereferences below never touch an empty optional.
        ASSERT_EQ(actual.has_value(), c.expected.has_value());
        if (!actual) continue;
        EXPECT_EQ(actual->negative, c.expected->negative);
        // Compared as text because the coefficients are 128-bit and read better in a failure
        // message as digits.
        EXPECT_EQ(to_string(actual->coefficient), to_string(c.expected->coefficient));
        EXPECT_EQ(actual->scale, c.expected->scale);
    }
}

// The reference: decimals as digit strings, the normalisation done literally.
struct Reference {
    bool negative = false;
    std::string digits;  // no leading zeros; empty for zero
    // Digits after the decimal point: the value is digits × 10^-scale.
    int scale = 0;
};

// The digits of m * 2^twos * 5^fives, through base-10^9 limbs.
std::string exact_digits(std::uint64_t m, int twos, int fives) {
    // Each limb holds nine decimal digits, least significant first, so printing walks the limbs in
    // reverse.
    std::vector<std::uint64_t> limbs;  // little-endian, base 10^9
    for (; m != 0; m /= 1000000000) limbs.push_back(m % 1000000000);
    auto multiply = [&](std::uint64_t factor) {
        std::uint64_t carry = 0;
        for (auto& limb : limbs) {
            // A limb is below 10^9 and every factor is at most 5^13 (about 1.22e9), so the product
            // plus carry stays near 1.2e18, inside 64 bits.
            const std::uint64_t product = limb * factor + carry;
            limb = product % 1000000000;
            carry = product / 1000000000;
        }
        for (; carry != 0; carry /= 1000000000) limbs.push_back(carry % 1000000000);
    };
    // Powers of two go in chunks of 2^29 to keep each product within that bound; the remainder,
    // possibly 2^0, follows.
    for (; twos >= 29; twos -= 29) multiply(std::uint64_t{1} << 29);
    multiply(std::uint64_t{1} << twos);
    // Powers of five go in chunks of 5^13, then one at a time.
    for (; fives >= 13; fives -= 13) multiply(1220703125);  // 5^13
    for (; fives > 0; --fives) multiply(5);
    std::string text;
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
        char buffer[16];
        // Only the leading limb is printed unpadded; every later limb is padded to nine digits so
        // that inner zeros survive.
        std::snprintf(buffer, sizeof buffer, it == limbs.rbegin() ? "%llu" : "%09llu",
                      static_cast<unsigned long long>(*it));
        text += buffer;
    }
    return text;
}

// Adds one to a digit string, carrying through nines: "199" becomes "200", "999" becomes "1000"
// and an empty string becomes "1".
void add_one(std::string& digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
}

// With no leading zeros a longer string is a larger number, and strings of equal length compare
// numerically as text.
bool at_least_2_pow_52(const std::string& digits) {
    return digits.size() > 16 || (digits.size() == 16 && digits >= "4503599627370496");
}

// Builds the exact decimal expansion of the float and then cuts it back literally, the way
// to_decimal is expected to.
std::optional<Reference> reference_decimal(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= std::ldexp(1.0, 96)) return std::nullopt;
    if (value == 0) return Reference{};
    int exponent;
    // frexp gives a fraction in [0.5, 1); scaling it by 2^53 makes the integer mantissa m exactly,
    // so the value is m × 2^e.
    const double fraction = std::frexp(std::fabs(value), &exponent);
    const auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int e = exponent - 53;
    // For negative e, m × 2^e equals m × 5^-e × 10^e, so the digits are m × 5^-e with scale -e.
    Reference r{std::signbit(value), e >= 0 ? exact_digits(m, e, 0) : exact_digits(m, 0, -e),
                e >= 0 ? 0 : -e};
    // Digits are cut one at a time, each rounding half up on the single digit removed, while the
    // scale is above 28 or the coefficient is at least 2^52.
    while (r.scale > 0 && (r.scale > 28 || at_least_2_pow_52(r.digits))) {
        const int removed = r.digits.back() - '0';
        r.digits.pop_back();
        --r.scale;
        // Once every digit is cut the value is zero, before any carry: 9.4e-29 is "9" at scale 29,
        // and cutting that 9 leaves zero, whereas 9.5e-29 carries to "10" at scale 29 first and
        // ends as 1e-28.
        if (r.digits.empty()) return Reference{};
        if (removed >= 5) add_one(r.digits);
    }
    // Trailing zeros after the point are dropped, so 3.0 ends as "3" at scale 0; zeros of the
    // whole part stay.
    while (r.scale > 0 && r.digits.back() == '0') {
        r.digits.pop_back();
        --r.scale;
    }
    return r;
}

Reference reference_round(Reference r, int digits, RoundingMethod method) {
    // Nothing lies beyond the requested digits, so the value stays as it is.
    if (digits >= r.scale) return r;
    const std::size_t k = static_cast<std::size_t>(r.scale - digits);
    // The k cut digits, padded with leading zeros when the number is shorter: -0.0004 is "4" at
    // scale 4, and for 2 digits k = 2 gives "04" and leaves no digits.
    std::string removed = r.digits.size() > k ? r.digits.substr(r.digits.size() - k) : r.digits;
    removed.insert(removed.begin(), k - removed.size(), '0');
    r.digits.resize(r.digits.size() > k ? r.digits.size() - k : 0);
    r.scale = digits;
    // Up moves away from zero when any cut digit is nonzero, HalfUp only when the first cut digit
    // is at least 5; Down never moves.
    const bool away = method == RoundingMethod::Up       ? removed.find_first_not_of('0') != std::string::npos
                      : method == RoundingMethod::HalfUp ? removed[0] >= '5'
                                                         : false;
    if (away) add_one(r.digits);
    // A result of zero loses its sign, so -0.001 to 2 digits by HalfUp gives 0.
    if (r.digits.empty()) r.negative = false;
    return r;
}

std::string text_of(const Reference& r) {
    // The mantissa-exponent form, for example "2675e-3", is what strtod reads below and what the
    // Decimal text is compared with.
    return (r.negative ? "-" : "") + (r.digits.empty() ? "0" : r.digits) + "e-" + std::to_string(r.scale);
}

std::string text_of(const Decimal& d) {
    return (d.negative ? "-" : "") + to_string(d.coefficient) + "e-" + std::to_string(d.scale);
}

// Doubles of every kind that reaches rounding: raw bit patterns (mostly huge or tiny), random
// mantissas over the magnitudes prices live in, short decimals as a person would type them, and
// neighbours of the places where the normalisation changes its mind.
std::vector<double> sample_values() {
    // Fixed seeds make every run draw the same values.
    std::mt19937_64 random(20240611);
    std::vector<double> values;
    // Raw 64-bit patterns, including NaN, the infinities and subnormals.
    for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<double>(random()));
    std::uniform_int_distribution<int> exponents(-110, 70);
    for (int i = 0; i < 60000; ++i) {
        // The top 53 random bits times 2^-53 give a mantissa in [0, 1) with no rounding.
        const double mantissa = static_cast<double>(random() >> 11) * 0x1p-53;
        values.push_back(std::ldexp(mantissa, exponents(random)) * (i % 2 ? -1 : 1));
    }
    std::uniform_int_distribution<int> scales(0, 9);
    for (int i = 0; i < 60000; ++i) {
        // n spans -1e9 to 1e9, and every third value gets a half added to produce ties.
        const auto n = static_cast<double>(random() % 2000000001) - 1e9;
        values.push_back((n + (i % 3 == 0 ? 0.5 : 0.0)) / std::pow(10.0, scales(random)));
    }
    for (int k = 0; k <= 45; ++k) {
        for (double base : {4503599627370496.0, 4503599627370495.5, 4.444444444444445, 9.5, 5.0}) {
            double x = base / std::pow(10.0, k);
            // Starts four steps below base / 10^k, then collects eight consecutive floats upward,
            // from four below to three above.
            for (int step = 0; step < 4; ++step) x = std::nextafter(x, 0.0);
            for (int step = 0; step < 8; ++step, x = std::nextafter(x, kInf)) values.push_back(x);
        }
    }
    return values;
}

TEST(Rounding, AgreesWithDigitByDigitReference) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int> digit_counts(0, 30);
    const RoundingMethod methods[] = {kUp, kDown, kHalfUp};
    int failures = 0;
    // Each value is rounded by every method, each with its own random digit count from 0 to 30.
    for (double value : sample_values()) {
        const std::optional<Reference> expected = reference_decimal(value);
        const std::optional<Decimal> actual = to_decimal(value);
        ASSERT_EQ(actual.has_value(), expected.has_value()) << describe(value);
        // A float with no decimal form comes back from round unchanged.
        if (!actual) {
            EXPECT_TRUE(same_float(round(kHalfUp, value, 2), value));
            continue;
        }
        EXPECT_EQ(text_of(*actual), text_of(*expected)) << describe(value);
        for (RoundingMethod method : methods) {
            const int digits = digit_counts(random);
            const Reference rounded = reference_round(*expected, digits, method);
            EXPECT_EQ(text_of(round_decimal(*actual, static_cast<std::uint8_t>(digits), method)),
                      text_of(rounded))
                << describe(value) << " to " << digits;
            const double result = round(method, value, static_cast<std::uint8_t>(digits));
            const double nearest = std::strtod(text_of(rounded).c_str(), nullptr);
            // When every digit was cut, the result must be a positive zero.
            if (rounded.digits.empty()) {
                EXPECT_TRUE(same_float(result, 0.0)) << describe(value);
            } else if (rounded.scale <= 22 && rounded.digits.size() <= 15) {
                // Here the float steps are provably exact: the product rounds back to the
                // coefficient itself, and one correctly rounded division remains.
                EXPECT_TRUE(same_float(result, nearest)) << describe(value) << " to " << digits;
            } else {
                // Otherwise the float result may stray from the nearest float by a relative 2^-48.
                EXPECT_LE(std::fabs(result - nearest), std::fabs(nearest) * 0x1p-48)
                    << describe(value) << " to " << digits;
            }
        }
        // HasFailure stays true for the rest of the test once one check failed, so this stops the
        // run about 20 values after the first failure.
        if (::testing::Test::HasFailure() && ++failures > 20) FAIL() << "too many failures";
    }
}

// round() takes a shorter route for the usual values; it must give the general route's float bit
// for bit: every method, every digit count, values of every magnitude, ties and their neighbours.
TEST(Rounding, ShortRouteGivesTheGeneralRoutesFloat) {
    // The general route: decimal form, decimal rounding, then back to double; a value without a
    // form comes back as it is.
    const auto general = [](RoundingMethod method, double value, int digits) {
        const std::optional<Decimal> decimal = to_decimal(value);
        return decimal ? to_double(round_decimal(*decimal, static_cast<std::uint8_t>(digits), method)) : value;
    };
    std::vector<double> values = sample_values();
    std::mt19937_64 random(11);
    for (int i = 0; i < 200'000; ++i) {
        double x = 0;
        switch (i % 5) {
            case 0: x = std::uniform_real_distribution<double>(-1000, 1000)(random); break;
            // Any bit pattern: every exponent, subnormals, NaN and the infinities.
            case 1: x = std::bit_cast<double>(random()); break;
            // Near a tie: a whole number of half units of some scale, nudged by a few steps.
            case 2: {
                const int scale = static_cast<int>(random() % 12);
                // A whole number of half units at scale 0 to 11, for example 12345.5 / 10^3.
                x = (static_cast<double>(random() % 2'000'000) + 0.5) / std::pow(10.0, scale);
                // step runs from -3 to 3, and the loop moves that many floats up or down; zero
                // leaves the tie itself.
                for (int step = static_cast<int>(random() % 7) - 3; step != 0; step += step > 0 ? -1 : 1)
                    x = std::nextafter(x, step > 0 ? kInf : -kInf);
                break;
            }
            // Prices as a tariff makes them: cents times a rate.
            case 3: x = 0.01 * static_cast<double>(random() % 100'000) * (1.0 + 0.05 * static_cast<double>(random() % 10)); break;
            // Around the scales where the decimal form's length changes.
            default: x = std::ldexp(1.0 + std::uniform_real_distribution<double>(0, 1)(random), static_cast<int>(random() % 140) - 90);
        }
        values.push_back(random() % 2 ? -x : x);
    }
    int failures = 0;
    for (double value : values) {
        // The counts include 22 and 23 and 28 and 30, around the edges the FurtherEdges cases
        // describe.
        for (int digits : {0, 1, 2, 3, 4, 6, 9, 15, 19, 22, 23, 28, 30}) {
            for (RoundingMethod method : {kUp, kDown, kHalfUp}) {
                const double want = general(method, value, digits), got = round(method, value, static_cast<std::uint8_t>(digits));
                // Bits are compared so that -0.0 against 0.0, or one NaN against another, count
                // exactly.
                if (std::bit_cast<std::uint64_t>(want) == std::bit_cast<std::uint64_t>(got)) continue;
                ADD_FAILURE() << describe(value) << " to " << digits << " by method " << static_cast<int>(method) << ": "
                              << describe(got) << " against " << describe(want);
                if (++failures > 20) FAIL() << "too many failures";
            }
        }
    }
}

// The procedures.
struct RoundingArms : ::testing::Test {
    VM vm;
    ProcessResult run(ProcedureIndex entry) const { return calvora::testing::execute_both(vm, UnitaryDemand{}, entry); }
    void add(ProcedureIndex index, Procedure procedure) {
        // ASSERT inside a helper only leaves the helper, which is why it returns void.
        ASSERT_EQ(vm.add_procedure(index, std::move(procedure)), std::nullopt);
    }
};

TEST_F(RoundingArms, RoundCeilAndFloorRoundTheSubProceduresValue) {
    struct Case {
        double value;
        Procedure procedure;  // over procedure 1
        double expected;
    };
    // -0.5 by Ceil must give -0.0, which same_float tells apart from 0.0.
    const Case cases[] = {
        {2.675, Round{2, kHalfUp, 1}, 2.68},
        {-1.001, Round{2, kUp, 1}, -1.01},
        {-0.001, Round{2, kHalfUp, 1}, 0.0},
        {kNaN, Round{2, kHalfUp, 1}, kNaN},
        {2.1, Ceil{1}, 3.0},
        {-2.1, Ceil{1}, -2.0},
        {-0.5, Ceil{1}, -0.0},
        {kInf, Ceil{1}, kInf},
        {2.1, Floor{1}, 2.0},
        {-2.1, Floor{1}, -3.0},
        {5.0, Floor{1}, 5.0},
        {-kInf, Floor{1}, -kInf},
        {kNaN, Floor{1}, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.value));
        // Each case registers indices 1 and 2 in its own VM, so cases never share procedures.
        VM local;
        ASSERT_EQ(local.add_procedure(1, ReturnConstant{c.value}), std::nullopt);
        ASSERT_EQ(local.add_procedure(2, c.procedure), std::nullopt);
        const ProcessResult result = calvora::testing::execute_both(local, UnitaryDemand{}, 2);
        ASSERT_TRUE(result.is_value());
        EXPECT_TRUE(same_float(result.as_value(), c.expected));
    }
}

TEST_F(RoundingArms, UndefinedPassesThroughWithItsTitle) {
    add(1, ReturnUndefined{"Missing attribute price"});
    add(2, ReturnUndefined{std::nullopt});
    add(10, Round{2, kHalfUp, 1});
    add(11, Ceil{1});
    add(12, Floor{1});
    add(13, Round{0, kDown, 2});
    // Arms nest: the title survives a chain of them.
    add(14, Floor{10});
    add(15, Ceil{14});
    for (ProcedureIndex entry : {10, 11, 12, 15}) {
        EXPECT_EQ(run(entry), ProcessResult::annotated_undefined("Missing attribute price")) << entry;
    }
    // Procedure 2 has no title, and Round passes that untitled undefined through as it is.
    EXPECT_EQ(run(13), ProcessResult::undefined());
}

TEST_F(RoundingArms, SubProcedureRunsInTheSameFrame) {
    add(1, GetVariable{"x", 0.0});
    add(2, Round{1, kUp, 1});
    add(3, Floor{2});
    // x = 2.25 rounded up to 1 digit is 2.3, and Floor of that is 2; without Floor the result is
    // 2.3.
    add(4, SetEnv{Environment{{"x", 2.25}}, 3});
    EXPECT_EQ(run(4), ProcessResult::value(2.0));
    add(5, SetEnv{Environment{{"x", 2.25}}, 2});
    EXPECT_EQ(run(5), ProcessResult::value(2.3));
}

TEST_F(RoundingArms, RegistrationChecksTheSubProcedure) {
    // Each arm naming the unregistered index 7 is refused, and no refused registration adds
    // anything, so the VM stays empty.
    EXPECT_EQ(vm.add_procedure(1, Round{2, kUp, 7}), RegistryError::missing(7));
    EXPECT_EQ(vm.add_procedure(1, Ceil{7}), RegistryError::missing(7));
    EXPECT_EQ(vm.add_procedure(1, Floor{7}), RegistryError::missing(7));
    EXPECT_TRUE(vm.empty());
}

}  // namespace
}  // namespace calvora
