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

// Each is the exact result rounded to 28 significant digits, ties to even. Nothing when the
// result has no such form: a division by zero, or an exponent beyond ±100,000 (far outside what
// any price reaches, and where a float has long overflowed).
std::optional<DecimalNumber> add(const DecimalNumber& a, const DecimalNumber& b) noexcept;
std::optional<DecimalNumber> subtract(const DecimalNumber& a, const DecimalNumber& b) noexcept;
std::optional<DecimalNumber> multiply(const DecimalNumber& a, const DecimalNumber& b) noexcept;
std::optional<DecimalNumber> divide(const DecimalNumber& a, const DecimalNumber& b) noexcept;
DecimalNumber negate(const DecimalNumber& a) noexcept;

// `value` rounded to `digits` fractional digits by `method` (which acts on the magnitude), exactly:
// no significant-digit limit applies, as a quantization to 10^-digits would give.
DecimalNumber round_to_digits(const DecimalNumber& value, std::uint8_t digits, RoundingMethod method) noexcept;

}  // namespace calvora
