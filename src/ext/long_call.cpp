// Slice sizing and the trimming of freed memory after large calls.
#include "ext/long_call.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>

#include "ext/pyref.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace calvora::ext {

namespace {

// The first slice measures the pace: a few milliseconds for most programs, and as large as the
// usual chunk sizes, so that those are priced in one slice as before. Growth is capped so that one
// quick slice (a cache-warm start) cannot make the next one seconds long.
constexpr std::uint64_t kFirstSlice = 16384;
constexpr std::uint64_t kMaxGrowth = 8;
// Below this many items a call's workers hold too little to be worth a trim.
constexpr std::uint64_t kTrimFrom = std::uint64_t{1} << 18;

std::uint64_t round_down(std::uint64_t n, std::uint64_t granule) noexcept {
    return std::max(granule, n - n % granule);
}

}  // namespace

SliceClock::SliceClock(std::uint64_t granule, std::uint64_t most) noexcept
    : granule_(std::max<std::uint64_t>(granule, 1)),
      most_(round_down(most, granule_)),
      size_(std::min(most_, round_down(kFirstSlice, granule_))) {}

std::uint64_t SliceClock::next(std::uint64_t left) const noexcept { return std::min(size_, left); }

void SliceClock::stop(std::uint64_t count) noexcept {
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    const auto ns = static_cast<double>(std::max<std::int64_t>(elapsed.count(), 1));
    const double paced = static_cast<double>(count) * static_cast<double>(kTarget.count()) / ns;
    const double cap = static_cast<double>(std::max(size_, count)) * kMaxGrowth;
    const double wanted = std::min({paced, cap, static_cast<double>(most_)});
    size_ = round_down(static_cast<std::uint64_t>(wanted), granule_);
}

bool handles_signals() {
    // threading's own idea of the main thread, asked once. Not a function-local static: asking
    // runs Python code, which may let another thread in to wait on the same initialisation.
    static std::atomic<unsigned long> main_ident{0};
    unsigned long ident = main_ident.load(std::memory_order_relaxed);
    if (ident == 0) {
        if (PyRef threading = PyRef::steal(PyImport_ImportModule("threading")))
            if (PyRef thread = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)))
                if (PyRef id = PyRef::steal(PyObject_GetAttrString(thread.get(), "ident")))
                    ident = PyLong_AsUnsignedLong(id.get());
        if (PyErr_Occurred() || ident == static_cast<unsigned long>(-1)) {
            // A signal that came during the lookup ran its handler there; it is armed again for
            // the caller's next check rather than lost with the lookup's error.
            const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
            PyErr_Clear();
            if (interrupted) PyErr_SetInterruptEx(SIGINT);
            return true;  // unknown: slicing is always correct
        }
        main_ident.store(ident, std::memory_order_relaxed);
    }
    return PyThread_get_thread_ident() == ident;
}

void give_back_memory(std::uint64_t items) {
#if defined(__GLIBC__)
    if (items < kTrimFrom) return;
    ReleasedGil unlocked;
    malloc_trim(0);
#else
    (void)items;
#endif
}

}  // namespace calvora::ext
