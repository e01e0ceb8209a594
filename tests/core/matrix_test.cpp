// Matrix procedures: the eight conditions, row search, row bindings and formulas, and the answer
// when no row matches, at the top and under backtracking branchings.
#include "core/matrix.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "core/branching.hpp"
#include "core/vm.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using C = MatrixCondition;

using namespace calvora::testing;

ProcessResult value(double x) { return ProcessResult::value(x); }
const ProcessResult kNoRow = ProcessResult::annotated_undefined(kNoMatchingRowTitle);

// Registers `matrix` as procedure 1 on a fresh VM and runs `d` at the top level, outside any
// backtracking branching. A false registration result means no error.
ProcessResult run(const Matrix& matrix, const UnitaryDemand& d) {
    VM vm;
    EXPECT_FALSE(vm.add_procedure(1, matrix));
    return vm.execute(d, 1);
}

// One row of the condition table. `expected` says whether `condition` alone holds for `demand`.
struct ConditionCase {
    const char* name;
    MatrixCondition condition;
    UnitaryDemand demand;
    bool expected;
};

// Date and quantity ranges include their lower bound and exclude their upper bound. The third
// `demand` argument is the date and the fourth is the start (execution) date. QuantityIs allows an
// offset of 5e-10 but not 2e-9. NaN never satisfies a quantity condition. A string never falls
// inside a range of numbers.
TEST(MatrixCondition, ComparesExactlyAsSpecified) {
    const ConditionCase cases[] = {
        {"date on the start", C::DemandDateInRange{kJan, kFeb}, demand(1, {}, kJan), true},
        {"date on the end", C::DemandDateInRange{kJan, kFeb}, demand(1, {}, kFeb), false},
        {"date range ignores the start date", C::DemandDateInRange{kJan, kFeb}, demand(1, {}, kMar, kJan), false},
        {"start after end", C::DemandDateInRange{kFeb, kJan}, demand(1, {}, kJan), false},
        {"date is", C::DemandDateIs{kJan}, demand(1, {}, kJan, kMar), true},
        {"date is, an hour later", C::DemandDateIs{kJan}, demand(1, {}, date(2024, 1, 1, 1)), false},
        {"execution range tests the start date", C::ExecutionDateInRange{kJan, kFeb}, demand(1, {}, kMar, kJan),
         true},
        {"execution range on its end", C::ExecutionDateInRange{kJan, kFeb}, demand(1, {}, kJan, kFeb), false},
        {"execution date is", C::ExecutionDateIs{kMar}, demand(1, {}, kJan, kMar), true},
        {"execution date is not the date", C::ExecutionDateIs{kMar}, demand(1, {}, kMar, kJan), false},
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
    // Each condition becomes a one-row matrix with the fixed result 1.0. A holding condition
    // yields value 1, and a failing one yields the no-row answer.
    for (const auto& c : cases) {
        const Matrix matrix({MatrixRow{{c.condition}, 1.0}});
        EXPECT_EQ(run(matrix, c.demand), c.expected ? value(1) : kNoRow) << c.name;
    }
}

// attribute() points to the attribute's name for the two attribute conditions and is null for
// quantity and date conditions.
TEST(MatrixCondition, AttributeNamesOnlyForAttributeConditions) {
    EXPECT_EQ(*MatrixCondition(C::AttributeIs{"a", Totalized(1)}).attribute(), "a");
    EXPECT_EQ(*MatrixCondition(C::AttributeInRange{"b", Totalized(1), Totalized(2)}).attribute(), "b");
    EXPECT_EQ(MatrixCondition(C::QuantityIs{1}).attribute(), nullptr);
    EXPECT_EQ(MatrixCondition(C::DemandDateIs{kJan}).attribute(), nullptr);
}

// Two adjacent half-open bands share the bound 10. Quantities 0 to 10 (excluding 10) go to 5.0,
// and 10 to 20 (excluding 20) go to 4.0.
Matrix quantity_matrix() {
    return Matrix({
        MatrixRow{{C::QuantityInRange{0, 10}}, 5.0},
        MatrixRow{{C::QuantityInRange{10, 20}}, 4.0},
    });
}

TEST(Matrix, FirstMatchingRowWins) {
    const Matrix matrix = quantity_matrix();
    // 9.5 lies in the first band. 10 is excluded from the first band and so falls to the second.
    EXPECT_EQ(run(matrix, demand(9.5)), value(5));
    EXPECT_EQ(run(matrix, demand(10)), value(4));
    // 20 is outside both bands, and an empty matrix matches nothing, so both give the no-row
    // answer.
    EXPECT_EQ(run(matrix, demand(20)), kNoRow);
    EXPECT_EQ(run(Matrix(), demand(1)), kNoRow);
    // A last row without conditions catches everything the others leave.
    std::vector<MatrixRow> rows = quantity_matrix().rows();
    // A cell that only binds a variable is not a condition, so this row always holds. Because it
    // is appended last, it answers only when both bands fail: 20 gives 3, while 1 still gives 5.
    rows.push_back(MatrixRow{{MatrixCell::Variable{"x", 1}}, 3.0});
    EXPECT_EQ(run(Matrix(rows), demand(20)), value(3));
    EXPECT_EQ(run(Matrix(rows), demand(1)), value(5));
}

TEST(Matrix, AllConditionsOfARowMustHold) {
    const Matrix matrix({
        MatrixRow{{C::QuantityInRange{0, 10}, C::AttributeIs{"zone", std::string("A")}, C::DemandDateIs{kFeb}}, 1.0},
        MatrixRow{{C::AttributeIs{"zone", std::string("A")}, C::QuantityInRange{0, 10}}, 2.0},
        MatrixRow{{C::AttributeIs{"zone", std::string("B")}}, 3.0},
    });
    // Quantity 5, zone A and date February satisfy every condition of row 1.
    EXPECT_EQ(run(matrix, demand(5, {{"zone", std::string("A")}}, kFeb)), value(1));
    // A January date breaks row 1's date condition, so the search moves on to row 2.
    EXPECT_EQ(run(matrix, demand(5, {{"zone", std::string("A")}}, kJan)), value(2));
    // Quantity 50 fails rows 1 and 2, and zone A fails row 3.
    EXPECT_EQ(run(matrix, demand(50, {{"zone", std::string("A")}})), kNoRow);
    EXPECT_EQ(run(matrix, demand(50, {{"zone", std::string("B")}})), value(3));
    // Three conditions name `zone`, but attributes() lists each name once.
    EXPECT_EQ(matrix.attributes(), std::vector<std::string>{"zone"});
}

TEST(Matrix, EachAttributeHasItsOwnSlotBeyondTheInlineOnes) {
    // Forty attributes a0..a39; row i requires a_i == i, so only the right slot can match it.
    std::vector<MatrixRow> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back(MatrixRow{{C::AttributeIs{"a" + std::to_string(i), Totalized(i)}}, double(i)});
    const Matrix matrix(rows);
    // attributes() keeps first-appearance order, so the fortieth name is a39.
    ASSERT_EQ(matrix.attributes().size(), 40u);
    EXPECT_EQ(matrix.attributes()[39], "a39");
    // Probes both ends and a run of consecutive indices in the middle.
    for (int i : {0, 15, 16, 17, 39}) {
        AttrMap attrs;
        // Every attribute other than a_i is set to -1, so row i is the only row that can hold.
        for (int j = 0; j < 40; ++j) attrs.insert_or_assign("a" + std::to_string(j), Totalized(j == i ? j : -1));
        EXPECT_EQ(run(matrix, demand(1, attrs)), value(i)) << i;
    }
}

// A price list by article: most rows want one article's string, which lets the matrix try only
// that article's rows. Rows without such a condition, or wanting another type, may come first.
TEST(Matrix, RowsKeyedByAStringStayInRowOrder) {
    // Builds a condition requiring the `article` attribute to equal the given string.
    auto article = [](const char* a) { return C::AttributeIs{"article", std::string(a)}; };
    std::vector<MatrixRow> rows{
        MatrixRow{{article("A"), C::QuantityInRange{0, 5}}, 1.0},
        MatrixRow{{C::QuantityInRange{100, 200}}, 2.0},  // no article condition: before every later row
        MatrixRow{{article("B")}, 3.0},
        MatrixRow{{C::QuantityInRange{0, 200}, article("A")}, 4.0},  // the key need not come first
        MatrixRow{{C::AttributeIs{"article", Totalized(7)}}, 5.0},   // a number, not a string
        MatrixRow{{article("A"), article("B")}, 6.0},                // can never hold
    };
    // Twelve keyed rows, C0 to C11, answer 10 plus their index.
    for (int i = 0; i < 12; ++i)
        rows.push_back(MatrixRow{{article(("C" + std::to_string(i)).c_str())}, 10.0 + i});
    // A range row after the keyed rows. It catches strings from "C" up to, but excluding, "D" that
    // no keyed row matched, such as "Cx".
    rows.push_back(MatrixRow{{C::AttributeInRange{"article", std::string("C"), std::string("D")}}, 30.0});
    // An empty row matches every demand and ends the list.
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
    VM vm;
    EXPECT_FALSE(vm.add_procedure(1, matrix));
    EXPECT_FALSE(vm.add_procedure(2, SetEnv{std::move(environment), 1}));
    return vm.execute(demand(1), 2);
}

TEST(Matrix, RowVariablesOverrideTheFrameAndDefaultsFillIn) {
    // The Variable cell always sets x to 2. The Default cell supplies y = 4 only when the frame
    // lacks y.
    const Matrix matrix({MatrixRow{{MatrixCell::Variable{"x", 2}, MatrixCell::Default{"y", 4}}, formula("x * y")}});
    // The frame's y = 1 is kept: 2 * 1 = 2.
    EXPECT_EQ(run_in(matrix, {{"y", 1}}), value(2));
    // Without bindings, the default applies: 2 * 4 = 8.
    EXPECT_EQ(run_in(matrix, {}), value(8));
    // The frame's x = 5 is overridden by the row's 2, giving 2 * 4 = 8.
    EXPECT_EQ(run_in(matrix, {{"x", 5}}), value(8));

    const Matrix both({MatrixRow{{MatrixCell::Variable{"x", 1}, MatrixCell::Default{"x", 9}}, formula("x")}});
    // When a Variable and a Default name the same variable, the Variable wins, giving 1.
    EXPECT_EQ(run_in(both, {}), value(1));
    const Matrix later({MatrixRow{{MatrixCell::Variable{"x", 1}, MatrixCell::Variable{"x", 3}}, formula("x")}});
    // Of two Variable cells, the later one wins over both the first cell and the frame's 7.
    EXPECT_EQ(run_in(later, {{"x", 7}}), value(3));
    // A fixed result ignores the bindings.
    const Matrix fixed({MatrixRow{{MatrixCell::Variable{"x", 1}}, 6.5}});
    EXPECT_EQ(run_in(fixed, {}), value(6.5));
}

TEST(Matrix, AnUndefinedFormulaIsTheAnswerOfTheFirstMatchingRow) {
    // Both rows lack conditions, so row 1 always matches, and row 2 is never reached.
    const Matrix matrix({MatrixRow{{}, formula("x + 1")}, MatrixRow{{}, 2.0}});
    // The formula's missing-variable result is returned as is. The search does not fall through to
    // row 2.
    EXPECT_EQ(run_in(matrix, {}), ProcessResult::annotated_undefined("Varible x is missing"));
    // The 2 comes from row 1 evaluating x + 1 with x = 1, not from row 2's constant.
    EXPECT_EQ(run_in(matrix, {{"x", 1}}), value(2));
}

TEST(Matrix, NoMatchSignalsBacktrackingUnderABacktrackingBranching) {
    using P = Predicate;
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, quantity_matrix()));
    ASSERT_FALSE(vm.add_procedure(2, Matrix({MatrixRow{{C::QuantityInRange{20, 30}}, 3.0}})));
    // Procedure 3 is a backtracking branching over matrices 1 and 2. Procedure 4 is a plain
    // branching over the same two matrices.
    ASSERT_FALSE(vm.add_procedure(3, MatchBacktrackingBranch{{{P::Otherwise{}, 1}, {P::Otherwise{}, 2}}}));
    ASSERT_FALSE(vm.add_procedure(4, MatchBranch{{{P::Otherwise{}, 1}, {P::Otherwise{}, 2}}}));
    // Plain branching in between: the matrix still runs at the backtracking level and signals.
    ASSERT_FALSE(vm.add_procedure(5, MatchBranch{{{P::Otherwise{}, 1}}}));
    ASSERT_FALSE(vm.add_procedure(6, MatchBacktrackingBranch{{{P::Otherwise{}, 5}, {P::Otherwise{}, 2}}}));

    // Quantity 15 matches the second band of matrix 1.
    EXPECT_EQ(vm.execute(demand(15), 3), value(4));
    // Quantity 25 finds no row in matrix 1, which signals backtracking, so matrix 2 answers 3.
    EXPECT_EQ(vm.execute(demand(25), 3), value(3));
    // Quantity 35 matches neither matrix, so both signal and the branching reports that it is
    // exhausted.
    EXPECT_EQ(vm.execute(demand(35), 3), ProcessResult::annotated_undefined(kNoMatchingBranchTitle));
    // Under plain branching, the matrix's failure is an ordinary answer, and matrix 2 is never
    // tried.
    EXPECT_EQ(vm.execute(demand(25), 4), kNoRow);
    // The failure of matrix 1 passes up through plain branching 5 to branching 6, which then tries
    // matrix 2.
    EXPECT_EQ(vm.execute(demand(25), 6), value(3));
}

TEST(Matrix, CopiesAndParallelExecutionsAgree) {
    std::vector<MatrixRow> rows;
    // Row i requires k = i % 3 and quantity in [i, i + 1). It binds base = i, and its formula adds
    // the fallback q = 0.5 from procedure 2.
    for (int i = 0; i < 30; ++i)
        rows.push_back(MatrixRow{{C::AttributeIs{"k", Totalized(i % 3)}, C::QuantityInRange{double(i), double(i + 1)},
                                  MatrixCell::Variable{"base", double(i)}},
                                 formula("base * 10 + q")});
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, Matrix(rows)));
    ASSERT_FALSE(vm.add_procedure(2, SetFallback{{{"q", 0.5}}, 1}));
    // The batch runs on this copy while the single executions use the original, so both must
    // agree.
    const VM copy = vm;
    std::vector<UnitaryDemand> storage;
    // Quantities run from 0.5 to 30.5, and k cycles through 0, 1 and 2.
    for (int i = 0; i < 3000; ++i) storage.push_back(demand(i % 31 + 0.5, {{"k", Totalized(i % 3)}}));
    std::vector<const UnitaryDemand*> demands;
    for (const auto& d : storage) demands.push_back(&d);
    const auto results = execute_batch(copy, 2, demands);
    for (std::size_t i = 0; i < storage.size(); ++i) {
        // Truncating the quantity gives the only row whose band contains it. For example, 4.5
        // gives row 4.
        const int row = static_cast<int>(storage[i].quantity());
        // A row matches only below 30 and when its index mod 3 equals k. For example, i = 4 gives
        // quantity 4.5 and k = 1, which hits row 4 with 40.5. For i = 31, quantity 0.5 and k = 1
        // miss row 0.
        const bool hit = row < 30 && row % 3 == static_cast<int>(i % 3);
        const ProcessResult single = vm.execute(storage[i], 2);
        EXPECT_EQ(single, hit ? value(row * 10 + 0.5) : kNoRow) << i;
        // A batch result holds the number for a value and nullopt for any other answer.
        EXPECT_EQ(results[i], single.is_value() ? BatchResult(single.as_value()) : std::nullopt) << i;
    }
}

}  // namespace
}  // namespace calvora
