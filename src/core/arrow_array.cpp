// Export of ArrowNode trees. Each exported ArrowArray/ArrowSchema owns a small record (private
// data) holding a share of its node and the structs of its direct children and dictionary; its
// release first releases those of them the consumer has not moved out, then frees the record.
#include "core/arrow_array.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace calvora {

namespace {

constexpr std::size_t kAlignment = 64;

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

void release_array(ArrowArray* array) {
    auto* exported = static_cast<ExportedArray*>(array->private_data);
    for (ArrowArray& child : exported->children)
        if (child.release) child.release(&child);
    if (exported->dictionary.release) exported->dictionary.release(&exported->dictionary);
    delete exported;
    array->release = nullptr;
    array->private_data = nullptr;
}

void release_schema(ArrowSchema* schema) {
    auto* exported = static_cast<ExportedSchema*>(schema->private_data);
    for (ArrowSchema& child : exported->children)
        if (child.release) child.release(&child);
    if (exported->dictionary.release) exported->dictionary.release(&exported->dictionary);
    delete exported;
    schema->release = nullptr;
    schema->private_data = nullptr;
}

// Builds the whole record tree first and fills the caller's struct last, so that a failed
// allocation on the way leaves nothing behind: every record made so far sits in a struct whose
// release frees it.
void fill_array(std::shared_ptr<const ArrowNode> node, ArrowArray* out) {
    auto exported = std::make_unique<ExportedArray>();
    const ArrowNode& n = *node;
    exported->buffers.reserve(n.buffers.size());
    for (const auto& buffer : n.buffers) exported->buffers.push_back(buffer ? buffer->data() : nullptr);
    exported->children.resize(n.children.size());  // zeroed structs: release == nullptr
    struct Undo {
        ExportedArray* exported;
        ~Undo() {
            if (!exported) return;
            for (ArrowArray& child : exported->children)
                if (child.release) child.release(&child);
            if (exported->dictionary.release) exported->dictionary.release(&exported->dictionary);
        }
    } undo{exported.get()};
    exported->child_pointers.resize(n.children.size());
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        fill_array(n.children[i], &exported->children[i]);
        exported->child_pointers[i] = &exported->children[i];
    }
    if (n.dictionary) fill_array(n.dictionary, &exported->dictionary);
    undo.exported = nullptr;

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
    exported->children.resize(n.children.size());
    struct Undo {
        ExportedSchema* exported;
        ~Undo() {
            if (!exported) return;
            for (ArrowSchema& child : exported->children)
                if (child.release) child.release(&child);
            if (exported->dictionary.release) exported->dictionary.release(&exported->dictionary);
        }
    } undo{exported.get()};
    exported->child_pointers.resize(n.children.size());
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        fill_schema(n.children[i], &exported->children[i]);
        exported->child_pointers[i] = &exported->children[i];
    }
    if (n.dictionary) fill_schema(n.dictionary, &exported->dictionary);
    undo.exported = nullptr;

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
    auto* p = static_cast<std::byte*>(std::aligned_alloc(kAlignment, padded));
    if (!p) throw std::bad_alloc();
    data_.reset(p);
    size_ = bytes;
    if (zeroed)
        std::memset(p, 0, padded);
    else
        std::memset(p + bytes, 0, padded - bytes);
}

void ArrowBuffer::Free::operator()(std::byte* p) const noexcept { std::free(p); }

void export_array(std::shared_ptr<const ArrowNode> node, ArrowArray* out) { fill_array(std::move(node), out); }

void export_schema(std::shared_ptr<const ArrowNode> node, ArrowSchema* out) { fill_schema(std::move(node), out); }

}  // namespace calvora
