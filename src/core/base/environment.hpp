// Environment: the variable bindings a SetEnv/SetFallback procedure or a matrix row carries.
// A small flat map kept sorted by name; a later set() of the same name replaces the value.
// Each entry keeps the hash of its name: a look-up walks several environments with one hash of
// the wanted name and compares bytes only where the hashes agree.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calvora {

class Environment {
public:
    using Entry = std::pair<std::string, double>;

    Environment() = default;
    Environment(std::initializer_list<Entry> entries) {
        for (const auto& [name, value] : entries) set(name, value);
    }

    static std::size_t hash(std::string_view name) noexcept { return std::hash<std::string_view>{}(name); }

    void set(std::string name, double value);
    // The bound value, or nullptr. `name_hash` must be hash(name).
    const double* find(std::string_view name, std::size_t name_hash) const noexcept;
    const double* find(std::string_view name) const noexcept { return find(name, hash(name)); }

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    bool operator==(const Environment& other) const noexcept { return entries_ == other.entries_; }

private:
    std::vector<Entry> entries_;        // sorted by name, names unique
    std::vector<std::size_t> hashes_;   // hashes_[i] == hash(entries_[i].first)
};

}  // namespace calvora
