// Spare column buffers of a table's batches, kept between batches so that the next one writes
// into memory already mapped.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/tables/arrow_array.hpp"

namespace calvora {

// Spare column buffers of one plan's batches. A batch's large buffers go back here when its last
// reader lets go of them, and the next batch of the same size takes them again: it writes into
// memory already mapped instead of faulting in fresh pages, batch after batch. Bounded; the
// buffers go with the plan.
class RowBuffers : public std::enable_shared_from_this<RowBuffers> {
public:
    // A buffer of `bytes` (all zero with `zeroed`, as ArrowBuffer's constructor makes it).
    std::shared_ptr<ArrowBuffer> take(std::size_t bytes, bool zeroed);

private:
    // Keeps `buffer` unless the spares are full; it stays with the caller then.
    void give_back(std::unique_ptr<ArrowBuffer>& buffer) noexcept;

    std::mutex mutex_;
    std::vector<std::unique_ptr<ArrowBuffer>> spare_;
    std::size_t held_ = 0;  // bytes in spare_
};

}  // namespace calvora
