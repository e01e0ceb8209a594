// Frame spawning and variable look-up: spawning pushes a stack-allocated link onto the overriding
// or default chain; a look-up walks the overrides newest first, then the defaults oldest first.
#include "core/base/frame.hpp"

namespace calvora {

ProcessFrame ProcessFrame::with_environment(const Environment& environment, EnvLink& link) {
    return ProcessFrame{}.spawn_with_variables(environment, link);
}

std::optional<double> ProcessFrame::lookup(std::string_view name, std::size_t name_hash) const noexcept {
    for (const EnvLink* l = overrides_; l; l = l->next)
        if (const double* v = l->environment->find(name, name_hash)) return *v;
    // The oldest default wins: each newer one was only meant to fill what older ones left open.
    const double* found = nullptr;
    for (const EnvLink* l = defaults_; l; l = l->next)
        if (const double* v = l->environment->find(name, name_hash)) found = v;
    if (found) return *found;
    return std::nullopt;
}

ProcessFrame ProcessFrame::spawn_with_variables(const Environment& variables,
                                                EnvLink& link) const noexcept {
    ProcessFrame child = *this;
    if (variables.empty()) return child;
    link = EnvLink{&variables, overrides_};
    child.overrides_ = &link;
    return child;
}

ProcessFrame ProcessFrame::spawn_with_defaults(const Environment& defaults,
                                               EnvLink& link) const noexcept {
    ProcessFrame child = *this;
    if (defaults.empty()) return child;
    link = EnvLink{&defaults, defaults_};
    child.defaults_ = &link;
    return child;
}

std::optional<ProcessFrame> ProcessFrame::spawn_backtracking_frame() const noexcept {
    if (level_ == kMaxBacktrackingLevel) return std::nullopt;
    ProcessFrame child = *this;
    ++child.level_;
    return child;
}

}  // namespace calvora
