// Calendar arithmetic (days from civil and back, after H. Hinnant's public-domain algorithms)
// and the diagnostic rendering of typed values.
#include "core/base/values.hpp"

#include <cstdio>

namespace calvora {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Counts days from 1970-01-01 by treating March as the year's first month, so a leap day falls
// last, and 400-year eras of 146097 days. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306,
// doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. It shifts day 0 to 0000-03-01, floors into 400-year eras even
// for negative z, and maps the March-based month back to the calendar.
void civil_from_days(std::int64_t z, int& year, int& month, int& day) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

// Rounds the quotient toward negative infinity. floor_div(-1, 86400) is -1, not 0, so that times
// before 1970 still get a non-negative time of day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

// No normalisation is done: out-of-range hours, minutes or seconds just add on to the total.
BareDateTime BareDateTime::from_fields(const DateTimeFields& f) noexcept {
    BareDateTime dt;
    dt.seconds_ = days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
                      kSecondsPerDay +
                  f.hour * 3600 + f.minute * 60 + f.second;
    dt.nanos_ = f.nanosecond;
    return dt;
}

DateTimeFields BareDateTime::fields() const noexcept {
    DateTimeFields f;
    // Floored days keep rest within 0..86399. Epoch second -1 gives days = -1 and rest = 86399,
    // which is 1969-12-31T23:59:59.
    const std::int64_t days = floor_div(seconds_, kSecondsPerDay);
    const std::int64_t rest = seconds_ - days * kSecondsPerDay;
    civil_from_days(days, f.year, f.month, f.day);
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest / 60 % 60);
    f.second = static_cast<int>(rest % 60);
    f.nanosecond = nanos_;
    return f;
}

// Nanoseconds are truncated toward zero first, and the days are then floored. seconds = -1 gives m
// = -1'000'000, days = -1 and r = 86'399'000'000, so the result is (-1, 86399, 0).
DaysSecondsMicros as_days_seconds_micros(const BareTimeDelta& delta) noexcept {
    constexpr __int128 kMicrosPerDay = static_cast<__int128>(kSecondsPerDay) * 1'000'000;
    const __int128 m = static_cast<__int128>(delta.seconds) * 1'000'000 + delta.nanos / 1000;
    __int128 days = m / kMicrosPerDay;
    if (m % kMicrosPerDay != 0 && m < 0) --days;
    const __int128 r = m - days * kMicrosPerDay;
    return {static_cast<std::int64_t>(days), static_cast<std::int64_t>(r / 1'000'000),
            static_cast<std::int64_t>(r % 1'000'000)};
}

std::string debug_string(const TypedValue& v) {
    char buffer[96];
    switch (kind_of(v)) {
        case TypedKind::Number:
            // Seventeen significant digits are enough for any double to round-trip.
            std::snprintf(buffer, sizeof buffer, "Number(%.17g)", std::get<Totalized>(v).item);
            return buffer;
        case TypedKind::Str: {
            std::string out = "Str(\"";
            // Only quotes and backslashes are escaped; every other byte is copied as it is.
            for (char c : std::get<std::string>(v)) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return out + "\")";
        }
        case TypedKind::Duration: {
            const auto& d = std::get<BareTimeDelta>(v);
            std::snprintf(buffer, sizeof buffer, "Duration(%llds %dns)", static_cast<long long>(d.seconds),
                          d.nanos);
            return buffer;
        }
        case TypedKind::DateTime: {
            const auto f = std::get<BareDateTime>(v).fields();
            std::snprintf(buffer, sizeof buffer, "DateTime(%04d-%02d-%02dT%02d:%02d:%02d.%09d)", f.year,
                          f.month, f.day, f.hour, f.minute, f.second, f.nanosecond);
            return buffer;
        }
        case TypedKind::Reference: {
            const auto& r = std::get<ExternalObject>(v);
            return "Reference(\"" + r.name + "\", " + std::to_string(r.id) + ")";
        }
    }
    // This is reached only when kind_of yields none of the five kinds.
    return {};
}

}  // namespace calvora
