// Per-instance holds: a method that reads an object takes a shared hold on it, one that changes it
// an exclusive hold. A hold that cannot be taken at once fails with RuntimeError instead of
// waiting, so a re-entrant call or a second thread never sees an object mid-change.
#pragma once

#include <Python.h>

#include <atomic>
#include <utility>

namespace calvora::ext {

// Per-instance borrow state: >0 shared holders, -1 one exclusive holder. Atomic, so it keeps
// threads apart also on interpreters without the global lock.
struct HoldFlag {
    std::atomic<int> state{0};

    HoldFlag() noexcept = default;
    // Values are copied or moved only into new objects, which nobody holds yet.
    HoldFlag(const HoldFlag&) noexcept {}
    HoldFlag& operator=(const HoldFlag&) = delete;
};

class Hold {
public:
    enum class Mode { Shared, Exclusive };
    Hold() = default;
    Hold(Hold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), mode_(other.mode_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() { release(); }
    // Raise RuntimeError ("Already mutably borrowed" / "Already borrowed") and return false when
    // the hold cannot be taken at once.
    bool acquire(HoldFlag& flag, Mode mode);
    void release() noexcept;

private:
    HoldFlag* flag_ = nullptr;
    Mode mode_ = Mode::Shared;
};

}  // namespace calvora::ext
