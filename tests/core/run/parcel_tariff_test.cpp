// The parcel tariff of the benchmark, written by hand and run by the engine, must give the same
// price bit for bit on any demand: random demands whose values crowd every boundary the tariff
// draws (band edges, date limits, unknown and absent zones), and random row ranges of its table.
#include "parcel_tariff.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "test_support.hpp"
#include "core/tables/table_batch.hpp"

namespace {

using namespace calvora;

::testing::AssertionResult same_price(const std::optional<double>& by_hand, const ProcessResult& engine) {
    // Both undefined counts as a match, and the titles are not compared. A value must match bit
    // for bit, so 0.0 against -0.0 fails, and a NaN passes only if its bits are the same.
    if (by_hand.has_value() != engine.is_value())
        return ::testing::AssertionFailure() << "by hand " << (by_hand ? "priced" : "undefined") << ", engine "
                                             << (engine.is_value() ? "priced" : "undefined");
    // The first check has passed, so if the by-hand price exists the engine has a value too. The
    // 0.0 is only a placeholder for the undefined case and is never compared.
    const double theirs = by_hand ? engine.as_value() : 0.0;
    // memcmp rather than ==, so that the sign of zero and the payload of a NaN both count.
    if (by_hand && std::memcmp(&*by_hand, &theirs, sizeof(double)) != 0)
        return ::testing::AssertionFailure() << "by hand " << *by_hand << ", engine " << theirs;
    return ::testing::AssertionSuccess();
}

// The fixed seed gives every run the same sequence of demands. gtest builds a new fixture for each
// test, so each test starts the sequence from the beginning and builds its own program.
class ParcelTariff : public ::testing::Test {
protected:
    // Half of the draws land on one of the tariff's own limits, the rest anywhere around them.
    double pick(const std::vector<double>& edges, double low, double high) {
        // With probability one half, one of the given edges exactly; otherwise a uniform draw in
        // [low, high), which may also land between the edges.
        if (coin_(rng_)) return edges[std::uniform_int_distribution<std::size_t>(0, edges.size() - 1)(rng_)];
        return std::uniform_real_distribution<double>(low, high)(rng_);
    }
    // Dates from 2025-10 to 2026-12, any hour.
    BareDateTime pick(const std::vector<BareDateTime>& edges) {
        if (coin_(rng_)) return edges[std::uniform_int_distribution<std::size_t>(0, edges.size() - 1)(rng_)];
        // For example, month 9 gives 2025-10 and month 23 gives 2026 + 23/12 - 1 = 2026, month 23
        // % 12 + 1 = 12. Days stop at 28, so every month has them; minutes and seconds stay zero.
        const int month = std::uniform_int_distribution<int>(9, 23)(rng_);  // months since 2025-01, from 0
        return BareDateTime::from_fields({2025 + month / 12, month % 12 + 1,
                                          std::uniform_int_distribution<int>(1, 28)(rng_),
                                          std::uniform_int_distribution<int>(0, 23)(rng_), 0, 0, 0});
    }

    std::mt19937_64 rng_{20261213};
    std::bernoulli_distribution coin_{0.5};
    const VM vm_ = parcel::build_program();
};

TEST_F(ParcelTariff, EngineMatchesTheHandWrittenFunctionOnRandomDemands) {
    using parcel::day;
    const std::vector<BareDateTime> dates{day(2025, 12, 31), day(2026, 1, 1), day(2026, 6, 1), day(2026, 7, 1),
                                          day(2026, 9, 1), day(2026, 8, 31)};
    const std::vector<double> quantities{0.0, 5.0, 10.0, -1.0, 4.999999999, 1e9};
    const std::vector<double> weights{0.0, 5.0, 15.0, 30.0, 29.99, -0.5};
    const std::vector<std::string> zones{"Z0", "Z4", "Z5", "Z9", "Z", "Z00", "z1", "Y2", ""};
    // The range includes zones.size(). That extra outcome leaves the demand without a zone
    // attribute, which is 1 draw in 10 with nine zones.
    std::uniform_int_distribution<std::size_t> zone_pick(0, zones.size());  // the last one: no zone
    for (int i = 0; i < 20000; ++i) {
        const BareDateTime date = pick(dates);
        const BareDateTime start = pick(dates);
        const double quantity = pick(quantities, -2.0, 25.0);
        const double weight = pick(weights, -1.0, 60.0);
        const std::size_t z = zone_pick(rng_);
        // price_by_hand takes no model, so the comparison holds only if the engine's price does
        // not depend on this attribute.
        AttrMap attrs{{"weight", Totalized{weight}}, {"model", ExternalObject{"product.template", 42}}};
        if (z < zones.size()) attrs.insert_or_assign("zone", zones[z]);
        const UnitaryDemand demand(date, quantity, start, std::move(attrs));
        ASSERT_TRUE(same_price(parcel::price_by_hand(date, start, quantity, z < zones.size() ? &zones[z] : nullptr,
                                                     weight),
                               calvora::testing::execute_both(vm_, demand, parcel::kEntry)))
            << "demand " << i << ": quantity " << quantity << ", weight " << weight << ", zone "
            << (z < zones.size() ? zones[z] : "(none)");
    }
}

TEST_F(ParcelTariff, TableRowsMatchTheHandWrittenFunction) {
    const parcel::Domains d = parcel::domains();
    const TablePlan plan = parcel::table_plan(d);
    // Rows are numbered from 0 to size - 1. The fixture's generator is shared, so these draws
    // continue the same seeded sequence.
    const std::uint64_t size = *plan.size();
    std::uniform_int_distribution<std::uint64_t> first_pick(0, size - 1);
    for (int range = 0; range < 20; ++range) {
        const std::uint64_t first = first_pick(rng_);
        // Each range holds at most 3000 rows and never runs past the table's end. For example,
        // size 10,000 and first 9,500 give 500 rows.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size - first, 3000));
        // std::get throws if the call returns anything other than PricedRows, which fails the
        // test.
        const auto rows = std::get<PricedRows>(price_table_rows(vm_, parcel::kEntry, plan, first, count, false));
        for (std::size_t r = 0; r < count; ++r) {
            std::uint64_t rest = first + r;
            // The row number is read in mixed radix, with weight varying fastest and date slowest.
            // For example, with 3 weights and 2 zones, row 7 gives w = 1, then rest = 2 and z = 0,
            // then rest = 1 is split among the quantities and the rest.
            const std::size_t w = rest % d.weights.size(), z = (rest /= d.weights.size()) % d.zones.size(),
                              q = (rest /= d.zones.size()) % d.quantities.size(),
                              s = (rest /= d.quantities.size()) % d.start_dates.size(),
                              t = rest / d.start_dates.size();
            const std::optional<double> by_hand = parcel::price_by_hand(
                d.dates[t], d.start_dates[s], d.quantities[q], d.zones[z] ? &*d.zones[z] : nullptr, d.weights[w]);
            // A row without a price is read as undefined, so same_price checks only definedness
            // for it.
            const ProcessResult engine = rows.has_price(r) ? ProcessResult::value(rows.prices->as<double>()[r])
                                                           : ProcessResult::undefined();
            ASSERT_TRUE(same_price(by_hand, engine)) << "row " << first + r;
        }
    }
}

}  // namespace
