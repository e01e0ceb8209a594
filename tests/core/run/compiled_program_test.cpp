// The compiled form against the interpreter: random programs of every procedure kind, run on
// random demands both ways, must give the same value bit for bit or the same undefined title;
// plus the cases where the two could part: constants folded, formulas handing over to the
// interpreter, a registration after a compilation, and copies of a VM.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/run/batch.hpp"
#include "core/run/compiled_program.hpp"
#include "core/run/vm.hpp"
#include "random_program.hpp"
#include "test_support.hpp"

namespace calvora {
namespace {

using testing::date;
using testing::formula;
using testing::RandomProgram;
using testing::expect_identical;

TEST(CompiledProgram, RandomProgramsGiveWhatTheInterpreterGives) {
    std::size_t values = 0, undefined = 0;
    for (unsigned seed = 1; seed <= 400; ++seed) {
        RandomProgram random(seed);
        ProcedureIndex entry = 0;
        const VM vm = random.program(entry);
        std::vector<UnitaryDemand> demands;
        for (int d = 0; d < 40; ++d) demands.push_back(random.demand());
        std::vector<const UnitaryDemand*> pointers;
        for (const UnitaryDemand& d : demands) pointers.push_back(&d);
        const std::vector<BatchResult> batch = execute_batch(vm, entry, pointers);
        for (std::size_t d = 0; d < demands.size(); ++d) {
            const std::string where = "seed " + std::to_string(seed) + " demand " + std::to_string(d);
            const ProcessResult want = vm.interpret(demands[d], entry);
            expect_identical(vm.execute(demands[d], entry), want, where);
            ASSERT_EQ(batch[d].has_value(), want.is_value()) << where;
            if (want.is_value()) {
                const double w = want.as_value();
                EXPECT_EQ(std::memcmp(&*batch[d], &w, sizeof w), 0) << where;
            }
            (want.is_value() ? values : undefined) += 1;
        }
    }
    // Both kinds of answer occur often enough for the comparison to mean something.
    EXPECT_GT(values, 2000u);
    EXPECT_GT(undefined, 2000u);
}

// Shapes chosen where a compiled form could go wrong on its own.
TEST(CompiledProgram, EdgeShapesMatchTheInterpreter) {
    struct Case {
        const char* name;
        std::vector<Procedure> procedures;  // registered as 1, 2, ...; the last is the entry
    };
    const UnitaryDemand on = testing::demand(3.0, {{"weight", Totalized(2.5)}, {"label", TypedValue("x")}});
    std::vector<Case> cases;
    cases.push_back({"constant parts folded in order", {FormulaProcedure{formula("0.1 + 0.2 + 0.3 - (1 / 3) * 3"), {}}}});
    cases.push_back({"negated literal and negative zero", {FormulaProcedure{formula("-(0) * 1 + -(2 - 2)"), {}}}});
    cases.push_back({"division by zero and NaN", {FormulaProcedure{formula("(0 / 0) + 1 / 0"), {}}}});
    cases.push_back({"missing variable before an undefined substep",
                     {ReturnUndefined{"sub"}, FormulaProcedure{formula("x + #1"), {1}}}});
    cases.push_back({"undefined substep before a missing one",
                     {ReturnUndefined{"sub"}, FormulaProcedure{formula("#1 + #2"), {1}}}});
    cases.push_back({"wrong type and missing attribute",
                     {GetAttribute{"label"}, GetAttribute{"nothing"}, Minimum{{1, 2}}}});
    cases.push_back({"maximum keeps the first undefined", {GetAttribute{"weight"}, ReturnUndefined{}, ReturnUndefined{"late"}, Maximum{{1, 2, 3}}}});
    cases.push_back({"backtracking exhausted at the outermost level",
                     {Matrix{}, MatchBacktrackingBranch{{Branch{Predicate::Otherwise{}, 1}}}}});
    cases.push_back({"signal from an inner branching to the outer one",
                     {Matrix{}, ReturnConstant{7}, MatchBacktrackingBranch{{Branch{Predicate::Otherwise{}, 1}}},
                      MatchBacktrackingBranch{{Branch{Predicate::Otherwise{}, 3}, Branch{Predicate::Otherwise{}, 2}}}}});
    cases.push_back({"decimal formula inside a compiled one",
                     {GetAttribute{"weight"},
                      DecimalFormulaProcedure{formula("#1 * 1.1 + missing"), {1}, DecimalEvaluation{}},
                      FormulaProcedure{formula("#1 + 1"), {2}}}});
    cases.push_back({"decimal matrix signalling through a compiled branching",
                     {DecimalMatrix{Matrix{}, DecimalEvaluation{}}, ReturnConstant{2},
                      MatchBacktrackingBranch{{Branch{Predicate::Quantity{1.0, std::nullopt}, 1}, Branch{Predicate::Otherwise{}, 2}}}}});
    cases.push_back({"value branching on an undefined source",
                     {ReturnUndefined{"source"}, ReturnConstant{1}, MatchValueBranch{1, {Branch{Predicate::Otherwise{}, 2}}, false}}});
    // A formula runs a branching of constants in place; a test that reads more than the demand's
    // dates and quantity sends it back to the general arm, which must pick the same branch.
    const auto constants_by = [](std::vector<Branch> branches) {
        return std::vector<Procedure>{ReturnConstant{1.0}, ReturnConstant{2.0}, MatchBranch{std::move(branches)},
                                      FormulaProcedure{formula("#1 * 10"), {3}}};
    };
    cases.push_back({"constants by an attribute's range after a quantity that fails",
                     constants_by({Branch{Predicate::Quantity{10.0, std::nullopt}, 1},
                                   Branch{Predicate::AttributeInRange{"weight", TypedValue(Totalized(2.0)), std::nullopt}, 2},
                                   Branch{Predicate::Otherwise{}, 1}})});
    cases.push_back({"constants by a quantity after an attribute that fails",
                     constants_by({Branch{Predicate::MatchesAttributes{"label", TypedValue("y")}, 1},
                                   Branch{Predicate::Quantity{1.0, std::nullopt}, 2}})});
    cases.push_back({"constants none of whose tests holds",
                     constants_by({Branch{Predicate::Value{std::nullopt, 3.0}, 1},
                                   Branch{Predicate::Validity{date(2030, 1, 1), std::nullopt}, 2},
                                   Branch{Predicate::StartDate{std::nullopt, date(1960, 1, 1)}, 1}})});
    cases.push_back({"constants by the demand's dates",
                     constants_by({Branch{Predicate::StartDate{std::nullopt, date(1960, 1, 1)}, 1},
                                   Branch{Predicate::Validity{date(1960, 1, 1), std::nullopt}, 2}})});
    for (const Case& c : cases) {
        VM vm;
        ProcedureIndex index = 0;
        for (const Procedure& p : c.procedures) ASSERT_FALSE(vm.add_procedure(++index, p)) << c.name;
        expect_identical(vm.execute(on, index), vm.interpret(on, index), c.name);
    }
}

TEST(CompiledProgram, ARegistrationAfterAnExecutionIsSeen) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, ReturnConstant{1.0}));
    ASSERT_FALSE(vm.add_procedure(2, FormulaProcedure{formula("#1 * 2"), {1}}));
    const UnitaryDemand on = testing::demand(1.0);
    EXPECT_EQ(vm.execute(on, 2), ProcessResult::value(2.0));
    // The entry and the procedure it reads were absent from the form made by the first execution.
    ASSERT_FALSE(vm.add_procedure(3, ReturnConstant{5.0}));
    ASSERT_FALSE(vm.add_procedure(4, FormulaProcedure{formula("#1 + #2"), {2, 3}}));
    EXPECT_EQ(vm.execute(on, 4), ProcessResult::value(7.0));
    EXPECT_EQ(vm.execute(on, 99), vm.interpret(on, 99));
    // A copy compiles its own form, which outlives the original.
    std::optional<VM> original(std::move(vm));
    const VM copy = *original;
    original.reset();
    EXPECT_EQ(copy.execute(on, 4), ProcessResult::value(7.0));
}

// A loop's scratch keeps the entry it last ran: one scratch taken through several entries in turns,
// one of them never registered, must answer each as the interpreter does.
TEST(CompiledProgram, AScratchKeptAcrossEntriesAnswersEach) {
    VM vm;
    ASSERT_FALSE(vm.add_procedure(1, GetAttribute{"weight"}));
    ASSERT_FALSE(vm.add_procedure(2, FormulaProcedure{formula("#1 * 2"), {1}}));
    ASSERT_FALSE(vm.add_procedure(0, ReturnConstant{3.0}));
    const CompiledProgram& compiled = vm.compiled();
    CompiledProgram::Scratch scratch = compiled.scratch();
    const UnitaryDemand weighed = testing::demand(1.0, {{"weight", Totalized(2.5)}});
    const UnitaryDemand bare = testing::demand(1.0);
    for (const ProcedureIndex entry : {ProcedureIndex{2}, ProcedureIndex{1}, ProcedureIndex{99}, ProcedureIndex{2},
                                       ProcedureIndex{0}, ProcedureIndex{99}, ProcedureIndex{1}})
        for (const UnitaryDemand* on : {&weighed, &bare}) {
            const ProcessResult want = vm.interpret(*on, entry);
            const std::optional<double> got = compiled.execute_value(*on, entry, &scratch);
            ASSERT_EQ(got.has_value(), want.is_value()) << "entry " << entry;
            if (got) EXPECT_EQ(*got, want.as_value()) << "entry " << entry;
        }
}

}  // namespace
}  // namespace calvora
