// Decimal operations over a fixed-width unsigned integer of six 64-bit limbs (about 115 decimal
// digits). The widest exact intermediate is an aligned sum: two 28-digit coefficients whose
// exponents differ by at most 59 digits once an addend too small to reach the rounding digit has
// been replaced by a stand-in below it, which rounds the same way.
#include "core/base/decimal_number.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace calvora {

namespace {

using u128 = unsigned __int128;
constexpr int P = DecimalNumber::kPrecision;
constexpr std::int32_t kMaxExponent = 100000;

struct Wide {
    std::array<std::uint64_t, 6> limb{};  // least significant first

    static Wide of(u128 value) noexcept {
        Wide w;
        w.limb[0] = static_cast<std::uint64_t>(value);
        w.limb[1] = static_cast<std::uint64_t>(value >> 64);
        return w;
    }
    bool is_zero() const noexcept {
        for (std::uint64_t l : limb)
            if (l) return false;
        return true;
    }
    // Precondition: the value fits 128 bits.
    u128 low() const noexcept { return (u128{limb[1]} << 64) | limb[0]; }

    void multiply_small(std::uint64_t factor) noexcept {
        std::uint64_t carry = 0;
        for (std::uint64_t& l : limb) {
            const u128 product = u128{l} * factor + carry;
            l = static_cast<std::uint64_t>(product);
            carry = static_cast<std::uint64_t>(product >> 64);
        }
    }
    // Divides in place; returns the remainder.
    std::uint64_t divide_small(std::uint64_t divisor) noexcept {
        u128 remainder = 0;
        for (std::size_t i = limb.size(); i-- > 0;) {
            const u128 current = (remainder << 64) | limb[i];
            limb[i] = static_cast<std::uint64_t>(current / divisor);
            remainder = current % divisor;
        }
        return static_cast<std::uint64_t>(remainder);
    }
    void add(const Wide& other) noexcept {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < limb.size(); ++i) {
            const u128 sum = u128{limb[i]} + other.limb[i] + carry;
            limb[i] = static_cast<std::uint64_t>(sum);
            carry = static_cast<std::uint64_t>(sum >> 64);
        }
    }
    // Precondition: *this >= other.
    void subtract(const Wide& other) noexcept {
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < limb.size(); ++i) {
            const u128 difference = u128{limb[i]} - other.limb[i] - borrow;
            limb[i] = static_cast<std::uint64_t>(difference);
            borrow = (difference >> 64) ? 1 : 0;
        }
    }
    int compare(const Wide& other) const noexcept {
        for (std::size_t i = limb.size(); i-- > 0;)
            if (limb[i] != other.limb[i]) return limb[i] < other.limb[i] ? -1 : 1;
        return 0;
    }
    bool bit(std::size_t i) const noexcept { return (limb[i / 64] >> (i % 64)) & 1; }
    void set_bit(std::size_t i) noexcept { limb[i / 64] |= std::uint64_t{1} << (i % 64); }
};

void scale_up(Wide& w, int digits) noexcept {
    for (; digits >= 19; digits -= 19) w.multiply_small(10'000'000'000'000'000'000ull);
    for (; digits > 0; --digits) w.multiply_small(10);
}

int digit_count(Wide w) noexcept {
    if (w.is_zero()) return 0;
    int count = 0;
    const Wide limit = Wide::of(10'000'000'000'000'000'000ull);
    while (w.compare(limit) >= 0) {
        w.divide_small(10'000'000'000'000'000'000ull);
        count += 19;
    }
    for (std::uint64_t rest = w.limb[0]; rest; rest /= 10) ++count;
    return count;
}

int digit_count(u128 c) noexcept {
    int count = 0;
    for (; c; c /= 10) ++count;
    return count;
}

// What the discarded digits of a rounding were: the first of them, and whether any digit after
// it (or anything beyond the digits held, `sticky`) was non-zero.
struct Discarded {
    unsigned first = 0;
    bool rest = false;
};

Discarded drop_digits(Wide& w, int count, bool sticky) noexcept {
    Discarded d{0, sticky};
    for (int i = 0; i < count; ++i) {
        const unsigned digit = static_cast<unsigned>(w.divide_small(10));
        if (i + 1 < count)
            d.rest = d.rest || digit != 0;
        else
            d.first = digit;
    }
    return d;
}

// The exact value ±w × 10^exponent (plus a non-zero amount below its last digit when `sticky`)
// rounded to P significant digits, ties to even.
std::optional<DecimalNumber> rounded(bool negative, Wide w, std::int64_t exponent, bool sticky) noexcept {
    const int digits = digit_count(w);
    if (digits > P) {
        const Discarded d = drop_digits(w, digits - P, sticky);
        exponent += digits - P;
        const bool odd = w.limb[0] & 1;
        if (d.first > 5 || (d.first == 5 && (d.rest || odd))) {
            w.add(Wide::of(1));
            if (digit_count(w) > P) {
                w.divide_small(10);
                ++exponent;
            }
        }
    }
    if (exponent > kMaxExponent || exponent < -kMaxExponent) return std::nullopt;
    return DecimalNumber{negative && !w.is_zero(), w.low(), static_cast<std::int32_t>(exponent)};
}

// Powers of ten: exact as integers up to 10^38, and as floats up to 10^22.
constexpr std::array<u128, 39> kPowers = [] {
    std::array<u128, 39> powers{};
    u128 p = 1;
    for (auto& power : powers) {
        power = p;
        p *= 10;
    }
    return powers;
}();
constexpr std::array<double, 23> kFloatPowers = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr u128 kSmall = u128{1} << 64;  // coefficients below it take the short routes

bool in_range(std::int64_t exponent) noexcept { return exponent <= kMaxExponent && exponent >= -kMaxExponent; }

// The shortest form of a float that has one with at most 15 fractional digits and a coefficient
// below 2^50, found without text: at such a coefficient the decimals of one scale lie at least four
// units of the float's last place apart, so at most one of them reads back as the float, and the
// first scale where one does holds the shortest form. Scaling is off by less than a quarter there,
// so rounding the scaled float finds it. Anything else is left to the text route.
std::optional<DecimalNumber> short_form(double value) noexcept {
    const double magnitude = std::fabs(value);
    if (!(magnitude < 0x1p50)) return std::nullopt;  // NaN too
    if (magnitude == 0) return DecimalNumber{};
    for (int scale = 0; scale <= 15; ++scale) {
        const double scaled = magnitude * kFloatPowers[scale];
        if (scaled >= 0x1p50) return std::nullopt;
        // Truncating conversions are single instructions where nearbyint may be a library call.
        const auto whole = static_cast<double>(static_cast<std::int64_t>(scaled + 0.5));
        // A scaled float far from a whole number has no form at this scale (the bound is loose:
        // the form's scaled float lies within a quarter); otherwise one correctly rounded division
        // tells: the float nearest to whole / 10^scale.
        if (std::fabs(scaled - whole) <= 0.25 && whole / kFloatPowers[scale] == magnitude)
            return DecimalNumber{std::signbit(value), static_cast<u128>(static_cast<std::uint64_t>(whole)), -scale};
    }
    return std::nullopt;
}

// The exponent of the leading digit.
std::int64_t adjusted(const DecimalNumber& x) noexcept { return x.exponent + digit_count(x.coefficient) - 1; }

}  // namespace

std::optional<DecimalNumber> DecimalNumber::from_double(double value) noexcept {
    if (std::optional<DecimalNumber> found = short_form(value)) return found;
    char text[64];
    // Scientific, since the fixed form of a large whole float spells out its exact binary value
    // (66666666666666663936) instead of the shortest digits that give it back (6.666666666666666e+19).
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    if (ec != std::errc{}) return std::nullopt;
    DecimalNumber out;
    const char* p = text;
    if (p < end && *p == '-') {
        out.negative = true;
        ++p;
    }
    if (p == end || !(*p >= '0' && *p <= '9')) return std::nullopt;  // "inf", "nan"
    std::int64_t exponent = 0;
    bool fraction = false;
    for (; p < end && *p != 'e'; ++p) {
        if (*p == '.') {
            fraction = true;
            continue;
        }
        out.coefficient = out.coefficient * 10 + static_cast<unsigned>(*p - '0');
        if (fraction) --exponent;
    }
    if (p < end) {
        int shift = 0;
        const char* digits = p + 1;
        if (*digits == '+') ++digits;
        std::from_chars(digits, end, shift);
        exponent += shift;
    }
    out.exponent = static_cast<std::int32_t>(exponent);
    if (out.coefficient == 0) out.negative = false;
    return out;
}

double DecimalNumber::to_double() const noexcept {
    if (coefficient == 0) return 0.0;
    if (coefficient < (u128{1} << 53) && exponent >= -22 && exponent <= 22) {
        // Both operands exact, so one correctly rounded operation gives the nearest float, as
        // reading the text does.
        const double c = static_cast<double>(static_cast<std::uint64_t>(coefficient));
        const double magnitude = exponent >= 0 ? c * kFloatPowers[exponent] : c / kFloatPowers[-exponent];
        return negative ? -magnitude : magnitude;
    }
    char text[80];
    char digits[48];
    int n = 0;
    for (u128 c = coefficient; c; c /= 10) digits[n++] = static_cast<char>('0' + static_cast<int>(c % 10));
    char* p = text;
    if (negative) *p++ = '-';
    while (n) *p++ = digits[--n];
    *p++ = 'e';
    p = std::to_chars(p, text + sizeof text, exponent).ptr;
    double value = 0.0;
    // Out of the double range: from_chars leaves the value alone and reports it.
    const auto [end, ec] = std::from_chars(text, p, value);
    if (ec == std::errc::result_out_of_range) {
        const bool huge = exponent > 0;
        value = huge ? __builtin_huge_val() : 0.0;
        if (negative) value = -value;
    }
    return value;
}

std::optional<DecimalNumber> decimal_detail::add_wide(const DecimalNumber& a, const DecimalNumber& b) noexcept {
    if (b.is_zero()) return rounded(a.negative, Wide::of(a.coefficient), a.exponent, false);
    if (a.is_zero()) return rounded(b.negative, Wide::of(b.coefficient), b.exponent, false);
    const bool a_big = adjusted(a) >= adjusted(b);
    const DecimalNumber& big = a_big ? a : b;
    DecimalNumber small = a_big ? b : a;
    // An addend entirely below the threshold cannot reach the rounding digit of the result: only
    // its sign and its being non-zero matter, so a single unit lower down stands in for it.
    const std::int64_t threshold = std::min<std::int64_t>(big.exponent, adjusted(big) - P - 1);
    if (adjusted(small) < threshold - 1) {
        small.coefficient = 1;
        small.exponent = static_cast<std::int32_t>(threshold - 2);
    }
    const std::int64_t exponent = std::min(big.exponent, small.exponent);
    Wide x = Wide::of(big.coefficient), y = Wide::of(small.coefficient);
    scale_up(x, static_cast<int>(big.exponent - exponent));
    scale_up(y, static_cast<int>(small.exponent - exponent));
    if (big.negative == small.negative) {
        x.add(y);
        return rounded(big.negative, x, exponent, false);
    }
    if (x.compare(y) >= 0) {
        x.subtract(y);
        return rounded(big.negative, x, exponent, false);
    }
    y.subtract(x);
    return rounded(small.negative, y, exponent, false);
}

std::optional<DecimalNumber> decimal_detail::multiply_wide(const DecimalNumber& a, const DecimalNumber& b) noexcept {
    Wide product;
    const std::uint64_t x[2] = {static_cast<std::uint64_t>(a.coefficient), static_cast<std::uint64_t>(a.coefficient >> 64)};
    const std::uint64_t y[2] = {static_cast<std::uint64_t>(b.coefficient), static_cast<std::uint64_t>(b.coefficient >> 64)};
    for (int i = 0; i < 2; ++i) {
        Wide partial;
        std::uint64_t carry = 0;
        for (int j = 0; j < 2; ++j) {
            const u128 p = u128{x[i]} * y[j] + carry;
            partial.limb[i + j] = static_cast<std::uint64_t>(p);
            carry = static_cast<std::uint64_t>(p >> 64);
        }
        partial.limb[i + 2] = carry;
        product.add(partial);
    }
    return rounded(a.negative != b.negative, product, std::int64_t{a.exponent} + b.exponent, false);
}

std::optional<DecimalNumber> divide(const DecimalNumber& a, const DecimalNumber& b) noexcept {
    if (b.is_zero()) return std::nullopt;
    if (a.is_zero()) return DecimalNumber{};
    // A quotient that ends within 18 more digits of the dividend, found by integer division: the
    // divisor's factors other than 2 and 5 must divide the dividend, or the quotient never ends.
    if (a.coefficient < kSmall && b.coefficient < kSmall) {
        auto rest = static_cast<std::uint64_t>(b.coefficient);
        while (rest % 10 == 0) rest /= 10;
        while (rest % 2 == 0) rest /= 2;
        while (rest % 5 == 0) rest /= 5;
        if (static_cast<std::uint64_t>(a.coefficient) % rest == 0) {
            for (int t = 0; t <= 18; ++t) {
                const u128 dividend = a.coefficient * kPowers[t];
                u128 quotient = 0;
                if (dividend < kSmall) {  // 64-bit division, several times quicker
                    const auto x = static_cast<std::uint64_t>(dividend), y = static_cast<std::uint64_t>(b.coefficient);
                    if (x % y != 0) continue;
                    quotient = x / y;
                } else {
                    if (dividend % b.coefficient != 0) continue;
                    quotient = dividend / b.coefficient;
                }
                const std::int64_t exponent = std::int64_t{a.exponent} - t - b.exponent;
                if (quotient < kPowers[P] && in_range(exponent))
                    return DecimalNumber{a.negative != b.negative, quotient, static_cast<std::int32_t>(exponent)};
                break;
            }
        }
    }
    // Enough digits in the dividend for a quotient of P + 1 digits: the last one and the
    // remainder decide the rounding.
    const int shift = std::max(0, digit_count(b.coefficient) + P + 1 - digit_count(a.coefficient));
    Wide dividend = Wide::of(a.coefficient);
    scale_up(dividend, shift);
    // Binary long division by a divisor below 10^28: the remainder always fits 128 bits.
    Wide quotient;
    u128 remainder = 0;
    for (std::size_t i = dividend.limb.size() * 64; i-- > 0;) {
        remainder = (remainder << 1) | (dividend.bit(i) ? 1 : 0);
        if (remainder >= b.coefficient) {
            remainder -= b.coefficient;
            quotient.set_bit(i);
        }
    }
    return rounded(a.negative != b.negative, quotient, std::int64_t{a.exponent} - shift - b.exponent, remainder != 0);
}

DecimalNumber round_to_digits(const DecimalNumber& value, std::uint8_t digits, RoundingMethod method) noexcept {
    const std::int64_t target = -std::int64_t{digits};
    if (value.exponent >= target || value.is_zero()) return value;
    const std::int64_t drop = target - value.exponent;
    DecimalNumber out{value.negative, 0, static_cast<std::int32_t>(target)};
    Discarded d;
    if (value.coefficient < kSmall && drop <= 19) {
        const auto c = static_cast<std::uint64_t>(value.coefficient);
        const auto unit = static_cast<std::uint64_t>(kPowers[drop]), next = unit / 10;
        const std::uint64_t r = c % unit;
        out.coefficient = c / unit;
        d = Discarded{static_cast<unsigned>(r / next), r % next != 0};
    } else if (drop > digit_count(value.coefficient)) {
        // Every digit goes, and the first discarded one is a leading zero.
        d = Discarded{0, true};
    } else {
        Wide w = Wide::of(value.coefficient);
        d = drop_digits(w, static_cast<int>(drop), false);
        out.coefficient = w.low();
    }
    bool up = false;
    switch (method) {
        case RoundingMethod::Up: up = d.first != 0 || d.rest; break;
        case RoundingMethod::Down: up = false; break;
        case RoundingMethod::HalfUp: up = d.first >= 5; break;
        case RoundingMethod::Ceiling: up = (d.first != 0 || d.rest) && !value.negative; break;
        case RoundingMethod::Floor: up = (d.first != 0 || d.rest) && value.negative; break;
    }
    if (up) out.coefficient += 1;
    if (out.coefficient == 0) out.negative = false;
    return out;
}

}  // namespace calvora
