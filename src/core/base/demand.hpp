// UnitaryDemand: the demand the engine prices. Immutable once built; the engine reads it through
// date(), start_date(), quantity() and attr(). Attribute names are unique; the map has no order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values.hpp"

namespace calvora {

// Attribute map: a flat vector sorted by name. Demands carry a handful of attributes and are read
// far more often than built, so one contiguous allocation beats a node-based hash map in both
// construction and look-up. The interface follows the standard maps'.
class AttrMap {
public:
    using value_type = std::pair<std::string, TypedValue>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    AttrMap() = default;
    AttrMap(std::initializer_list<value_type> entries) {
        for (const auto& [name, value] : entries) insert_or_assign(name, value);
    }

    const_iterator find(std::string_view name) const noexcept;
    iterator find(std::string_view name) noexcept {
        auto it = static_cast<const AttrMap&>(*this).find(name);
        return entries_.begin() + (it - entries_.cbegin());
    }
    bool contains(std::string_view name) const noexcept { return find(name) != end(); }
    std::pair<iterator, bool> insert_or_assign(std::string name, TypedValue value);
    // Inserts only when `name` is absent, like the standard maps' emplace.
    std::pair<iterator, bool> emplace(std::string name, TypedValue value);
    std::size_t erase(std::string_view name);

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    bool operator==(const AttrMap&) const = default;

private:
    std::vector<value_type> entries_;  // sorted by name, names unique
};

class UnitaryDemand {
public:
    UnitaryDemand() = default;  // 1970-01-01 for both dates, quantity 1.0, no attributes
    UnitaryDemand(BareDateTime date, double quantity, BareDateTime start_date, AttrMap attrs)
        : date_(date), quantity_(quantity), start_date_(start_date), attrs_(std::move(attrs)) {}

    const BareDateTime& date() const noexcept { return date_; }
    const BareDateTime& start_date() const noexcept { return start_date_; }
    double quantity() const noexcept { return quantity_; }
    const AttrMap& attrs() const noexcept { return attrs_; }

    // The stored value without a copy, or nullptr when the demand lacks the attribute.
    const TypedValue* find_attr(std::string_view name) const noexcept {
        auto it = attrs_.find(name);
        return it == attrs_.end() ? nullptr : &it->second;
    }
    // As find_attr, trying the entry at `hint` first and leaving there the position it was found
    // at: a caller that reads the same name in demands listing the same attributes finds it with
    // one comparison of names.
    const TypedValue* find_attr(std::string_view name, std::uint32_t& hint) const noexcept {
        if (hint < attrs_.size()) {
            const AttrMap::value_type& guess = attrs_.begin()[hint];
            if (same_text(guess.first, name)) return &guess.second;
        }
        auto it = attrs_.find(name);
        if (it == attrs_.end()) return nullptr;
        hint = static_cast<std::uint32_t>(it - attrs_.begin());
        return &it->second;
    }
    std::optional<TypedValue> attr(std::string_view name) const {
        const TypedValue* v = find_attr(name);
        return v ? std::optional<TypedValue>(*v) : std::nullopt;
    }
    // Consumes the demand, handing its attribute map back (table building refills one map row
    // after row instead of allocating a new one).
    AttrMap take_attrs() && noexcept { return std::move(attrs_); }
    // A new demand equal to this one except that `name` holds `value`.
    UnitaryDemand replace_attr(std::string name, TypedValue value) const {
        UnitaryDemand copy = *this;
        copy.attrs_.insert_or_assign(std::move(name), std::move(value));
        return copy;
    }

private:
    // A table cursor rewrites its own demands in place from row to row, never one it has handed
    // out for longer than a row.
    friend class TableCursor;

    BareDateTime date_{};
    double quantity_ = 1.0;
    BareDateTime start_date_{};
    AttrMap attrs_;
};

}  // namespace calvora
