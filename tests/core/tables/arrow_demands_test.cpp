// Demands read from Arrow record batches: each storage type to the demand it gives (read through
// procedures that show the demand's date, start date, quantity and attributes), nulls, the
// refilled demand from row to row, and the schema and batch errors with the column and row at fault.
#include "core/tables/arrow_demands.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/program/matrix.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using namespace calvora::testing;
using C = MatrixCondition;
using Node = std::shared_ptr<ArrowNode>;

// The buffer is sized to the exact byte count; the copy is skipped for an empty vector, whose
// data() may be null, which memcpy must not get even with a size of 0.
template <class T>
std::shared_ptr<ArrowBuffer> buffer_of(const std::vector<T>& values) {
    auto buffer = std::make_shared<ArrowBuffer>(values.size() * sizeof(T), false);
    if (!values.empty()) std::memcpy(buffer->data(), values.data(), values.size() * sizeof(T));
    return buffer;
}

// The validity bitmap of `cells`, or nullptr when every cell is valid; sets the node's null count.
template <class T>
std::shared_ptr<ArrowBuffer> validity_of(const std::vector<std::optional<T>>& cells, ArrowNode& node) {
    // One bit per cell rounded up to whole bytes: 9 cells need (9 + 7) / 8 = 2 bytes.
    auto bits = std::make_shared<ArrowBuffer>((cells.size() + 7) / 8, true);
    node.null_count = 0;
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i])
            set_bit(bits->template as<std::uint8_t>(), i);
        else
            ++node.null_count;
    // The bitmap is returned only when there is a null, so a fully valid column carries no
    // validity buffer. For {1, null}, only bit 0 is set and null_count is 1.
    return node.null_count ? bits : nullptr;
}

// The numbers builder writes T{} under each null cell, so the data buffer keeps one slot per row;
// the buffers are then ordered validity first, values second.
template <class T>
Node numbers(std::string format, std::string name, const std::vector<std::optional<T>>& cells) {
    auto node = std::make_shared<ArrowNode>();
    node->format = std::move(format);
    node->name = std::move(name);
    node->length = static_cast<std::int64_t>(cells.size());
    std::vector<T> values;
    for (const auto& cell : cells) values.push_back(cell.value_or(T{}));
    node->buffers = {validity_of(cells, *node), buffer_of(values)};
    return node;
}

// Format "g" is float64.
Node f64(std::string name, const std::vector<std::optional<double>>& cells) { return numbers("g", std::move(name), cells); }

// Ticks of the unit ('s', 'm', 'u', 'n') since 1970.
Node timestamps(char unit, std::string name, const std::vector<std::optional<std::int64_t>>& cells) {
    // The format is "ts", the unit and a colon with nothing after it, which means no time zone:
    // 'u' gives "tsu:".
    return numbers(std::string("ts") + unit + ":", std::move(name), cells);
}

// 32-bit offsets give format "u" (utf8) and 64-bit ones give "U" (large utf8).
template <class Offset>
Node texts(std::string name, const std::vector<std::optional<std::string>>& cells) {
    auto node = std::make_shared<ArrowNode>();
    node->format = sizeof(Offset) == 4 ? "u" : "U";
    node->name = std::move(name);
    node->length = static_cast<std::int64_t>(cells.size());
    // The offsets start at 0 and take one entry per cell, the end of its bytes. A null adds no
    // bytes, so {"abc", "", null, "x"} gives 0, 3, 3, 3, 4.
    std::vector<Offset> offsets{0};
    std::string bytes;
    for (const auto& cell : cells) {
        bytes += cell.value_or("");
        offsets.push_back(static_cast<Offset>(bytes.size()));
    }
    // Three buffers in Arrow's order for text columns: validity, offsets, bytes.
    node->buffers = {validity_of(cells, *node), buffer_of(offsets),
                     buffer_of(std::vector<char>(bytes.begin(), bytes.end()))};
    return node;
}
Node utf8(std::string name, const std::vector<std::optional<std::string>>& cells) {
    return texts<std::int32_t>(std::move(name), cells);
}

// The indices are int8 (format "c") into the values node, which becomes the dictionary; a null
// index stores 0 under a cleared bit.
Node dictionary(std::string name, const std::vector<std::optional<std::int8_t>>& indices, Node values) {
    Node node = numbers("c", std::move(name), indices);
    node->dictionary = std::move(values);
    return node;
}

// A record is a "+s" struct without a validity bitmap, as long as its first column, or 0 when it
// has none.
Node record(std::vector<Node> columns) {
    auto node = std::make_shared<ArrowNode>();
    node->format = "+s";
    node->length = columns.empty() ? 0 : columns.front()->length;
    node->buffers = {nullptr};
    for (auto& column : columns) node->children.push_back(std::move(column));
    return node;
}

constexpr std::int64_t kJanMicros = 1'704'067'200'000'000;  // 2024-01-01 in microseconds
// 31 days after kJanMicros, a day being 86,400,000,000 microseconds.
constexpr std::int64_t kFebMicros = kJanMicros + 31LL * 86'400'000'000;

// The record's rows priced by `entry` of `vm` (prices and titles), or the layout's or the batch's
// error. `first_row` numbers the rows in messages.
std::variant<PricedDemands, std::string> price_rows(const Node& rows, const VM& vm, ProcedureIndex entry,
                                                    std::uint64_t first_row = 0) {
    // The schema is released as soon as the layout is built from it, while the array is released
    // only after price has run, since the batch was made from it.
    ArrowSchema schema;
    export_schema(rows, &schema);
    auto layout = ArrowDemandLayout::make(schema);
    schema.release(&schema);
    // A layout error is returned before any array is exported.
    if (auto* error = std::get_if<std::string>(&layout)) return *error;
    ArrowArray array;
    export_array(rows, &array);
    auto batch = ArrowDemandBatch::make(std::get<ArrowDemandLayout>(layout), array, first_row);
    std::variant<PricedDemands, std::string> out;
    if (auto* error = std::get_if<std::string>(&batch)) {
        out = *error;
    } else {
        const auto& priced = std::get<ArrowDemandBatch>(batch);
        PricedDemands demands;
        // Prices and titles are sized to the batch before price fills rows 0 to size.
        demands.prices.resize(priced.size());
        demands.titles.resize(priced.size());
        priced.price(vm, entry, 0, priced.size(), true, demands);
        out = std::move(demands);
    }
    array.release(&array);
    return out;
}

// A layout or batch error is reported as a test failure, and the empty vector returned makes the
// caller's comparison fail as well.
std::vector<BatchResult> prices_of(const Node& rows, const VM& vm) {
    auto priced = price_rows(rows, vm, 1);
    if (auto* error = std::get_if<std::string>(&priced)) {
        ADD_FAILURE() << *error;
        return {};
    }
    return std::get<PricedDemands>(priced).prices;
}

// Each probe goes in at index 1, the entry that prices_of runs.
VM entry(Procedure procedure) {
    VM vm;
    EXPECT_FALSE(vm.add_procedure(1, std::move(procedure)));
    return vm;
}

// Row i of the matrix answers i + 1 when its condition holds: which one held shows the demand.
Matrix which(std::vector<MatrixCondition> conditions) {
    std::vector<MatrixRow> rows;
    // The value is taken from rows.size() before the push, so the first row answers 1 and the
    // second 2.
    for (auto& c : conditions) rows.push_back(MatrixRow{{std::move(c)}, double(rows.size() + 1)});
    return Matrix(std::move(rows));
}

// The expected price where the demand gives an undefined result.
const BatchResult kNone = std::nullopt;

struct ConversionCase {
    const char* name;
    Node column;  // beside a date column of kJan
    Procedure probe;
    std::vector<BatchResult> expected;
};

// No condition held for a null attribute, so kNone; a null or absent quantity reads 1; uint64's
// maximum becomes the nearest double; a null dictionary value matches neither "abc" nor ""; and a
// number never equals a text.
TEST(ArrowDemands, CellsBecomeTheDemandsTheyDescribe) {
    // Each case's column gets a date column of as many cells, every one kJanMicros.
    const auto dates = [](std::size_t n) { return timestamps('u', "date", std::vector<std::optional<std::int64_t>>(n, kJanMicros)); };
    // One second before the epoch, used to check that negative seconds read as such.
    const BareDateTime before_1970 = BareDateTime::from_epoch(-1, 0);
    const ConversionCase cases[] = {
        {"float64 attribute", f64("n", {1.5, std::nullopt, -0.0}), GetAttribute{"n"}, {1.5, kNone, -0.0}},
        {"float32 attribute", numbers<float>("f", "n", {0.25f, 1e30f}), GetAttribute{"n"}, {0.25, double(1e30f)}},
        {"int8 attribute", numbers<std::int8_t>("c", "n", {-128, 127}), GetAttribute{"n"}, {-128, 127}},
        {"int64 attribute", numbers<std::int64_t>("l", "n", {-(1LL << 53), 7}), GetAttribute{"n"}, {-9007199254740992.0, 7}},
        {"uint64 attribute", numbers<std::uint64_t>("L", "n", {~0ULL}), GetAttribute{"n"}, {18446744073709551615.0}},
        {"uint16 attribute", numbers<std::uint16_t>("S", "n", {65535, std::nullopt}), GetAttribute{"n"}, {65535, kNone}},
        {"int32 quantity", numbers<std::int32_t>("i", "quantity", {3, std::nullopt}), GetQuantity{}, {3, 1}},
        {"no quantity column", f64("other", {5}), GetQuantity{}, {1}},
        {"utf8 attribute", utf8("s", {"abc", "", std::nullopt, "caf\u00e9"}),
         which({C::AttributeIs{"s", std::string("abc")}, C::AttributeIs{"s", std::string("")},
                C::AttributeIs{"s", std::string("caf\u00e9")}}),
         {1, 2, kNone, 3}},
        {"large_utf8 attribute", texts<std::int64_t>("s", {"xy", "abc"}),
         which({C::AttributeIs{"s", std::string("abc")}, C::AttributeIs{"s", std::string("xy")}}), {2, 1}},
        {"dictionary of texts, a null index", dictionary("s", {1, 0, std::nullopt, 1}, utf8("", {"abc", "xy"})),
         which({C::AttributeIs{"s", std::string("abc")}, C::AttributeIs{"s", std::string("xy")}}), {2, 1, kNone, 2}},
        {"dictionary with a null value", dictionary("s", {0, 1}, utf8("", {std::nullopt, "abc"})),
         which({C::AttributeIs{"s", std::string("abc")}, C::AttributeIs{"s", std::string("")}}), {kNone, 1}},
        {"a number is not a text", f64("s", {1}), which({C::AttributeIs{"s", std::string("1")}}), {kNone}},
        {"timestamp attribute in seconds", timestamps('s', "t", {-1, 0}),
         which({C::AttributeIs{"t", before_1970}, C::AttributeIs{"t", BareDateTime{}}}), {1, 2}},
        {"milliseconds before 1970 floor", timestamps('m', "t", {-1}),
         which({C::AttributeIs{"t", BareDateTime::from_epoch(-1, 999'000'000)}}), {1}},
        {"nanoseconds", timestamps('n', "t", {1'500'000'001}),
         which({C::AttributeIs{"t", BareDateTime::from_epoch(1, 500'000'001)}}), {1}},
        {"start date, a null one is the date", timestamps('u', "start_date", {kFebMicros, std::nullopt}),
         which({C::StartDateIs{kFeb}, C::StartDateIs{kJan}}), {1, 2}},
        {"no start date column: the date", f64("n", {1}), which({C::StartDateIs{kFeb}, C::StartDateIs{kJan}}),
         {2}},
    };
    // Each case gets its own VM holding its probe, and a record of the date column beside the
    // case's column.
    for (const auto& c : cases) {
        const VM vm = entry(c.probe);
        const Node rows = record({dates(static_cast<std::size_t>(c.column->length)), c.column});
        EXPECT_EQ(prices_of(rows, vm), c.expected) << c.name;
    }
}

// Seconds and milliseconds land exactly on kJan or kFeb, while one nanosecond past kFeb matches
// neither, so the date is compared to the nanosecond.
TEST(ArrowDemands, DatesInEachUnit) {
    const VM vm = entry(which({C::DemandDateIs{kJan}, C::DemandDateIs{kFeb}}));
    const std::int64_t jan_seconds = kJanMicros / 1'000'000, feb_seconds = kFebMicros / 1'000'000;
    EXPECT_EQ(prices_of(record({timestamps('s', "date", {feb_seconds, jan_seconds})}), vm), (std::vector<BatchResult>{2, 1}));
    EXPECT_EQ(prices_of(record({timestamps('m', "date", {jan_seconds * 1000})}), vm), std::vector<BatchResult>{1});
    EXPECT_EQ(prices_of(record({timestamps('n', "date", {feb_seconds * 1'000'000'000 + 1})}), vm),
              std::vector<BatchResult>{kNone});
}

// One demand is refilled from row to row: a row's null must not inherit the row before's value,
// whatever the cell's storage, and a text must not keep a longer text's tail.
TEST(ArrowDemands, NullCellsLeaveNothingOfThePreviousRow) {
    constexpr int kRows = 4000;  // several tasks' worth of rows, each task refilling its own demand
    std::vector<std::optional<std::int64_t>> dates(kRows, kJanMicros);
    std::vector<std::optional<double>> numbers_in;
    std::vector<std::optional<std::string>> texts_in;
    std::vector<std::optional<std::int8_t>> indices;
    for (int i = 0; i < kRows; ++i) {
        // Odd rows of n are null and even rows hold i, so a null always follows a value.
        numbers_in.push_back(i % 2 ? std::nullopt : std::optional<double>(i));
        // Rows run "abcdef", null, "ab", so each "ab" comes two rows after a longer text and each
        // null right after one.
        texts_in.push_back(i % 3 == 1 ? std::nullopt : std::optional<std::string>(i % 3 ? "ab" : "abcdef"));
        // Indices cycle 0, 1, 0, null, so each null index follows index 0.
        indices.push_back(i % 4 == 3 ? std::nullopt : std::optional<std::int8_t>(static_cast<std::int8_t>(i % 4 % 2)));
    }
    const Node rows = record({timestamps('u', "date", dates), f64("n", numbers_in), utf8("s", texts_in),
                              dictionary("d", indices, utf8("", {"x", "yy"}))});
    const std::vector<BatchResult> n = prices_of(rows, entry(GetAttribute{"n"}));
    const std::vector<BatchResult> s = prices_of(
        rows, entry(which({C::AttributeIs{"s", std::string("ab")}, C::AttributeIs{"s", std::string("abcdef")}})));
    const std::vector<BatchResult> d =
        prices_of(rows, entry(which({C::AttributeIs{"d", std::string("x")}, C::AttributeIs{"d", std::string("yy")}})));
    ASSERT_EQ(n.size(), std::size_t{kRows});
    ASSERT_EQ(s.size(), std::size_t{kRows});
    ASSERT_EQ(d.size(), std::size_t{kRows});
    // s answers 1 for "ab" and 2 for "abcdef"; d answers 1 for "x" and 2 for "yy".
    for (int i = 0; i < kRows; ++i) {
        EXPECT_EQ(n[i], i % 2 ? kNone : BatchResult(i)) << i;
        EXPECT_EQ(s[i], i % 3 == 1 ? kNone : BatchResult(i % 3 ? 1 : 2)) << i;
        EXPECT_EQ(d[i], i % 4 == 3 ? kNone : BatchResult(i % 4 % 2 + 1)) << i;
    }
}

// Attributes are written to their place in the demand without a look-up while every column has
// a cell, and by name around a null: columns whose names sort against their order, a dictionary's
// index repeated across rows where another column is null, must still give each row its own.
TEST(ArrowDemands, EachRowGetsItsOwnCellsAroundNulls) {
    // z's index changes only every three rows (i / 3 % 2), so it repeats across rows; z is null on
    // every 7th row, a where i % 5 == 2, and m where i % 11 == 4.
    constexpr int kRows = 3000;
    std::vector<std::optional<std::int64_t>> dates(kRows, kJanMicros);
    std::vector<std::optional<std::int8_t>> z;
    std::vector<std::optional<std::string>> a;
    std::vector<std::optional<double>> m;
    for (int i = 0; i < kRows; ++i) {
        z.push_back(i % 7 == 6 ? std::nullopt : std::optional<std::int8_t>(static_cast<std::int8_t>(i / 3 % 2)));
        a.push_back(i % 5 == 2 ? std::nullopt : std::optional<std::string>(i % 2 ? "p" : "q"));
        m.push_back(i % 11 == 4 ? std::nullopt : std::optional<double>(i % 3));
    }
    // The column order z, date, a, m runs against the sorted order of the names.
    const Node rows = record({dictionary("z", z, utf8("", {"x", "yy"})), timestamps('u', "date", dates), utf8("a", a),
                              f64("m", m)});
    // Twelve rows: value = 1 + zone × 6 + letter × 3 + number, with x and p counting 0 and yy and
    // q counting 1. For row 5: z = yy, a = p, m = 2, which gives 1 + 6 + 0 + 2 = 9.
    std::vector<MatrixRow> table;
    for (const char* zone : {"x", "yy"})
        for (const char* letter : {"p", "q"})
            for (double number : {0.0, 1.0, 2.0})
                table.push_back(MatrixRow{{C::AttributeIs{"z", std::string(zone)}, C::AttributeIs{"a", std::string(letter)},
                                           C::AttributeIs{"m", Totalized(number)}},
                                          double(table.size() + 1)});
    const std::vector<BatchResult> got = prices_of(rows, entry(Matrix(std::move(table))));
    ASSERT_EQ(got.size(), std::size_t{kRows});
    for (int i = 0; i < kRows; ++i) {
        // A null in any of the three columns leaves the row without a matching matrix row.
        const bool unset = i % 7 == 6 || i % 5 == 2 || i % 11 == 4;
        EXPECT_EQ(got[i], unset ? kNone : BatchResult(1 + (i / 3 % 2) * 6 + (i % 2 ? 0 : 3) + i % 3)) << i;
    }
}

// A defined price has no title, while a missing attribute's undefined result keeps its title
// beside the empty price.
TEST(ArrowDemands, UndefinedResultsKeepTheirTitles) {
    const Node rows = record({timestamps('u', "date", {kJanMicros, kJanMicros}), f64("n", {2, std::nullopt})});
    auto priced = price_rows(rows, entry(GetAttribute{"n"}), 1);
    ASSERT_TRUE(std::holds_alternative<PricedDemands>(priced));
    const auto& out = std::get<PricedDemands>(priced);
    EXPECT_EQ(out.prices, (std::vector<BatchResult>{2, kNone}));
    EXPECT_EQ(out.titles, (std::vector<std::optional<std::string>>{std::nullopt, "Missing attribute n"}));
}

struct ErrorCase {
    const char* name;
    Node rows;
    std::string message;
};

// Each of these records fails in ArrowDemandLayout::make, so price_rows returns the message before
// any batch is made.
TEST(ArrowDemands, SchemaErrorsNameTheColumn) {
    const Node date = timestamps('u', "date", {kJanMicros});
    Node zoned = timestamps('u', "date", {kJanMicros});
    // A time zone after the colon makes this a zoned timestamp.
    zoned->format = "tsu:UTC";
    Node flags = numbers<std::uint8_t>("b", "flag", {1});
    Node dictionary_date = dictionary("date", {0}, timestamps('u', "", {kJanMicros}));
    Node float_indices = numbers<double>("g", "s", {0});
    float_indices->dictionary = utf8("", {"a"});
    const ErrorCase cases[] = {
        {"not a record", f64("n", {1}), "expected a struct of columns (a record batch), got Arrow format 'g'"},
        {"no date", record({f64("n", {1})}),
         "column 'date': the demands need a date column (a timestamp without a time zone)"},
        {"a date with a time zone", record({zoned}),
         "column 'date': expected date-times without a time zone, got the time zone 'UTC'"},
        {"a date of numbers", record({f64("date", {1})}),
         "column 'date': expected a timestamp without a time zone, got Arrow format 'g'"},
        {"a start date of texts", record({date, utf8("start_date", {"x"})}),
         "column 'start_date': expected a timestamp without a time zone, got Arrow format 'u'"},
        {"a quantity of texts", record({date, utf8("quantity", {"x"})}),
         "column 'quantity': expected numbers, got Arrow format 'u'"},
        {"a quantity of timestamps", record({date, timestamps('s', "quantity", {1})}),
         "column 'quantity': expected numbers, got Arrow format 'tss:'"},
        {"a column twice", record({date, f64("n", {1}), f64("n", {2})}), "column 'n': the column is given twice"},
        {"booleans", record({date, flags}),
         "column 'flag': cannot read Arrow format 'b'; attributes are numbers, texts (utf8, large_utf8 or a "
         "dictionary of them) or timestamps"},
        {"a dictionary-encoded date", record({dictionary_date}),
         "column 'date': cannot read Arrow format 'c (dictionary of tsu:)'"},
        {"dictionary indices of floats", record({date, float_indices}),
         "column 's': cannot read Arrow format 'g (dictionary of u)'"},
    };
    // The procedure is never reached; any constant will do.
    const VM vm = entry(ReturnConstant{1});
    for (const auto& c : cases) {
        auto priced = price_rows(c.rows, vm, 1);
        ASSERT_TRUE(std::holds_alternative<std::string>(priced)) << c.name;
        EXPECT_EQ(std::get<std::string>(priced), c.message) << c.name;
    }
}

// Batch errors count rows from the batch's first row in the whole stream (here 100).
TEST(ArrowDemands, BatchErrorsNameTheColumnAndTheRow) {
    const Node date = timestamps('u', "date", {kJanMicros, kJanMicros, kJanMicros});
    // The struct's own validity bits 0b101 make rows 0 and 2 valid and row 1 null, reported as row
    // 101 with first_row 100.
    Node null_row = record({date});
    null_row->null_count = 1;
    auto row_bits = std::make_shared<ArrowBuffer>(1, true);
    row_bits->as<std::uint8_t>()[0] = 0b101;
    null_row->buffers = {row_bits};
    // The struct claims 3 rows while n holds 2.
    Node short_column = record({date, f64("n", {1, 2})});
    short_column->length = 3;
    Node missing_text = utf8("s", {"a", "b", "c"});
    // Dropping the last buffer leaves validity and offsets but no bytes.
    missing_text->buffers.pop_back();
    Node fewer_children = record({date, f64("n", {1, 2, 3})});
    // Lies the C data interface can show: offsets and null counts (buffer sizes it cannot).
    auto texts_with_offsets = [](std::vector<std::int32_t> offsets) {
        Node column = utf8("s", {"a", "b", "c"});
        column->buffers[1] = buffer_of(offsets);
        return column;
    };
    // Dictionary value 1 spans offsets 2 to 1.
    Node backwards_values = utf8("", {"a", "b"});
    backwards_values->buffers[1] = buffer_of(std::vector<std::int32_t>{0, 2, 1});
    // The claimed null_count replaces the one validity_of computed, so it can disagree with the
    // bitmap.
    auto numbers_with_nulls = [](std::vector<std::optional<double>> cells, std::int64_t claimed) {
        Node column = f64("n", cells);
        column->null_count = claimed;
        return column;
    };
    const ErrorCase cases[] = {
        {"a null date", record({timestamps('u', "date", {kJanMicros, std::nullopt, kJanMicros})}),
         "column 'date': row 101 has no date"},
        {"an index past the dictionary", record({date, dictionary("s", {0, 2, std::nullopt}, utf8("", {"a", "b"}))}),
         "column 's': row 101 has the index 2, beyond its dictionary of 2"},
        {"a negative index", record({date, dictionary("s", {std::nullopt, 0, -1}, utf8("", {"a"}))}),
         "column 's': row 102 has the index -1, beyond its dictionary of 1"},
        {"a null row", null_row, "row 101 is null, not a demand"},
        {"a column shorter than the batch", short_column, "column 'n': the array is shorter than the batch"},
        {"a text column without its bytes", record({date, missing_text}),
         "column 's': the array does not have the buffers of its type"},
        {"text offsets that run backwards", record({date, texts_with_offsets({0, 1, 0, 3})}),
         "column 's': row 101 has the text offsets 1 to 0, which run backwards"},
        {"a negative text offset", record({date, texts_with_offsets({-1, 1, 2, 3})}),
         "column 's': row 100 has the negative text offset -1"},
        {"dictionary texts that run backwards", record({date, dictionary("s", {0, 1, 0}, backwards_values)}),
         "column 's' (dictionary): value 1 has the text offsets 2 to 1, which run backwards"},
        {"nulls without a validity bitmap", record({date, numbers_with_nulls({1, 2, 3}, 1)}),
         "column 'n': the array claims 1 nulls but has no validity bitmap"},
        {"more nulls than the bitmap has", record({date, numbers_with_nulls({1, std::nullopt, 3}, 2)}),
         "column 'n': the array claims 2 nulls where its validity bitmap has 1"},
        {"more nulls than rows", record({date, numbers_with_nulls({1, std::nullopt, 3}, 5)}),
         "column 'n': the array claims 5 nulls in 3 rows"},
    };
    // Every case runs with first_row 100, so row numbers in messages start there.
    const VM vm = entry(ReturnConstant{1});
    for (const auto& c : cases) {
        auto priced = price_rows(c.rows, vm, 1, 100);
        ASSERT_TRUE(std::holds_alternative<std::string>(priced)) << c.name;
        EXPECT_EQ(std::get<std::string>(priced), c.message) << c.name;
    }
    // The schema and the batch disagree on the columns.
    ArrowSchema schema;
    // The layout comes from a two-column record while the array holds only the date, so
    // ArrowDemandBatch::make must compare the child counts.
    export_schema(fewer_children, &schema);
    auto layout = ArrowDemandLayout::make(schema);
    schema.release(&schema);
    ASSERT_TRUE(std::holds_alternative<ArrowDemandLayout>(layout));
    ArrowArray array;
    export_array(record({date}), &array);
    auto batch = ArrowDemandBatch::make(std::get<ArrowDemandLayout>(layout), array, 0);
    // The array can go before the check, since the error is returned as its own string.
    array.release(&array);
    ASSERT_TRUE(std::holds_alternative<std::string>(batch));
    EXPECT_EQ(std::get<std::string>(batch), "the batch has 1 columns where its schema has 2");
}

// A slice (an offset into longer arrays) reads the rows from its offset on.
TEST(ArrowDemands, SlicedBatchesReadFromTheirOffset) {
    // Four cells per column, but the struct claims 2 rows; with offset 1 the batch must read rows
    // 1 and 2: n gives 11 and null, s gives "bb" and "ccc".
    Node rows = record({timestamps('u', "date", {kJanMicros, kJanMicros, kJanMicros, kJanMicros}),
                        f64("n", {10, 11, std::nullopt, 13}), utf8("s", {"a", "bb", "ccc", "dddd"})});
    rows->length = 2;
    ArrowSchema schema;
    export_schema(rows, &schema);
    auto layout = ArrowDemandLayout::make(schema);
    schema.release(&schema);
    ASSERT_TRUE(std::holds_alternative<ArrowDemandLayout>(layout));
    ArrowArray array;
    export_array(rows, &array);
    array.offset = 1;  // the struct's own offset, as a slice of the record exports it
    auto batch = ArrowDemandBatch::make(std::get<ArrowDemandLayout>(layout), array, 0);
    ASSERT_TRUE(std::holds_alternative<ArrowDemandBatch>(batch));
    // The outputs are sized to the two rows before price fills rows 0 to 2 from entry 1.
    PricedDemands numbers_out{std::vector<BatchResult>(2), std::vector<std::optional<std::string>>(2)};
    std::get<ArrowDemandBatch>(batch).price(entry(GetAttribute{"n"}), 1, 0, 2, false, numbers_out);
    EXPECT_EQ(numbers_out.prices, (std::vector<BatchResult>{11, kNone}));
    PricedDemands texts_out{std::vector<BatchResult>(2), std::vector<std::optional<std::string>>(2)};
    std::get<ArrowDemandBatch>(batch).price(
        entry(which({C::AttributeIs{"s", std::string("bb")}, C::AttributeIs{"s", std::string("ccc")}})), 1, 0, 2, false,
        texts_out);
    // "bb" and "ccc" answer 1 and 2, so text offsets are read from the struct's offset as well.
    EXPECT_EQ(texts_out.prices, (std::vector<BatchResult>{1, 2}));
    array.release(&array);
}

}  // namespace
}  // namespace calvora
