// Sorted flat map: environments are tiny and read far more often than built.
#include "core/base/environment.hpp"

#include <algorithm>

namespace calvora {

namespace {
// Binary search over the name-sorted entries, giving both the match for a look-up and the
// insertion point that keeps the order.
auto lower(const std::vector<Environment::Entry>& entries, std::string_view name) {
    return std::lower_bound(entries.begin(), entries.end(), name,
                            [](const Environment::Entry& e, std::string_view n) { return e.first < n; });
}
}  // namespace

void Environment::set(std::string name, double value) {
    auto it = lower(entries_, name);
    // The index is taken before inserting, because insert invalidates `it`, and the same index
    // must be used in hashes_.
    const auto position = it - entries_.begin();
    if (it != entries_.end() && it->first == name) {
        entries_[static_cast<std::size_t>(position)].second = value;
        return;
    }
    // Hashed before `name` is moved into the entry.
    const std::size_t name_hash = hash(name);
    entries_.insert(it, Entry{std::move(name), value});
    // Inserting at the same index keeps hashes_[i] equal to the hash of entries_[i].
    hashes_.insert(hashes_.begin() + position, name_hash);
}

const double* Environment::find(std::string_view name, std::size_t name_hash) const noexcept {
    // Small maps compare hashes first and bytes only where they agree; larger ones bisect by name
    // and do not use name_hash.
    if (entries_.size() <= 16) {
        for (std::size_t i = 0; i < hashes_.size(); ++i)
            if (hashes_[i] == name_hash && entries_[i].first == name) return &entries_[i].second;
        return nullptr;
    }
    auto it = lower(entries_, name);
    return it != entries_.end() && it->first == name ? &it->second : nullptr;
}

}  // namespace calvora
