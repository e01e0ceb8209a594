// Reuse of kept outcomes in tables: random programs over random tables priced with and without
// it must give the same rows, in full and in ranges taken in any order, and the reuse must find
// what the structure offers (the parcel tariff's whole entry is kept).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/tables/table_batch.hpp"
#include "core/tables/table_reuse.hpp"
#include "parcel_tariff.hpp"
#include "random_program.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using testing::date;

class RandomTable {
public:
    explicit RandomTable(unsigned seed) : programs_(seed), random_(seed) {}

    // A table over attributes(), seeded with a weight that attributes may override.
    TablePlan plan() {
        return TablePlan(TableSeed{date(2024, 3, 1), 1.0, date(2024, 1, 1), {{"weight", Totalized(2.0)}}}, attributes());
    }

    // Attributes that set every kind of field, sometimes twice, sometimes with absent or unfit samples.
    std::vector<AttrSpec> attributes() {
        std::vector<AttrSpec> attrs;
        const auto add = [&](AttrOwner owner, std::string name, std::vector<std::optional<TypedValue>> samples) {
            AttrSpec attr{owner, std::move(name), {}};
            for (auto& sample : samples) attr.domains.push_back({chance(0.9), std::move(sample)});
            attr.domains[pick(attr.domains.size())].included = true;
            attrs.push_back(std::move(attr));
        };
        std::vector<std::optional<TypedValue>> dates;
        for (int m = 1 + pick(2); m <= 12; m += 1 + pick(3)) dates.emplace_back(TypedValue(date(2024, m, 1 + pick(28))));
        if (chance(0.1)) dates.emplace_back(TypedValue(std::string("bad")));
        add(AttrOwner::Demand, "date", dates);
        std::vector<std::optional<TypedValue>> starts;
        for (int m = 1 + pick(3); m <= 12; m += 1 + pick(4)) starts.emplace_back(TypedValue(date(2024, m, 1)));
        if (chance(0.3)) starts.emplace_back(std::nullopt);  // the start date follows the date
        add(AttrOwner::Commodity, "start_date", starts);
        std::vector<std::optional<TypedValue>> quantities;
        for (int q = 0; q < 2 + pick(5); ++q) quantities.emplace_back(TypedValue(Totalized(0.5 * pick(30))));
        add(AttrOwner::Request, "quantity", quantities);
        std::vector<std::optional<TypedValue>> zones;
        for (int z = 0; z < 2 + pick(5); ++z) zones.emplace_back(TypedValue("Z" + std::to_string(pick(6))));
        if (chance(0.5)) zones.emplace_back(std::nullopt);
        add(AttrOwner::Commodity, "zone", zones);
        std::vector<std::optional<TypedValue>> weights;
        for (int w = 0; w < 3 + pick(20); ++w) weights.emplace_back(TypedValue(Totalized(0.25 * pick(120))));
        if (chance(0.2)) weights.emplace_back(TypedValue(std::string("heavy")));
        add(AttrOwner::Commodity, "weight", weights);
        if (chance(0.2)) add(AttrOwner::Demand, "unused", {TypedValue(Totalized(1.0)), TypedValue(Totalized(2.0))});
        std::shuffle(attrs.begin(), attrs.end(), random_);
        // A second writer of a field: the later one decides it.
        if (chance(0.2)) attrs.push_back(attrs[pick(attrs.size())]);
        return attrs;
    }

    // A program of every kind whose entry gathers several procedures, so that it reads much of the table.
    VM program(ProcedureIndex& entry) { return programs_.program(entry, {.min = 6, .spread = 15, .gathering = true}); }

private:
    int pick(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random_)); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    testing::RandomProgram programs_;
    std::mt19937_64 random_;
};

// Everything a caller can observe of a priced range.
void expect_same(const std::variant<PricedRows, RowFailure>& got, const std::variant<PricedRows, RowFailure>& want,
                 const std::string& where) {
    ASSERT_EQ(got.index(), want.index()) << where;
    if (const auto* failure = std::get_if<RowFailure>(&want)) {
        EXPECT_EQ(std::get<RowFailure>(got).row, failure->row) << where;
        EXPECT_EQ(std::get<RowFailure>(got).error, failure->error) << where;
        return;
    }
    const PricedRows& g = std::get<PricedRows>(got);
    const PricedRows& w = std::get<PricedRows>(want);
    ASSERT_EQ(g.count, w.count) << where;
    EXPECT_EQ(g.undefined, w.undefined) << where;
    EXPECT_EQ(g.titles, w.titles) << where;
    for (std::size_t r = 0; r < w.count; ++r) {
        ASSERT_EQ(g.has_price(r), w.has_price(r)) << where << " row " << r;
        // Bit for bit: a NaN or a negative zero must come out as it is.
        if (w.has_price(r))
            ASSERT_EQ(std::memcmp(g.prices->as<double>() + r, w.prices->as<double>() + r, sizeof(double)), 0)
                << where << " row " << r;
        for (std::size_t a = 0; a < w.indices.size(); ++a)
            ASSERT_EQ(g.indices[a]->as<std::uint32_t>()[r], w.indices[a]->as<std::uint32_t>()[r]) << where;
    }
}

TEST(TableReuse, RandomProgramsGiveTheSameRowsWithAndWithoutReuse) {
    std::size_t reused = 0;
    constexpr unsigned kPrograms = 300;
    for (unsigned seed = 1; seed <= kPrograms; ++seed) {
        RandomTable random(seed);
        ProcedureIndex entry = 0;
        const VM vm = random.program(entry);
        const TablePlan plan = random.plan();
        const std::uint64_t size = *plan.size();
        reused += ReusePlan::make(vm, entry, plan) != nullptr;
        const std::string where = "seed " + std::to_string(seed);
        for (bool titles : {false, true})
            expect_same(price_table_rows(vm, entry, plan, 0, size, titles),
                        price_table_rows(vm, entry, plan, 0, size, titles, false), where + " whole table");
        // Ranges in any order, starting anywhere, on the plan whose workers keep what earlier calls found.
        std::mt19937 ranges(seed);
        for (int k = 0; k < 6 && size > 0; ++k) {
            const std::uint64_t first = std::uniform_int_distribution<std::uint64_t>(0, size - 1)(ranges);
            const std::uint64_t count = std::uniform_int_distribution<std::uint64_t>(0, size - first)(ranges);
            expect_same(price_table_rows(vm, entry, plan, first, count, true),
                        price_table_rows(vm, entry, plan, first, count, true, false),
                        where + " rows " + std::to_string(first) + "+" + std::to_string(count));
        }
        if (::testing::Test::HasFailure()) return;
    }
    // The comparison means something only where outcomes were kept.
    EXPECT_GT(reused, kPrograms / 3);
}

// The index columns against the cursor's own decoding of each row.
void expect_decoded(const std::variant<PricedRows, RowFailure>& priced, const TablePlan& plan, const std::string& where) {
    const auto* rows = std::get_if<PricedRows>(&priced);
    if (!rows) return;
    TableCursor cursor(plan);
    for (std::size_t r = 0; r < rows->count; ++r) {
        cursor.seek(rows->first + r);
        for (std::size_t a = 0; a < plan.width(); ++a)
            ASSERT_EQ(rows->indices[a]->as<std::uint32_t>()[r], cursor.index(a)) << where << " row " << r;
    }
}

TEST(TableReuse, SlicesWrittenIntoOneBatchEqualTheRangePricedAtOnce) {
    // As the module prices a long batch: slices of whole bitmap words, in order, into one set of
    // buffers, stopping at the first slice that fails. Ranges start anywhere; slices are as short
    // as one block, so runs of the fastest attribute are cut at every place.
    for (unsigned seed = 1; seed <= 120; ++seed) {
        RandomTable random(seed);
        ProcedureIndex entry = 0;
        const VM vm = random.program(entry);
        const TablePlan plan = random.plan();
        const std::uint64_t size = *plan.size();
        std::mt19937 pick(seed);
        const std::uint64_t first = std::uniform_int_distribution<std::uint64_t>(0, size)(pick);
        const std::size_t count = std::uniform_int_distribution<std::size_t>(0, size - first)(pick);
        const bool titles = seed % 2 == 0;
        for (bool reuse : {true, false}) {
            const std::string where = "seed " + std::to_string(seed) + (reuse ? " with" : " without") + " reuse, rows " +
                                      std::to_string(first) + "+" + std::to_string(count);
            PricedRows batch = allocate_rows(plan, first, count, titles);
            std::optional<RowFailure> failure;
            for (std::size_t at = 0; at < count && !failure;) {
                const std::size_t part = std::min(count - at, 64 * std::uniform_int_distribution<std::size_t>(1, 5)(pick));
                failure = price_rows_into(vm, entry, plan, batch, at, part, reuse);
                at += part;
            }
            std::variant<PricedRows, RowFailure> got = std::move(batch);
            if (failure) got = std::move(*failure);
            expect_same(got, price_table_rows(vm, entry, plan, first, count, titles, false), where);
            expect_decoded(got, plan, where);
        }
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(TableReuse, OnlyAProgramWithOutcomesWorthKeepingGetsAPlan) {
    // The second table's procedures all read its fastest attribute as it is: its rows take the
    // plain path, with nothing looked up. The tariff's entry is kept.
    struct Case {
        const char* name;
        VM vm;
        ProcedureIndex entry;
        TablePlan plan;
        bool planned;
    };
    const Case cases[] = {
        {"every procedure reads the fastest attribute", parcel::build_second_program(), parcel::kSecondEntry,
         parcel::second_table_plan(), false},
        {"the parcel tariff", parcel::build_program(), parcel::kEntry, parcel::table_plan(parcel::domains()), true},
    };
    for (const Case& c : cases) EXPECT_EQ(ReusePlan::make(c.vm, c.entry, c.plan) != nullptr, c.planned) << c.name;
}

// A table of `copies` identical rows per weight (0 .. 19.5): every outcome can be kept.
TablePlan weights_table(int copies) {
    AttrSpec weight{AttrOwner::Commodity, "weight", {}};
    for (int w = 0; w < 40; ++w) weight.domains.push_back({true, TypedValue(Totalized(0.5 * w))});
    AttrSpec copy{AttrOwner::Demand, "copy", std::vector<DomainSpec>(copies, DomainSpec{true, std::nullopt})};
    return TablePlan(TableSeed{}, {copy, weight});
}

Matrix light_parcels() {
    std::vector<MatrixRow> rows;
    rows.push_back(MatrixRow{{MatrixCondition(MatrixCondition::AttributeInRange{"weight", Totalized(0.0), Totalized(5.0)})}, 4.0});
    return Matrix(std::move(rows));
}

TEST(TableReuse, OneProcedureInSeveralContextsKeepsEachOutcomeApart) {
    // The matrix misses heavy parcels: undefined at level 0, a signal inside the backtracking
    // branching. The variable `a` reaches the formula from two environments.
    const auto formula = [](const char* code) { return std::get<Formula>(Formula::from_code(code)); };
    struct Case {
        const char* name;
        std::vector<std::pair<ProcedureIndex, Procedure>> procedures;
    };
    const Case cases[] = {
        {"backtracking level",
         {{1, light_parcels()},
          {2, ReturnConstant{9.0}},
          {3, MatchBacktrackingBranch{{Branch{Predicate::Otherwise{}, 1}, Branch{Predicate::Otherwise{}, 2}}}},
          {4, FormulaProcedure{formula("#1 + #2"), {3, 1}}}}},
        {"variables of two environments",
         {{1, GetAttribute{"weight"}},
          {2, FormulaProcedure{formula("#1 * a"), {1}}},
          {3, SetEnv{Environment{{"a", 2.0}}, 2}},
          {4, SetEnv{Environment{{"a", 3.0}}, 2}},
          {5, FormulaProcedure{formula("#1 + #2 * 10"), {3, 4}}}}},
    };
    const TablePlan plan = weights_table(50);
    for (const Case& c : cases) {
        VM vm;
        for (const auto& [index, procedure] : c.procedures) ASSERT_FALSE(vm.add_procedure(index, procedure)) << c.name;
        const ProcedureIndex entry = c.procedures.back().first;
        ASSERT_NE(ReusePlan::make(vm, entry, plan), nullptr) << c.name;
        expect_same(price_table_rows(vm, entry, plan, 0, 2000, true),
                    price_table_rows(vm, entry, plan, 0, 2000, true, false), c.name);
    }
}

TEST(TableReuse, AProgramChangedBetweenCallsIsPricedAfresh) {
    // The same plan priced again after a registration: nothing kept for the old program is used.
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, GetAttribute{"weight"}));
    ASSERT_FALSE(vm.add_procedure(2, MatchBranch{{Branch{Predicate::AttributeInRange{"weight", TypedValue(Totalized(5.0)), std::nullopt}, 1}}}));
    const TablePlan plan = weights_table(50);
    ASSERT_NE(ReusePlan::make(vm, 2, plan), nullptr);
    expect_same(price_table_rows(vm, 2, plan, 0, 2000, true), price_table_rows(vm, 2, plan, 0, 2000, true, false),
                "first program");
    ASSERT_FALSE(vm.add_procedure(3, ReturnConstant{7.0}));
    ASSERT_FALSE(vm.add_procedure(4, Round{0, RoundingMethod::Up, 2}));
    expect_same(price_table_rows(vm, 4, plan, 0, 2000, true), price_table_rows(vm, 4, plan, 0, 2000, true, false),
                "second program");
}

TEST(TableReuse, TheParcelTariffKeepsItsEntryByClassesOfSamples) {
    const VM vm = parcel::build_program();
    const TablePlan plan = parcel::table_plan(parcel::domains());
    const auto reuse = ReusePlan::make(vm, parcel::kEntry, plan);
    ASSERT_NE(reuse, nullptr);
    const std::int32_t entry = reuse->memo_at(vm.position(vm.find(parcel::kEntry)));
    ASSERT_GE(entry, 0);
    // Dates fall in three classes (before the tariff, first half-year, after), start dates in
    // three (before June, June to September, after), quantities in three (below 5, 5 to 10,
    // from 10), zones in six (Z0..Z4 and the rest), and every weight is read as it is.
    EXPECT_EQ(reuse->memo(entry).size, 3u * 3 * 3 * 6 * 100);
}

}  // namespace
}  // namespace calvora
