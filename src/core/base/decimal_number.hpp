// Decimal arithmetic as a price list is written: numbers taken at their shortest decimal form
// (the digits that print a float back to itself), each operation's exact result rounded to 28
// significant digits, ties to even, as Python's decimal module does in its default context.
// Operands are exact integers scaled by a power of ten; intermediate products and aligned sums
// use 256-bit integers, so nothing is lost before the one rounding of each operation.
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/rounding.hpp"

namespace calvora {

// ±coefficient × 10^exponent with coefficient < 10^28 (10^29 after rounding to digits).
struct DecimalNumber {
    static constexpr int kPrecision = 28;

    bool negative = false;
    unsigned __int128 coefficient = 0;
    std::int32_t exponent = 0;

    // The shortest decimal form of `value` (the digits of its shortest round-trip text);
    // nothing for NaN and the infinities.
    static std::optional<DecimalNumber> from_double(double value) noexcept;
    // The float nearest to the number (ties to even); zero is positive zero.
    double to_double() const noexcept;

    bool is_zero() const noexcept { return coefficient == 0; }
};

namespace decimal_detail {
// The general routes of add and multiply, for any coefficients.
std::optional<DecimalNumber> add_wide(const DecimalNumber& a, const DecimalNumber& b) noexcept;
std::optional<DecimalNumber> multiply_wide(const DecimalNumber& a, const DecimalNumber& b) noexcept;
inline constexpr unsigned __int128 kShort = static_cast<unsigned __int128>(1) << 64;
inline constexpr unsigned __int128 kTen19 = 10'000'000'000'000'000'000ull;
inline constexpr unsigned __int128 kLimit = kTen19 * 1'000'000'000;  // 10^28
inline constexpr std::uint64_t kPowers[19] = {1ull,
                                              10ull,
                                              100ull,
                                              1'000ull,
                                              10'000ull,
                                              100'000ull,
                                              1'000'000ull,
                                              10'000'000ull,
                                              100'000'000ull,
                                              1'000'000'000ull,
                                              10'000'000'000ull,
                                              100'000'000'000ull,
                                              1'000'000'000'000ull,
                                              10'000'000'000'000ull,
                                              100'000'000'000'000ull,
                                              1'000'000'000'000'000ull,
                                              10'000'000'000'000'000ull,
                                              100'000'000'000'000'000ull,
                                              1'000'000'000'000'000'000ull};
}  // namespace decimal_detail

// Each is the exact result rounded to 28 significant digits, ties to even. Nothing when the
// result has no such form: a division by zero, or an exponent beyond ±100,000 (far outside what
// any price reaches, and where a float has long overflowed). Sums and products of short numbers
// (the usual prices) are exact without rounding and are found inline.
// In place, for evaluators that keep their operands: `a` becomes a + b (a × b); false, with `a`
// unspecified, when the result has no form.
inline bool add_to(DecimalNumber& a, const DecimalNumber& b) noexcept {
    using namespace decimal_detail;
    // Short coefficients whose exponents differ by at most 18 align within 128 bits.
    if (a.coefficient < kShort && b.coefficient < kShort) {
        const std::int32_t exponent = a.exponent < b.exponent ? a.exponent : b.exponent;
        const std::int64_t da = std::int64_t{a.exponent} - exponent, db = std::int64_t{b.exponent} - exponent;
        if (da <= 18 && db <= 18) {
            const unsigned __int128 x = a.coefficient * kPowers[da], y = b.coefficient * kPowers[db];
            unsigned __int128 c = 0;
            bool negative = a.negative;
            if (a.negative == b.negative) {
                c = x + y;
            } else {
                c = x >= y ? x - y : y - x;
                negative = x >= y ? a.negative : b.negative;
            }
            if (c < kLimit) {
                a.coefficient = c;
                a.exponent = exponent;
                a.negative = negative && c != 0;
                return true;
            }
        }
    }
    const std::optional<DecimalNumber> sum = add_wide(a, b);
    if (sum) a = *sum;
    return sum.has_value();
}
inline bool multiply_by(DecimalNumber& a, const DecimalNumber& b) noexcept {
    using namespace decimal_detail;
    if (a.coefficient < kShort && b.coefficient < kShort) {
        const unsigned __int128 product = a.coefficient * b.coefficient;
        const std::int64_t exponent = std::int64_t{a.exponent} + b.exponent;
        if (product < kLimit && exponent <= 100000 && exponent >= -100000) {
            a.coefficient = product;
            a.exponent = static_cast<std::int32_t>(exponent);
            a.negative = a.negative != b.negative && product != 0;
            return true;
        }
    }
    const std::optional<DecimalNumber> product = multiply_wide(a, b);
    if (product) a = *product;
    return product.has_value();
}
inline std::optional<DecimalNumber> add(DecimalNumber a, const DecimalNumber& b) noexcept {
    if (!add_to(a, b)) return std::nullopt;
    return a;
}
inline DecimalNumber negate(const DecimalNumber& a) noexcept {
    DecimalNumber out = a;
    out.negative = !a.negative && !a.is_zero();
    return out;
}
inline std::optional<DecimalNumber> subtract(const DecimalNumber& a, const DecimalNumber& b) noexcept {
    return add(a, negate(b));
}
inline std::optional<DecimalNumber> multiply(DecimalNumber a, const DecimalNumber& b) noexcept {
    if (!multiply_by(a, b)) return std::nullopt;
    return a;
}
std::optional<DecimalNumber> divide(const DecimalNumber& a, const DecimalNumber& b) noexcept;

// `value` rounded to `digits` fractional digits by `method` (which acts on the magnitude), exactly:
// no significant-digit limit applies, as a quantization to 10^-digits would give.
DecimalNumber round_to_digits(const DecimalNumber& value, std::uint8_t digits, RoundingMethod method) noexcept;

}  // namespace calvora
