// Decimal rounding of floats: a float is turned into the decimal that keeps only the digits a
// float can vouch for (at most 16 significant digits when it has a fractional part), that decimal
// is rounded to a number of fractional digits, and the result is turned back into a float.
// Everything here is a pure function of its arguments; any thread may call it.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace calvora {

enum class RoundingMethod : std::uint8_t {
    Up = 0,      // away from zero: any non-zero discarded digit adds one unit of the last kept one
    Down = 1,    // toward zero: discarded digits are dropped
    HalfUp = 2,  // half away from zero: a discarded part of at least half a unit adds one unit
    // Toward +infinity and toward -infinity, as `ceil` and `floor` round to whole numbers. No name
    // parses to them: the description's `ceil` and `floor` reach them, not a `round`'s method.
    Ceiling = 3,
    Floor = 4,
};

// "UP", "DOWN" or "HALF-UP", exactly (case-sensitive); anything else gives nothing.
std::optional<RoundingMethod> parse_method(std::string_view text) noexcept;

// The decimal working form: ±coefficient / 10^scale with coefficient < 2^96 and scale <= 28.
// Zero is never negative.
struct Decimal {
    bool negative = false;
    unsigned __int128 coefficient = 0;
    std::uint8_t scale = 0;
    bool operator==(const Decimal&) const = default;
};

// The decimal form of `value`: the exact expansion, cut back digit by digit (each removed digit
// rounding half-up on its own) until at most 28 fractional digits remain and, if any fractional
// digit remains, the coefficient is below 2^52; then without trailing fractional zeros.
// NaN, the infinities and magnitudes of 2^96 or more have no decimal form: nothing is returned.
std::optional<Decimal> to_decimal(double value) noexcept;

// `decimal` rounded to `digits` fractional digits by `method`, which acts on the magnitude.
// A decimal with at most `digits` fractional digits comes back unchanged.
Decimal round_decimal(const Decimal& decimal, std::uint8_t digits, RoundingMethod method) noexcept;

// Back to a float: whole decimals give the nearest float; otherwise the integral part plus the
// fractional part as floats, scaled up by 10^scale, rounded half away from zero and scaled back
// down. Zero comes back as positive zero. Precondition: scale <= 28.
double to_double(const Decimal& decimal) noexcept;

// `value` rounded to `digits` fractional digits by `method` through the decimal form.
// A value without a decimal form (NaN, ±infinity, magnitude >= 2^96) comes back unchanged: such
// a value is already whole or not a number at all, so no digit count can change it, and leaving
// it alone keeps rounding total, so that neither a procedure nor the module function can fail.
double round(RoundingMethod method, double value, std::uint8_t digits) noexcept;

// Keeps <cmath>'s round reachable by unqualified calls inside this namespace, which the overload
// above would otherwise hide.
using std::round;

}  // namespace calvora
