// Stack guard: execution recurses once per nested procedure, and programs may nest arbitrarily
// deep. Rather than a fixed depth limit, which would be too small for some threads and too large
// for others (pool workers and Python threads may have small stacks), each thread learns its own
// stack bounds once and refuses to go deeper when less than a safety reserve is left.
#pragma once

#include <cstdint>

namespace calvora {

namespace stack_detail {
// The lowest address this thread's stack may reach before a step is refused; 0 until the thread's
// first check. Initial-exec and constant-initialised: reading it is one load, with no TLS call.
extern thread_local constinit std::uintptr_t t_limit __attribute__((tls_model("initial-exec")));
std::uintptr_t learn_limit() noexcept;
}  // namespace stack_detail

// True when the calling thread is too close to the end of its stack to execute another step.
// Inline: every executed step asks.
inline bool stack_exhausted() noexcept {
    std::uintptr_t limit = stack_detail::t_limit;
    if (limit == 0) [[unlikely]]
        limit = stack_detail::learn_limit();
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < limit;
}

}  // namespace calvora
