// Matrix procedures: the eight conditions, row search, row bindings and formulas, and the answer
// when no row matches, at the top and under backtracking branchings.
#include "core/program/matrix.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/run/batch.hpp"
#include "core/program/branching.hpp"
#include "core/run/vm.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using C = MatrixCondition;

using namespace calvora::testing;

// Tests matrix procedures by registering a matrix in a fresh VM and comparing what the test helper
// execute_both returns with a value or with the no-row answer. Single-row matrices check each
// condition kind on its boundaries. Multi-row matrices check first-match order, row variables and
// defaults, formula results, and the signal a missing row gives under backtracking branchings.
// Later tests compare first_match, which may take a key index or row masks, with a plain
// per-condition scan over hand-picked and seeded random rows, including two keys with one hash
// from colliding_keys. A batch run on a copied VM must agree with single runs.
ProcessResult value(double x) { return ProcessResult::value(x); }
// The undefined answer, annotated with kNoMatchingRowTitle, that a matrix gives when no row holds
// and no backtracking branching is waiting for a signal.
const ProcessResult kNoRow = ProcessResult::annotated_undefined(kNoMatchingRowTitle);

// Registers the matrix as procedure 1, expecting add_procedure to return no error, then runs the
// demand on procedure 1.
ProcessResult run(const Matrix& matrix, const UnitaryDemand& d) {
    VM vm;
    EXPECT_FALSE(vm.add_procedure(1, matrix));
    return calvora::testing::execute_both(vm, d, 1);
}

// One condition as the sole cell of a one-row matrix whose result is 1, so expected true means
// value(1) and false means kNoRow.
struct ConditionCase {
    const char* name;
    MatrixCondition condition;
    UnitaryDemand demand;
    bool expected;
};

// The cases fix the boundary rules. Date and quantity ranges include their start and exclude their
// end. Reversed or NaN-bounded ranges hold nothing. QuantityIs accepts 5e-10 off on either side
// but not 2e-9. AttributeIs compares type as well as value, so Totalized(3) is not "3". A missing
// attribute fails both attribute conditions.
TEST(MatrixCondition, ComparesExactlyAsSpecified) {
    const ConditionCase cases[] = {
        {"date on the start", C::DemandDateInRange{kJan, kFeb}, demand(1, {}, kJan), true},
        {"date on the end", C::DemandDateInRange{kJan, kFeb}, demand(1, {}, kFeb), false},
        {"date range ignores the start date", C::DemandDateInRange{kJan, kFeb}, demand(1, {}, kMar, kJan), false},
        {"start after end", C::DemandDateInRange{kFeb, kJan}, demand(1, {}, kJan), false},
        {"date is", C::DemandDateIs{kJan}, demand(1, {}, kJan, kMar), true},
        {"date is, an hour later", C::DemandDateIs{kJan}, demand(1, {}, date(2024, 1, 1, 1)), false},
        {"start date range tests the start date", C::StartDateInRange{kJan, kFeb}, demand(1, {}, kMar, kJan),
         true},
        {"start date range on its end", C::StartDateInRange{kJan, kFeb}, demand(1, {}, kJan, kFeb), false},
        {"start date date is", C::StartDateIs{kMar}, demand(1, {}, kJan, kMar), true},
        {"start date date is not the date", C::StartDateIs{kMar}, demand(1, {}, kMar, kJan), false},
        {"quantity on the min", C::QuantityInRange{0, 10}, demand(0), true},
        {"quantity on the max", C::QuantityInRange{0, 10}, demand(10), false},
        {"NaN quantity in a range", C::QuantityInRange{-1e308, 1e308}, demand(kNaN), false},
        {"NaN bound", C::QuantityInRange{kNaN, 10}, demand(1), false},
        {"quantity within the tolerance", C::QuantityIs{2}, demand(2 + 5e-10), true},
        {"quantity just outside the tolerance", C::QuantityIs{2}, demand(2 + 2e-9), false},
        {"quantity below within the tolerance", C::QuantityIs{2}, demand(2 - 5e-10), true},
        {"NaN quantity is nothing", C::QuantityIs{kNaN}, demand(kNaN), false},
        {"attribute is, missing", C::AttributeIs{"color", std::string("red")}, demand(1), false},
        {"attribute is", C::AttributeIs{"color", std::string("red")}, demand(1, {{"color", std::string("red")}}),
         true},
        {"attribute is, other value", C::AttributeIs{"color", std::string("red")},
         demand(1, {{"color", std::string("blue")}}), false},
        {"a number is not its digits", C::AttributeIs{"size", Totalized(3)}, demand(1, {{"size", std::string("3")}}),
         false},
        {"attribute is a reference", C::AttributeIs{"m", ExternalObject{"model", 1}},
         demand(1, {{"m", ExternalObject{"model", 1}}}), true},
        {"range on a missing attribute", C::AttributeInRange{"color", std::string("a"), std::string("z")},
         demand(1), false},
        {"a string is above every number", C::AttributeInRange{"size", Totalized(1), Totalized(10)},
         demand(1, {{"size", std::string("3")}}), false},
        {"number in range", C::AttributeInRange{"size", Totalized(1), Totalized(10)}, demand(1, {{"size", Totalized(3)}}),
         true},
        {"number on the upper bound", C::AttributeInRange{"size", Totalized(1), Totalized(10)},
         demand(1, {{"size", Totalized(10)}}), false},
        {"duration range", C::AttributeInRange{"d", BareTimeDelta{60, 0}, BareTimeDelta{120, 0}},
         demand(1, {{"d", BareTimeDelta{60, 0}}}), true},
    };
    for (const auto& c : cases) {
        // Each condition becomes the only cell of a single row with the fixed result 1.0.
        const Matrix matrix({MatrixRow{{c.condition}, 1.0}});
        EXPECT_EQ(run(matrix, c.demand), c.expected ? value(1) : kNoRow) << c.name;
    }
}

TEST(MatrixCondition, AttributeNamesOnlyForAttributeConditions) {
    // attribute() points at the attribute's name for the two attribute conditions and is nullptr
    // for the others, so it is dereferenced only here.
    EXPECT_EQ(*MatrixCondition(C::AttributeIs{"a", Totalized(1)}).attribute(), "a");
    EXPECT_EQ(*MatrixCondition(C::AttributeInRange{"b", Totalized(1), Totalized(2)}).attribute(), "b");
    EXPECT_EQ(MatrixCondition(C::QuantityIs{1}).attribute(), nullptr);
    EXPECT_EQ(MatrixCondition(C::DemandDateIs{kJan}).attribute(), nullptr);
}

// Two half-open rows: [0, 10) gives 5 and [10, 20) gives 4. A quantity of 20 falls in neither.
Matrix quantity_matrix() {
    return Matrix({
        MatrixRow{{C::QuantityInRange{0, 10}}, 5.0},
        MatrixRow{{C::QuantityInRange{10, 20}}, 4.0},
    });
}

TEST(Matrix, FirstMatchingRowWins) {
    const Matrix matrix = quantity_matrix();
    EXPECT_EQ(run(matrix, demand(9.5)), value(5));
    // 10 is the first row's excluded end and the second row's start, so the second row answers
    // with 4.
    EXPECT_EQ(run(matrix, demand(10)), value(4));
    EXPECT_EQ(run(matrix, demand(20)), kNoRow);
    // A matrix with no rows cannot match, so any demand gets kNoRow.
    EXPECT_EQ(run(Matrix(), demand(1)), kNoRow);
    // A last row without conditions catches everything the others leave.
    std::vector<MatrixRow> rows = quantity_matrix().rows();
    // The only cell is a Variable binding, not a condition, so this row holds for every demand.
    // Quantity 1 still takes row 0, showing that the appended row only catches what the rows
    // before it leave.
    rows.push_back(MatrixRow{{MatrixCell::Variable{"x", 1}}, 3.0});
    EXPECT_EQ(run(Matrix(rows), demand(20)), value(3));
    EXPECT_EQ(run(Matrix(rows), demand(1)), value(5));
}

TEST(Matrix, AllConditionsOfARowMustHold) {
    // Row 0 needs all three conditions, so a demand dated kJan falls to row 1. Quantity 50 fails
    // both zone-A rows. attributes() lists "zone" once, even though all three rows name it.
    const Matrix matrix({
        MatrixRow{{C::QuantityInRange{0, 10}, C::AttributeIs{"zone", std::string("A")}, C::DemandDateIs{kFeb}}, 1.0},
        MatrixRow{{C::AttributeIs{"zone", std::string("A")}, C::QuantityInRange{0, 10}}, 2.0},
        MatrixRow{{C::AttributeIs{"zone", std::string("B")}}, 3.0},
    });
    EXPECT_EQ(run(matrix, demand(5, {{"zone", std::string("A")}}, kFeb)), value(1));
    EXPECT_EQ(run(matrix, demand(5, {{"zone", std::string("A")}}, kJan)), value(2));
    EXPECT_EQ(run(matrix, demand(50, {{"zone", std::string("A")}})), kNoRow);
    EXPECT_EQ(run(matrix, demand(50, {{"zone", std::string("B")}})), value(3));
    EXPECT_EQ(matrix.attributes(), std::vector<std::string>{"zone"});
}

TEST(Matrix, EachAttributeHasItsOwnSlotBeyondTheInlineOnes) {
    // Forty attributes a0..a39; row i requires a_i == i, so only the right slot can match it.
    std::vector<MatrixRow> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back(MatrixRow{{C::AttributeIs{"a" + std::to_string(i), Totalized(i)}}, double(i)});
    const Matrix matrix(rows);
    ASSERT_EQ(matrix.attributes().size(), 40u);
    EXPECT_EQ(matrix.attributes()[39], "a39");
    // Indices at both ends and around 16. Every other attribute is set to -1, so only row i can
    // hold: for i = 16, a16 is 16 and the rest are -1, giving 16.
    for (int i : {0, 15, 16, 17, 39}) {
        AttrMap attrs;
        for (int j = 0; j < 40; ++j) attrs.insert_or_assign("a" + std::to_string(j), Totalized(j == i ? j : -1));
        EXPECT_EQ(run(matrix, demand(1, attrs)), value(i)) << i;
    }
}

// A price list by article: most rows want one article's string, which lets the matrix try only
// that article's rows. Rows without such a condition, or wanting another type, may come first.
TEST(Matrix, RowsKeyedByAStringStayInRowOrder) {
    // Builds a condition that wants the string a under "article".
    auto article = [](const char* a) { return C::AttributeIs{"article", std::string(a)}; };
    std::vector<MatrixRow> rows{
        MatrixRow{{article("A"), C::QuantityInRange{0, 5}}, 1.0},
        MatrixRow{{C::QuantityInRange{100, 200}}, 2.0},  // no article condition: before every later row
        MatrixRow{{article("B")}, 3.0},
        MatrixRow{{C::QuantityInRange{0, 200}, article("A")}, 4.0},  // the key need not come first
        MatrixRow{{C::AttributeIs{"article", Totalized(7)}}, 5.0},   // a number, not a string
        MatrixRow{{article("A"), article("B")}, 6.0},                // can never hold
    };
    // Twelve more keyed rows, C0 to C11, with results 10 to 21.
    for (int i = 0; i < 12; ++i)
        rows.push_back(MatrixRow{{article(("C" + std::to_string(i)).c_str())}, 10.0 + i});
    // A string range that takes "Cx", which no keyed row wants, but sits after the C rows so "C3"
    // still finds its own row.
    rows.push_back(MatrixRow{{C::AttributeInRange{"article", std::string("C"), std::string("D")}}, 30.0});
    // A row with no cells holds for everything, so it catches all the rest with 99.
    rows.push_back(MatrixRow{{}, 99.0});
    const Matrix matrix(rows);
    const struct {
        double quantity;
        std::optional<TypedValue> article;
        double expected;
    } cases[] = {
        {1, std::string("A"), 1},      {50, std::string("A"), 4},    {150, std::string("A"), 2},
        {150, std::string("B"), 2},    {1, std::string("B"), 3},     {1, Totalized(7), 5},
        {1, std::string("C3"), 13},    {1, std::string("C11"), 21},  {1, std::string("Cx"), 30},
        {1, std::string("Z"), 99},     {1, std::nullopt, 99},        {250, std::string("A"), 99},
    };
    // Worked cases. Quantity 150 with "A" fails row 0 on quantity and takes the unkeyed row 1,
    // giving 2. Quantity 50 with "A" reaches row 3, giving 4. Quantity 250 with "A" is outside row
    // 3's [0, 200), so it ends at 99.
    for (const auto& c : cases) {
        AttrMap attrs;
        if (c.article) attrs.insert_or_assign("article", *c.article);
        EXPECT_EQ(run(matrix, demand(c.quantity, attrs)), value(c.expected))
            << "quantity " << c.quantity << ", article " << (c.article ? debug_string(*c.article) : "absent");
    }
    // The same rows behind a key that does not exist any more: nothing matches but the catch-all.
    EXPECT_EQ(run(matrix, demand(1, {{"article", std::string("")}})), value(99));
}

// Runs `matrix` under SetEnv(environment) so the frame binds `environment`.
ProcessResult run_in(const Matrix& matrix, Environment environment) {
    // Procedure 2 wraps the matrix in a SetEnv, and the demand always has quantity 1.
    VM vm;
    EXPECT_FALSE(vm.add_procedure(1, matrix));
    EXPECT_FALSE(vm.add_procedure(2, SetEnv{std::move(environment), 1}));
    return calvora::testing::execute_both(vm, demand(1), 2);
}

TEST(Matrix, RowVariablesOverrideTheFrameAndDefaultsFillIn) {
    // A Variable overrides the frame, and a Default applies only when the frame lacks the name.
    // Frame y=1 gives 2*1=2. An empty frame gives 2*4=8. Frame x=5 is overridden to 2, and y
    // defaults to 4, so 8.
    const Matrix matrix({MatrixRow{{MatrixCell::Variable{"x", 2}, MatrixCell::Default{"y", 4}}, formula("x * y")}});
    EXPECT_EQ(run_in(matrix, {{"y", 1}}), value(2));
    EXPECT_EQ(run_in(matrix, {}), value(8));
    EXPECT_EQ(run_in(matrix, {{"x", 5}}), value(8));

    // When a Variable and a Default name the same variable, the Variable wins, giving 1.
    const Matrix both({MatrixRow{{MatrixCell::Variable{"x", 1}, MatrixCell::Default{"x", 9}}, formula("x")}});
    EXPECT_EQ(run_in(both, {}), value(1));
    // Of two Variables on one name the later one wins, over the frame's 7 too, giving 3.
    const Matrix later({MatrixRow{{MatrixCell::Variable{"x", 1}, MatrixCell::Variable{"x", 3}}, formula("x")}});
    EXPECT_EQ(run_in(later, {{"x", 7}}), value(3));
    // A fixed result ignores the bindings.
    const Matrix fixed({MatrixRow{{MatrixCell::Variable{"x", 1}}, 6.5}});
    EXPECT_EQ(run_in(fixed, {}), value(6.5));
}

TEST(Matrix, AnUndefinedFormulaIsTheAnswerOfTheFirstMatchingRow) {
    // The first row has no conditions, so it always matches. When x is unbound its formula is
    // undefined, and that is the answer instead of falling through to row 1. With x=1 it gives
    // x+1=2.
    const Matrix matrix({MatrixRow{{}, formula("x + 1")}, MatrixRow{{}, 2.0}});
    EXPECT_EQ(run_in(matrix, {}), ProcessResult::annotated_undefined("Varible x is missing"));
    EXPECT_EQ(run_in(matrix, {{"x", 1}}), value(2));
}

TEST(Matrix, NoMatchSignalsBacktrackingUnderABacktrackingBranching) {
    using P = Predicate;
    // Procedure 3 backtracks over 1 then 2, procedure 4 is plain over 1 then 2, procedure 5
    // plainly reaches 1, and procedure 6 backtracks over 5 then 2.
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, quantity_matrix()));
    ASSERT_FALSE(vm.add_procedure(2, Matrix({MatrixRow{{C::QuantityInRange{20, 30}}, 3.0}})));
    ASSERT_FALSE(vm.add_procedure(3, MatchBacktrackingBranch{{{P::Otherwise{}, 1}, {P::Otherwise{}, 2}}}));
    ASSERT_FALSE(vm.add_procedure(4, MatchBranch{{{P::Otherwise{}, 1}, {P::Otherwise{}, 2}}}));
    // Plain branching in between: the matrix still runs at the backtracking level and signals.
    ASSERT_FALSE(vm.add_procedure(5, MatchBranch{{{P::Otherwise{}, 1}}}));
    ASSERT_FALSE(vm.add_procedure(6, MatchBacktrackingBranch{{{P::Otherwise{}, 5}, {P::Otherwise{}, 2}}}));

    // 15 takes matrix 1's second row, giving 4.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(15), 3), value(4));
    // Matrix 1 has no row for 25 and signals, so the branching moves on to matrix 2, where [20,
    // 30) gives 3.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(25), 3), value(3));
    // Neither matrix holds 35, so the backtracking branching itself runs out of branches.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(35), 3), ProcessResult::annotated_undefined(kNoMatchingBranchTitle));
    // Under a plain branching the first Otherwise is final, so the missing row is the ordinary
    // undefined answer.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(25), 4), kNoRow);
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(25), 6), value(3));
}

// Row i wants k == i%3 and quantity in [i, i+1). It binds base=i and computes base*10+q. Procedure
// 2 supplies q=0.5 through SetFallback.
TEST(Matrix, CopiesAndParallelExecutionsAgree) {
    std::vector<MatrixRow> rows;
    for (int i = 0; i < 30; ++i)
        rows.push_back(MatrixRow{{C::AttributeIs{"k", Totalized(i % 3)}, C::QuantityInRange{double(i), double(i + 1)},
                                  MatrixCell::Variable{"base", double(i)}},
                                 formula("base * 10 + q")});
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, Matrix(rows)));
    ASSERT_FALSE(vm.add_procedure(2, SetFallback{{{"q", 0.5}}, 1}));
    // The batch runs on a copy while the single runs use the original, so the two must not share
    // results.
    const VM copy = vm;
    std::vector<UnitaryDemand> storage;
    // Demand i has quantity i%31 + 0.5 and k = i%3. For example, i=4 gives 4.5 with k=1, and i=30
    // gives 30.5, above every row.
    for (int i = 0; i < 3000; ++i) storage.push_back(demand(i % 31 + 0.5, {{"k", Totalized(i % 3)}}));
    std::vector<const UnitaryDemand*> demands;
    for (const auto& d : storage) demands.push_back(&d);
    const auto results = execute_batch(copy, 2, demands);
    for (std::size_t i = 0; i < storage.size(); ++i) {
        // The quantity's whole part is the only row whose range can hold it. That row is hit when
        // it exists (below 30) and its i%3 equals the demand's k. For example, i=4 gives row 4 and
        // 40.5.
        const int row = static_cast<int>(storage[i].quantity());
        const bool hit = row < 30 && row % 3 == static_cast<int>(i % 3);
        const ProcessResult single = calvora::testing::execute_both(vm, storage[i], 2);
        EXPECT_EQ(single, hit ? value(row * 10 + 0.5) : kNoRow) << i;
        // A batch result carries the value when the single run gave one, and nullopt otherwise.
        EXPECT_EQ(results[i], single.is_value() ? BatchResult(single.as_value()) : std::nullopt) << i;
    }
}

// Two short strings under one key hash, found by search: the only way to make the index hand
// a demand a row that wants a different string than the demand's.
std::pair<std::string, std::string> colliding_keys() {
    // Hashes K0, K1, ... until two keys share a hash, then returns the earlier key and the new
    // one. With a 32-bit hash and distinct keys, a repeat is bound to come.
    std::unordered_map<std::uint32_t, std::string> seen;
    for (int i = 0;; ++i) {
        std::string key = "K" + std::to_string(i);
        auto [it, fresh] = seen.try_emplace(Matrix::key_hash(key), key);
        if (!fresh) return {it->second, key};
    }
}

// The first row whose conditions all hold, by each condition's own test: what the index must
// give whatever shortcut it takes.
std::size_t first_by_scan(const Matrix& matrix, const UnitaryDemand& d) {
    // A fresh snapshot per row. Cells that are not conditions, such as bindings, are skipped. A
    // miss returns rows().size(), the value the tests below also expect from first_match.
    for (std::size_t i = 0; i < matrix.rows().size(); ++i) {
        AttributeSnapshot snapshot(d, matrix.attributes());
        bool all = true;
        for (const MatrixCell& cell : matrix.rows()[i].cells)
            if (const auto* c = std::get_if<MatrixCondition>(&cell.alternative)) all = all && c->matches(d, snapshot);
        if (all) return i;
    }
    return matrix.rows().size();
}

std::size_t first_by_index(const Matrix& matrix, const UnitaryDemand& d) {
    // The matrix's own search, whichever shortcut it takes, fed the same snapshot the scan uses.
    AttributeSnapshot snapshot(d, matrix.attributes());
    return matrix.first_match(d, snapshot);
}

// Keyed rows: each case's rows come before a dozen rows of other articles, enough for the matrix
// to index them, and the case's demand must find its expected row (kMiss: none).
TEST(Matrix, KeyedLookUpKeepsTheFirstMatchInRowOrder) {
    // Marks a case with no matching row. It is turned into rows().size() before comparing.
    constexpr std::size_t kMiss = std::numeric_limits<std::size_t>::max();
    const auto [twin_a, twin_b] = colliding_keys();
    ASSERT_NE(twin_a, twin_b);
    ASSERT_EQ(Matrix::key_hash(twin_a), Matrix::key_hash(twin_b));
    auto is = [](std::string a) -> MatrixCell { return C::AttributeIs{"article", std::move(a)}; };
    // Keys of 15 and 16 bytes, on either side of sixteen, used in the length cases.
    const std::string fifteen(15, 'x'), sixteen(16, 'x');
    const std::string long_text = "\u65e5\u672c\u8a9e\u306e\u9577\u3044\u8a18\u4e8b\u756a\u53f7";  // 30 bytes
    const struct {
        const char* name;
        std::vector<std::vector<MatrixCell>> rows;
        std::optional<TypedValue> article;
        double quantity;
        std::size_t expected;
    } cases[] = {
        {"the key alone", {{is("A")}, {is("B")}}, std::string("B"), 1, 1},
        {"a prefix is another key", {{is("AB")}, {is("ABC")}}, std::string("AB"), 1, 0},
        {"a longer key is another key", {{is("AB")}}, std::string("ABC"), 1, kMiss},
        {"the empty key", {{is("A")}, {is("")}}, std::string(""), 1, 1},
        {"duplicate keys: the first", {{is("A")}, {is("A")}}, std::string("A"), 1, 0},
        {"duplicate keys: the first that holds", {{is("A"), C::QuantityInRange{0, 5}}, {is("A")}}, std::string("A"), 9, 1},
        {"duplicate keys, none holds", {{is("A"), C::QuantityIs{1}}, {C::QuantityIs{2}, is("A")}}, std::string("A"), 3,
         kMiss},
        {"an unkeyed row before the key", {{C::QuantityInRange{100, 200}}, {is("A")}}, std::string("A"), 150, 0},
        {"an unkeyed row before, not holding", {{C::QuantityInRange{100, 200}}, {is("A")}}, std::string("A"), 1, 1},
        {"an unkeyed row after the key", {{is("A")}, {}}, std::string("A"), 1, 0},
        {"the key fails, an unkeyed row after holds", {{is("A")}, {}}, std::string("B"), 1, 1},
        {"the key wanted twice, differently", {{is("A"), is("B")}, {is("B")}}, std::string("B"), 1, 1},
        {"a number under the key's name", {{is("A")}, {C::AttributeIs{"article", Totalized(7)}}}, Totalized(7), 1, 1},
        {"a number, no string row takes it", {{is("7")}}, Totalized(7), 1, kMiss},
        {"no article at all", {{is("A")}, {C::QuantityIs{1}}}, std::nullopt, 1, 1},
        {"colliding keys, the second wanted", {{is(twin_a)}, {is(twin_b)}}, twin_b, 1, 1},
        {"colliding keys, the first wanted", {{is(twin_a)}, {is(twin_b)}}, twin_a, 1, 0},
        {"colliding keys with an unkeyed row between", {{is(twin_a)}, {C::QuantityIs{5}}, {is(twin_b)}}, twin_b, 1, 2},
        {"a key of 15 bytes", {{is(fifteen + "")}, {is(sixteen)}}, fifteen, 1, 0},
        {"a key of 16 bytes", {{is(fifteen)}, {is(sixteen)}}, sixteen, 1, 1},
        {"16 bytes against 15 and one", {{is(sixteen)}}, fifteen + "y", 1, kMiss},
        {"a long Unicode key", {{is(long_text.substr(0, 27))}, {is(long_text)}}, long_text, 1, 1},
        {"composed and decomposed are different bytes", {{is("caf\u00e9")}, {is("cafe\u0301")}},
         std::string("cafe\u0301"), 1, 1},
        {"a key with a zero byte", {{is(std::string("A\0B", 3))}, {is("A")}}, std::string("A"), 1, 1},
    };
    // A dozen other articles leave the matrix within the row masks' reach, seventy past it, where
    // the key index takes over.
    for (const int others : {12, 70})
    for (const auto& c : cases) {
        std::vector<MatrixRow> rows;
        // The case's rows come first, and each one's result is its own index, so run's value names
        // the row.
        for (const auto& cells : c.rows) rows.push_back(MatrixRow{cells, double(rows.size())});
        const std::size_t own = rows.size();
        // The filler rows want other articles and give 100 + i, so they never hold for the case's
        // demand.
        for (int i = 0; i < others; ++i) rows.push_back(MatrixRow{{is("other-" + std::to_string(i))}, 100.0 + i});
        const Matrix matrix(rows);
        AttrMap attrs;
        if (c.article) attrs.insert_or_assign("article", *c.article);
        const UnitaryDemand d = demand(c.quantity, attrs);
        const std::size_t expected = c.expected == kMiss ? rows.size() : c.expected;
        // Guards the table: an expected row must be one of the case's own rows.
        ASSERT_LT(c.expected == kMiss ? 0 : c.expected, own) << c.name;
        EXPECT_EQ(first_by_index(matrix, d), expected) << c.name;
        EXPECT_EQ(first_by_scan(matrix, d), expected) << c.name;
        EXPECT_EQ(run(matrix, d), c.expected == kMiss ? kNoRow : value(double(c.expected))) << c.name;
        // Every other article still finds its own row behind the case's rows.
        attrs.insert_or_assign("article", std::string("other-7"));
        const UnitaryDemand other = demand(c.quantity, attrs);
        EXPECT_EQ(first_by_index(matrix, other), first_by_scan(matrix, other)) << c.name;
    }
}

// Random keyed matrices (few distinct keys so that they repeat, colliding twins, unkeyed rows and
// rows with a second condition) against the plain scan, over demands of every kind.
TEST(Matrix, KeyedLookUpAgreesWithAScanOnRandomRows) {
    const auto [twin_a, twin_b] = colliding_keys();
    const std::vector<std::string> keys{"a", "b", "c", "d", "e", "f", twin_a, twin_b, std::string(20, 'k'), ""};
    // A fixed seed makes every round repeat the same way.
    std::mt19937 random(26);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int round = 0; round < 200; ++round) {
        std::vector<MatrixRow> rows;
        // Between 8 and 127 rows.
        const std::size_t n = 8 + pick(120);  // both sides of the row masks' 64 rows
        for (std::size_t r = 0; r < n; ++r) {
            std::vector<MatrixCell> cells;
            // Shapes 0 to 6 want a string key, and of these 1 and 4 also get a quantity range.
            // Shape 7 wants a number under "article" plus a range. Shapes 8 and 9 want no article.
            // Shape 9 always wants the zone, and any other shape does with one chance in four. The
            // zone goes in front, so the key is not the first cell.
            const std::size_t shape = pick(10);
            if (shape < 7) cells.push_back(C::AttributeIs{"article", keys[pick(keys.size())]});
            if (shape == 7) cells.push_back(C::AttributeIs{"article", Totalized(double(pick(3)))});
            if (shape % 3 == 1) cells.push_back(C::QuantityInRange{0, double(1 + pick(4))});
            if (shape == 9 || pick(4) == 0) cells.insert(cells.begin(), C::AttributeIs{"zone", std::string("Z")});
            rows.push_back(MatrixRow{cells, double(r)});
        }
        const Matrix matrix(rows);
        for (int k = 0; k < 30; ++k) {
            AttrMap attrs;
            // Kinds 0 to 9 carry a string key, 10 a number, and 11 no article.
            const std::size_t kind = pick(12);
            if (kind < keys.size()) attrs.insert_or_assign("article", keys[kind]);
            if (kind == keys.size()) attrs.insert_or_assign("article", Totalized(double(pick(3))));
            if (pick(2)) attrs.insert_or_assign("zone", std::string("Z"));
            // Whole quantities 0 to 5, so they land on the ranges' ends 1 to 5 and outside them.
            const UnitaryDemand d = demand(double(pick(6)), attrs);
            ASSERT_EQ(first_by_index(matrix, d), first_by_scan(matrix, d)) << "round " << round << ", demand " << k;
        }
    }
}

// Matrices of up to 64 rows are searched by masks of rows per condition column. Random rows over
// every kind of condition, drawing bounds and wanted values from small pools so that they repeat
// and meet (points on range ends, empty and reversed ranges, NaN and signed zero bounds, strings
// and numbers under one name, several conditions of a row in one column), against the plain scan
// on demands whose values sit on those bounds, between them, outside them, or are NaN, absent or
// of another type.
TEST(Matrix, RowMasksAgreeWithAScanOnRandomRows) {
    // A fixed seed makes every round repeat the same way.
    std::mt19937 random(37);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const double numbers[] = {-1.0, 0.0, -0.0, 1.0, 2.5, 4.0, kNaN, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    const BareDateTime dates[] = {kJan, kFeb, kMar, date(2024, 2, 1, 12), BareDateTime::from_epoch(
                                                                              kFeb.epoch_seconds(), 1)};
    const std::string texts[] = {"A", "B", "", "AB"};
    auto number = [&] { return numbers[pick(std::size(numbers))]; };
    auto day = [&] { return dates[pick(std::size(dates))]; };
    auto text = [&] { return texts[pick(std::size(texts))]; };
    for (int round = 0; round < 300; ++round) {
        std::vector<MatrixRow> rows;
        // Every third round draws up to 64 rows, and the rest up to 12.
        const std::size_t n = 1 + pick(round % 3 == 0 ? 64 : 12);
        for (std::size_t r = 0; r < n; ++r) {
            std::vector<MatrixCell> cells;
            // Up to three conditions per row. A row with none holds for every demand.
            for (std::size_t k = pick(4); k > 0; --k) {
                // Eleven choices: 0 to 8 map one to one, and 9 and 10 both take the default, an
                // AttributeIs string, under "zone" three times in four.
                switch (pick(11)) {
                    case 0: cells.push_back(C::DemandDateInRange{day(), day()}); break;
                    case 1: cells.push_back(C::DemandDateIs{day()}); break;
                    case 2: cells.push_back(C::StartDateInRange{day(), day()}); break;
                    case 3: cells.push_back(C::StartDateIs{day()}); break;
                    case 4: cells.push_back(C::QuantityInRange{number(), number()}); break;
                    case 5: cells.push_back(C::QuantityIs{number()}); break;
                    case 6: cells.push_back(C::AttributeInRange{"weight", Totalized(number()), Totalized(number())}); break;
                    case 7: cells.push_back(C::AttributeInRange{"zone", text(), text()}); break;
                    case 8: cells.push_back(C::AttributeIs{"weight", Totalized(number())}); break;
                    default: cells.push_back(C::AttributeIs{pick(4) ? "zone" : "weight", text()}); break;
                }
            }
            rows.push_back(MatrixRow{cells, double(r)});
        }
        const Matrix matrix(rows);
        for (int k = 0; k < 40; ++k) {
            AttrMap attrs;
            // 0 to 3 set a zone text, 4 a number, and 5 leaves the zone absent.
            if (const std::size_t zone = pick(6); zone < std::size(texts)) attrs.insert_or_assign("zone", texts[zone]);
            else if (zone == 4) attrs.insert_or_assign("zone", Totalized(number()));
            // Between the pools' values, and before or after all of them, as well as on them.
            const auto amount = [&] { return pick(3) ? number() : 0.5 * pick(12) - 1.25; };
            // Three times in four a pooled date, otherwise 1 June of 2023 or 2025.
            const auto when = [&] { return pick(4) ? day() : date(2023 + 2 * int(pick(2)), 6, 1); };
            // 0 and 1 set a numeric weight, 2 a text, and 3 leaves the weight absent.
            if (const std::size_t weight = pick(4); weight < 2) attrs.insert_or_assign("weight", Totalized(amount()));
            else if (weight == 2) attrs.insert_or_assign("weight", text());
            // amount's off-pool values step by 0.5 from -1.25 to 4.25. For example, pick 3 gives
            // 0.25, between the pooled 0 and 1.
            const UnitaryDemand d = demand(amount(), attrs, when(), when());
            ASSERT_EQ(first_by_index(matrix, d), first_by_scan(matrix, d)) << "round " << round << ", demand " << k;
        }
    }
}

}  // namespace
}  // namespace calvora
