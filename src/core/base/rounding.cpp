// Decimal rounding without big numbers. The exact expansion of a float can run to more than a
// thousand fractional digits, but cutting it back one digit at a time, each removed digit rounding
// half-up on its own, has a closed form: removing n digits from c gives
// floor((c + 55...5 (n fives)) / 10^n). For x = m * 2^e (e < 0) expanded as m * 5^-e / 10^-e,
// the coefficient left at scale t = -e - n is thus floor(y + 5/9 - 5 / (9 * 10^n)) with
// y = x * 10^t = m * 5^t / 2^n. The fractional part of y is a multiple of 2^-n, so it lies at
// least 1 / (9 * 2^n) away from 4/9, farther than the correction reaches (for n = 1 it is 0 or
// 1/2): the coefficient is floor(y) plus one when the fractional part of y exceeds 4/9. Only
// scales up to 29 matter, where m * 5^t < 2^121, so every step is exact 128-bit integer work.
#include "core/base/rounding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace calvora {

namespace {

using u128 = unsigned __int128;

constexpr int kMaxScale = 28;
constexpr std::uint64_t kFractionalLimit = std::uint64_t{1} << 52;

constexpr std::array<u128, kMaxScale + 2> kPowersOf5 = [] {
    std::array<u128, kMaxScale + 2> powers{};
    u128 p = 1;
    for (auto& power : powers) {
        power = p;
        p *= 5;
    }
    return powers;
}();

constexpr std::array<std::uint64_t, 20> kPowersOf10 = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t p = 1;
    for (auto& power : powers) {
        power = p;
        p *= 10;
    }
    return powers;
}();

// The floats nearest to 10^0 ... 10^28 (a decimal literal is the nearest float).
constexpr std::array<double, kMaxScale + 1> kNearestPowersOf10 = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14,
    1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28};

// A finite, non-zero float's magnitude as m * 2^e, m < 2^53.
struct Binary {
    std::uint64_t m;
    int e;
};

Binary decompose(double magnitude) noexcept {
    constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const auto biased = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & (kHiddenBit - 1);
    if (biased == 0) return {fraction, -1074};  // subnormal
    return {fraction | kHiddenBit, biased - 1075};
}

// The coefficient at scale t that digit-by-digit removal leaves, floor(x * 10^t) plus one when
// the fractional part exceeds 4/9, for x = m * 2^e with e < 0 and t <= 29. Saturates at 2^64 - 1,
// which callers only compare against bounds far below it.
std::uint64_t coefficient_at_scale(Binary x, int t) noexcept {
    constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
    const u128 n = x.m * kPowersOf5[t];  // < 2^53 * 5^29 < 2^121
    const int shift = -x.e - t;          // binary fractional digits of x * 10^t
    if (shift <= 0) {
        if (-shift >= 64 || n > (kSaturated >> -shift)) return kSaturated;
        return static_cast<std::uint64_t>(n << -shift);
    }
    if (shift >= 126) return 0;  // x * 10^t < 2^-5: nothing left, not even a round-up
    const u128 whole = n >> shift;
    const u128 fraction = n & ((u128{1} << shift) - 1);
    // fraction / 2^shift > 4/9; 9 * fraction < 2^125 and shift + 2 <= 127, so neither overflows.
    const u128 rounded = whole + (9 * fraction > (u128{1} << (shift + 2)) ? 1 : 0);
    return rounded > kSaturated ? kSaturated : static_cast<std::uint64_t>(rounded);
}

// Removes trailing zeros from the fractional digits of c / 10^t, kDigits at a time.
template <int kDigits>
void strip_zeros(std::uint64_t& c, int& t) noexcept {
    constexpr std::uint64_t kPower = kPowersOf10[kDigits];
    while (t >= kDigits && c % kPower == 0) {
        c /= kPower;
        t -= kDigits;
    }
}

// 10.0^s by squaring, the float steps of the conversion back; exact up to 10^22 only.
double power_of_10_by_squaring(int s) noexcept {
    double result = 1.0, base = 10.0;
    for (;;) {
        if (s & 1) result *= base;
        s >>= 1;
        if (s == 0) return result;
        base *= base;
    }
}

// The largest scale t <= 28 whose coefficient is below 2^52 (or scale 0 when none is): the removal
// stops there. Starts from an estimate by the binary exponent and walks to it; the coefficient
// only grows with t, so a step or two settles it. For x = m * 2^e with e < 0.
inline void stopping_scale(Binary x, int& t, std::uint64_t& c) noexcept {
    const int log2_floor = std::bit_width(x.m) - 1 + x.e;
    // (51 - log2_floor) * log10(2), with 78913 / 2^18 standing in for log10(2).
    t = log2_floor >= 51 ? 0 : std::min(kMaxScale, ((51 - log2_floor) * 78913) >> 18);
    c = coefficient_at_scale(x, t);
    if (c >= kFractionalLimit) {
        while (t > 0 && c >= kFractionalLimit) c = coefficient_at_scale(x, --t);
    } else {
        while (t < kMaxScale) {
            // The next coefficient is at least ten times this one less one, as the next digit
            // only adds: when that is past the limit already, the walk ends here uncomputed.
            if (c > 0 && 10 * (c - 1) >= kFractionalLimit) break;
            const std::uint64_t next = coefficient_at_scale(x, t + 1);
            if (next >= kFractionalLimit) break;
            c = next;
            ++t;
        }
    }
}

// Below this, a coefficient q at scale s <= 22 comes back from to_double as the float nearest
// to q / 10^s: the integral and fractional parts, summed and scaled, err by less than 3q * 2^-53,
// far below the half that std::round needs to give q back exactly, and q / 10^s is then one
// correctly rounded division of exact operands. Whatever trailing zeros the decimal keeps, the
// value and so the float are the same.
constexpr std::uint64_t kExactCoefficient = std::uint64_t{1} << 40;

}  // namespace

std::optional<RoundingMethod> parse_method(std::string_view text) noexcept {
    if (text == "UP") return RoundingMethod::Up;
    if (text == "DOWN") return RoundingMethod::Down;
    if (text == "HALF-UP") return RoundingMethod::HalfUp;
    return std::nullopt;
}

std::optional<Decimal> to_decimal(double value) noexcept {
    const double magnitude = std::fabs(value);
    if (!(magnitude < 0x1p96)) return std::nullopt;  // NaN too
    if (magnitude == 0) return Decimal{};
    const bool negative = std::signbit(value);
    const Binary x = decompose(magnitude);
    if (x.e >= 0) return Decimal{negative, static_cast<u128>(x.m) << x.e, 0};

    int t = 0;
    std::uint64_t c = 0;
    stopping_scale(x, t, c);
    // Removing the digit that leads to scale 28 from a single-digit coefficient leaves nothing.
    if (t == kMaxScale && coefficient_at_scale(x, kMaxScale + 1) < 10) return Decimal{};

    // Trailing zeros go in strides, as the usual coefficient of a short decimal has a dozen.
    strip_zeros<8>(c, t);
    strip_zeros<4>(c, t);
    strip_zeros<2>(c, t);
    strip_zeros<1>(c, t);
    return Decimal{negative, c, static_cast<std::uint8_t>(t)};
}

Decimal round_decimal(const Decimal& decimal, std::uint8_t digits, RoundingMethod method) noexcept {
    if (digits >= decimal.scale) return decimal;
    const int k = decimal.scale - digits;
    // to_decimal leaves a coefficient below 2^52 whenever it has fractional digits, so 64 bits
    // serve; any other decimal takes the 128-bit path.
    u128 q, r;
    bool half_or_more;
    if (k >= 20 || decimal.coefficient >= (u128{1} << 64)) {
        u128 p = 1;
        for (int i = 0; i < k; ++i) p *= 10;
        q = decimal.coefficient / p;
        r = decimal.coefficient % p;
        half_or_more = r >= p / 2;
    } else {
        const auto c = static_cast<std::uint64_t>(decimal.coefficient);
        q = c / kPowersOf10[k];
        r = c % kPowersOf10[k];
        half_or_more = r >= 5 * kPowersOf10[k - 1];
    }
    bool away = false;
    switch (method) {
    case RoundingMethod::Up: away = r != 0; break;
    case RoundingMethod::Down: away = false; break;
    case RoundingMethod::HalfUp: away = half_or_more; break;
    case RoundingMethod::Ceiling: away = r != 0 && !decimal.negative; break;
    case RoundingMethod::Floor: away = r != 0 && decimal.negative; break;
    }
    const u128 coefficient = q + (away ? 1 : 0);
    return Decimal{decimal.negative && coefficient != 0, coefficient, digits};
}

double to_double(const Decimal& decimal) noexcept {
    const u128 c = decimal.coefficient;
    const int s = decimal.scale;
    double result;
    if (s == 0) {
        result = c < (u128{1} << 64) ? static_cast<double>(static_cast<std::uint64_t>(c))
                                     : static_cast<double>(c);
    } else {
        double i, f;
        if (c < (u128{1} << 64) && s < 20) {  // always, for decimals made by to_decimal
            const auto small = static_cast<std::uint64_t>(c);
            const std::uint64_t whole = small / kPowersOf10[s];
            i = static_cast<double>(whole);
            f = static_cast<double>(small - whole * kPowersOf10[s]);
        } else {
            u128 p = 1;
            for (int k = 0; k < s; ++k) p *= 10;
            i = static_cast<double>(c / p);
            f = static_cast<double>(c % p);
        }
        f /= kNearestPowersOf10[s];
        if (f == 0) {
            result = i;
        } else {
            const double p = power_of_10_by_squaring(s);
            result = std::round((i + f) * p) / p;
        }
    }
    if (result == 0) return 0.0;
    return decimal.negative ? -result : result;
}

double round(RoundingMethod method, double value, std::uint8_t digits) noexcept {
    // The usual case, a fraction with more digits than wanted: the coefficient at the scale where
    // the removal stops (to_decimal's own), cut to `digits` without first stripping its zeros
    // (they change neither the quotient nor whether the remainder is zero or at least half), and
    // made a float by one division. Anything else takes the general route below.
    const double magnitude = std::fabs(value);
    if (magnitude < 0x1p52 && magnitude != 0 && digits <= 22) {
        const Binary x = decompose(magnitude);  // e < 0 below 2^52
        int t = 0;
        std::uint64_t c = 0;
        stopping_scale(x, t, c);
        const int k = t - digits;
        if (t < kMaxScale && k > 0 && k < 20) {
            const std::uint64_t unit = kPowersOf10[k];
            const std::uint64_t q = c / unit, r = c - q * unit;
            bool away = false;
            switch (method) {
            case RoundingMethod::Up: away = r != 0; break;
            case RoundingMethod::Down: away = false; break;
            case RoundingMethod::HalfUp: away = r >= 5 * kPowersOf10[k - 1]; break;
            case RoundingMethod::Ceiling: away = r != 0 && !std::signbit(value); break;
            case RoundingMethod::Floor: away = r != 0 && std::signbit(value); break;
            }
            const std::uint64_t rounded = q + (away ? 1 : 0);
            if (rounded < kExactCoefficient) {
                if (rounded == 0) return 0.0;
                const double result = static_cast<double>(rounded) / kNearestPowersOf10[digits];
                return std::signbit(value) ? -result : result;
            }
        }
    }
    const std::optional<Decimal> decimal = to_decimal(value);
    if (!decimal) return value;
    return to_double(round_decimal(*decimal, digits, method));
}

}  // namespace calvora
