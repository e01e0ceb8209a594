// Predicates over a demand: the tests that choose a branch of a branching procedure.
// Every range is half-open (lower bound included, upper bound excluded) and an absent bound is
// open. A predicate on an attribute the demand lacks is false, whatever its bounds.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/demand.hpp"
#include "core/base/result.hpp"
#include "core/base/values.hpp"

namespace calvora {

// lower <= x < upper with the type's own comparisons: IEEE for doubles (a NaN fails every bound),
// chronological for date-times, the typed order for TypedValue. Matrix conditions share it.
template <class T>
bool in_half_open_range(const T& x, const std::optional<T>& lower, const std::optional<T>& upper) noexcept {
    return (!lower || *lower <= x) && (!upper || x < *upper);
}

struct Predicate {
    // The demand's date.
    struct Validity {
        std::optional<BareDateTime> lower, upper;
    };
    // The demand's start date.
    struct StartDate {
        std::optional<BareDateTime> lower, upper;
    };
    struct Quantity {
        std::optional<double> lower, upper;
    };
    struct AttributeInRange {
        std::string name;
        std::optional<TypedValue> lower, upper;
    };
    // Typed equality: no conversion between variants.
    struct MatchesAttributes {
        std::string name;
        TypedValue expected;
    };
    struct Otherwise {};
    // The value a value branching computed before choosing; the demand alone never satisfies it.
    struct Value {
        std::optional<double> lower, upper;
    };

    using Alternative =
        std::variant<Validity, StartDate, Quantity, AttributeInRange, MatchesAttributes, Otherwise, Value>;

    Alternative alternative;

    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Predicate> && std::is_constructible_v<Alternative, T &&>)
    Predicate(T&& alt) : alternative(std::forward<T>(alt)) {}  // NOLINT: a predicate is its alternative

    // Pure; reads only the demand.
    bool execute_predicate(const UnitaryDemand& demand) const noexcept;
    // As execute_predicate, with `value` the branching's computed value, which Value tests.
    bool execute_predicate(const UnitaryDemand& demand, double value) const noexcept;
};

// One branch of a branching procedure: run `procedure` when `predicate` holds.
struct Branch {
    Predicate predicate;
    ProcedureIndex procedure;
};

using BranchList = std::vector<Branch>;

}  // namespace calvora
