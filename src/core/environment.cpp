// Sorted flat map: environments are tiny and read far more often than built.
#include "core/environment.hpp"

#include <algorithm>

namespace calvora {

namespace {
auto lower(const std::vector<Environment::Entry>& entries, std::string_view name) {
    return std::lower_bound(entries.begin(), entries.end(), name,
                            [](const Environment::Entry& e, std::string_view n) { return e.first < n; });
}
}  // namespace

void Environment::set(std::string name, double value) {
    auto it = lower(entries_, name);
    if (it != entries_.end() && it->first == name) {
        // lower() works on a const vector, so the match is overwritten through its index rather
        // than through the returned const iterator.
        entries_[static_cast<std::size_t>(it - entries_.begin())].second = value;
        return;
    }
    // Inserting at the lower bound keeps the vector sorted; for example, setting b in {a, c}
    // places it between them.
    entries_.insert(it, Entry{std::move(name), value});
}

const double* Environment::find(std::string_view name) const noexcept {
    // Up to eight entries a linear scan is used; above that, a binary search on the sorted names.
    if (entries_.size() <= 8) {
        for (const auto& e : entries_)
            if (e.first == name) return &e.second;
        return nullptr;
    }
    auto it = lower(entries_, name);
    return it != entries_.end() && it->first == name ? &it->second : nullptr;
}

}  // namespace calvora
