// Export of ArrowNode trees. Each exported ArrowArray/ArrowSchema owns a small record (private
// data) holding a share of its node and the structs of its direct children and dictionary; its
// release first releases those of them the consumer has not moved out, then frees the record.
#include "core/tables/arrow_array.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define CALVORA_MAPPED_BUFFERS 1
#endif

namespace calvora {

namespace {

constexpr std::size_t kAlignment = 64;
// The C library's own threshold for mapping an allocation, before it raises it.
constexpr std::size_t kMappedFrom = std::size_t{128} << 10;

struct ExportedArray {
    std::shared_ptr<const ArrowNode> node;
    std::vector<const void*> buffers;
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
    ArrowArray dictionary{};
};

struct ExportedSchema {
    std::shared_ptr<const ArrowNode> node;  // owns the format and name texts
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
    ArrowSchema dictionary{};
};

// Releases what the consumer has not moved out of the record, then the record itself.
template <class Struct, class Exported>
void release_exported(Struct* exported_struct) {
    auto* exported = static_cast<Exported*>(exported_struct->private_data);
    for (Struct& child : exported->children)
        if (child.release) child.release(&child);
    if (exported->dictionary.release) exported->dictionary.release(&exported->dictionary);
    delete exported;
    exported_struct->release = nullptr;
    exported_struct->private_data = nullptr;
}

void release_array(ArrowArray* array) { release_exported<ArrowArray, ExportedArray>(array); }
void release_schema(ArrowSchema* schema) { release_exported<ArrowSchema, ExportedSchema>(schema); }

// Exports a node's children and dictionary into `exported`'s own structs with `fill`, which
// recurses. If an allocation fails on the way, the structs filled so far are released again, so
// nothing is left behind; the caller's struct is only filled once all of them are.
template <class Struct, class Exported, class Fill>
void fill_links(const ArrowNode& n, Exported& exported, Fill fill) {
    exported.children.resize(n.children.size());  // zeroed structs: release == nullptr
    exported.child_pointers.resize(n.children.size());
    try {
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            fill(n.children[i], &exported.children[i]);
            exported.child_pointers[i] = &exported.children[i];
        }
        if (n.dictionary) fill(n.dictionary, &exported.dictionary);
    } catch (...) {
        for (Struct& child : exported.children)
            if (child.release) child.release(&child);
        if (exported.dictionary.release) exported.dictionary.release(&exported.dictionary);
        throw;
    }
}

void fill_array(std::shared_ptr<const ArrowNode> node, ArrowArray* out) {
    auto exported = std::make_unique<ExportedArray>();
    const ArrowNode& n = *node;
    exported->buffers.reserve(n.buffers.size());
    for (const auto& buffer : n.buffers) exported->buffers.push_back(buffer ? buffer->data() : nullptr);
    fill_links<ArrowArray>(n, *exported, fill_array);

    out->length = n.length;
    out->null_count = n.null_count;
    out->offset = 0;
    out->n_buffers = static_cast<std::int64_t>(exported->buffers.size());
    out->n_children = static_cast<std::int64_t>(exported->children.size());
    out->buffers = exported->buffers.data();
    out->children = exported->child_pointers.empty() ? nullptr : exported->child_pointers.data();
    out->dictionary = n.dictionary ? &exported->dictionary : nullptr;
    out->release = release_array;
    exported->node = std::move(node);
    out->private_data = exported.release();
}

void fill_schema(std::shared_ptr<const ArrowNode> node, ArrowSchema* out) {
    auto exported = std::make_unique<ExportedSchema>();
    const ArrowNode& n = *node;
    fill_links<ArrowSchema>(n, *exported, fill_schema);

    out->format = n.format.c_str();
    out->name = n.name.c_str();
    out->metadata = nullptr;
    out->flags = n.flags;
    out->n_children = static_cast<std::int64_t>(exported->children.size());
    out->children = exported->child_pointers.empty() ? nullptr : exported->child_pointers.data();
    out->dictionary = n.dictionary ? &exported->dictionary : nullptr;
    out->release = release_schema;
    exported->node = std::move(node);
    out->private_data = exported.release();
}

}  // namespace

ArrowBuffer::ArrowBuffer(std::size_t bytes, bool zeroed) {
    // Never empty: some consumers refuse a null data pointer even for an empty array.
    const std::size_t padded = bytes == 0 ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment;
    size_ = bytes;
#if defined(CALVORA_MAPPED_BUFFERS)
    // Large buffers are mapped and unmapped directly. From the C library they would come from the
    // arena of the allocating thread (a pool worker, a stream's consumer) and, once freed by
    // whichever thread drops the last share, stay resident in that arena until the process ends.
    // Fresh mappings are zero, which spares the bitmaps their clearing.
    if (padded >= kMappedFrom) {
        void* p = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = std::unique_ptr<std::byte, Free>(static_cast<std::byte*>(p), Free{padded});
        return;
    }
#endif
    auto* p = static_cast<std::byte*>(std::aligned_alloc(kAlignment, padded));
    if (!p) throw std::bad_alloc();
    data_.reset(p);
    if (zeroed)
        std::memset(p, 0, padded);
    else
        std::memset(p + bytes, 0, padded - bytes);
}

void ArrowBuffer::Free::operator()(std::byte* p) const noexcept {
#if defined(CALVORA_MAPPED_BUFFERS)
    if (mapped) {
        munmap(p, mapped);
        return;
    }
#endif
    std::free(p);
}

void export_array(std::shared_ptr<const ArrowNode> node, ArrowArray* out) { fill_array(std::move(node), out); }

void export_schema(std::shared_ptr<const ArrowNode> node, ArrowSchema* out) { fill_schema(std::move(node), out); }

}  // namespace calvora
