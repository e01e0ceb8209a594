// Holds: a compare-and-swap on the instance's flag, taken at once or refused with RuntimeError.
#include "ext/hold.hpp"

namespace calvora::ext {

bool Hold::acquire(HoldFlag& flag, Mode mode) {
    int current = flag.state.load(std::memory_order_relaxed);
    if (mode == Mode::Exclusive) {
        int expected = 0;
        if (!flag.state.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
            // Text fixed by the module's interface, oddities included: keep it byte for byte.
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return false;
        }
    } else {
        do {
            if (current < 0) {
                // Text fixed by the module's interface, oddities included: keep it byte for byte.
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return false;
            }
        } while (!flag.state.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed));
    }
    release();
    flag_ = &flag;
    mode_ = mode;
    return true;
}

void Hold::release() noexcept {
    if (!flag_) return;
    if (mode_ == Mode::Exclusive)
        flag_->state.store(0, std::memory_order_release);
    else
        flag_->state.fetch_sub(1, std::memory_order_release);
    flag_ = nullptr;
}

}  // namespace calvora::ext
