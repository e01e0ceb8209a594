// The one Arrow C stream every exported table and priced batch goes through: what a consumer reads
// at the end, after a refused batch and from two threads at once, and that the source goes with
// the release.
#include "core/tables/arrow_stream.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace calvora {
namespace {

std::shared_ptr<const ArrowNode> int64_column(std::int64_t length) {
    auto node = std::make_shared<ArrowNode>();
    node->format = "l";
    node->length = length;
    node->buffers = {nullptr, std::make_shared<ArrowBuffer>(static_cast<std::size_t>(length) * 8, true)};
    return node;
}

// Gives its steps one per get_next: a batch of that many rows, or an error (a negative step is
// -errno), or throws for a step of 0.
class Scripted final : public ArrowBatchSource {
public:
    Scripted(std::vector<int> steps, bool* destroyed) : steps_(std::move(steps)), destroyed_(destroyed) {}
    ~Scripted() override { *destroyed_ = true; }
    std::shared_ptr<const ArrowNode> schema() const override { return int64_column(0); }
    int next(std::shared_ptr<const ArrowNode>& out, std::string& error) override {
        if (at_ == steps_.size()) return 0;
        const int step = steps_[at_++];
        if (step == 0) throw std::runtime_error("no such step");
        if (step < 0) {
            error = "step " + std::to_string(at_ - 1) + " refused";
            return -step;
        }
        out = int64_column(step);
        return 0;
    }

private:
    std::vector<int> steps_;
    std::size_t at_ = 0;
    bool* destroyed_;
};

TEST(ArrowStream, BatchesThenErrorsThenTheEndAndTheSourceGoesWithTheRelease) {
    bool destroyed = false;
    ArrowArrayStream stream;
    export_stream(std::make_unique<Scripted>(std::vector<int>{3, -EINVAL, 0, 5}, &destroyed), &stream);
    ArrowSchema schema;
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_STREQ(schema.format, "l");
    schema.release(&schema);
    EXPECT_EQ(stream.get_last_error(&stream), nullptr);

    ArrowArray batch;
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    EXPECT_EQ(batch.length, 3);
    batch.release(&batch);
    EXPECT_EQ(stream.get_next(&stream, &batch), EINVAL);
    EXPECT_STREQ(stream.get_last_error(&stream), "step 1 refused");
    EXPECT_EQ(stream.get_next(&stream, &batch), EIO);
    EXPECT_STREQ(stream.get_last_error(&stream), "internal error: no such step");
    // A consumer that goes on after an error reads what follows it.
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    EXPECT_EQ(batch.length, 5);
    // A batch outlives its stream and source.
    EXPECT_FALSE(destroyed);
    stream.release(&stream);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(stream.release, nullptr);
    EXPECT_EQ(batch.length, 5);
    batch.release(&batch);
}

TEST(ArrowStream, TheEndIsAReleasedArrayEveryTimeItIsAskedFor) {
    bool destroyed = false;
    ArrowArrayStream stream;
    export_stream(std::make_unique<Scripted>(std::vector<int>{}, &destroyed), &stream);
    for (int k = 0; k < 2; ++k) {
        ArrowArray batch;
        batch.release = reinterpret_cast<void (*)(ArrowArray*)>(1);  // whatever was there before
        ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        EXPECT_EQ(batch.release, nullptr);
    }
    stream.release(&stream);
}

// Blocks in next until let go, so that a second reader arrives while the first is inside.
class Gate final : public ArrowBatchSource {
public:
    std::promise<void> entered, let_go;
    int calls = 0;
    std::shared_ptr<const ArrowNode> schema() const override { return int64_column(0); }
    int next(std::shared_ptr<const ArrowNode>& out, std::string& error) override {
        if (!calls++) {
            entered.set_value();
            let_go.get_future().wait();
        }
        error = "the first reader's own message";
        out = nullptr;
        return EINVAL;  // every call after the first passes the gate at once
    }
};

TEST(ArrowStream, ASecondReaderIsRefusedWithoutTouchingTheFirstOnesMessage) {
    auto source = std::make_unique<Gate>();
    Gate& gate = *source;
    ArrowArrayStream stream;
    export_stream(std::move(source), &stream);
    std::future<void> inside = gate.entered.get_future();
    int first_code = 0;
    std::string first_message;
    std::thread first([&] {
        ArrowArray batch;
        first_code = stream.get_next(&stream, &batch);
        first_message = stream.get_last_error(&stream);
    });
    inside.wait();
    ArrowArray batch;
    EXPECT_EQ(stream.get_next(&stream, &batch), EBUSY);
    EXPECT_STREQ(stream.get_last_error(&stream), kStreamBusy);
    gate.let_go.set_value();
    first.join();
    EXPECT_EQ(first_code, EINVAL);
    EXPECT_EQ(first_message, "the first reader's own message");
    // Once the first reader is out, this thread reads again.
    EXPECT_EQ(stream.get_next(&stream, &batch), EINVAL);
    EXPECT_STREQ(stream.get_last_error(&stream), "the first reader's own message");
    stream.release(&stream);
}

}  // namespace
}  // namespace calvora
