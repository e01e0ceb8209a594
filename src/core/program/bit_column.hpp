// Masks of the conditions that hold for a key, for conditions of ranges and points over one
// ordered key (a date, a quantity, a number): matrices of up to 64 rows find their candidate rows
// with them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace calvora {

// One column of range and point conditions over an ordered key. Its bounds, ascending and
// distinct, cut the key's line into pieces: below the first bound, each bound itself, between two
// bounds, above the last; piece 2k + 1 is bound k, piece 2k the open stretch just below it.
template <class Key>
struct BitColumn {
    struct Condition {
        std::uint32_t bit;  // a matrix's row
        bool never;        // holds for no key (a NaN bound)
        bool has_lower, has_upper;
        bool point;        // lower == upper, the key equal to it; otherwise [lower, upper)
        Key lower, upper;
    };
    std::uint32_t slot = 0;  // a matrix's attribute columns: the snapshot slot
    std::vector<Condition> conditions;
    std::vector<Key> bounds;
    std::vector<std::uint64_t> pieces;
    std::uint64_t free = 0;  // bits without a condition here: all that a value meeting none gets

    // `all`: a bit per row or test, those without a condition here included.
    void build(std::uint64_t all) {
        for (const Condition& c : conditions) {
            if (c.never) continue;
            if (c.has_lower) bounds.push_back(c.lower);
            if (c.has_upper) bounds.push_back(c.upper);
        }
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        free = all;
        for (const Condition& c : conditions) free &= ~(std::uint64_t{1} << c.bit);
        const std::size_t m = bounds.size();
        pieces.assign(2 * m + 1, all);
        for (const Condition& c : conditions) {
            const std::uint64_t bit = std::uint64_t{1} << c.bit;
            for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
                bool holds = false;
                if (!c.never) {
                    const std::size_t k = piece / 2;
                    if (piece % 2) {  // bound k itself
                        const Key& x = bounds[k];
                        holds = c.point ? x == c.lower
                                        : (!c.has_lower || !(x < c.lower)) && (!c.has_upper || x < c.upper);
                    } else {  // strictly between bound k - 1 and bound k: the bounds decide for all of it
                        const bool above_lower = !c.has_lower || (k > 0 && !(bounds[k - 1] < c.lower));
                        const bool below_upper = !c.has_upper || (k < m && !(c.upper < bounds[k]));
                        holds = !c.point && above_lower && below_upper;
                    }
                }
                if (!holds) pieces[piece] &= ~bit;
            }
        }
    }
    [[gnu::always_inline]] std::uint64_t mask(const Key& x) const noexcept {
        // Few bounds as a rule: counting those below the key beats a binary search's branches.
        std::size_t k = 0;
        if (bounds.size() <= 16) {
            for (const Key& b : bounds) k += b < x;
        } else {
            k = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), x) - bounds.begin());
        }
        return pieces[2 * k + (k < bounds.size() && bounds[k] == x)];
    }
};

}  // namespace calvora
