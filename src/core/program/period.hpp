// Period: the days or calendar months between two of a demand's dates (its date, its start date)
// or fixed dates, as a number for formulas. Pure functions; any thread may call them.
#pragma once

#include <cstdint>

#include "core/base/demand.hpp"
#include "core/base/values.hpp"

namespace calvora {

// One end of a period: the demand's date, its start date, or a fixed date-time.
struct PeriodEnd {
    enum class Kind : std::uint8_t { Date, StartDate, Fixed };
    Kind kind = Kind::Date;
    BareDateTime fixed;
};

// The whole days between the calendar dates (times of day left out), or the whole calendar months
// (a month counts once its day and time of day are reached again: 31 January to 28 February is
// none), from `from` to `to`; negative when `to` comes first.
struct Period {
    enum class Unit : std::uint8_t { Days, Months };
    Unit unit = Unit::Days;
    PeriodEnd from, to;
};

double period_length(const Period& period, const UnitaryDemand& demand) noexcept;

}  // namespace calvora
