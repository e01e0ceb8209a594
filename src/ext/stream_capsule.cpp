// The capsule's destructor releases a stream nobody took over, then frees the struct itself.
#include "ext/stream_capsule.hpp"

namespace calvora::ext {

namespace {

void capsule_destructor(PyObject* capsule) noexcept {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsuleName));
    if (!stream) {
        PyErr_Clear();
        return;
    }
    if (stream->release) stream->release(stream);
    delete stream;
}

}  // namespace

PyObject* stream_capsule(std::unique_ptr<ArrowArrayStream> stream) {
    PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsuleName, capsule_destructor);
    if (!capsule) {
        stream->release(stream.get());
        return nullptr;
    }
    stream.release();
    return capsule;
}

}  // namespace calvora::ext
