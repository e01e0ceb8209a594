// Environment: the variable bindings a SetEnv/SetFallback procedure or a matrix row carries.
// A small flat map kept sorted by name; a later set() of the same name replaces the value.
#pragma once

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

    void set(std::string name, double value);
    // The bound value, or nullptr.
    const double* find(std::string_view name) const noexcept;

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    bool operator==(const Environment&) const = default;

private:
    std::vector<Entry> entries_;  // sorted by name, names unique
};

}  // namespace calvora
