// The parcel tariff that measures the engine against the limit: the same prices computed two ways.
//  - as an engine program (build_program), the way a user's description compiles it:
//      round HALF-UP to cents of
//        backtracking branching on the demand's date:
//          [2026-01-01, 2026-07-01) -> environment {rate: 1.15} over a 30-row matrix
//                                      (zone is, weight band, quantity band, start date range)
//                                      whose rows compute "base * rate"
//          [2026-01-01, open)       -> fallback formula "#1 * 0.35 + #2 * #3" over the weight,
//                                      a branching on the quantity and one on the start date
//        (a matrix without a matching row hands over to the fallback; before 2026, no price)
//  - as the function a programmer would write for that one tariff (price_by_hand): ifs, no
//    interpretation, the engine's own decimal rounding routine.
// The table (table_plan) is a product of five attributes, 1,000,000 rows: every branch, every
// matrix miss (unknown or absent zone, heavy parcel, late start date) occurs in it.
// bench/limit.py builds the same program and table through the Python interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/rounding.hpp"
#include "core/table_cursor.hpp"
#include "core/tables.hpp"
#include "core/vm.hpp"

namespace parcel {

using namespace calvora;

inline BareDateTime day(int year, int month, int d) { return BareDateTime::from_fields({year, month, d, 0, 0, 0, 0}); }

inline constexpr int kZonesPriced = 5;      // Z0..Z4 have matrix rows
inline constexpr double kRate = 1.15;
inline constexpr std::array<double, 4> kWeightBands{0.0, 5.0, 15.0, 30.0};
inline constexpr double kQuantitySplit = 10.0;  // matrix quantity bands [0, 10) and [10, 1e9)

// Base rate of the matrix row for a zone, weight band and quantity band.
inline double base_rate(int zone, int band, int quantity_band) {
    return 3.0 + zone + 2.0 * band + 0.75 * quantity_band;
}

// The domains of the five attributes, in table order (first outermost).
struct Domains {
    std::vector<BareDateTime> dates, start_dates;
    std::vector<double> quantities, weights;
    std::vector<std::optional<std::string>> zones;  // nothing: the demand lacks the attribute
};

inline Domains domains() {
    Domains d;
    for (int m = 0; m < 10; ++m) {
        const int month = 11 + m;  // 2025-11 .. 2026-08
        d.dates.push_back(day(2025 + (month - 1) / 12, (month - 1) % 12 + 1, 15));
        d.start_dates.push_back(day(2026, 1 + m, 1));  // 2026-01 .. 2026-10
        d.quantities.push_back(1.0 + 2.0 * m);        // 1, 3, .. 19
    }
    for (int z = 0; z < 9; ++z) d.zones.push_back("Z" + std::to_string(z));
    d.zones.push_back(std::nullopt);
    for (int w = 0; w < 100; ++w) d.weights.push_back(0.5 * w);  // 0 .. 49.5
    return d;
}

inline constexpr ProcedureIndex kEntry = 12;

inline VM build_program() {
    auto formula = [](const char* code) { return std::get<Formula>(Formula::from_code(code)); };
    std::vector<MatrixRow> rows;
    for (int zone = 0; zone < kZonesPriced; ++zone)
        for (int band = 0; band < 3; ++band)
            for (int qband = 0; qband < 2; ++qband) {
                MatrixRow row{{}, formula("base * rate")};
                row.cells.emplace_back(MatrixCondition(MatrixCondition::AttributeIs{"zone", "Z" + std::to_string(zone)}));
                row.cells.emplace_back(MatrixCondition(
                    MatrixCondition::AttributeInRange{"weight", Totalized{kWeightBands[band]}, Totalized{kWeightBands[band + 1]}}));
                row.cells.emplace_back(MatrixCondition(MatrixCondition::QuantityInRange{
                    qband ? kQuantitySplit : 0.0, qband ? 1e9 : kQuantitySplit}));
                row.cells.emplace_back(
                    MatrixCondition(MatrixCondition::ExecutionDateInRange{day(2026, 1, 1), day(2026, 9, 1)}));
                row.cells.emplace_back(MatrixCell::Variable{"base", base_rate(zone, band, qband)});
                rows.push_back(std::move(row));
            }
    VM vm;
    auto add = [&](ProcedureIndex index, Procedure procedure) {
        if (vm.add_procedure(index, std::move(procedure))) throw std::logic_error("tariff registration failed");
    };
    add(1, Matrix(std::move(rows)));
    add(2, SetEnv{Environment{{"rate", kRate}}, 1});
    add(3, GetAttribute{"weight"});
    add(4, ReturnConstant{6.0});
    add(5, ReturnConstant{4.5});
    add(6, MatchBranch{{Branch{Predicate::Quantity{std::nullopt, 5.0}, 4}, Branch{Predicate::Quantity{5.0, std::nullopt}, 5}}});
    add(7, ReturnConstant{1.0});
    add(8, ReturnConstant{1.1});
    add(9, MatchBranch{{Branch{Predicate::Execution{std::nullopt, day(2026, 6, 1)}, 7},
                        Branch{Predicate::Execution{day(2026, 6, 1), std::nullopt}, 8}}});
    add(10, FormulaProcedure{formula("#1 * 0.35 + #2 * #3"), {3, 6, 9}});
    add(11, MatchBacktrackingBranch{{Branch{Predicate::Validity{day(2026, 1, 1), day(2026, 7, 1)}, 2},
                                     Branch{Predicate::Validity{day(2026, 1, 1), std::nullopt}, 10}}});
    add(kEntry, Round{2, RoundingMethod::HalfUp, 11});
    return vm;
}

// The table's seed carries attributes no procedure reads, as catalogue demands do.
inline TablePlan table_plan(const Domains& d) {
    auto spec = [](AttrOwner owner, std::string name, auto&& values) {
        AttrSpec attr{owner, std::move(name), {}};
        for (const auto& v : values) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<std::string>>)
                attr.domains.push_back(DomainSpec{true, v ? std::optional<TypedValue>(*v) : std::nullopt});
            else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>)
                attr.domains.push_back(DomainSpec{true, TypedValue(Totalized{v})});
            else
                attr.domains.push_back(DomainSpec{true, TypedValue(v)});
        }
        return attr;
    };
    std::vector<AttrSpec> attrs;
    attrs.push_back(spec(AttrOwner::Demand, "date", d.dates));
    attrs.push_back(spec(AttrOwner::Commodity, "start_date", d.start_dates));
    attrs.push_back(spec(AttrOwner::Request, "quantity", d.quantities));
    attrs.push_back(spec(AttrOwner::Commodity, "zone", d.zones));
    attrs.push_back(spec(AttrOwner::Commodity, "weight", d.weights));
    AttrMap seed{{"list_price", Totalized{12.5}}, {"model", ExternalObject{"product.template", 42}}};
    const BareDateTime jan = day(2026, 1, 1);
    return TablePlan(TableSeed{jan, 1.0, jan, std::move(seed)}, std::move(attrs));
}

// The tariff written out by hand. `zone` is null when the demand has none.
inline std::optional<double> price_by_hand(const BareDateTime& date, const BareDateTime& start, double quantity,
                                           const std::string* zone, double weight) {
    static const BareDateTime jan = day(2026, 1, 1), jun = day(2026, 6, 1), jul = day(2026, 7, 1),
                              sep = day(2026, 9, 1);
    if (date < jan) return std::nullopt;
    if (date < jul && zone && zone->size() == 2 && (*zone)[0] == 'Z' && (*zone)[1] >= '0' &&
        (*zone)[1] < '0' + kZonesPriced && start >= jan && start < sep && weight >= kWeightBands[0] &&
        weight < kWeightBands[3] && quantity >= 0.0 && quantity < 1e9) {
        const int band = weight < kWeightBands[1] ? 0 : weight < kWeightBands[2] ? 1 : 2;
        const double base = base_rate((*zone)[1] - '0', band, quantity < kQuantitySplit ? 0 : 1);
        return calvora::round(RoundingMethod::HalfUp, base * kRate, 2);
    }
    const double fee = quantity < 5.0 ? 6.0 : 4.5;
    const double season = start < jun ? 1.0 : 1.1;
    return calvora::round(RoundingMethod::HalfUp, weight * 0.35 + fee * season, 2);
}

}  // namespace parcel
