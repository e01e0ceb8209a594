// Typed values: the one equality and total order every predicate, condition and sample uses;
// calendar and duration conversions; the attribute map.
#include "core/base/values.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "core/base/demand.hpp"

namespace calvora {
namespace {

// A quiet NaN, used to show that under the Totalized rule NaN equals every number and orders
// neither before nor after one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a BareDateTime from calendar fields in DateTimeFields order, with the time parts
// defaulting to zero; the last argument is nanoseconds, so 1000 is one microsecond.
BareDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
    return BareDateTime::from_fields({y, mo, d, h, mi, s, ns});
}

TEST(TypedValueOrder, VariantOrderFirstThenPayload) {
    // Listed strictly ascending. Every number sorts before every string, every string before every
    // delta, then come datetimes, then external objects, and within one alternative the payload
    // decides. Strings compare bytewise, so "Z" precedes "a", and external objects compare by name
    // before number.
    const TypedValue ascending[] = {
        Totalized(-1e300),
        Totalized(1e300),
        std::string(),
        std::string("Z"),
        std::string("a"),
        std::string("\xc3\xa9"),  // é sorts after every ASCII letter by code point
        BareTimeDelta{-1, 0},
        BareTimeDelta{0, 1},
        BareTimeDelta{86'400LL * 999'999'999, 0},
        at(1, 1, 1),
        at(1970, 1, 1, 0, 0, 0, 1000),
        at(9999, 12, 31, 23, 59, 59, 999'999'000),
        ExternalObject{"a", 9},
        ExternalObject{"b", 1},
        ExternalObject{"b", 2},
    };
    // Only neighbours are checked, each pair both ways; writing i + 1 < size keeps the unsigned
    // index from wrapping.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(ascending[i], ascending[i + 1]) << i;
        EXPECT_FALSE(ascending[i + 1] < ascending[i]) << i;
        // Distinct neighbours must also be unequal, so equality never disagrees with the order.
        EXPECT_NE(ascending[i], ascending[i + 1]) << i;
    }
}

TEST(TypedValueEquality, NumbersFollowTheTotalizedRule) {
    // NaN equals 5.0 here and -0.0 equals 0.0. A number never equals a string with the same text,
    // since the alternative differs.
    EXPECT_EQ(TypedValue(Totalized(kNaN)), TypedValue(Totalized(5.0)));
    EXPECT_EQ(TypedValue(Totalized(kNaN)), TypedValue(Totalized(kNaN)));
    EXPECT_EQ(TypedValue(Totalized(-0.0)), TypedValue(Totalized(0.0)));
    EXPECT_NE(TypedValue(Totalized(1.0)), TypedValue(std::string("1")));
    // Neither direction holds, which matches NaN being equal to 1.0 above.
    EXPECT_FALSE(TypedValue(Totalized(kNaN)) < TypedValue(Totalized(1.0)));
    EXPECT_FALSE(TypedValue(Totalized(1.0)) < TypedValue(Totalized(kNaN)));
}

TEST(BareTimeDelta, MixedSignPartsCompareByTotalLength) {
    // A timedelta of -1 microsecond arrives as -86400 + 86399 seconds and 999999 microseconds.
    const BareTimeDelta minus_one_micro{-1, 999'999'000};
    // -1 s plus 999,999,000 ns totals -1000 ns, the same length as 0 s and -1000 ns; it lies below
    // zero and above -1 s, which is -1,000,000,000 ns.
    EXPECT_EQ(minus_one_micro, (BareTimeDelta{0, -1000}));
    EXPECT_LT(minus_one_micro, (BareTimeDelta{0, 0}));
    EXPECT_GT(minus_one_micro, (BareTimeDelta{-1, 0}));
}

// A delta and the split it must yield: whole days, then seconds and microseconds within the day.
struct DaysCase {
    BareTimeDelta delta;
    std::int64_t days, seconds, micros;
};

TEST(BareTimeDelta, AsDaysSecondsMicrosFloorsDays) {
    // Days are floored so that seconds and microseconds stay non-negative: -1000 ns becomes -1 day
    // + 86,399 s + 999,999 µs. The -1500 ns case lands on the same split, so the nanoseconds below
    // a microsecond are dropped toward zero before the days are floored.
    const DaysCase cases[] = {
        {{-1, 0}, -1, 86'399, 0},
        {{0, -1000}, -1, 86'399, 999'999},
        {{-1, 999'999'000}, -1, 86'399, 999'999},
        {{86'400, 1500}, 1, 0, 1},  // sub-microsecond nanoseconds truncate
        {{0, -1500}, -1, 86'399, 999'999},
        {{86'400LL * 999'999'999 + 86'399, 999'999'000}, 999'999'999, 86'399, 999'999},
    };
    for (const auto& c : cases) {
        const auto got = as_days_seconds_micros(c.delta);
        EXPECT_EQ(got.days, c.days) << c.delta.seconds << " " << c.delta.nanos;
        EXPECT_EQ(got.seconds, c.seconds) << c.delta.seconds;
        EXPECT_EQ(got.microseconds, c.micros) << c.delta.seconds;
    }
}

TEST(BareDateTime, FieldsRoundTripAcrossTheCalendar) {
    // A default BareDateTime is 1970-01-01 at midnight.
    EXPECT_EQ(BareDateTime().fields(), (DateTimeFields{1970, 1, 1, 0, 0, 0, 0}));
    // The samples cover year 1, leap days in 1600 and 2000, March 1 of 1900 (which has no leap
    // day), the last microsecond before the epoch, and year 9999.
    const DateTimeFields samples[] = {
        {1, 1, 1, 0, 0, 0, 0},          {1600, 2, 29, 12, 0, 0, 5000}, {1900, 3, 1, 0, 0, 1, 0},
        {1969, 12, 31, 23, 59, 59, 999'999'000}, {2000, 2, 29, 1, 2, 3, 4000}, {9999, 12, 31, 23, 59, 59, 0},
    };
    for (const auto& f : samples) EXPECT_EQ(BareDateTime::from_fields(f).fields(), f) << f.year;
    // Instants before the epoch still order below it.
    EXPECT_LT(at(1969, 12, 31, 23, 59, 59, 999'999'000), at(1970, 1, 1));
    // 2024-02-29 exists and lies exactly 86,400 seconds before March 1.
    EXPECT_EQ(at(2024, 2, 29).epoch_seconds() + 86'400, at(2024, 3, 1).epoch_seconds());
}

TEST(AttrMap, KeepsOneEntryPerNameAndFindsBeyondTheLinearLimit) {
    AttrMap attrs;
    for (int i = 0; i < 40; ++i) attrs.insert_or_assign("k" + std::to_string(i), Totalized(i));
    // insert_or_assign on an existing key replaces the value, even with another alternative.
    attrs.insert_or_assign("k7", std::string("seven"));
    // emplace on an existing key returns false and keeps the old value, as the k8 lookup below
    // confirms; the size stays 40.
    EXPECT_FALSE(attrs.emplace("k8", std::string("ignored")).second);
    EXPECT_EQ(attrs.size(), 40u);
    // The demand carries the map, so find_attr is checked across all forty entries; an absent key
    // gives nullptr.
    const UnitaryDemand demand(BareDateTime(), 1.0, BareDateTime(), attrs);
    EXPECT_EQ(*demand.find_attr("k7"), TypedValue(std::string("seven")));
    EXPECT_EQ(*demand.find_attr("k8"), TypedValue(Totalized(8)));
    EXPECT_EQ(*demand.find_attr("k39"), TypedValue(Totalized(39)));
    EXPECT_EQ(demand.find_attr("k40"), nullptr);
    // erase returns how many entries it removed: 1, then 0 for the same key.
    EXPECT_EQ(attrs.erase("k0"), 1u);
    EXPECT_EQ(attrs.erase("k0"), 0u);
    EXPECT_FALSE(attrs.contains("k0"));
}

// Texts of every length up to past the word-compared ones, equal and differing in one byte at
// each position (the first, the middle and the last word each decide somewhere), and unequal lengths.
TEST(SameText, EveryLengthAndEveryPositionOfADifference) {
    for (std::size_t n = 0; n <= 20; ++n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i);
        // Views into larger buffers: a compare that read past either text would see these bytes.
        const std::string left = text + "XY", right = text + "ZW";
        const std::string_view l(left.data(), n), r(right.data(), n);
        EXPECT_TRUE(same_text(l, r)) << n;
        // A view one byte longer, ending in 'Z', must compare unequal on length alone.
        EXPECT_FALSE(same_text(l, std::string_view(right.data(), n + 1))) << n;
        for (std::size_t at = 0; at < n; ++at) {
            // This copy keeps left's own "XY" tail, so only the flipped byte can make the two
            // differ.
            std::string other = text + "XY";
            other[at] = static_cast<char>(other[at] ^ 0x80);
            EXPECT_FALSE(same_text(l, std::string_view(other.data(), n))) << n << " at " << at;
        }
    }
}

// A hint is only a first guess: a wrong, stale or out-of-range one still finds the entry (and is
// set to its position), and an absent name stays absent whatever the hint says.
TEST(UnitaryDemand, FindAttrWithAHintAgreesWithThePlainLookUp) {
    // Three maps with different layouts. shifted lacks "a", so "weight" and "zone" sit one place
    // earlier, and missing has only "a".
    const UnitaryDemand small(BareDateTime(), 1.0, BareDateTime(),
                              AttrMap{{"a", Totalized(1)}, {"weight", Totalized(2)}, {"zone", std::string("Z1")}});
    const UnitaryDemand shifted(BareDateTime(), 1.0, BareDateTime(),
                                AttrMap{{"weight", Totalized(3)}, {"zone", std::string("Z2")}});
    const UnitaryDemand missing(BareDateTime(), 1.0, BareDateTime(), AttrMap{{"a", Totalized(4)}});
    // "weigh" and "weights" are a prefix and an extension of a present name, so a match must also
    // need equal lengths.
    for (const char* name : {"a", "weight", "zone", "absent", "weigh", "weights"}) {
        // The starting hints include positions beyond every map and the largest uint32 value.
        for (std::uint32_t start : {0u, 1u, 2u, 7u, 0xffffffffu}) {
            // The hint carries from one demand to the next, so each lookup may start from a
            // position left by a different map.
            std::uint32_t hint = start;
            for (const UnitaryDemand* d : {&small, &shifted, &missing, &small}) {
                const TypedValue* found = d->find_attr(name, hint);
                // The hinted lookup must return the very pointer that the plain lookup returns,
                // including nullptr for absent names.
                EXPECT_EQ(found, d->find_attr(name)) << name << " from " << start;
                // On a hit, the hint is updated to the entry's position in attrs().
                if (found) EXPECT_EQ(d->attrs().begin()[hint].first, name);
            }
        }
    }
}

TEST(UnitaryDemand, ReplaceAttrLeavesTheReceiverUnchanged) {
    // replace_attr returns a new demand; the demand it is called on keeps its old attribute.
    const UnitaryDemand seed = UnitaryDemand().replace_attr("a", std::string("old"));
    const UnitaryDemand next = seed.replace_attr("a", Totalized(2));
    EXPECT_EQ(seed.attr("a"), TypedValue(std::string("old")));
    EXPECT_EQ(next.attr("a"), TypedValue(Totalized(2)));
    // A default demand has quantity 1.0, the default BareDateTime as its date, and no attributes.
    EXPECT_EQ(UnitaryDemand().quantity(), 1.0);
    EXPECT_EQ(UnitaryDemand().date(), BareDateTime());
    EXPECT_FALSE(UnitaryDemand().attr("a"));
}

}  // namespace
}  // namespace calvora
