// Per-thread stack bounds from pthread, computed once per thread and cached thread-locally; a
// step is refused when the stack pointer is within the reserve of the lowest usable address.
#include "core/base/stack_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace calvora {

namespace {

constexpr std::size_t kMaxReserve = 256 * 1024;

std::uintptr_t current_sp() noexcept {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// The lowest address this thread's stack may grow to before a step is refused.
std::uintptr_t compute_limit() noexcept {
    pthread_attr_t attr;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        if (pthread_attr_getstack(&attr, &base, &size) != 0) size = 0;
        pthread_attr_destroy(&attr);
    }
    const std::uintptr_t sp = current_sp();
    std::uintptr_t low = reinterpret_cast<std::uintptr_t>(base);
    if (size == 0 || sp < low || sp > low + size) {
        // Unknown bounds: assume a modest 512 KiB below the first call.
        low = sp > 512 * 1024 ? sp - 512 * 1024 : 0;
        size = sp - low;
    }
    const std::size_t reserve = std::min(kMaxReserve, size / 4);
    return low + reserve;
}

}  // namespace

namespace stack_detail {

thread_local constinit std::uintptr_t t_limit __attribute__((tls_model("initial-exec"))) = 0;

std::uintptr_t learn_limit() noexcept { return t_limit = compute_limit(); }

}  // namespace stack_detail

}  // namespace calvora
