// Predicate evaluation: one visitor overload per predicate kind, each a half-open range test (or
// an equality) on the demand's dates, quantity or attributes.
#include "core/program/predicates.hpp"

namespace calvora {

namespace {

// Visitor for std::visit over the predicate's alternatives: each overload tests one kind against
// the bound demand and returns whether it holds.
struct Evaluate {
    const UnitaryDemand& demand;

    bool operator()(const Predicate::Validity& p) const noexcept {
        return in_half_open_range(demand.date(), p.lower, p.upper);
    }
    bool operator()(const Predicate::StartDate& p) const noexcept {
        return in_half_open_range(demand.start_date(), p.lower, p.upper);
    }
    bool operator()(const Predicate::Quantity& p) const noexcept {
        return in_half_open_range(demand.quantity(), p.lower, p.upper);
    }
    bool operator()(const Predicate::AttributeInRange& p) const noexcept {
        // The value is compared only when found; a missing attribute makes the predicate false,
        // whatever its bounds.
        const TypedValue* value = demand.find_attr(p.name);
        return value && in_half_open_range(*value, p.lower, p.upper);
    }
    bool operator()(const Predicate::MatchesAttributes& p) const noexcept {
        const TypedValue* value = demand.find_attr(p.name);
        return value && *value == p.expected;
    }
    bool operator()(const Predicate::Otherwise&) const noexcept { return true; }
    // Returns false here because only the two-argument overload below has the computed value that
    // a Value range tests.
    bool operator()(const Predicate::Value&) const noexcept { return false; }
};

}  // namespace

bool Predicate::execute_predicate(const UnitaryDemand& demand) const noexcept {
    return std::visit(Evaluate{demand}, alternative);
}

bool Predicate::execute_predicate(const UnitaryDemand& demand, double value) const noexcept {
    // Only a Value predicate reads `value`: with bounds [0, 10), 5 holds and 10 fails. Every other
    // kind falls back to the demand-only test.
    if (const auto* range = std::get_if<Value>(&alternative)) return in_half_open_range(value, range->lower, range->upper);
    return execute_predicate(demand);
}

}  // namespace calvora
