// UnitaryDemand: the demand the engine prices. Immutable once built; the engine reads it through
// date(), start_date(), quantity() and attr(). Attribute names are unique; the map has no order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/values.hpp"

namespace calvora {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using AttrMap = std::unordered_map<std::string, TypedValue, StringHash, std::equal_to<>>;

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
    std::optional<TypedValue> attr(std::string_view name) const {
        const TypedValue* v = find_attr(name);
        return v ? std::optional<TypedValue>(*v) : std::nullopt;
    }
    // A new demand equal to this one except that `name` holds `value`.
    UnitaryDemand replace_attr(std::string name, TypedValue value) const {
        UnitaryDemand copy = *this;
        copy.attrs_.insert_or_assign(std::move(name), std::move(value));
        return copy;
    }

private:
    BareDateTime date_{};
    double quantity_ = 1.0;
    BareDateTime start_date_{};
    AttrMap attrs_;
};

}  // namespace calvora
