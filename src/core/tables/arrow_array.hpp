// Arrow arrays owned by C++ and lent to any Arrow consumer through the C data interface.
// An ArrowNode tree describes one array (format, buffers, children, dictionary); export_array and
// export_schema hand it over. Every exported struct, children and dictionaries included, holds its
// own share of the tree: the consumer may move children out and release them in any order, and
// the memory goes with the last release. No callback here takes a lock or touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/tables/arrow_c_abi.h"

namespace calvora {

// A byte buffer aligned to 64 bytes (what Arrow recommends), rounded up to a multiple of 64 with
// the padding zeroed. Move-only.
class ArrowBuffer {
public:
    ArrowBuffer() = default;
    // `zeroed` fills the whole buffer with zeros (bitmaps); otherwise only the padding is zeroed.
    ArrowBuffer(std::size_t bytes, bool zeroed);

    std::byte* data() noexcept { return data_.get(); }
    const std::byte* data() const noexcept { return data_.get(); }
    template <class T>
    T* as() noexcept {
        return reinterpret_cast<T*>(data_.get());
    }
    template <class T>
    const T* as() const noexcept {
        return reinterpret_cast<const T*>(data_.get());
    }
    std::size_t size() const noexcept { return size_; }

private:
    struct Free {
        std::size_t mapped;  // the mapping's length for a mapped buffer, 0 (value-initialized) for the heap's
        void operator()(std::byte* p) const noexcept;
    };
    std::unique_ptr<std::byte, Free> data_;
    std::size_t size_ = 0;
};

// Sets bit i of an Arrow bitmap (least significant bit first).
inline void set_bit(std::uint8_t* bitmap, std::size_t i) noexcept {
    bitmap[i / 8] = static_cast<std::uint8_t>(bitmap[i / 8] | (1u << (i % 8)));
}

// One Arrow array, immutable once exported. A buffer entry that is null is an absent buffer
// (a validity bitmap with no nulls, for one).
struct ArrowNode {
    std::string format;  // Arrow format string: "i", "g", "u", "tsu:", "+s", "+ud:0,1", ...
    std::string name;
    std::int64_t flags = 0;  // ARROW_FLAG_* of the field, for the schema
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    std::vector<std::shared_ptr<const ArrowBuffer>> buffers;
    std::vector<std::shared_ptr<const ArrowNode>> children;
    std::shared_ptr<const ArrowNode> dictionary;
};

// Fills `out` (whose previous content is ignored) so that it lends `node`'s buffers. Each struct
// of the exported tree keeps `node` alive until its own release. Throws only std::bad_alloc,
// leaving `out` untouched.
void export_array(std::shared_ptr<const ArrowNode> node, ArrowArray* out);
// The same for the node's type: format, name, flags, children and dictionary, no buffers.
void export_schema(std::shared_ptr<const ArrowNode> node, ArrowSchema* out);

}  // namespace calvora
