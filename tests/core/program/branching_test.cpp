// Predicates, plain and backtracking branching, and the backtracking level's limit.
#include "core/program/branching.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/program/predicates.hpp"
#include "core/run/vm.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using P = Predicate;

using namespace calvora::testing;

// One row of the predicate table, evaluated directly on the demand without a VM.
struct PredicateCase {
    const char* name;
    Predicate predicate;
    UnitaryDemand demand;
    bool expected;
};

// Quantity bounds are optional and half-open, and NaN fails any bound but passes when there are
// none. Validity tests the date, while StartDate tests the start date. Types order numbers below
// date-times and strings above numbers, and strings compare by bytes.
TEST(Predicate, RangesAreHalfOpenAndAttributesMustBePresent) {
    const PredicateCase cases[] = {
        {"quantity just below an upper bound", P::Quantity{std::nullopt, 10.0}, demand(9.999), true},
        {"quantity on the upper bound", P::Quantity{std::nullopt, 10.0}, demand(10.0), false},
        {"quantity on the lower bound", P::Quantity{10.0, std::nullopt}, demand(10.0), true},
        {"quantity below the lower bound", P::Quantity{10.0, std::nullopt}, demand(9.999), false},
        {"lower above upper never holds", P::Quantity{5.0, 1.0}, demand(3.0), false},
        {"NaN quantity fails a bound", P::Quantity{std::nullopt, 10.0}, demand(kNaN), false},
        {"NaN quantity fails a lower bound", P::Quantity{0.0, std::nullopt}, demand(kNaN), false},
        {"NaN quantity passes no bounds", P::Quantity{}, demand(kNaN), true},
        {"validity on its lower bound", P::Validity{kJan, kFeb}, demand(1, {}, kJan), true},
        {"validity on its upper bound", P::Validity{kJan, kFeb}, demand(1, {}, kFeb), false},
        {"validity tests the date, not the start date", P::Validity{kJan, kFeb}, demand(1, {}, kJan, kMar), true},
        {"start date tests the start date", P::StartDate{kJan, kFeb}, demand(1, {}, kJan, kMar), false},
        {"start date on its lower bound", P::StartDate{kFeb, std::nullopt}, demand(1, {}, kJan, kFeb), true},
        {"start date just before the bound", P::StartDate{kFeb, std::nullopt}, demand(1, {}, kJan, date(2024, 1, 31, 23)),
         false},
        {"range on a missing attribute, no bounds", P::AttributeInRange{"a", {}, {}}, demand(1), false},
        {"range on a present attribute, no bounds", P::AttributeInRange{"a", {}, {}},
         demand(1, {{"a", std::string("x")}}), true},
        {"number in a number range", P::AttributeInRange{"a", Totalized(1), Totalized(10)},
         demand(1, {{"a", Totalized(1)}}), true},
        {"number on the upper bound", P::AttributeInRange{"a", Totalized(1), Totalized(10)},
         demand(1, {{"a", Totalized(10)}}), false},
        {"a str is above every number upper bound", P::AttributeInRange{"a", std::nullopt, Totalized(1e300)},
         demand(1, {{"a", std::string("1")}}), false},
        {"a str is above every number lower bound", P::AttributeInRange{"a", Totalized(1e300), std::nullopt},
         demand(1, {{"a", std::string("1")}}), true},
        {"a number is below a date-time lower bound", P::AttributeInRange{"a", TypedValue(kJan), std::nullopt},
         demand(1, {{"a", Totalized(1e300)}}), false},
        {"strings order by bytes", P::AttributeInRange{"a", std::string("b"), std::string("c")},
         demand(1, {{"a", std::string("bz")}}), true},
        {"match a float against 5", P::MatchesAttributes{"a", Totalized(5)}, demand(1, {{"a", Totalized(5.0)}}), true},
        {"a string 5 is not the number 5", P::MatchesAttributes{"a", Totalized(5)},
         demand(1, {{"a", std::string("5")}}), false},
        {"a NaN attribute matches a number", P::MatchesAttributes{"a", Totalized(5)}, demand(1, {{"a", Totalized(kNaN)}}),
         true},
        {"match on a missing attribute", P::MatchesAttributes{"a", Totalized(5)}, demand(1, {{"b", Totalized(5)}}), false},
        {"match a reference", P::MatchesAttributes{"a", ExternalObject{"m", 2}},
         demand(1, {{"a", ExternalObject{"m", 2}}}), true},
        {"references differ by id", P::MatchesAttributes{"a", ExternalObject{"m", 2}},
         demand(1, {{"a", ExternalObject{"m", 3}}}), false},
        {"otherwise", P::Otherwise{}, demand(kNaN), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.predicate.execute_predicate(c.demand), c.expected) << c.name;
}

ProcessResult value(double x) { return ProcessResult::value(x); }
ProcessResult undefined(const char* title) { return ProcessResult::annotated_undefined(title); }

// A small program: constants 1, 2 and 3 under their own indices, an undefined procedure (9) and a
// source that always signals backtracking when run under a backtracking branching (10: an empty
// backtracking branching, which is exhausted at level 2 or more).
class Branching : public ::testing::Test {
protected:
    void SetUp() override {
        // Procedures 1 to 3 return their own index as a constant, so each answer shows which
        // branch ran.
        for (int i = 1; i <= 3; ++i) ASSERT_FALSE(vm.add_procedure(i, ReturnConstant{double(i)}));
        ASSERT_FALSE(vm.add_procedure(9, ReturnUndefined{"inner"}));
        // An empty backtracking branching: run under another backtracking branching, it signals.
        ASSERT_FALSE(vm.add_procedure(kSignal, MatchBacktrackingBranch{}));
    }
    ProcessResult run(ProcedureIndex entry, const UnitaryDemand& d = demand(1)) const { return calvora::testing::execute_both(vm, d, entry); }
    // Registration must succeed, otherwise the test stops.
    void add(ProcedureIndex index, Procedure procedure) { ASSERT_FALSE(vm.add_procedure(index, std::move(procedure))); }

    static constexpr ProcedureIndex kSignal = 10;
    VM vm;
};

// Each pair becomes a branch with only an upper bound. Given increasing bounds, the branches split
// quantities into half-open bands: {5, 1}, {10, 2} sends q < 5 to 1 and 5 <= q < 10 to 2.
BranchList by_quantity(std::initializer_list<std::pair<double, ProcedureIndex>> upper_bounds) {
    BranchList branches;
    for (auto [upper, procedure] : upper_bounds) branches.push_back({P::Quantity{std::nullopt, upper}, procedure});
    return branches;
}

TEST_F(Branching, PlainBranchingTakesTheFirstMatchOrReportsNoMatch) {
    add(20, MatchBranch{by_quantity({{5, 1}, {10, 2}, {20, 3}})});
    EXPECT_EQ(run(20, demand(4)), value(1));
    // 5 fails the first band's exclusive bound, so the second branch answers.
    EXPECT_EQ(run(20, demand(5)), value(2));
    EXPECT_EQ(run(20, demand(19)), value(3));
    // Plain branching reports no match with kNoBranchMatchedTitle, which is a different title from
    // the backtracking one.
    EXPECT_EQ(run(20, demand(20)), undefined(kNoBranchMatchedTitle));
    add(21, MatchBranch{});
    EXPECT_EQ(run(21), undefined(kNoBranchMatchedTitle));
}

TEST_F(Branching, OtherwiseRunsOnlyWhenNoGivenBranchMatches) {
    BranchList branches = by_quantity({{5, 1}});
    branches.push_back({P::Otherwise{}, 3});
    add(20, MatchBranch{branches});
    add(21, MatchBacktrackingBranch{branches});
    // The same list under both kinds of branching: Otherwise is placed last, so it runs only after
    // quantity 6 misses the q < 5 band.
    for (ProcedureIndex entry : {20, 21}) {
        EXPECT_EQ(run(entry, demand(4)), value(1));
        EXPECT_EQ(run(entry, demand(6)), value(3));
    }
}

TEST_F(Branching, BacktrackingMovesPastSignalsToTheNextMatchingBranch) {
    // Quantity 4: branch 1 signals, branch 2 does not match, branch 3 answers.
    add(20, MatchBacktrackingBranch{{{P::Otherwise{}, kSignal}, {P::Quantity{5.0, std::nullopt}, 1}, {P::Otherwise{}, 2}}});
    EXPECT_EQ(run(20, demand(4)), value(2));
    // Both branches signal, so the branching is exhausted and reports kNoMatchingBranchTitle.
    add(21, MatchBacktrackingBranch{{{P::Otherwise{}, kSignal}, {P::Otherwise{}, kSignal}}});
    EXPECT_EQ(run(21), undefined(kNoMatchingBranchTitle));
    add(22, MatchBacktrackingBranch{by_quantity({{5, 1}})});
    // At the top level, a backtracking branching with no matching branch gives an undefined
    // answer.
    EXPECT_EQ(run(22, demand(7)), undefined(kNoMatchingBranchTitle));
    EXPECT_EQ(run(kSignal), undefined(kNoMatchingBranchTitle)) << "an empty branching at level 1";
}

TEST_F(Branching, AnUndefinedAnswerEndsTheSearch) {
    add(20, MatchBacktrackingBranch{{{P::Otherwise{}, 9}, {P::Otherwise{}, 1}}});
    // The undefined answer of procedure 9 is returned, and branch 1 is never tried.
    EXPECT_EQ(run(20), undefined("inner"));
}

TEST_F(Branching, PlainBranchingPassesSignalsOnButNeverRaisesOne) {
    add(20, MatchBranch{{{P::Otherwise{}, kSignal}}});      // passes the signal through
    add(21, MatchBranch{by_quantity({{0, 1}})});             // no match: undefined, no signal
    add(30, MatchBacktrackingBranch{{{P::Otherwise{}, 20}, {P::Otherwise{}, 2}}});
    add(31, MatchBacktrackingBranch{{{P::Otherwise{}, 21}, {P::Otherwise{}, 2}}});
    // The signal passes through plain branching 20 to branching 30, which then tries constant 2.
    EXPECT_EQ(run(30), value(2));
    // Plain branching 21's no-match is an ordinary answer, so branching 31 returns it instead of
    // trying constant 2.
    EXPECT_EQ(run(31), undefined(kNoBranchMatchedTitle));
}

TEST_F(Branching, AnExhaustedInnerBranchingLetsTheOuterOneContinue) {
    add(20, MatchBacktrackingBranch{{{P::Otherwise{}, kSignal}, {P::Quantity{std::nullopt, 5.0}, 1}}});
    add(30, MatchBacktrackingBranch{{{P::Otherwise{}, 20}, {P::Otherwise{}, 3}}});
    // At quantity 4, the inner branching recovers from the signal with its own second branch,
    // which returns 1.
    EXPECT_EQ(run(30, demand(4)), value(1));
    // At quantity 6, the inner branching has nothing left, so it signals, and the outer branching
    // answers 3.
    EXPECT_EQ(run(30, demand(6)), value(3));
    // Environments and fallbacks keep the level: the signal still reaches the outer branching.
    add(21, SetEnv{{{"x", 1.0}}, 20});
    add(22, SetFallback{{{"y", 1.0}}, 21});
    add(31, MatchBacktrackingBranch{{{P::Otherwise{}, 22}, {P::Otherwise{}, 3}}});
    // The chain is 31 to 22 to 21 to 20. Neither SetFallback nor SetEnv absorbs the signal.
    EXPECT_EQ(run(31, demand(6)), value(3));
}

TEST_F(Branching, BacktrackingFramesKeepTheBindings) {
    add(20, GetVariable{"x", -1.0});
    // After the signalling branch, GetVariable still sees x = 5 rather than its default of -1.
    add(21, MatchBacktrackingBranch{{{P::Otherwise{}, kSignal}, {P::Otherwise{}, 20}}});
    add(22, SetEnv{{{"x", 5.0}}, 21});
    EXPECT_EQ(run(22), value(5));
}

TEST_F(Branching, RegistrationChecksEveryBranchInOrder) {
    // Index 7 is reported before 8 because branches are checked in order.
    EXPECT_EQ(vm.add_procedure(20, MatchBranch{{{P::Otherwise{}, 1}, {P::Otherwise{}, 7}, {P::Otherwise{}, 8}}}),
              RegistryError::missing(7));
    // Index 1 is already taken, yet the missing 8 is reported, so missing branches are checked
    // before duplicate indices.
    EXPECT_EQ(vm.add_procedure(1, MatchBacktrackingBranch{{{P::Otherwise{}, 2}, {P::Otherwise{}, 8}}}),
              RegistryError::missing(8));
    // With every branch present, the duplicate index is reported.
    EXPECT_EQ(vm.add_procedure(1, MatchBacktrackingBranch{{{P::Otherwise{}, 2}}}), RegistryError::duplicated(1));
    // A failed registration leaves nothing under index 20.
    EXPECT_EQ(vm.find(20), nullptr);
}

// `depth` backtracking branchings, each the only branch of the next; the innermost one's only
// branch runs `leaf`. Returns the outermost index.
ProcedureIndex nest_backtracking(VM& vm, ProcedureIndex leaf, int depth, ProcedureIndex first_index) {
    // Starts from the leaf, and each new branching wraps the one added just before it.
    ProcedureIndex inner = leaf;
    for (int i = 0; i < depth; ++i) {
        const ProcedureIndex index = first_index + static_cast<ProcedureIndex>(i);
        EXPECT_FALSE(vm.add_procedure(index, MatchBacktrackingBranch{{{P::Otherwise{}, inner}}}));
        inner = index;
    }
    return inner;
}

TEST_F(Branching, NestingIsLimitedByTheEightBitLevel) {
    const int max = ProcessFrame::kMaxBacktrackingLevel;
    // Exactly the maximum number of levels still answers.
    EXPECT_EQ(run(nest_backtracking(vm, 1, max, 1000)), value(1));
    // The innermost branching is exhausted at the deepest level; the signal climbs every level.
    EXPECT_EQ(run(nest_backtracking(vm, kSignal, max - 1, 2000)), undefined(kNoMatchingBranchTitle));
    // One more level cannot be represented: refused as an undefined result, not a crash.
    EXPECT_EQ(run(nest_backtracking(vm, 1, max + 1, 3000)), undefined(kBacktrackingTooDeepTitle));
    // Far deeper than the limit, with a signal at the bottom.
    const ProcedureIndex deep = nest_backtracking(vm, kSignal, 1000, 4000);
    EXPECT_EQ(run(deep), undefined(kBacktrackingTooDeepTitle));
    // An outer alternative is not tried: the refusal is an answer, not a signal.
    add(5000, MatchBacktrackingBranch{{{P::Otherwise{}, deep}, {P::Otherwise{}, 2}}});
    // The too-deep answer is returned as is, and the alternative constant 2 is never tried.
    EXPECT_EQ(run(5000), undefined(kBacktrackingTooDeepTitle));
}

}  // namespace
}  // namespace calvora
