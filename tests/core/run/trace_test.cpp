// Traced execution: one step per procedure visited, depth-first, with outcomes, the branch and
// row chosen and the backtracks caught; the result is the untraced one.
#include "core/run/trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/program/branching.hpp"
#include "core/run/vm.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using namespace calvora::testing;
using P = Predicate;
using C = MatrixCondition;

// What a test compares of a step: depth, procedure, kind, outcome, branch, row, backtracks.
struct Seen {
    std::uint32_t depth;
    ProcedureIndex procedure;
    std::string kind;
    StepOutcome outcome;
    std::optional<std::uint32_t> branch;
    std::optional<std::uint32_t> row;
    std::uint32_t backtracks;
    // The defaulted comparison covers every field, so each expected entry spells them all out,
    // with {} for an absent branch or row.
    bool operator==(const Seen&) const = default;
};

// The kind is copied into a std::string so that the comparison against the literals in the
// expected lists goes by text.
std::vector<Seen> seen(const Trace& trace) {
    std::vector<Seen> out;
    for (const TraceStep& s : trace.steps())
        out.push_back({s.depth, s.procedure, std::string(s.kind), s.outcome, s.branch, s.row, s.backtracks});
    return out;
}

// The typical request: a quantity matrix (1) under a backtracking date branching (3) whose
// otherwise branch is a list price (2), rounded (4).
VM typical() {
    VM vm;
    // Quantities from 0 to 10 price at 4.8 and from 10 to 20 at 4.5. A quantity past both rows
    // makes the matrix signal a backtrack.
    EXPECT_FALSE(vm.add_procedure(1, Matrix({MatrixRow{{C::QuantityInRange{0, 10}}, 4.8},
                                             MatrixRow{{C::QuantityInRange{10, 20}}, 4.5}})));
    EXPECT_FALSE(vm.add_procedure(2, ReturnConstant{9.99}));
    EXPECT_FALSE(vm.add_procedure(3, MatchBacktrackingBranch{{{P::Validity{kJan, std::nullopt}, 1}, {P::Otherwise{}, 2}}}));
    EXPECT_FALSE(vm.add_procedure(4, Round{2, RoundingMethod::HalfUp, 3}));
    return vm;
}

TEST(Trace, BacktrackingFromAMatrixToTheOtherwiseBranch) {
    const VM vm = typical();
    Trace trace;
    EXPECT_EQ(vm.execute(demand(50), 4, trace), ProcessResult::value(9.99));
    // Steps come in depth-first order with the parent first. The matrix fails at quantity 50, and
    // the branching counts one backtrack and reports branch 1, the otherwise branch, as taken. The
    // round passes on 9.99.
    const std::vector<Seen> expected = {
        {0, 4, "round", StepOutcome::Value, {}, {}, 0},
        {1, 3, "backtracking_branch", StepOutcome::Value, 1, {}, 1},
        {2, 1, "matrix", StepOutcome::Backtrack, {}, {}, 0},
        {2, 2, "constant", StepOutcome::Value, {}, {}, 0},
    };
    EXPECT_EQ(seen(trace), expected);
    EXPECT_EQ(trace.steps()[3].value, 9.99);
    EXPECT_EQ(trace.omitted(), 0u);
}

TEST(Trace, MatchedRowAndTakenBranch) {
    const VM vm = typical();
    Trace trace;
    // Quantity 12 falls in the second row (row 1) under the first branch (branch 0). No backtrack
    // occurs, so only the round, the branching and the matrix appear.
    EXPECT_EQ(vm.execute(demand(12), 4, trace), ProcessResult::value(4.5));
    ASSERT_EQ(trace.steps().size(), 3u);
    EXPECT_EQ(trace.steps()[1].branch, 0u);
    EXPECT_EQ(trace.steps()[2].row, 1u);
    EXPECT_EQ(trace.steps()[2].value, 4.5);
}

TEST(Trace, UndefinedStepsKeepTheirTitlesAndPlainBranchesTheirChoice) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, GetAttribute{"price"}));
    ASSERT_FALSE(vm.add_procedure(2, MatchBranch{{{P::Quantity{std::nullopt, 5.0}, 1}}}));
    Trace hit, miss;
    // Quantity 1 satisfies the branch's test, and the demand has no price attribute, so the
    // attribute step carries the title that the branching passes up.
    EXPECT_EQ(vm.execute(demand(1), 2, hit), ProcessResult::annotated_undefined("Missing attribute price"));
    EXPECT_EQ(hit.steps()[0].branch, 0u);
    EXPECT_EQ(hit.steps()[1].title, "Missing attribute price");
    EXPECT_EQ(hit.steps()[1].outcome, StepOutcome::Undefined);
    // Quantity 7 fails the only test, so the branching records no branch and runs nothing beneath
    // it.
    EXPECT_EQ(vm.execute(demand(7), 2, miss), ProcessResult::annotated_undefined(kNoBranchMatchedTitle));
    ASSERT_EQ(miss.steps().size(), 1u);
    EXPECT_FALSE(miss.steps()[0].branch);
}

TEST(Trace, TracedAndUntracedResultsAgreeAndTheLimitLeavesStepsOut) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(0, ReturnConstant{1.0}));
    // Each formula runs its sub-procedure twice: 2^21 steps in all, past the recording limit.
    for (ProcedureIndex i = 1; i <= 20; ++i)
        ASSERT_FALSE(vm.add_procedure(i, FormulaProcedure{std::get<Formula>(Formula::from_code("#1 + #2")), {i - 1, i - 1}}));
    Trace trace;
    EXPECT_EQ(vm.execute(demand(1), 20, trace), calvora::testing::execute_both(vm, demand(1), 20));
    EXPECT_EQ(trace.steps().size(), Trace::kMaxSteps);
    // The call tree has 1 + 2 + ... + 2^20 = 2^21 - 1 nodes. Those past Trace::kMaxSteps are
    // counted as omitted instead of recorded.
    EXPECT_EQ(trace.steps().size() + trace.omitted(), (std::size_t{1} << 21) - 1);
    EXPECT_EQ(trace.steps()[0].value, 1 << 20) << "the entry's step is recorded first and closed last";
}

// What decided an undefined result: the step that made the entry's title itself, and the last
// branch a backtracking branching tried there.
struct DecisionCase {
    const char* what;
    double quantity;
    ProcedureIndex entry;
    std::optional<ProcedureIndex> decider;
    std::optional<ProcedureIndex> tried;
};

class Decisions : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decisions, AreReadFromTheTrace) {
    VM vm;
    // No procedure 2 is registered, and branching 3 has no otherwise branch. At quantity 50 the
    // matrix backtracks and leaves the branching nothing else to try.
    ASSERT_FALSE(vm.add_procedure(1, Matrix({MatrixRow{{C::QuantityInRange{0, 10}}, 4.8}})));
    ASSERT_FALSE(vm.add_procedure(3, MatchBacktrackingBranch{{{P::Validity{kJan, std::nullopt}, 1}}}));
    ASSERT_FALSE(vm.add_procedure(4, Round{2, RoundingMethod::HalfUp, 3}));
    ASSERT_FALSE(vm.add_procedure(5, GetAttribute{"price"}));
    ASSERT_FALSE(vm.add_procedure(6, MatchBranch{{{P::Quantity{std::nullopt, 5.0}, 5}}}));
    ASSERT_FALSE(vm.add_procedure(7, Round{2, RoundingMethod::HalfUp, 6}));
    const DecisionCase& c = GetParam();
    Trace trace;
    vm.execute(demand(c.quantity), c.entry, trace);
    const Decision decision = decision_of(trace.steps());
    EXPECT_EQ(decision.decider, c.decider) << c.what;
    EXPECT_EQ(decision.tried, c.tried) << c.what;
}

// Quantity 7 under entry 7 fails the branching at 6, and the round passes the result on. Quantity
// 1 under entry 7 takes the branch to the missing attribute at 5, so the attribute is the decider.
INSTANTIATE_TEST_SUITE_P(Trace, Decisions, ::testing::Values(
    DecisionCase{"priced: nothing decided", 1, 4, std::nullopt, std::nullopt},
    DecisionCase{"every branch backtracked: the branching, and the matrix it tried", 50, 4, 3, 1},
    DecisionCase{"no branch held: the branching, passed on by the round", 7, 7, 6, std::nullopt},
    DecisionCase{"a missing attribute under the branch taken: the attribute", 1, 7, 5, std::nullopt}));

TEST(Trace, NoDecisionWithoutSteps) {
    // An empty step list names neither a decider nor a tried branch.
    const Decision decision = decision_of({});
    EXPECT_FALSE(decision.decider);
    EXPECT_FALSE(decision.tried);
}

}  // namespace
}  // namespace calvora
