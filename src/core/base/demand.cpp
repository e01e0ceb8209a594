// AttrMap look-ups: a linear scan for a few attributes, a binary search past that.
#include "core/base/demand.hpp"

#include <algorithm>

namespace calvora {

namespace {
// Maps holding this many entries or fewer are searched by comparing each name in turn; larger ones
// are bisected, since entries_ is sorted by name.
constexpr std::size_t kLinearSearchLimit = 8;

// Returns the first entry whose name is not less than `name`, comparing as string_view so no
// std::string is built; `auto` lets one helper serve both mutable and const iterators.
auto lower(auto first, auto last, std::string_view name) {
    return std::lower_bound(first, last, name,
                            [](const AttrMap::value_type& e, std::string_view n) { return std::string_view(e.first) < n; });
}
}  // namespace

AttrMap::const_iterator AttrMap::find(std::string_view name) const noexcept {
    if (entries_.size() <= kLinearSearchLimit) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (same_text(it->first, name)) return it;
        return entries_.end();
    }
    auto it = lower(entries_.begin(), entries_.end(), name);
    // lower_bound also returns a position when the name is absent, so the name still has to be
    // compared before the entry counts as found.
    return it != entries_.end() && it->first == name ? it : entries_.end();
}

std::pair<AttrMap::iterator, bool> AttrMap::insert_or_assign(std::string name, TypedValue value) {
    // Inserting at the lower_bound position keeps entries_ sorted with unique names: with names
    // "a" and "c", inserting "b" lands before "c"; an existing name only has its value replaced
    // and returns false.
    auto it = lower(entries_.begin(), entries_.end(), name);
    if (it != entries_.end() && it->first == name) {
        it->second = std::move(value);
        return {it, false};
    }
    return {entries_.insert(it, value_type{std::move(name), std::move(value)}), true};
}

std::pair<AttrMap::iterator, bool> AttrMap::emplace(std::string name, TypedValue value) {
    auto it = lower(entries_.begin(), entries_.end(), name);
    // Unlike insert_or_assign, an existing value is left untouched.
    if (it != entries_.end() && it->first == name) return {it, false};
    return {entries_.insert(it, value_type{std::move(name), std::move(value)}), true};
}

std::size_t AttrMap::erase(std::string_view name) {
    // Going through find means small maps use the linear scan here too; unique names make the
    // count 0 or 1.
    auto it = find(name);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
}

}  // namespace calvora
