// Export of owned Arrow arrays and schemas through the C data interface: what a consumer sees,
// and that children moved out and structs released in any order free the tree exactly once (run
// under AddressSanitizer to catch a use after free or a double release).
#include "core/tables/arrow_array.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace calvora {
namespace {

std::shared_ptr<ArrowNode> int32_node(std::string name, std::vector<std::int32_t> values) {
    auto node = std::make_shared<ArrowNode>();
    node->format = "i";
    node->name = std::move(name);
    node->length = static_cast<std::int64_t>(values.size());
    auto data = std::make_shared<ArrowBuffer>(values.size() * sizeof(std::int32_t), false);
    std::memcpy(data->data(), values.data(), values.size() * sizeof(std::int32_t));
    node->buffers = {nullptr, std::move(data)};
    return node;
}

// A struct of two int32 columns, the second dictionary-encoded over int32 values.
std::shared_ptr<const ArrowNode> sample_tree() {
    auto dictionary = int32_node("", {70, 80});
    auto encoded = int32_node("b", {1, 0, 1});
    encoded->dictionary = dictionary;
    auto root = std::make_shared<ArrowNode>();
    root->format = "+s";
    root->length = 3;
    root->buffers = {nullptr};
    root->children = {int32_node("a", {1, 2, 3}), encoded};
    return root;
}

const std::int32_t* values(const ArrowArray& array) { return static_cast<const std::int32_t*>(array.buffers[1]); }

TEST(ArrowExport, ArraysLendTheirBuffers) {
    auto tree = sample_tree();
    ArrowArray array;
    export_array(tree, &array);
    ASSERT_NE(array.release, nullptr);
    EXPECT_EQ(array.length, 3);
    EXPECT_EQ(array.n_children, 2);
    EXPECT_EQ(array.n_buffers, 1);
    EXPECT_EQ(array.buffers[0], nullptr);
    EXPECT_EQ(values(*array.children[0])[2], 3);
    ASSERT_NE(array.children[1]->dictionary, nullptr);
    EXPECT_EQ(values(*array.children[1]->dictionary)[1], 80);
    // Lent, not copied.
    EXPECT_EQ(array.children[0]->buffers[1], tree->children[0]->buffers[1]->data());
    array.release(&array);
    EXPECT_EQ(array.release, nullptr);
}

TEST(ArrowExport, MovedChildrenOutliveTheirParentAndTheTreeGoesWithTheLastRelease) {
    // Each exported struct keeps its own node: the root goes with the parent's release, the
    // moved child's node with the child's, the dictionary's with the dictionary's.
    std::weak_ptr<const ArrowNode> root, child, dictionary;
    ArrowArray moved_child, moved_dictionary;
    {
        auto tree = sample_tree();
        root = tree;
        child = tree->children[1];
        dictionary = tree->children[1]->dictionary;
        ArrowArray array;
        export_array(std::move(tree), &array);
        // A consumer moves a child and a dictionary out: it copies the struct and marks the
        // original released.
        moved_child = *array.children[1];
        array.children[1]->release = nullptr;
        moved_dictionary = *moved_child.dictionary;
        moved_child.dictionary->release = nullptr;
        array.release(&array);
    }
    EXPECT_TRUE(root.expired());
    EXPECT_EQ(values(moved_child)[0], 1);
    moved_child.release(&moved_child);
    EXPECT_TRUE(child.expired());
    EXPECT_EQ(values(moved_dictionary)[0], 70);
    EXPECT_FALSE(dictionary.expired());
    moved_dictionary.release(&moved_dictionary);
    EXPECT_TRUE(dictionary.expired());
}

TEST(ArrowExport, SeveralExportsOfOneTreeAreIndependent) {
    auto tree = sample_tree();
    std::weak_ptr<const ArrowNode> watch = tree;
    ArrowArray first, second;
    export_array(tree, &first);
    export_array(tree, &second);
    tree.reset();
    first.release(&first);
    EXPECT_EQ(values(*second.children[0])[0], 1);
    second.release(&second);
    EXPECT_TRUE(watch.expired());
}

TEST(ArrowExport, SchemasDescribeTheTree) {
    ArrowSchema schema;
    export_schema(sample_tree(), &schema);
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 2);
    EXPECT_STREQ(schema.children[0]->name, "a");
    EXPECT_STREQ(schema.children[1]->format, "i");
    ASSERT_NE(schema.children[1]->dictionary, nullptr);
    EXPECT_STREQ(schema.children[1]->dictionary->format, "i");
    EXPECT_EQ(schema.children[0]->dictionary, nullptr);
    // Moved out and released after its parent.
    ArrowSchema child = *schema.children[1];
    schema.children[1]->release = nullptr;
    schema.release(&schema);
    EXPECT_STREQ(child.name, "b");
    child.release(&child);
}

TEST(ArrowBuffers, AreAlignedPaddedAndNeverNull) {
    for (std::size_t bytes : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        ArrowBuffer buffer(bytes, false);
        ASSERT_NE(buffer.data(), nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 64, 0u);
        const std::size_t padded = bytes == 0 ? 64 : (bytes + 63) / 64 * 64;
        for (std::size_t i = bytes; i < padded; ++i) EXPECT_EQ(buffer.data()[i], std::byte{0}) << bytes;
    }
    ArrowBuffer bitmap(9, true);
    set_bit(bitmap.as<std::uint8_t>(), 0);
    set_bit(bitmap.as<std::uint8_t>(), 9);
    EXPECT_EQ(bitmap.as<std::uint8_t>()[0], 1);
    EXPECT_EQ(bitmap.as<std::uint8_t>()[1], 2);
}

}  // namespace
}  // namespace calvora
