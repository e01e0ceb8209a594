// The procedures price lists are written with beyond lookups: the demand's quantity, the smallest
// and largest of several values, branching on a computed value, and decimal formulas and matrices
// that round on the decimal result.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "core/program/branching.hpp"
#include "core/run/vm.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using namespace calvora::testing;

// Tests the procedures that pricing is built from: Minimum and Maximum over subprocedures,
// GetQuantity, MatchValueBranch on a computed value with and without backtracking, and decimal
// formulas and matrices. base_program supplies procedures 1 to 6, each test adds its own from 10
// upward, and results are checked through execute_both or a Trace. The decimal tests contrast
// rounding the exact decimal product with rounding the double.
ProcessResult value(double x) { return ProcessResult::value(x); }
ProcessResult undefined(const char* title) { return ProcessResult::annotated_undefined(title); }
const ProcessOutcome kSignal = ProcessError{BacktrackingSignal{}};

// A small program: 1 the quantity, 2 a constant 50, 3 undefined "A", 4 undefined "B", 5 a matrix
// with no row (a backtracking signal under a backtracking branching), 6 the constant 5.
VM base_program() {
    VM vm;
    EXPECT_FALSE(vm.add_procedure(1, GetQuantity{}));
    EXPECT_FALSE(vm.add_procedure(2, ReturnConstant{50.0}));
    EXPECT_FALSE(vm.add_procedure(3, ReturnUndefined{"A"}));
    EXPECT_FALSE(vm.add_procedure(4, ReturnUndefined{"B"}));
    EXPECT_FALSE(vm.add_procedure(5, Matrix{}));
    EXPECT_FALSE(vm.add_procedure(6, ReturnConstant{5.0}));
    return vm;
}

struct SelectionCase {
    const char* name;
    Procedure procedure;
    double quantity;
    ProcessResult expected;
};

// In Minimum{{1, 4, 3}} the first undefined in list order wins, giving "B" because 4 precedes 3.
// Maximum{{2, 3}} returns "A" even though 50 came before it.
TEST(Selection, SmallestOrLargestWithTheFirstUndefinedWinning) {
    const SelectionCase cases[] = {
        {"min below", Minimum{{1, 2}}, 7, value(7)},
        {"min above", Minimum{{1, 2}}, 70, value(50)},
        {"max below", Maximum{{1, 2}}, 7, value(50)},
        {"max of one", Maximum{{1}}, -3, value(-3)},
        {"first undefined wins", Minimum{{1, 4, 3}}, 7, undefined("B")},
        {"undefined after values", Maximum{{2, 3}}, 7, undefined("A")},
        {"quantity itself", GetQuantity{}, 2.5, value(2.5)},
    };
    for (const auto& c : cases) {
        VM vm = base_program();
        ASSERT_FALSE(vm.add_procedure(10, c.procedure)) << c.name;
        EXPECT_EQ(calvora::testing::execute_both(vm, demand(c.quantity), 10), c.expected) << c.name;
    }
}

TEST(Selection, RefusesMissingSubprocedures) {
    VM vm = base_program();
    // add_procedure refuses an index that names no procedure, reporting that index, whether it is
    // a source or a branch target.
    EXPECT_EQ(vm.add_procedure(10, Minimum{{1, 99}}), RegistryError::missing(99));
    EXPECT_EQ(vm.add_procedure(10, MatchValueBranch{98, {}, false}), RegistryError::missing(98));
    EXPECT_EQ(vm.add_procedure(10, MatchValueBranch{1, {{Predicate::Otherwise{}, 97}}, false}), RegistryError::missing(97));
}

// "Orders under 50.00 pay 5.00 handling": a value branching on the order value (quantity × 10)
// adds the handling below 50.
VM handling_program(bool backtracking, ProcedureIndex below_target = 11) {
    // 10 is the order value, quantity * 10. 11 adds procedure 6's handling of 5.
    VM vm = base_program();
    EXPECT_FALSE(vm.add_procedure(10, FormulaProcedure{formula("#1 * 10"), {1}}));
    EXPECT_FALSE(vm.add_procedure(11, FormulaProcedure{formula("#1 + #2"), {10, 6}}));
    // [-, 50) goes to below_target and [50, -) returns the order value itself.
    BranchList branches = {{Predicate::Value{std::nullopt, 50.0}, below_target},
                           {Predicate::Value{50.0, std::nullopt}, 10}};
    EXPECT_FALSE(vm.add_procedure(20, MatchValueBranch{10, branches, backtracking}));
    return vm;
}

TEST(ValueBranching, HalfOpenRangesOnTheComputedValue) {
    const VM vm = handling_program(false);
    // 4.9 gives 49, below 50, so the handling is added: 54.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(4.9), 20), value(54.0));
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(5), 20), value(50.0));  // 50 is in [50, ...), not below it
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(12), 20), value(120.0));
    // NaN * 10 is NaN, which falls in neither range.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(kNaN), 20), undefined(kNoBranchMatchedTitle));  // NaN is in no range
}

TEST(ValueBranching, UndefinedSourceAndSignalsPassThrough) {
    VM vm = base_program();
    ASSERT_FALSE(vm.add_procedure(20, MatchValueBranch{3, {{Predicate::Otherwise{}, 2}}, false}));
    // An undefined source is returned as it is, before any branch is tried.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(1), 20), undefined("A"));
    // A source that signals under an enclosing backtracking branching hands over to the next branch.
    ASSERT_FALSE(vm.add_procedure(21, MatchValueBranch{5, {{Predicate::Otherwise{}, 2}}, false}));
    ASSERT_FALSE(vm.add_procedure(22, MatchBacktrackingBranch{{{Predicate::Otherwise{}, 21}, {Predicate::Otherwise{}, 6}}}));
    // Source 5 is the rowless matrix. Its signal passes through 21's plain branching to 22, which
    // takes procedure 6.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(1), 22), value(5.0));
    // Without an enclosing backtracking branching, the same matrix answers with the no-row
    // undefined.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(1), 21), undefined(kNoMatchingRowTitle));
    ASSERT_FALSE(vm.add_procedure(23, Minimum{{2, 5}}));
    ASSERT_FALSE(vm.add_procedure(24, MatchBacktrackingBranch{{{Predicate::Otherwise{}, 23}, {Predicate::Otherwise{}, 6}}}));
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(1), 24), value(5.0));
}

TEST(ValueBranching, BacktrackingTriesTheNextMatchingBranch) {
    // Below 50 leads to the rowless matrix 5.
    VM vm = handling_program(true, 5);  // below 50: the matrix without rows, which backtracks
    BranchList branches = {{Predicate::Value{std::nullopt, 50.0}, 5}, {Predicate::Value{std::nullopt, 100.0}, 6}};
    ASSERT_FALSE(vm.add_procedure(30, MatchValueBranch{10, branches, true}));
    // 1 gives 10. The first branch [-, 50) reaches the matrix, which signals. The second, [-,
    // 100), also holds 10 and returns 5.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(1), 30), value(5.0));
    // In 20 the other branch wants 50 or more, which 10 is not, so no branch is left.
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(1), 20), undefined(kNoMatchingBranchTitle));
    Trace trace;
    vm.execute(demand(1), 30, trace);
    ASSERT_EQ(trace.steps().size(), 5u);  // the branching, its source and the quantity, both branches
    EXPECT_EQ(trace.steps()[0].kind, "value_branch");
    EXPECT_EQ(trace.steps()[0].branch, 1u);
    EXPECT_EQ(trace.steps()[0].backtracks, 1u);
}

struct DecimalCase {
    const char* name;
    const char* code;
    std::optional<DecimalRounding> rounding;
    double expected;
};

TEST(DecimalFormula, RoundsTheDecimalValue) {
    using M = RoundingMethod;
    const double inf = std::numeric_limits<double>::infinity();
    // Decimally 41.30 * 0.95 is exactly 39.235, giving 39.24 half up and 39.23 down. 4.60 * 0.975
    // is 4.485, giving 4.49.
    const DecimalCase cases[] = {
        {"half-cent tie", "41.30 * 0.95", DecimalRounding{2, M::HalfUp}, 39.24},
        {"second tie", "4.60 * 0.975", DecimalRounding{2, M::HalfUp}, 4.49},
        {"down", "41.30 * 0.95", DecimalRounding{2, M::Down}, 39.23},
        {"a variable and a substep", "#1 * rate", DecimalRounding{2, M::HalfUp}, 39.24},
        {"no rounding", "0.1 + 0.2", std::nullopt, 0.3},
        {"division by zero computes in floating point", "1 / 0", DecimalRounding{2, M::HalfUp}, inf},
        {"zero over zero is not a number either way", "0 / 0 * 0 + 1.005", std::nullopt,
         std::numeric_limits<double>::quiet_NaN()},
    };
    for (const auto& c : cases) {
        VM vm;
        ASSERT_FALSE(vm.add_procedure(1, ReturnConstant{41.3}));
        ASSERT_FALSE(vm.add_procedure(2, DecimalFormulaProcedure{formula(c.code), {1}, {c.rounding}}));
        // Procedure 3 binds rate to 0.95 around the formula, and #1 refers to procedure 1's 41.3.
        ASSERT_FALSE(vm.add_procedure(3, SetEnv{Environment{{"rate", 0.95}}, 2}));
        const ProcessResult got = calvora::testing::execute_both(vm, demand(1), 3);
        ASSERT_TRUE(got.is_value()) << c.name;
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got.as_value())) << c.name;
        else
            EXPECT_EQ(got.as_value(), c.expected) << c.name;
    }
    // The same formula in floating point misses the tie: what the decimal procedures are for.
    EXPECT_EQ(round(RoundingMethod::HalfUp, 41.3 * 0.95, 2), 39.23);
}

TEST(DecimalMatrix, RowResultsComputeInDecimal) {
    std::vector<MatrixRow> rows;
    // The row binds unit to 41.3, so the decimal result is 39.235, which rounds to 39.24.
    rows.push_back(MatrixRow{{MatrixCondition{MatrixCondition::QuantityInRange{0, 10}}, MatrixCell::Variable{"unit", 41.3}},
                             formula("unit * 0.95")});
    rows.push_back(MatrixRow{{}, 2.675});
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, DecimalMatrix{Matrix(rows), {DecimalRounding{2, RoundingMethod::HalfUp}}}));
    // The same rows as a plain matrix, whose result stays the double product, unrounded.
    ASSERT_FALSE(vm.add_procedure(2, Matrix(rows)));
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(1), 1), value(39.24));
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(20), 1), value(2.68));  // a fixed result at its shortest form, 2.675
    EXPECT_EQ(calvora::testing::execute_both(vm, demand(1), 2), value(41.3 * 0.95));
}

}  // namespace
}  // namespace calvora
