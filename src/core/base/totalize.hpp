// Totalized: a float that can be compared for equality and order.
// An unordered comparison (a NaN on either side) counts as "equal", so typed numbers get an
// equality and an order; equality is not transitive once NaN is involved.
#pragma once

#include <compare>

namespace calvora {

inline std::weak_ordering totalized_cmp(double l, double r) noexcept {
    if (l < r) return std::weak_ordering::less;
    if (l > r) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

inline bool totalized_eq(double l, double r) noexcept { return !(l < r) && !(l > r); }

struct Totalized {
    double item = 0.0;

    Totalized() = default;
    constexpr Totalized(double value) noexcept : item(value) {}  // NOLINT: converts both ways by design
    constexpr operator double() const noexcept { return item; }

    friend bool operator==(Totalized l, Totalized r) noexcept { return totalized_eq(l.item, r.item); }
    friend std::weak_ordering operator<=>(Totalized l, Totalized r) noexcept {
        return totalized_cmp(l.item, r.item);
    }
};

}  // namespace calvora
