// ProcessFrame: the variables in scope and the backtracking level of one execution step.
// A frame never copies environments: it links, without owning, the Environment objects of the
// procedures that bound them. Links live on the stack of the step that spawned the frame, which
// outlives every step run in that frame, so spawning is O(1) and allocation-free whatever the
// nesting depth. Look-up order: overriding layers newest first, then default layers oldest first
// (a later default only fills names nothing else binds).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/environment.hpp"

namespace calvora {

struct EnvLink {
    const Environment* environment = nullptr;
    const EnvLink* next = nullptr;
};

class ProcessFrame {
public:
    static constexpr std::uint8_t kMaxBacktrackingLevel = 255;

    // The root frame: empty environment, level 0.
    ProcessFrame() = default;
    // A root frame binding `environment`; `link` must outlive the frame and its descendants.
    static ProcessFrame with_environment(const Environment& environment, EnvLink& link);

    std::optional<double> lookup(std::string_view name) const noexcept {
        return lookup(name, Environment::hash(name));
    }
    // `name_hash` must be Environment::hash(name); callers that look one name up often keep it.
    std::optional<double> lookup(std::string_view name, std::size_t name_hash) const noexcept;
    std::uint8_t backtracking_level() const noexcept { return level_; }

    // `variables` override what this frame binds. `link` is the caller's storage for the new
    // layer and must outlive the returned frame.
    // Inline, as the other two spawns: each is a few stores on a step's hot path.
    ProcessFrame spawn_with_variables(const Environment& variables, EnvLink& link) const noexcept {
        ProcessFrame child = *this;
        if (variables.empty()) return child;
        link = EnvLink{&variables, overrides_};
        child.overrides_ = &link;
        return child;
    }
    // `defaults` only supply names this frame does not bind.
    ProcessFrame spawn_with_defaults(const Environment& defaults, EnvLink& link) const noexcept {
        ProcessFrame child = *this;
        if (defaults.empty()) return child;
        link = EnvLink{&defaults, defaults_};
        child.defaults_ = &link;
        return child;
    }
    // Same bindings, level + 1; nothing when the level is already at its maximum.
    std::optional<ProcessFrame> spawn_backtracking_frame() const noexcept {
        if (level_ == kMaxBacktrackingLevel) return std::nullopt;
        ProcessFrame child = *this;
        ++child.level_;
        return child;
    }

private:
    const EnvLink* overrides_ = nullptr;  // newest first
    const EnvLink* defaults_ = nullptr;   // newest first; searched for the oldest match
    std::uint8_t level_ = 0;
};

}  // namespace calvora
