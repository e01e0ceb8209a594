// What every long native call does so that the interpreter stays in charge of it. Work that may run
// for seconds with the interpreter lock released is cut into slices of a few tens of milliseconds;
// between two slices the calling thread retakes the lock and runs the signal handlers, so Ctrl-C
// stops the call at the next slice boundary, before anything is handed to the caller. After a large
// call, the memory its pool workers freed is given back to the system.
#pragma once

#include <Python.h>

#include <tbb/task_group.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "ext/boundary.hpp"
#include "ext/pyref.hpp"

namespace calvora::ext {

// Sizes slices from the measured pace of the previous one, so each lasts about kTarget whatever
// one item costs: a fixed count would be either too coarse for slow programs or, for fast ones, a
// fork and join of the pool every few microseconds. Sizes are multiples of `granule` (the last
// slice of a range excepted) and never more than `most`.
class SliceClock {
public:
    static constexpr std::chrono::nanoseconds kTarget = std::chrono::milliseconds(20);

    explicit SliceClock(std::uint64_t granule, std::uint64_t most = UINT64_MAX) noexcept;
    // The size of the next slice, at most `left`.
    std::uint64_t next(std::uint64_t left) const noexcept;
    void start() noexcept { started_ = std::chrono::steady_clock::now(); }
    // Records that the slice begun at start() handled `count` items.
    void stop(std::uint64_t count) noexcept;

private:
    std::uint64_t granule_, most_, size_;
    std::chrono::steady_clock::time_point started_;
};

// One piece of work on the engine's pool while the calling thread, holding the lock, goes on with
// its own share (reading the next input, making the previous output). It is always waited for, with
// the lock released, before anything it reads or writes is used; on an error its result would be
// thrown away, so the destructor stops the workers on it and waits.
class PoolTask {
public:
    PoolTask() = default;
    PoolTask(const PoolTask&) = delete;
    PoolTask& operator=(const PoolTask&) = delete;
    ~PoolTask() {
        if (!in_flight_) return;
        group_.cancel();
        ReleasedGil unlocked;
        try {
            group_.wait();
        } catch (...) {  // an error is already on its way out
        }
    }

    template <class Work>
    void start(Work work) {
#ifdef CALVORA_PLAIN_THREADS
        // The sanitizer build keeps to plain threads: the work runs when waited for.
        pending_ = std::move(work);
#else
        group_.run(std::move(work));
#endif
        in_flight_ = true;
    }
    // Rethrows what the work threw, with the lock retaken.
    void wait() {
        ReleasedGil unlocked;
        in_flight_ = false;
#ifdef CALVORA_PLAIN_THREADS
        std::exchange(pending_, nullptr)();
#else
        group_.wait();
#endif
    }

private:
    tbb::task_group group_;
#ifdef CALVORA_PLAIN_THREADS
    std::function<void()> pending_;
#endif
    bool in_flight_ = false;
};

// Whether the calling thread is the interpreter's main thread, the only one that runs signal
// handlers. The caller holds the lock and has run the pending handlers just before.
bool handles_signals();

// Runs work(first, count) over [0, total) in consecutive slices, with the interpreter lock
// released while each runs; `work` returns false to end the run early (its own failure, not an
// interruption). Between slices the lock is retaken and pending signals are handled: when a
// handler raises (KeyboardInterrupt), the remaining slices are skipped and false is returned with
// that error set. The caller holds the lock; an exception thrown by `work` propagates with the
// lock retaken. On any other thread than the main one no handler could run, and retaking the lock
// could only wait for other threads: the work runs in one piece.
template <class Work>
bool run_in_slices(std::uint64_t total, SliceClock& clock, Work&& work) {
    // A signal already pending is honoured before any work, and before handles_signals() may run
    // Python code of its own (once per process), which must not meet the handler.
    if (PyErr_CheckSignals() < 0) return false;
    if (!handles_signals()) {
        if (total == 0) return true;
        ReleasedGil unlocked;
        work(0, total);
        return true;
    }
    for (std::uint64_t first = 0; first < total;) {
        const std::uint64_t count = clock.next(total - first);
        bool more = false;
        {
            ReleasedGil unlocked;
            clock.start();
            more = work(first, count);
            clock.stop(count);
        }
        first += count;
        if (!more) return true;
        if (first < total && PyErr_CheckSignals() < 0) return false;
    }
    return true;
}

// For loops that read or make Python objects with the lock held, long enough to matter (millions of
// items): every few thousand items, lets other threads take the lock for a moment and runs the
// signal handlers. Both matter: a thread waiting for the lock (a timer that would send SIGINT, a
// progress display) would otherwise wait for the whole loop, and the signal it sends would come
// too late for any check. Releasing the lock hands it over only when another thread has asked
// for it, so an idle interpreter costs two atomic operations. False with the handler's error set.
inline bool no_signal_at(std::size_t i) {
    constexpr std::size_t kEvery = std::size_t{1} << 14;
    if (i % kEvery != 0) return true;
    { ReleasedGil others_may_run; }
    return PyErr_CheckSignals() == 0;
}

// Pauses the cyclic collector while rows become Python objects. Every item is a fresh tuple
// and list of numbers, which can form no cycle, yet each few thousand allocations would start
// a collection that walks all of the young ones: a tenth of generate_table's time. The
// collector runs again, as it was, once the items are made (also on an error), or once an
// abandoned list of them is freed (see abandon).
class PausedCollector {
public:
    PausedCollector() noexcept : was_enabled_(PyGC_Disable() == 1) {}
    ~PausedCollector() {
        if (was_enabled_) PyGC_Enable();
    }
    PausedCollector(const PausedCollector&) = delete;
    PausedCollector& operator=(const PausedCollector&) = delete;

    // Whether the collector is to run again, a duty passed to the caller.
    bool hand_over() noexcept { return std::exchange(was_enabled_, false); }

private:
    bool was_enabled_;
};

// Drops the caller's reference to a list of rows it built and now abandons (an interrupted or
// failed call), with the lock held and the call's error set, which it keeps. A list of millions
// of rows takes longer to free than to report (a fifth of a microsecond a row, seconds for a
// large table), and someone who pressed Ctrl-C expects the prompt back at once, then the memory:
// a list holding at least `filled` items above a size is freed on a thread of its own, a piece
// at a time with the lock let go between pieces, so KeyboardInterrupt is raised at once and the
// memory comes back within moments while the caller goes on. The collector stays paused until
// then: its next run would otherwise walk every row still waiting, which costs as much as freeing
// them (untracking them first would too); it runs again as soon as they are gone (if some code
// enabled it meanwhile, it has run already; if it was paused meanwhile, that is undone). The
// thread is an ordinary non-daemon one: an interpreter that exits first waits for it. Smaller
// lists, or if the thread cannot start, are freed here. The list may hold NULL past its filled
// part; nothing but the freeing thread ever sees it again.
void abandon(PyRef list, std::size_t filled, PausedCollector& paused);

// Called with the lock held, at the end of a call that priced `items` rows or demands. Above a size,
// the memory its pool workers freed is handed back to the system: the C library keeps what each
// thread frees in that thread's own arena, so a large call leaves every worker's share of its
// buffers resident until the process ends. Trimming costs a few milliseconds, far below what a
// call of that size takes, and is skipped below it.
void give_back_memory(std::uint64_t items);

}  // namespace calvora::ext
