// A source's messages live in the stream's private data until the next call. A thread refused
// because another is reading cannot write there (the other thread may be), so its message is
// found through a thread-local mark instead.
#include "core/tables/arrow_stream.hpp"

#include <atomic>
#include <cerrno>
#include <exception>
#include <new>

namespace calvora {

namespace {

struct Exported {
    std::unique_ptr<ArrowBatchSource> source;
    std::string last_error;
    std::atomic<bool> busy{false};  // a consumer must not call get_next twice at once
};

Exported* exported(ArrowArrayStream* stream) { return static_cast<Exported*>(stream->private_data); }

thread_local const Exported* refused_as_busy = nullptr;

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
    Exported* state = exported(stream);
    try {
        export_schema(state->source->schema(), out);
        return 0;
    } catch (const std::bad_alloc&) {
        state->last_error = "out of memory";
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
    Exported* state = exported(stream);
    refused_as_busy = nullptr;
    if (state->busy.exchange(true)) {
        refused_as_busy = state;
        return EBUSY;
    }
    struct Idle {
        std::atomic<bool>& busy;
        ~Idle() { busy.store(false); }
    } idle{state->busy};
    try {
        std::shared_ptr<const ArrowNode> batch;
        if (const int error = state->source->next(batch, state->last_error)) return error;
        if (!batch) {
            out->release = nullptr;  // the end of the stream
            return 0;
        }
        export_array(std::move(batch), out);
        return 0;
    } catch (const std::bad_alloc&) {
        state->last_error = "out of memory";
        return ENOMEM;
    } catch (const std::exception& e) {
        state->last_error = std::string("internal error: ") + e.what();
        return EIO;
    }
}

const char* stream_get_last_error(ArrowArrayStream* stream) noexcept {
    if (refused_as_busy == exported(stream)) return kStreamBusy;
    const std::string& error = exported(stream)->last_error;
    return error.empty() ? nullptr : error.c_str();
}

void stream_release(ArrowArrayStream* stream) noexcept {
    delete exported(stream);
    stream->release = nullptr;
    stream->private_data = nullptr;
}

}  // namespace

void export_stream(std::unique_ptr<ArrowBatchSource> source, ArrowArrayStream* out) {
    auto state = std::make_unique<Exported>();
    state->source = std::move(source);
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_get_last_error;
    out->release = stream_release;
    out->private_data = state.release();
}

}  // namespace calvora
