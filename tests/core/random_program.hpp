// Random programs for the engine's property tests: every procedure kind, every predicate and
// matrix condition, each over procedures made before it, and random demands to run them on. One
// generator serves every random test, so that a kind added to the engine is added here once and
// reaches the compiled form's, the batch's and the table reuse's comparisons alike.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/run/vm.hpp"
#include "test_support.hpp"

namespace calvora::testing {

class RandomProgram {
public:
    explicit RandomProgram(unsigned seed) : random_(seed) {}

    // `min` to `min + spread - 1` procedures of every kind, each over procedures made before it;
    // the last is the entry. With `gathering`, the entry is a formula over three of the others, so
    // that it reads much of the demand (what a table's reuse needs to find something to keep).
    struct Shape {
        int min = 4;
        int spread = 27;
        bool gathering = false;
    };

    VM program(ProcedureIndex& entry) { return program(entry, Shape{}); }
    VM program(ProcedureIndex& entry, Shape shape) {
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
        const int count = shape.min + pick(shape.spread);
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
                case 11: {
                    // Now and then every branch a constant: a formula over it runs it in place.
                    if (chance(0.3)) {
                        add(ReturnConstant{number()});
                        add(ReturnConstant{number()});
                        const ProcedureIndex a = made[made.size() - 2], b = made.back();
                        const auto constant = [&] { return chance(0.5) ? a : b; };
                        add(MatchBranch{branches(constant, false)});
                    } else {
                        add(MatchBranch{branches(any, false)});
                    }
                    break;
                }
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
        if (shape.gathering) add(FormulaProcedure{formula("#1 + #2 * #3"), {any(), any(), any()}});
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
            case 1: return Predicate::StartDate{std::nullopt, some_date()};
            case 2: return Predicate::Quantity{0.5 * pick(30), chance(0.3) ? std::optional(10.0 + pick(3)) : std::nullopt};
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
    // Now and then a price list keyed by zone, most rows wanting a zone among their other
    // conditions (not always first), some wanting none: mostly within the 64 rows that masks of
    // rows serve, sometimes past them, where the key index does.
    Matrix matrix() {
        std::vector<MatrixRow> rows;
        const bool keyed = chance(0.3);
        const int size = keyed ? (chance(0.3) ? 65 + pick(20) : 8 + pick(16)) : 1 + pick(12);
        for (int r = 0; r < size; ++r) {
            MatrixRow row{{}, chance(0.6) ? MatrixResult(formula(chance(0.8) ? "base * a" : "missing + 1"))
                                          : MatrixResult(number())};
            const int conditions = pick(4);
            const int key_at = keyed && chance(0.85) ? pick(conditions + 1) : -1;
            for (int c = 0; c <= conditions; ++c) {
                if (c == key_at)
                    row.cells.emplace_back(MatrixCondition(MatrixCondition::AttributeIs{"zone", "Z" + std::to_string(pick(4))}));
                if (c == conditions) break;
                switch (pick(6)) {
                    case 0: row.cells.emplace_back(MatrixCondition(MatrixCondition::AttributeIs{"zone", "Z" + std::to_string(pick(4))})); break;
                    case 1: row.cells.emplace_back(MatrixCondition(
                                MatrixCondition::AttributeInRange{"weight", Totalized(0.25 * pick(60)), Totalized(15.0 + pick(20))}));
                        break;
                    case 2: row.cells.emplace_back(MatrixCondition(MatrixCondition::QuantityInRange{0.5 * pick(20), 0.5 * (20 + pick(20))})); break;
                    case 3: row.cells.emplace_back(MatrixCondition(MatrixCondition::StartDateIs{some_date()})); break;
                    case 4: row.cells.emplace_back(MatrixCondition(MatrixCondition::QuantityIs{0.5 * pick(30)})); break;
                    default: row.cells.emplace_back(MatrixCondition(MatrixCondition::DemandDateInRange{some_date(), some_date()})); break;
                }
            }
            row.cells.emplace_back(MatrixCell::Variable{"base", 1.0 + pick(9)});
            if (chance(0.5)) row.cells.emplace_back(MatrixCell::Default{"a", 1.5});
            else if (chance(0.5)) row.cells.emplace_back(MatrixCell::Variable{"a", 0.75});
            rows.push_back(std::move(row));
        }
        return Matrix(std::move(rows));
    }

    std::mt19937_64 random_;
};

}  // namespace calvora::testing
