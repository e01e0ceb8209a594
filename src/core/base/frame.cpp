// Variable look-up: the overrides newest first, then the defaults oldest first. Spawning, which
// pushes a stack-allocated link onto one chain, is inline in the header.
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

}  // namespace calvora
