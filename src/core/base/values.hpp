// Typed attribute values: numbers, strings, durations, naive date-times and references.
// One equality and one total order: variant order first (Number < Str < Duration < DateTime <
// Reference), then payload. Plain owned values: nothing here refers to a Python object.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/totalize.hpp"

namespace calvora {

struct DateTimeFields {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::int32_t nanosecond = 0;
    bool operator==(const DateTimeFields&) const = default;
};

// A naive date-time in the proleptic Gregorian calendar. Held as seconds since
// 1970-01-01T00:00:00 plus a nanosecond part, which makes comparisons two integer compares.
class BareDateTime {
public:
    BareDateTime() = default;  // 1970-01-01 00:00:00
    // Fields must be valid (month 1-12, day within the month, nanosecond below 10^9).
    static BareDateTime from_fields(const DateTimeFields& fields) noexcept;
    // `nanosecond` must lie in 0 .. 999'999'999.
    static BareDateTime from_epoch(std::int64_t seconds, std::int32_t nanosecond) noexcept {
        BareDateTime dt;
        dt.seconds_ = seconds;
        dt.nanos_ = nanosecond;
        return dt;
    }
    DateTimeFields fields() const noexcept;

    std::int64_t epoch_seconds() const noexcept { return seconds_; }
    std::int32_t nanosecond() const noexcept { return nanos_; }

    bool operator==(const BareDateTime&) const = default;
    auto operator<=>(const BareDateTime&) const = default;

private:
    std::int64_t seconds_ = 0;
    std::int32_t nanos_ = 0;  // 0 .. 999'999'999
};

// A signed duration: whole seconds plus nanoseconds (|nanos| < 10^9). Both parts may carry
// different signs as a timedelta's normalised fields do; equality and order use the total length.
struct BareTimeDelta {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;

    __int128 total_nanos() const noexcept { return static_cast<__int128>(seconds) * 1'000'000'000 + nanos; }
    friend bool operator==(const BareTimeDelta& l, const BareTimeDelta& r) noexcept {
        return l.total_nanos() == r.total_nanos();
    }
    friend std::strong_ordering operator<=>(const BareTimeDelta& l, const BareTimeDelta& r) noexcept {
        return l.total_nanos() <=> r.total_nanos();
    }
};

struct DaysSecondsMicros {
    std::int64_t days = 0, seconds = 0, microseconds = 0;
};
// The timedelta fields of a duration: days floored, 0 <= seconds < 86400, 0 <= micros < 10^6;
// nanoseconds below a microsecond are truncated toward zero first.
DaysSecondsMicros as_days_seconds_micros(const BareTimeDelta& delta) noexcept;

// A record of an external namespace. Ordered by name (UTF-8 bytes), then id.
struct ExternalObject {
    std::string name;
    std::uint64_t id = 0;

    bool operator==(const ExternalObject&) const = default;
    std::strong_ordering operator<=>(const ExternalObject& other) const noexcept {
        if (auto c = name.compare(other.name); c != 0) return c <=> 0;
        return id <=> other.id;
    }
};

// Alternatives in variant order; std::variant's own comparisons then give exactly the typed
// order (index first, then payload), with Totalized supplying the NaN-tolerant number rule.
using TypedValue = std::variant<Totalized, std::string, BareTimeDelta, BareDateTime, ExternalObject>;

enum class TypedKind : std::uint8_t { Number = 0, Str = 1, Duration = 2, DateTime = 3, Reference = 4 };

inline TypedKind kind_of(const TypedValue& v) noexcept { return static_cast<TypedKind>(v.index()); }

// The float of a Number; nullptr for any other variant.
inline const double* number_of(const TypedValue& v) noexcept {
    const Totalized* t = std::get_if<Totalized>(&v);
    return t ? &t->item : nullptr;
}

// Byte equality of two texts. Attribute names and keys are a few bytes long: comparing them in
// line costs less than the call into the library's memcmp, which the longer ones still get. From
// 4 bytes on, two words that overlap in the middle cover the text: no byte loop, no read past it.
inline bool same_text(std::string_view l, std::string_view r) noexcept {
    const std::size_t n = l.size();
    if (n != r.size()) return false;
    if (n > 16) return l == r;
    const char* a = l.data();
    const char* b = r.data();
    const auto words = [&]<class Word>(Word) {
        Word x, y, u, v;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        std::memcpy(&u, a + n - sizeof u, sizeof u);
        std::memcpy(&v, b + n - sizeof v, sizeof v);
        return ((x ^ y) | (u ^ v)) == 0;
    };
    if (n >= 8) return words(std::uint64_t{});
    if (n >= 4) return words(std::uint32_t{});
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A diagnostic rendering such as Number(1.5) or Str("abc").
std::string debug_string(const TypedValue& v);

}  // namespace calvora
