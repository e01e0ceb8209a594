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
#include "test_support.hpp"

namespace calvora {
namespace {

using testing::date;
using testing::formula;

// Equal as a caller sees them: the same bits for a value, the same title for an undefined result.
void expect_identical(const ProcessResult& got, const ProcessResult& want, const std::string& where) {
    ASSERT_EQ(got.is_value(), want.is_value()) << where;
    if (want.is_value()) {
        const double g = got.as_value(), w = want.as_value();
        EXPECT_EQ(std::memcmp(&g, &w, sizeof g), 0) << where << ": " << g << " against " << w;
    } else {
        EXPECT_EQ(got.title(), want.title()) << where;
    }
}

class RandomProgram {
public:
    explicit RandomProgram(unsigned seed) : random_(seed) {}

    // 4 to 30 procedures of every kind, each over procedures made before it; the last is the entry.
    VM program(ProcedureIndex& entry) {
        VM vm;
        // Sparse indices now and then, which the VM finds through its hash table.
        ProcedureIndex next = chance(0.2) ? 1'000'000 : 1;
        std::vector<ProcedureIndex> made;
        const auto any = [&] {
            if (made.empty()) return ProcedureIndex{999};
            const std::size_t back = chance(0.7) ? 1 + pick(std::min<std::size_t>(4, made.size()))
                                                 : 1 + pick(made.size());
            return made[made.size() - back];
        };
        const auto add = [&](Procedure procedure) {
            EXPECT_FALSE(vm.add_procedure(next, std::move(procedure)));
            made.push_back(next);
            next += chance(0.1) ? 7 : 1;
        };
        add(ReturnConstant{1.5});
        add(GetAttribute{"weight"});
        const int count = 4 + pick(27);
        for (int k = 0; k < count; ++k) {
            switch (pick(20)) {
                case 0: add(ReturnConstant{number()}); break;
                case 1: add(chance(0.5) ? ReturnUndefined{"no " + std::to_string(pick(3))} : ReturnUndefined{}); break;
                case 2: add(GetAttribute{pick_of({"weight", "zone", "absent", "count"})}); break;
                case 3: add(GetVariable{pick_of({"a", "b", "c"}), 2.0}); break;
                case 4: add(SetEnv{environment(), any()}); break;
                case 5: add(SetFallback{environment(), any()}); break;
                case 6: add(Identity{any()}); break;
                case 7: add(Round{static_cast<std::uint8_t>(pick(4)), static_cast<RoundingMethod>(pick(3)), any()}); break;
                case 8: add(chance(0.5) ? Procedure(Ceil{any()}) : Procedure(Floor{any()})); break;
                case 9:
                case 10: add(FormulaProcedure{some_formula(), {any(), any(), any()}}); break;
                case 11: add(MatchBranch{branches(any, false)}); break;
                case 12: add(MatchBacktrackingBranch{branches(any, false)}); break;
                case 13: add(MatchValueBranch{any(), branches(any, true), chance(0.5)}); break;
                case 14: add(matrix()); break;
                case 15: add(GetQuantity{}); break;
                case 16: add(Minimum{{any(), any(), any()}}); break;
                case 17: add(Maximum{{any(), any()}}); break;
                case 18: {
                    std::optional<DecimalRounding> rounding;
                    if (chance(0.5)) rounding = DecimalRounding{static_cast<std::uint8_t>(pick(3)), RoundingMethod::HalfUp};
                    add(DecimalFormulaProcedure{some_formula(), {any(), any(), any()}, DecimalEvaluation{rounding}});
                    break;
                }
                default: add(DecimalMatrix{matrix(), DecimalEvaluation{DecimalRounding{2, RoundingMethod::Up}}}); break;
            }
        }
        // Backtracking around the rest now and then, so that signals travel through every kind.
        if (chance(0.5)) add(MatchBacktrackingBranch{branches(any, false)});
        entry = made.back();
        return vm;
    }

    UnitaryDemand demand() {
        AttrMap attrs;
        if (chance(0.9)) attrs.insert_or_assign("weight", chance(0.9) ? TypedValue(Totalized(number())) : TypedValue("x"));
        if (chance(0.7)) attrs.insert_or_assign("zone", TypedValue("Z" + std::to_string(pick(4))));
        if (chance(0.5)) attrs.insert_or_assign("count", TypedValue(Totalized(static_cast<double>(pick(5)))));
        return UnitaryDemand(some_date(), 0.5 * pick(30), some_date(), std::move(attrs));
    }

private:
    int pick(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random_)); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    std::string pick_of(std::initializer_list<const char*> names) { return *(names.begin() + pick(names.size())); }
    BareDateTime some_date() { return date(2024, 1 + pick(12), 1 + pick(28)); }
    // Values that round in every way: cents, long fractions, negatives, zeros of both signs.
    double number() {
        switch (pick(5)) {
            case 0: return 0.01 * pick(10'000);
            case 1: return std::uniform_real_distribution<double>(-100, 100)(random_);
            case 2: return chance(0.5) ? 0.0 : -0.0;
            case 3: return 0.005 + 0.01 * pick(1000);
            default: return 0.25 * pick(120);
        }
    }
    Environment environment() {
        Environment env;
        for (int i = 0; i < pick(3); ++i) env.set(pick_of({"a", "b", "c"}), number());
        return env;
    }
    Formula some_formula() {
        static const char* const codes[] = {
            "#1 + #2 * a", "#1 * 0.35 + #2", "#1 / #2 - b", "-(#1) + 2 * 3 - #3", "(1 + 2) * (3 / 7) + #2",
            "#4 + #1", "c * (#2 - #1) / 0", "-(2 * 0.1) + #3 * (0.1 + 0.2)", "#5 - a", "a + b + c"};
        return formula(codes[pick(std::size(codes))]);
    }
    Predicate predicate(bool on_value) {
        switch (pick(on_value ? 8 : 7)) {
            case 0: return Predicate::Validity{some_date(), chance(0.5) ? std::optional(some_date()) : std::nullopt};
            case 1: return Predicate::Execution{std::nullopt, some_date()};
            case 2: return Predicate::Quantity{0.5 * pick(30), chance(0.3) ? std::optional(10.0) : std::nullopt};
            case 3: return Predicate::AttributeInRange{"weight", TypedValue(Totalized(0.25 * pick(120))), std::nullopt};
            case 4: return Predicate::MatchesAttributes{"zone", TypedValue("Z" + std::to_string(pick(4)))};
            // A value test in a branching on the demand alone never holds.
            case 5: return Predicate::Value{std::nullopt, 3.0};
            case 6: return Predicate::Otherwise{};
            default: return Predicate::Value{number(), chance(0.5) ? std::optional(number()) : std::nullopt};
        }
    }
    template <class Any>
    BranchList branches(Any& any, bool on_value) {
        BranchList list;
        for (int b = 0; b < 1 + pick(3); ++b) list.push_back(Branch{predicate(on_value), any()});
        return list;
    }
    Matrix matrix() {
        std::vector<MatrixRow> rows;
        for (int r = 0; r < 1 + pick(6); ++r) {
            MatrixRow row{{}, chance(0.6) ? MatrixResult(formula(chance(0.8) ? "base * a" : "missing + 1"))
                                          : MatrixResult(number())};
            for (int c = 0; c < pick(3); ++c) {
                switch (pick(4)) {
                    case 0: row.cells.emplace_back(MatrixCondition(MatrixCondition::AttributeIs{"zone", "Z" + std::to_string(pick(4))})); break;
                    case 1: row.cells.emplace_back(MatrixCondition(
                                MatrixCondition::AttributeInRange{"weight", Totalized(0.25 * pick(60)), Totalized(15.0 + pick(20))}));
                        break;
                    case 2: row.cells.emplace_back(MatrixCondition(MatrixCondition::QuantityInRange{0.5 * pick(20), 12.0})); break;
                    default: row.cells.emplace_back(MatrixCondition(MatrixCondition::DemandDateInRange{some_date(), some_date()})); break;
                }
            }
            row.cells.emplace_back(MatrixCell::Variable{"base", 1.0 + pick(9)});
            if (chance(0.5)) row.cells.emplace_back(MatrixCell::Default{"a", 1.5});
            rows.push_back(std::move(row));
        }
        return Matrix(std::move(rows));
    }

    std::mt19937_64 random_;
};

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

}  // namespace
}  // namespace calvora
