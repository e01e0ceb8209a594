// Arrow C streams handed to Python in PyCapsules of the stream protocol (`__arrow_c_stream__`).
// The capsule owns the stream until a consumer takes it over (copying the struct and clearing its
// release); a stream never taken over is released when the capsule goes.
#pragma once

#include <Python.h>

#include <memory>

#include "core/tables/arrow_c_abi.h"

namespace calvora::ext {

inline constexpr const char* kStreamCapsuleName = "arrow_array_stream";

// A capsule named kStreamCapsuleName owning `stream`, whose callbacks and private data are set.
// Nullptr with an error set; the stream is then released here.
PyObject* stream_capsule(std::unique_ptr<ArrowArrayStream> stream);

// The callbacks of one kind of stream; its `release` frees the private data.
struct StreamCallbacks {
    decltype(ArrowArrayStream::get_schema) get_schema;
    decltype(ArrowArrayStream::get_next) get_next;
    decltype(ArrowArrayStream::get_last_error) get_last_error;
    decltype(ArrowArrayStream::release) release;
};

// A capsule owning a new stream of that kind over `state`, as above.
template <class State>
PyObject* stream_capsule(const StreamCallbacks& callbacks, std::unique_ptr<State> state) {
    auto stream = std::make_unique<ArrowArrayStream>();
    stream->get_schema = callbacks.get_schema;
    stream->get_next = callbacks.get_next;
    stream->get_last_error = callbacks.get_last_error;
    stream->release = callbacks.release;
    stream->private_data = state.release();  // freed by the stream's release
    return stream_capsule(std::move(stream));
}

}  // namespace calvora::ext
