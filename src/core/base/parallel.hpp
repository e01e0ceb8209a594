// The engine's one way into parallel loops. Normally oneTBB's parallel_for on the process-wide
// pool. Built with CALVORA_PLAIN_THREADS (a test-only option), the same loop runs on plain
// std::threads instead: ThreadSanitizer sees into those, whereas it cannot follow the
// synchronisation inside the prebuilt, uninstrumented pool library and reports noise there.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <utility>

#ifdef CALVORA_PLAIN_THREADS
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace calvora {

// Calls `body` on disjoint sub-ranges that together cover `range`, and returns once every call
// has; an exception from a call is rethrown here after all have stopped. `rest` (a task group
// context) goes to oneTBB as is; on plain threads a cancelled context stops sub-ranges not yet
// begun.
template <class Value, class Body, class... Rest>
void parallel_for(const tbb::blocked_range<Value>& range, const Body& body, Rest&&... rest) {
#ifndef CALVORA_PLAIN_THREADS
    tbb::parallel_for(range, body, std::forward<Rest>(rest)...);
#else
    const auto cancelled = [](auto& argument) {
        if constexpr (requires { argument.is_group_execution_cancelled(); })
            return argument.is_group_execution_cancelled();
        else
            return false;
    };
    const Value size = range.end() - range.begin();
    const Value parts = std::min<Value>(size, std::max(4u, std::thread::hardware_concurrency()));
    std::exception_ptr failure;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (Value p = 0; p < parts; ++p) {
        const Value lo = range.begin() + size * p / parts, hi = range.begin() + size * (p + 1) / parts;
        threads.emplace_back([&, lo, hi] {
            if ((cancelled(rest) || ...)) return;
            try {
                body(tbb::blocked_range<Value>(lo, hi));
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
#endif
}

}  // namespace calvora
