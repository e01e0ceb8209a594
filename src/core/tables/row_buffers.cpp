// Spare column buffers: large ones go back to their plan's pool when their last reader lets go.
#include "core/tables/row_buffers.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace calvora {

namespace {

// Buffers below this come from the C library's heap, which keeps them warm by itself.
constexpr std::size_t kSpareFrom = std::size_t{64} << 10;
// Spare buffers one plan keeps at most, all sizes together.
constexpr std::size_t kMostSpare = std::size_t{32} << 20;

}  // namespace

std::shared_ptr<ArrowBuffer> RowBuffers::take(std::size_t bytes, bool zeroed) {
    std::unique_ptr<ArrowBuffer> buffer;
    if (bytes >= kSpareFrom) {
        std::lock_guard lock(mutex_);
        const auto same = std::find_if(spare_.begin(), spare_.end(), [&](const auto& b) { return b->size() == bytes; });
        if (same != spare_.end()) {
            buffer = std::move(*same);
            spare_.erase(same);
            held_ -= bytes;
        }
    }
    if (buffer) {
        if (zeroed) std::memset(buffer->data(), 0, bytes);
    } else {
        buffer = std::make_unique<ArrowBuffer>(bytes, zeroed);
    }
    if (bytes < kSpareFrom) return std::shared_ptr<ArrowBuffer>(std::move(buffer));
    // The last reader may be any thread, at any time, also after the plan has gone.
    return std::shared_ptr<ArrowBuffer>(buffer.release(), [owner = weak_from_this()](ArrowBuffer* done) {
        std::unique_ptr<ArrowBuffer> held(done);
        if (const std::shared_ptr<RowBuffers> buffers = owner.lock()) buffers->give_back(held);
    });
}

void RowBuffers::give_back(std::unique_ptr<ArrowBuffer>& buffer) noexcept {
    std::lock_guard lock(mutex_);
    if (held_ + buffer->size() > kMostSpare) return;
    try {
        spare_.push_back(std::move(buffer));
        held_ += spare_.back()->size();
    } catch (const std::bad_alloc&) {  // not kept: the caller frees it
    }
}

}  // namespace calvora
