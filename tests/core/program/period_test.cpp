// Periods between a demand's dates and fixed dates: days between calendar dates, whole calendar
// months, either way round and across the epoch.
#include "core/program/period.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace calvora {
namespace {

using namespace calvora::testing;

struct PeriodCase {
    BareDateTime start, date;
    double days, months;
};

class PeriodTable : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PeriodTable, CountsFromTheStartDateToTheDate) {
    const PeriodCase& c = GetParam();
    const UnitaryDemand d = demand(1, {}, c.date, c.start);
    const PeriodEnd start{PeriodEnd::Kind::StartDate, {}}, on{PeriodEnd::Kind::Date, {}};
    EXPECT_EQ(period_length(Period{Period::Unit::Days, start, on}, d), c.days);
    EXPECT_EQ(period_length(Period{Period::Unit::Months, start, on}, d), c.months);
    // A fixed end counts as the demand's own date does, and the reverse period is the negation.
    const PeriodEnd fixed{PeriodEnd::Kind::Fixed, c.date};
    EXPECT_EQ(period_length(Period{Period::Unit::Days, start, fixed}, d), c.days);
    EXPECT_EQ(period_length(Period{Period::Unit::Months, on, start}, d), -c.months);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeriodTable,
    ::testing::Values(PeriodCase{date(2027, 1, 15), date(2027, 5, 10), 115, 3},
                      PeriodCase{date(2027, 1, 31), date(2027, 2, 28), 28, 0},   // the 31st never comes
                      PeriodCase{date(2027, 1, 31), date(2027, 3, 31), 59, 2},
                      PeriodCase{date(2024, 2, 29), date(2025, 2, 28), 365, 11},  // a leap day
                      PeriodCase{date(2027, 1, 15, 18), date(2027, 2, 15, 9), 31, 0},  // times of day
                      PeriodCase{date(1969, 12, 31, 23), date(1970, 1, 1, 1), 1, 0},
                      PeriodCase{date(2027, 3, 1), date(2027, 3, 1), 0, 0}));

}  // namespace
}  // namespace calvora
