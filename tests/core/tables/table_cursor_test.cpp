// Row numbers decoded into combinations, the cursor's incremental demand buffer against
// build_demand, and whole row ranges priced in parallel, without an interpreter.
#include "core/tables/table_cursor.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/tables/table_batch.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using Combination = std::vector<DomainIndex>;

// Builds a date from year, month and day alone.
BareDateTime at(int year, int month, int day) { return BareDateTime::from_fields({year, month, day}); }

// Every attribute built here is named "a" and has no samples; only which domains are included
// differs.
AttrSpec flags(std::vector<bool> included) {
    AttrSpec attr{AttrOwner::Commodity, "a", {}};
    for (bool inc : included) attr.domains.push_back({inc, std::nullopt});
    return attr;
}

// The seed's "color" and "model" entries are what the attributes named "color" and "model" in
// later tests collide with.
TableSeed seed() {
    return TableSeed{at(2024, 3, 1), 2.0, at(2024, 2, 1),
                     AttrMap{{"color", TypedValue(std::string("red"))},
                             {"model", TypedValue(ExternalObject{"product.template", 42})}}};
}

// Enumerates every combination with the Odometer; this order is the reference that the cursor and
// price_table_rows are checked against.
std::vector<Combination> odometer_rows(const std::vector<AttrSpec>& attrs) {
    std::vector<Combination> rows;
    Odometer odometer(attrs);
    while (auto next = odometer.next()) rows.push_back(*next);
    return rows;
}

// Reads the cursor's domain index for each of the first width attributes.
Combination cursor_combination(const TableCursor& cursor, std::size_t width) {
    Combination out;
    for (std::size_t i = 0; i < width; ++i) out.push_back(cursor.index(i));
    return out;
}

// Size counts included domains only: in the second case 2 × 3 = 6. A product that overflows 64
// bits is nullopt.
TEST(TablePlanSize, IsTheProductOfIncludedDomains) {
    struct Case {
        const char* label;
        std::vector<std::vector<bool>> attrs;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"no attribute: one row", {}, 1},
        {"excluded domains do not count", {{true, false, true}, {true, true, true}}, 6},
        {"an attribute without domains empties the table", {{true, true}, {}}, 0},
        {"an all-excluded attribute empties the table", {{false}, {true}}, 0},
    };
    for (const Case& c : cases) {
        std::vector<AttrSpec> attrs;
        for (const auto& included : c.attrs) attrs.push_back(flags(included));
        EXPECT_EQ(TablePlan(seed(), attrs).size(), c.size) << c.label;
    }
    // 65 attributes of two domains: 2^65 rows do not fit, unless another attribute empties them.
    std::vector<AttrSpec> attrs(65, flags({true, true}));
    // A product that overflows is nullopt, yet a zero anywhere makes it 0, so an empty attribute
    // wins over the overflow.
    EXPECT_EQ(TablePlan(seed(), attrs).size(), std::nullopt);
    attrs.push_back(flags({}));
    EXPECT_EQ(TablePlan(seed(), attrs).size(), 0u);
}

TEST(TableCursorSeek, DecodesRowsAsTheOdometerEnumeratesThem) {
    // 2 × 3 × 1 × 2 = 12 rows, with excluded domains at the front, middle and end of the domain
    // lists.
    const std::vector<AttrSpec> attrs{flags({true, false, true}), flags({false, true, true, true}), flags({true}),
                                      flags({true, true})};
    const TablePlan plan(seed(), attrs);
    const auto expected = odometer_rows(attrs);
    ASSERT_EQ(plan.size(), expected.size());
    // One cursor decodes each row afresh, the other only steps from row 0; both must match the
    // odometer.
    TableCursor seeking(plan), stepping(plan);
    stepping.seek(0);
    for (std::size_t row = 0; row < expected.size(); ++row) {
        seeking.seek(row);
        EXPECT_EQ(cursor_combination(seeking, attrs.size()), expected[row]) << "row " << row;
        EXPECT_EQ(cursor_combination(stepping, attrs.size()), expected[row]) << "row " << row;
        EXPECT_EQ(stepping.row(), row);
        stepping.step();
    }
    EXPECT_EQ(stepping.row(), 0u);  // wrapped around
    // Seeking one past the last row throws.
    EXPECT_THROW(seeking.seek(expected.size()), std::out_of_range);
}

TEST(TableCursorSeek, TheLastRowsOfAHugeTableAnswerAtOnce) {
    // Ten attributes of 1,000 domains: 10^30 rows, far beyond 64 bits; rows near 2^64 still decode.
    std::vector<AttrSpec> attrs(10, flags(std::vector<bool>(1000, true)));
    const TablePlan plan(seed(), attrs);
    // Ten factors of 1,000 make 10^30, which overflows, so the size is nullopt while seek still
    // works.
    EXPECT_FALSE(plan.size());
    TableCursor cursor(plan);
    const std::uint64_t row = std::numeric_limits<std::uint64_t>::max();  // 18446744073709551615
    cursor.seek(row);
    // The last attribute is the least significant digit in base 1,000: 18446744073709551615 splits
    // from the right into 615, 551, 709, 073, 744, 446, 18, with zeros for the three leading
    // attributes.
    const Combination expected{0, 0, 0, 18, 446, 744, 73, 709, 551, 615};
    EXPECT_EQ(cursor_combination(cursor, attrs.size()), expected);

    // 10^9 rows: the last five are decoded without walking the others.
    std::vector<AttrSpec> billion(3, flags(std::vector<bool>(1000, true)));
    const TablePlan big(seed(), billion);
    ASSERT_EQ(big.size(), 1'000'000'000u);
    TableCursor last(big);
    // Row 999,999,995 decodes to the digits 999, 999, 995; four steps then reach 999, 999, 999,
    // the last row.
    last.seek(*big.size() - 5);
    EXPECT_EQ(cursor_combination(last, 3), (Combination{999, 999, 995}));
    for (int i = 0; i < 4; ++i) last.step();
    EXPECT_EQ(cursor_combination(last, 3), (Combination{999, 999, 999}));
}

TEST(TableCursorDemand, AbsentSamplesRemoveTheirEntriesRowAfterRow) {
    // Rows 0-2 lack "a" while "b" changes; rows 3-5 have both; the seed's "color" is removed
    // by the absent third sample of "color" itself.
    using V = std::optional<TypedValue>;
    AttrSpec a{AttrOwner::Commodity, "a", {{true, std::nullopt}, {true, V(Totalized(1.0))}}};
    AttrSpec b{AttrOwner::Commodity, "b", {}};
    // One string is long enough to live on the heap, so the cursor's update of string entries is
    // exercised both ways.
    for (const char* text : {"x", "a value longer than the small-string buffer", "z"})
        b.domains.push_back({true, V(std::string(text))});
    // "color" collides with the seed's entry: "blue" replaces the seed's "red", and the absent
    // sample removes the entry.
    AttrSpec color{AttrOwner::Commodity, "color", {{true, V(std::string("blue"))}, {true, std::nullopt}}};
    const std::vector<AttrSpec> attrs{a, b, color};
    const TableSeed base = seed();
    const TablePlan plan(base, attrs);
    TableCursor cursor(plan);
    // Rows are visited in order, so the cursor updates its demand incrementally, while
    // build_demand rebuilds each row from scratch.
    for (std::uint64_t row = 0; row < *plan.size(); ++row) {
        cursor.move_to(row);
        const auto expected = std::get<UnitaryDemand>(build_demand(base.date, base.quantity, base.start_date,
                                                                   base.attrs, attrs, odometer_rows(attrs)[row]));
        ASSERT_NE(cursor.demand(), nullptr);
        EXPECT_EQ(cursor.demand()->attrs(), expected.attrs()) << "row " << row;
    }
}

// Random products mixing every owner, special and ordinary names (repeated, colliding with the
// seed), absent samples and invalid ones: visited in order, by random seeks and by short runs
// from random rows, the cursor's demand and first error equal build_demand's on every row.
TEST(TableCursorDemand, EqualsBuildDemandOnRandomProducts) {
    // A fixed seed makes every failure reproducible.
    std::mt19937 random(20261212);
    // Picks uniformly from 0 to n - 1; n must be at least 1.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // The names include the three demand fields and the seed's "color" and "model", so both kinds
    // of collision occur, and repeats give duplicate attributes.
    const char* names[] = {"date", "quantity", "start_date", "color", "size", "model", "b"};
    // Seven equally likely kinds: absent, number, short or heap string, date, duration, and
    // reference; the default case is also a date.
    auto sample = [&]() -> std::optional<TypedValue> {
        switch (pick(7)) {
            case 0: return std::nullopt;
            case 1: return TypedValue(Totalized(static_cast<double>(pick(100))));
            case 2: return TypedValue(std::string(pick(2) ? "short" : "a string too long for small-string storage"));
            case 3: return TypedValue(at(2024, 1 + static_cast<int>(pick(12)), 1));
            case 4: return TypedValue(BareTimeDelta{static_cast<std::int64_t>(pick(1000)), 0});
            case 5: return TypedValue(ExternalObject{"ref", pick(3)});
            default: return TypedValue(at(2020, 2, 29));
        }
    };
    std::size_t demands = 0, errors = 0;
    for (int table = 0; table < 300; ++table) {
        const TableSeed base = seed();
        // Up to five attributes; none gives the one-row table.
        std::vector<AttrSpec> attrs(pick(6));
        for (AttrSpec& attr : attrs) {
            // Assumes the owners are the enumerators 0 to 2.
            attr.owner = static_cast<AttrOwner>(pick(3));
            attr.name = names[pick(std::size(names))];
            // Now and then numbers alone, which the cursor writes in place when only they move.
            const bool numbers = pick(3) == 0;
            // Each attribute has one to four domains, each included with a chance of four in five.
            for (std::size_t d = 1 + pick(4); d > 0; --d)
                attr.domains.push_back({pick(5) != 0, numbers ? TypedValue(Totalized(double(pick(9)))) : sample()});
        }
        const TablePlan plan(base, attrs);
        const auto rows = odometer_rows(attrs);
        ASSERT_EQ(plan.size(), rows.size());
        // A table emptied by an all-excluded attribute has no row to visit.
        if (rows.empty()) continue;

        // Every row in order, then six runs of up to three rows from random starts, so move_to
        // meets single steps, jumps backward and jumps forward.
        std::vector<std::uint64_t> visits;
        for (std::uint64_t r = 0; r < rows.size(); ++r) visits.push_back(r);
        for (int run = 0; run < 6; ++run)
            for (std::uint64_t r = pick(rows.size()), n = pick(4); n > 0 && r < rows.size(); --n, ++r)
                visits.push_back(r);

        // One cursor serves every visit, so each row is reached from whatever state the previous
        // row left.
        TableCursor cursor(plan);
        for (std::uint64_t row : visits) {
            cursor.move_to(row);
            ASSERT_EQ(cursor_combination(cursor, attrs.size()), rows[row]) << "table " << table << " row " << row;
            auto built = build_demand(base.date, base.quantity, base.start_date, base.attrs, attrs, rows[row]);
            const UnitaryDemand* demand = cursor.demand();
            // When build_demand fails, the cursor must hold no demand and report the same first
            // error.
            if (auto* error = std::get_if<SampleError>(&built)) {
                EXPECT_EQ(demand, nullptr) << "table " << table << " row " << row;
                EXPECT_EQ(cursor.error(), *error) << "table " << table << " row " << row;
                ++errors;
                continue;
            }
            ASSERT_NE(demand, nullptr) << "table " << table << " row " << row << ": " << cursor.error().message;
            const auto& expected = std::get<UnitaryDemand>(built);
            EXPECT_EQ(demand->date(), expected.date()) << "table " << table << " row " << row;
            EXPECT_EQ(demand->quantity(), expected.quantity()) << "table " << table << " row " << row;
            EXPECT_EQ(demand->start_date(), expected.start_date()) << "table " << table << " row " << row;
            EXPECT_EQ(demand->attrs(), expected.attrs()) << "table " << table << " row " << row;
            ++demands;
        }
    }
    // Lower bounds that show the random tables reached both outcomes often enough to be worth
    // comparing.
    EXPECT_GT(demands, 1000u);
    EXPECT_GT(errors, 100u);
}

// ---- price_table_rows -----------------------------------------------------------------------

// Prices a demand by its attribute "price" (undefined, titled, when absent).
VM price_vm() {
    VM vm;
    // add_procedure returns a falsy value on success; EXPECT is used because this function returns
    // a value.
    EXPECT_FALSE(vm.add_procedure(1, GetAttribute{"price"}));
    return vm;
}

// An absent price makes the program return undefined, titled, for that row.
AttrSpec prices(std::vector<std::optional<double>> values) {
    AttrSpec attr{AttrOwner::Commodity, "price", {}};
    for (const auto& v : values)
        attr.domains.push_back({true, v ? std::optional<TypedValue>(Totalized(*v)) : std::nullopt});
    return attr;
}

TEST(TableBatch, RangesEqualPricingEveryRowAlone) {
    const VM vm = price_vm();
    std::vector<std::optional<double>> values;
    // 97 prices, every fifth absent (indices 0, 5, 10, …), giving 2 × 97 × 3 = 582 rows.
    for (int i = 0; i < 97; ++i) values.push_back(i % 5 == 0 ? std::nullopt : std::optional<double>(i * 1.5));
    const std::vector<AttrSpec> attrs{flags({true, false, true}), prices(values), flags({true, true, true})};
    const TablePlan plan(TableSeed{}, attrs);
    const auto rows = odometer_rows(attrs);
    ASSERT_EQ(plan.size(), rows.size());

    // Empty, single rows, block boundaries (64) crossed or not, the whole table.
    const std::pair<std::uint64_t, std::size_t> ranges[] = {
        {0, 0}, {rows.size(), 0}, {0, 1}, {rows.size() - 1, 1}, {63, 2}, {60, 200}, {5, rows.size() - 5}, {0, rows.size()}};
    for (auto [first, count] : ranges) {
        for (bool titles : {false, true}) {
            auto priced = price_table_rows(vm, 1, plan, first, count, titles);
            ASSERT_TRUE(std::holds_alternative<PricedRows>(priced));
            const PricedRows& got = std::get<PricedRows>(priced);
            ASSERT_EQ(got.count, count);
            std::size_t undefined = 0;
            for (std::size_t r = 0; r < count; ++r) {
                const Combination& combination = rows[first + r];
                for (std::size_t a = 0; a < attrs.size(); ++a)
                    ASSERT_EQ(got.indices[a]->as<std::uint32_t>()[r], combination[a]) << first << "+" << r;
                const auto demand = build_demand({}, 1.0, {}, {}, attrs, combination);
                const ProcessResult expected = calvora::testing::execute_both(vm, std::get<UnitaryDemand>(demand), 1);
                ASSERT_EQ(got.has_price(r), expected.is_value()) << first << "+" << r;
                if (expected.is_value()) {
                    EXPECT_EQ(got.prices->as<double>()[r], expected.as_value());
                } else {
                    ++undefined;
                    if (titles) EXPECT_EQ(got.titles[r], expected.title());
                }
            }
            EXPECT_EQ(got.undefined, undefined);
            // Titles are kept only when asked for, then one per row of the range.
            EXPECT_EQ(got.titles.size(), titles ? count : 0u);
        }
    }
    // A range one row past the end throws rather than pricing a partial batch.
    EXPECT_THROW(price_table_rows(vm, 1, plan, rows.size() - 1, 2, false), std::out_of_range);
}

TEST(TableBatch, BuffersAreTakenAgainOnlyOnceTheirReadersLetGo) {
    // 20,000 rows: large enough for buffers worth keeping. The first program prices every row,
    // the second none: a buffer taken again must not show the first one's prices or bits.
    std::vector<AttrSpec> attrs{flags(std::vector<bool>(5'000, true)), prices({1.5, 2.5, 3.5, 4.5})};
    const TablePlan plan(TableSeed{}, attrs);
    const VM priced = price_vm();
    VM undefined;
    ASSERT_FALSE(undefined.add_procedure(1, ReturnUndefined{"none"}));
    const auto price = [&](const VM& vm) { return std::get<PricedRows>(price_table_rows(vm, 1, plan, 0, 20'000, true)); };

    PricedRows first = price(priced);
    const std::byte* first_prices = first.prices->data();
    // While `first` holds its buffers, this call must allocate new ones.
    PricedRows held = price(undefined);  // while `first` is read, its buffers are its own
    EXPECT_NE(held.prices->data(), first_prices);
    EXPECT_EQ(first.undefined, 0u);
    EXPECT_EQ(first.prices->as<double>()[19'999], 4.5);
    // Dropping `first` lets its buffers be taken by the next call.
    first = PricedRows{};

    const PricedRows again = price(undefined);
    // The same address shows the buffer was taken again, so the checks below prove it was cleared
    // of the first program's prices and validity bits.
    EXPECT_EQ(again.prices->data(), first_prices);
    EXPECT_EQ(again.undefined, 20'000u);
    for (std::size_t r = 0; r < again.count; ++r) {
        ASSERT_FALSE(again.has_price(r)) << r;
        ASSERT_EQ(again.prices->as<double>()[r], 0.0) << r;
        ASSERT_EQ(again.indices[1]->as<std::uint32_t>()[r], r % 4) << r;
    }
    EXPECT_EQ(again.titles, held.titles);
}

TEST(TableBatch, ABatchOutlivesItsPlan) {
    // Arrow consumers may hold a batch long after the stream and its plan are gone.
    PricedRows rows;
    {
        // The plan is destroyed at the end of this block, before any row is read.
        const TablePlan plan(TableSeed{}, {flags(std::vector<bool>(5'000, true)), prices({1.5, 2.5, 3.5, 4.5})});
        rows = std::get<PricedRows>(price_table_rows(price_vm(), 1, plan, 0, 20'000, false));
    }
    for (std::size_t r = 0; r < rows.count; ++r) {
        ASSERT_TRUE(rows.has_price(r)) << r;
        ASSERT_EQ(rows.prices->as<double>()[r], 1.5 + static_cast<double>(r % 4)) << r;
        // The first attribute is the more significant, so row r has its domain r / 4.
        ASSERT_EQ(rows.indices[0]->as<std::uint32_t>()[r], r / 4) << r;
    }
    rows = PricedRows{};  // the buffers have no plan to go back to: they are freed
}

TEST(TableBatch, TheFirstInvalidRowInTableOrderFailsTheRange) {
    // Every hundredth row is invalid; whichever worker meets which of them first, the range
    // reports the first one in table order.
    const VM vm = price_vm();
    // Domain 0's sample is a string where a date is needed, so it is invalid.
    std::vector<std::optional<TypedValue>> dates(100, TypedValue(at(2024, 1, 1)));
    dates[0] = TypedValue(std::string("bad"));
    // The owner Demand and the name "date" make this the demand's date field.
    AttrSpec date{AttrOwner::Demand, "date", {}};
    for (auto& d : dates) date.domains.push_back({true, d});
    std::vector<AttrSpec> attrs{flags(std::vector<bool>(400, true)), date};
    const TablePlan plan(TableSeed{}, attrs);
    // Row k's date is domain k % 100: rows 0, 100, 200, ... are invalid.
    auto failed = price_table_rows(vm, 1, plan, 4901, 20'000, false);
    ASSERT_TRUE(std::holds_alternative<RowFailure>(failed));
    EXPECT_EQ(std::get<RowFailure>(failed).row, 5000u);
    // The sample is printed in this notation inside the message.
    EXPECT_EQ(std::get<RowFailure>(failed).error.message, "Invalid sample Some(Str(\"bad\")) for attribute 'date'");
    // A range that avoids them is priced.
    EXPECT_TRUE(std::holds_alternative<PricedRows>(price_table_rows(vm, 1, plan, 5001, 99, false)));
}

}  // namespace
}  // namespace calvora
