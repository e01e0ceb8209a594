// The capsule's destructor releases a stream nobody took over, then frees the struct itself.
#include "ext/stream_capsule.hpp"

#include <new>

namespace calvora::ext {

namespace {

void capsule_destructor(PyObject* capsule) noexcept {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsuleName));
    if (!stream) {
        // A destructor cannot report an error, so the one left by a failed pointer lookup is
        // cleared here.
        PyErr_Clear();
        return;
    }
    // A null release means a consumer has taken the stream over, so only the struct is freed.
    if (stream->release) stream->release(stream);
    delete stream;
}

}  // namespace

PyObject* stream_capsule(std::unique_ptr<ArrowBatchSource> source) {
    std::unique_ptr<ArrowArrayStream> stream;
    try {
        stream = std::make_unique<ArrowArrayStream>();
        export_stream(std::move(source), stream.get());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsuleName, capsule_destructor);
    if (!capsule) {
        // The export is released here, and the unique_ptr then frees the struct.
        stream->release(stream.get());
        return nullptr;
    }
    // The capsule now owns the struct and frees it in capsule_destructor.
    stream.release();
    return capsule;
}

}  // namespace calvora::ext
