// Periods between dates: days by the calendar dates' day numbers, months by the fields.
#include "core/program/period.hpp"

namespace calvora {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

const BareDateTime& at(const PeriodEnd& end, const UnitaryDemand& demand) noexcept {
    switch (end.kind) {
    case PeriodEnd::Kind::Date: return demand.date();
    case PeriodEnd::Kind::StartDate: return demand.start_date();
    case PeriodEnd::Kind::Fixed: return end.fixed;
    }
    return end.fixed;
}

// The day number of a date-time's calendar date, flooring before 1970.
std::int64_t day_of(const BareDateTime& t) noexcept {
    const std::int64_t s = t.epoch_seconds();
    return s / kSecondsPerDay - (s % kSecondsPerDay < 0 ? 1 : 0);
}

// Whole months from `a` to `b`, with a <= b.
std::int64_t months_forward(const BareDateTime& a, const BareDateTime& b) noexcept {
    const DateTimeFields x = a.fields(), y = b.fields();
    std::int64_t months = (std::int64_t{y.year} - x.year) * 12 + (y.month - x.month);
    // The rest of b's month, as a duration from its first day, against a's.
    const std::int64_t rest_a = a.epoch_seconds() - BareDateTime::from_fields({x.year, x.month, 1, 0, 0, 0, 0}).epoch_seconds();
    const std::int64_t rest_b = b.epoch_seconds() - BareDateTime::from_fields({y.year, y.month, 1, 0, 0, 0, 0}).epoch_seconds();
    if (rest_b < rest_a || (rest_b == rest_a && b.nanosecond() < a.nanosecond())) --months;
    return months;
}

}  // namespace

double period_length(const Period& period, const UnitaryDemand& demand) noexcept {
    const BareDateTime& from = at(period.from, demand);
    const BareDateTime& to = at(period.to, demand);
    switch (period.unit) {
    case Period::Unit::Days: return static_cast<double>(day_of(to) - day_of(from));
    case Period::Unit::Months:
        return static_cast<double>(from <= to ? months_forward(from, to) : -months_forward(to, from));
    }
    return 0.0;
}

}  // namespace calvora
