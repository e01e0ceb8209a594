// Table specification checks, the odometer's canonical order and sample application, without an
// interpreter (table_cursor_test.cpp checks building demands by row number against them).
#include "core/tables/tables.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace calvora {
namespace {

using Combinations = std::vector<std::vector<DomainIndex>>;

BareDateTime at(int year, int month, int day) { return BareDateTime::from_fields({year, month, day}); }

// An attribute whose domains have the given included flags and no samples.
AttrSpec flags(std::vector<bool> included) {
    // Builds a Commodity attribute named "a" with one domain per flag and no sample in any domain,
    // for checks where only inclusion and position matter.
    AttrSpec attr{AttrOwner::Commodity, "a", {}};
    for (bool inc : included) attr.domains.push_back({inc, std::nullopt});
    return attr;
}

// Every domain is included and holds one sample, in the given order, so domain index i selects
// samples[i].
AttrSpec with_samples(AttrOwner owner, std::string name, std::vector<std::optional<TypedValue>> samples) {
    AttrSpec attr{owner, std::move(name), {}};
    for (auto& sample : samples) attr.domains.push_back({true, std::move(sample)});
    return attr;
}

// Pulls combinations until next() yields nothing, checking that remaining() drops by exactly one
// per combination, so the count and the enumeration cannot disagree.
Combinations drain(Odometer& odometer) {
    Combinations out;
    while (true) {
        const std::uint64_t before = odometer.remaining();
        auto next = odometer.next();
        if (!next) {
            // Once the odometer is exhausted, remaining() must already have reached zero.
            EXPECT_EQ(before, 0u);
            return out;
        }
        out.push_back(*next);
        EXPECT_EQ(odometer.remaining(), before - 1) << "after combination " << out.size();
    }
}

// Each owner must survive a round trip through its name; the rejected list holds other
// capitalisations, a trailing space, the empty string and a plural, all of which must be refused.
TEST(TableSpecChecks, OwnerNamesMatchExactly) {
    for (AttrOwner owner : {AttrOwner::Demand, AttrOwner::Request, AttrOwner::Commodity})
        EXPECT_EQ(attr_owner_from_name(attr_owner_name(owner)), owner);
    for (const char* name : {"Demand", "DEMAND", "demand ", "", "commodities", "Request"})
        EXPECT_FALSE(attr_owner_from_name(name)) << name;
}

// Three attributes, table attributes {0, 2, 2} and one column over {0, 1} pass: a repeated table
// index is not an error, and success is an empty optional.
TEST(TableSpecChecks, FirstInvalidIndexIsReportedTableAttrsBeforeColumns) {
    ProductTable product{{flags({true}), flags({true}), flags({true})}, {0, 2, 2}, {{{0, 1}, true, false}}};
    EXPECT_FALSE(check_attr_indices(product));

    product.table_attrs = {3};
    EXPECT_EQ(check_attr_indices(product), "Attribute index 3 out of range (3 attributes)");

    // Within the columns, the first bad index in order (5, before 7) is the one reported.
    product.table_attrs = {1};
    product.columns = {{{0, 1}, false, false}, {{0, 5, 7}, true, true}};
    EXPECT_EQ(check_attr_indices(product), "Attribute index 5 out of range (3 attributes)");

    // Table attributes are checked before columns: 9 is reported although the column with 5 is
    // still there.
    product.table_attrs = {9};
    EXPECT_EQ(check_attr_indices(product), "Attribute index 9 out of range (3 attributes)");

    // With no attributes at all, even index 0 is out of range.
    EXPECT_EQ(check_attr_indices(ProductTable{{}, {0}, {}}), "Attribute index 0 out of range (0 attributes)");
}

// Removing table attributes {2, 0, 2} drops "c" and "a" and leaves "b" and "d" in product order;
// the second 2 changes nothing.
TEST(TableSpecChecks, NonTableAttrsKeepProductOrderAndIgnoreDuplicates) {
    ProductTable product;
    for (const char* name : {"a", "b", "c", "d"}) product.attrs.push_back({AttrOwner::Commodity, name, {}});
    product.table_attrs = {2, 0, 2};
    const auto rest = non_table_attrs(product);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].name, "b");
    EXPECT_EQ(rest[1].name, "d");
}

// Each inner vector of attrs is one attribute's included flags; expected lists the combinations as
// domain positions, in the order next() must give them.
struct OdometerCase {
    const char* label;
    std::vector<std::vector<bool>> attrs;
    Combinations expected;
};

// Combinations hold domain positions, not ranks among included domains, so {true, false, true}
// contributes 0 and 2; an empty attribute list gives exactly one empty combination, while any
// attribute with no included domain gives none.
TEST(TableOdometer, EnumeratesInCanonicalOrder) {
    const OdometerCase cases[] = {
        {"no attributes: one empty combination", {}, {{}}},
        {"excluded domains keep their positions", {{true, false, true}, {true, true}},
         {{0, 0}, {0, 1}, {2, 0}, {2, 1}}},
        {"only included positions", {{false, true, false, true}}, {{1}, {3}}},
        {"last attribute turns fastest", {{true, true}, {true, true, true}},
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
        {"an attribute without domains empties the table", {{true, true, true}, {}, {true}}, {}},
        {"an all-excluded attribute empties the table", {{true, true}, {false, false}}, {}},
        {"single domains everywhere", {{true}, {false, true}, {true}}, {{0, 1, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<AttrSpec> attrs;
        for (const auto& included : c.attrs) attrs.push_back(flags(included));
        Odometer odometer(attrs);
        EXPECT_EQ(drain(odometer), c.expected) << c.label;
        // Exhausted stays exhausted.
        EXPECT_TRUE(odometer.done()) << c.label;
        // Calling next() twice past the end checks that exhaustion does not reset or wrap the
        // odometer.
        EXPECT_FALSE(odometer.next()) << c.label;
        EXPECT_FALSE(odometer.next()) << c.label;
    }
}

TEST(TableOdometer, AdvanceCarriesThroughAMillionWheelsWithoutRecursion) {
    // Every wheel has one position, so one step carries through all of them and wraps.
    const std::size_t wheels = 1'000'000;
    std::vector<std::vector<DomainIndex>> choices(wheels, std::vector<DomainIndex>{0});
    std::vector<std::size_t> current(wheels, 0);
    // Every wheel holds its only choice, so stepping from position `wheels` carries off the first
    // wheel and advance reports false.
    EXPECT_FALSE(advance(choices, current, wheels));
    // Position 0 has no wheel before it, so nothing can step and the result is false.
    EXPECT_FALSE(advance(choices, current, 0));

    // The same million single-domain attributes through Odometer give exactly one combination, a
    // million entries long, and then nothing.
    std::vector<AttrSpec> attrs(wheels, flags({true}));
    Odometer odometer(attrs);
    auto only = odometer.next();
    ASSERT_TRUE(only);
    EXPECT_EQ(only->size(), wheels);
    EXPECT_FALSE(odometer.next());
}

TEST(TableOdometer, AdvanceStepsTheWheelBeforePositionAndLeavesLaterOnes) {
    // current holds indices into each wheel's choices; stepping at position 2 touches wheels 0 and
    // 1 only, so wheel 2 keeps its 1, and true means the carry stopped before running off wheel 0.
    std::vector<std::vector<DomainIndex>> choices{{0, 1}, {0, 1, 2}, {0, 1}};
    std::vector<std::size_t> current{0, 2, 1};
    EXPECT_TRUE(advance(choices, current, 2));  // wheel 1 wraps, wheel 0 carries
    EXPECT_EQ(current, (std::vector<std::size_t>{1, 0, 1}));
}

TEST(TableOdometer, RemainingSaturatesForHugeTables) {
    // 63 attributes of two included domains give 2^63 rows, which still fits in 64 bits.
    std::vector<AttrSpec> attrs(63, flags({true, true}));
    EXPECT_EQ(Odometer(attrs).remaining(), std::uint64_t{1} << 63);
    // Two included domains out of three double the count to 2^64, which does not fit, so
    // remaining() saturates at the largest value.
    attrs.push_back(flags({true, false, true}));
    Odometer huge(attrs);
    EXPECT_EQ(huge.remaining(), std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(huge.next());  // still enumerates lazily
    EXPECT_EQ(huge.next()->back(), 2u);  // the last wheel turns first, skipping the excluded 1
}

// ---- build_demand and apply_sample ----------------------------------------------------------

struct Seed {
    // The seed's date, quantity, start date and attribute map are what build_demand starts from
    // before any sample is applied.
    BareDateTime date = at(2024, 3, 1);
    double quantity = 2.0;
    BareDateTime start = at(2024, 2, 1);
    AttrMap attrs{{"color", TypedValue(std::string("red"))}, {"size", TypedValue(Totalized(3.0))}};

    std::variant<UnitaryDemand, SampleError> build(const std::vector<AttrSpec>& specs,
                                                   std::vector<DomainIndex> indices) const {
        return build_demand(date, quantity, start, attrs, specs, indices);
    }
    // A refusal is reported as a test failure, after which std::get on the error alternative
    // throws std::bad_variant_access and ends the test.
    UnitaryDemand demand(const std::vector<AttrSpec>& specs, std::vector<DomainIndex> indices) const {
        auto built = build(specs, std::move(indices));
        if (auto* error = std::get_if<SampleError>(&built)) ADD_FAILURE() << error->message;
        return std::get<UnitaryDemand>(std::move(built));
    }
};

TEST(TableBuildDemand, NoAttributesGivesTheSeed) {
    const Seed seed;
    // With no attributes and no indices, the built demand must equal the seed field for field.
    const UnitaryDemand d = seed.demand({}, {});
    EXPECT_EQ(d.date(), seed.date);
    EXPECT_EQ(d.quantity(), seed.quantity);
    EXPECT_EQ(d.start_date(), seed.start);
    EXPECT_EQ(d.attrs(), seed.attrs);
}

// ---- The shared case table -------------------------------------------------------------------
// tests/cases/samples.tsv: owner, name, sample in debug_string's form, and "ok" or the refusal's
// exact message. The package's tests run the same table through the table cursor and the
// pure-Python enumeration.

std::optional<TypedValue> parse_sample(const std::string& text) {
    // The text "None" stands for an absent sample; every other form is Kind(body) with a closing
    // parenthesis at the end.
    if (text == "None") return std::nullopt;
    const auto open = text.find('(');
    if (open == std::string::npos || text.back() != ')') throw std::invalid_argument("sample form: " + text);
    const std::string kind = text.substr(0, open);
    const std::string body = text.substr(open + 1, text.size() - open - 2);
    if (kind == "Number") return TypedValue(Totalized(std::stod(body)));
    if (kind == "Str") {
        std::string out;
        // The first and last characters of the body, its quotes, are dropped, and a backslash
        // makes the next character literal, so a body 'a\'b' yields a'b.
        for (std::size_t i = 1; i + 1 < body.size(); ++i) out += body[i] == '\\' ? body[++i] : body[i];
        return TypedValue(std::move(out));
    }
    if (kind == "DateTime") {
        DateTimeFields f;
        // All seven fields, nanoseconds included, must be present, or the line is refused.
        if (std::sscanf(body.c_str(), "%d-%d-%dT%d:%d:%d.%d", &f.year, &f.month, &f.day, &f.hour, &f.minute,
                        &f.second, &f.nanosecond) != 7)
            throw std::invalid_argument("date-time form: " + body);
        return TypedValue(BareDateTime::from_fields(f));
    }
    if (kind == "Duration") {
        long long seconds = 0;
        int nanos = 0;
        // The form is whole seconds with a trailing "s", a space, then nanoseconds with "ns";
        // anything else throws.
        if (std::sscanf(body.c_str(), "%llds %dns", &seconds, &nanos) != 2)
            throw std::invalid_argument("duration form: " + body);
        return TypedValue(BareTimeDelta{seconds, nanos});
    }
    if (kind == "Reference") {
        // The last quote-comma-space separates the quoted name from the number, and the name's
        // opening quote is skipped by starting at index 1.
        const auto quote = body.rfind("\", ");
        return TypedValue(ExternalObject{body.substr(1, quote - 1), std::stoull(body.substr(quote + 3))});
    }
    throw std::invalid_argument("sample kind: " + kind);
}

struct SampleCase {
    AttrOwner owner;
    std::string name;
    std::optional<TypedValue> sample;
    std::string outcome;  // "ok" or the message
    // The raw line is kept only so that a failing expectation names the case it came from.
    std::string line;
};

std::vector<SampleCase> sample_cases() {
    // Three levels up from this source file is the tests directory, so the table is read from
    // tests/cases/samples.tsv beside the core tests.
    const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "cases" / "samples.tsv";
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::vector<SampleCase> cases;
    for (std::string line; std::getline(file, line);) {
        // Empty lines and lines starting with '#' are skipped; every other line must split into
        // exactly four tab-separated columns.
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> columns;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) columns.push_back(cell);
        if (columns.size() != 4) throw std::invalid_argument("case line: " + line);
        cases.push_back({*attr_owner_from_name(columns[0]), columns[1], parse_sample(columns[2]), columns[3], line});
    }
    return cases;
}

TEST(TableBuildDemand, AppliesEverySampleOfTheSharedCaseTable) {
    const std::vector<SampleCase> cases = sample_cases();
    // Requiring more than twenty cases makes a missing or truncated table fail instead of passing
    // vacuously.
    ASSERT_GT(cases.size(), 20u);
    const Seed seed;
    for (const auto& c : cases) {
        // A valid attribute first: a refusal abandons the whole demand, whatever came before.
        const std::vector<AttrSpec> specs{with_samples(AttrOwner::Commodity, "color", {TypedValue(std::string("blue"))}),
                                          with_samples(c.owner, c.name, {c.sample})};
        // Indices {0, 0} pick the only sample of each attribute, so the case's sample is applied
        // right after the valid colour.
        auto built = seed.build(specs, {0, 0});
        if (c.outcome == "ok") {
            EXPECT_TRUE(std::holds_alternative<UnitaryDemand>(built)) << c.line;
        } else {
            ASSERT_TRUE(std::holds_alternative<SampleError>(built)) << c.line;
            EXPECT_EQ(std::get<SampleError>(built).message, c.outcome) << c.line;
            // A refusal must carry the same message whether it comes through build_demand or from
            // invalid_sample directly.
            EXPECT_EQ(invalid_sample(c.sample, c.name).message, c.outcome) << c.line;
        }
    }
}

TEST(TableBuildDemand, SamplesOfOtherNamesOrOwnersLeaveTheDemandFieldsAlone) {
    const Seed seed;
    // Only Demand "date", Request "quantity" and Commodity names touch the demand; names are
    // case-sensitive and owners matter.
    const std::vector<AttrSpec> specs{
        with_samples(AttrOwner::Demand, "quantity", {TypedValue(Totalized(9.0))}),
        with_samples(AttrOwner::Demand, "Date", {std::nullopt}),
        with_samples(AttrOwner::Request, "date", {std::nullopt}),
        with_samples(AttrOwner::Request, "color", {TypedValue(std::string("blue"))}),
    };
    const UnitaryDemand d = seed.demand(specs, {0, 0, 0, 0});
    EXPECT_EQ(d.date(), seed.date);
    EXPECT_EQ(d.quantity(), seed.quantity);
    EXPECT_EQ(d.start_date(), seed.start);
    EXPECT_EQ(d.attrs(), seed.attrs);
}

TEST(TableBuildDemand, DemandAndRequestSamplesSetDateAndQuantity) {
    const Seed seed;
    const std::vector<AttrSpec> specs{
        with_samples(AttrOwner::Demand, "date", {TypedValue(at(2025, 1, 1)), TypedValue(at(2025, 6, 1))}),
        with_samples(AttrOwner::Request, "quantity", {TypedValue(Totalized(4.0)), TypedValue(Totalized(8.0))}),
    };
    // Index 1 picks the second date, 2025-06-01, and index 0 the first quantity, 4.0.
    const UnitaryDemand d = seed.demand(specs, {1, 0});
    EXPECT_EQ(d.date(), at(2025, 6, 1));
    EXPECT_EQ(d.quantity(), 4.0);
    EXPECT_EQ(d.start_date(), seed.start);  // the seed's start date stays present
}

TEST(TableBuildDemand, AbsentStartDateFollowsTheFinalDate) {
    const Seed seed;
    const std::vector<AttrSpec> specs{
        with_samples(AttrOwner::Commodity, "start_date", {std::nullopt, TypedValue(at(2023, 5, 5))}),
        with_samples(AttrOwner::Demand, "date", {TypedValue(at(2026, 2, 2))}),
    };
    const UnitaryDemand absent = seed.demand(specs, {0, 0});
    EXPECT_EQ(absent.start_date(), at(2026, 2, 2));  // a date set later in the order counts
    EXPECT_EQ(absent.date(), at(2026, 2, 2));
    const UnitaryDemand present = seed.demand(specs, {1, 0});
    EXPECT_EQ(present.start_date(), at(2023, 5, 5));
    // An absent start date is never written into the attribute map under its own name.
    EXPECT_FALSE(absent.find_attr("start_date"));
}

TEST(TableBuildDemand, CommoditySamplesWriteTheAttributeMap) {
    const Seed seed;
    const std::vector<AttrSpec> specs{
        with_samples(AttrOwner::Commodity, "date", {TypedValue(std::string("not special"))}),
        with_samples(AttrOwner::Commodity, "color", {std::nullopt, TypedValue(Totalized(1.0))}),
        with_samples(AttrOwner::Commodity, "missing", {std::nullopt}),
        with_samples(AttrOwner::Commodity, "size", {TypedValue(ExternalObject{"s", 1})}),
        with_samples(AttrOwner::Commodity, "size", {TypedValue(BareTimeDelta{-1, 5})}),  // later one wins
    };
    // With every index 0, the absent colour removes "color" from the map, the absent "missing"
    // removes nothing, and the second "size" overwrites the first, leaving {date, size}.
    const UnitaryDemand removed = seed.demand(specs, {0, 0, 0, 0, 0});
    EXPECT_EQ(removed.date(), seed.date);
    EXPECT_EQ(removed.attrs(), (AttrMap{{"date", TypedValue(std::string("not special"))},
                                        {"size", TypedValue(BareTimeDelta{-1, 5})}}));
    const UnitaryDemand replaced = seed.demand(specs, {0, 1, 0, 0, 0});
    EXPECT_EQ(*replaced.find_attr("color"), TypedValue(Totalized(1.0)));
    // The replaced colour joins "date" and "size", three entries in all.
    EXPECT_EQ(replaced.attrs().size(), 3u);
}

TEST(TableBuildDemand, ApplySampleChangesNothingOnError) {
    BareDateTime date = at(2024, 1, 1);
    double quantity = 1.0;
    std::optional<BareDateTime> start = at(2023, 1, 1);
    AttrMap attrs{{"a", TypedValue(Totalized(1.0))}};
    // The attribute has no domains because apply_sample takes the sample directly; a string is
    // unfit for start_date, so the call must leave start and attrs untouched.
    const auto error = apply_sample(with_samples(AttrOwner::Commodity, "start_date", {}),
                                    TypedValue(std::string("x")), date, quantity, start, attrs);
    ASSERT_TRUE(error);
    EXPECT_EQ(start, at(2023, 1, 1));
    EXPECT_EQ(attrs.size(), 1u);
}


}  // namespace
}  // namespace calvora
