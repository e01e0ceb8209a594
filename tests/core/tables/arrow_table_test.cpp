// The Arrow form of a table: column names, the dictionary of each sample kind, refusals, and a
// batch's price and reason columns, without an interpreter.
#include "core/tables/arrow_table.hpp"

#include <gtest/gtest.h>

namespace calvora {
namespace {

// Builds a commodity attribute with every domain included, one domain per sample in the given
// order; a nullopt sample is a domain whose value is absent.
AttrSpec attr(std::string name, std::vector<std::optional<TypedValue>> samples) {
    AttrSpec spec{AttrOwner::Commodity, std::move(name), {}};
    for (auto& s : samples) spec.domains.push_back({true, std::move(s)});
    return spec;
}

// Each case lists attribute names, whether a reason column is asked for, and the names expected; a
// repeat takes the next free suffix, so in "a", "a_2", "a" the third "a" skips the taken "a_2" and
// becomes "a_3", and "reason" is renamed even when no reason column is made.
TEST(ArrowColumnNames, AreUniqueAndLeavePriceAndReasonToTheirColumns) {
    struct Case {
        std::vector<std::string> attrs;
        bool reasons;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, false, {"price"}},
        {{"a", "b"}, true, {"a", "b", "price", "reason"}},
        {{"a", "a", "a"}, false, {"a", "a_2", "a_3", "price"}},
        {{"a", "a_2", "a"}, false, {"a", "a_2", "a_3", "price"}},
        {{"price", "reason"}, false, {"price_2", "reason_2", "price"}},
    };
    for (const Case& c : cases) {
        std::vector<AttrSpec> attrs;
        for (const auto& name : c.attrs) attrs.push_back(attr(name, {}));
        EXPECT_EQ(arrow_column_names(attrs, c.reasons), c.expected);
    }
}

// Every attribute column is dictionary-encoded; this dereferences the column's dictionary without
// a check, so it may only be used on a column that has one.
const ArrowNode& dictionary_of(const ArrowTableLayout& layout, std::size_t column) {
    return *layout.schema()->children[column]->dictionary;
}

TEST(ArrowTableLayout, EachSampleKindHasItsType) {
    using V = std::optional<TypedValue>;
    const BareDateTime when = BareDateTime::from_fields({2024, 1, 2, 3, 4, 5, 6000});
    std::vector<AttrSpec> attrs{
        attr("n", {V(Totalized(1.5)), std::nullopt}),
        attr("s", {V(std::string("x"))}),
        attr("d", {V(BareTimeDelta{-1, 500})}),
        attr("t", {V(when)}),
        attr("r", {V(ExternalObject{"m", 7})}),
        attr("mix", {V(Totalized(1.0)), V(std::string("y")), std::nullopt}),
        attr("none", {std::nullopt, std::nullopt}),
    };
    const TablePlan plan(TableSeed{}, attrs);
    auto made = ArrowTableLayout::make(plan, false);
    ASSERT_TRUE(std::holds_alternative<ArrowTableLayout>(made));
    const auto& layout = std::get<ArrowTableLayout>(made);
    // Arrow C data interface formats: float64, utf8, duration and timestamp in microseconds, and
    // struct; an attribute whose samples are all absent still gets a utf8 dictionary.
    const char* formats[] = {"g", "u", "tDu", "tsu:", "+s", "+s", "u"};
    for (std::size_t c = 0; c < attrs.size(); ++c) {
        EXPECT_STREQ(layout.schema()->children[c]->format.c_str(), "i") << c;
        EXPECT_EQ(dictionary_of(layout, c).format, formats[c]) << c;
        // The dictionary has one entry per domain, absent samples included, so a row's index is
        // its domain's position.
        EXPECT_EQ(dictionary_of(layout, c).length, static_cast<std::int64_t>(attrs[c].domains.size())) << c;
    }
    EXPECT_EQ(dictionary_of(layout, 0).null_count, 1);
    // Microseconds, truncated toward zero: -1 s + 500 ns is -999,999.5 us.
    EXPECT_EQ(dictionary_of(layout, 2).buffers[1]->as<std::int64_t>()[0], -999'999);
    // The last field, 6000, reaches the timestamp as 6 microseconds, so it is read as nanoseconds
    // and truncated.
    EXPECT_EQ(dictionary_of(layout, 3).buffers[1]->as<std::int64_t>()[0], when.epoch_seconds() * 1'000'000 + 6);
    const ArrowNode& reference = dictionary_of(layout, 4);
    // A reference becomes a struct whose second child, an unsigned 64-bit column, holds the id.
    ASSERT_EQ(reference.children.size(), 2u);
    EXPECT_EQ(reference.children[1]->format, "L");
    EXPECT_EQ(reference.children[1]->buffers[1]->as<std::uint64_t>()[0], 7u);
    // A mixed attribute gets one struct child per kind present, named by kind; the absent sample
    // makes its whole struct row null.
    const ArrowNode& mixed = dictionary_of(layout, 5);
    ASSERT_EQ(mixed.children.size(), 2u);
    EXPECT_EQ(mixed.children[0]->name, "number");
    EXPECT_EQ(mixed.children[1]->name, "string");
    EXPECT_EQ(mixed.null_count, 1);
    EXPECT_EQ(mixed.children[0]->null_count, 2);  // only the number's own row is set
    EXPECT_EQ(dictionary_of(layout, 6).null_count, 2);
}

TEST(ArrowTableLayout, RefusesWhatArrowCannotHold) {
    using V = std::optional<TypedValue>;
    // Two to the 62nd seconds, times a million, does not fit a signed 64-bit count of
    // microseconds, so making the layout fails with a message instead of a layout.
    const TablePlan long_duration(TableSeed{}, {attr("d", {V(BareTimeDelta{std::int64_t{1} << 62, 0})})});
    auto made = ArrowTableLayout::make(long_duration, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_EQ(std::get<std::string>(made),
              "Attribute 'd' has no Arrow form: a duration exceeds the range of Arrow's duration[us]");
}

TEST(ArrowTableLayout, BatchesCarryPricesAndReasons) {
    VM vm;
    // Procedure 1 prices a demand by its attribute "price"; add_procedure returns a falsy value on
    // success.
    ASSERT_FALSE(vm.add_procedure(1, GetAttribute{"price"}));
    using V = std::optional<TypedValue>;
    const TablePlan plan(TableSeed{}, {attr("price", {V(Totalized(2.0)), std::nullopt, V(Totalized(3.0))})});
    auto layout = std::get<ArrowTableLayout>(ArrowTableLayout::make(plan, true));
    auto rows = std::get<PricedRows>(price_table_rows(vm, 1, plan, 0, 3, true));
    // The batch's children are the index column of the attribute (renamed "price_2"), then price,
    // then reason.
    auto batch = layout.batch(std::move(rows));
    ASSERT_EQ(batch->children.size(), 3u);
    const ArrowNode& price = *batch->children[1];
    EXPECT_EQ(price.null_count, 1);
    // The validity bitmap is least-significant bit first: rows 0 and 2 are priced and row 1, whose
    // sample is absent, is not.
    EXPECT_EQ(price.buffers[0]->as<std::uint8_t>()[0] & 0b111, 0b101);
    const ArrowNode& reason = *batch->children[2];
    EXPECT_EQ(reason.name, "reason");
    EXPECT_EQ(reason.null_count, 2);
    // Row 1 is the only unpriced row, so it points at entry 0 of a one-string dictionary and the
    // other two reasons are null.
    EXPECT_EQ(reason.buffers[1]->as<std::int32_t>()[1], 0);
    ASSERT_EQ(reason.dictionary->length, 1);
    const auto* offsets = reason.dictionary->buffers[1]->as<std::int32_t>();
    // Arrow utf8 offsets start at 0, so offsets[1] is the length of the first string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reason.dictionary->buffers[2]->data()), offsets[1]),
              "Missing attribute price");
}

}  // namespace
}  // namespace calvora
