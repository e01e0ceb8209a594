// Arrow C streams handed to Python in PyCapsules of the stream protocol (`__arrow_c_stream__`).
// The capsule owns the stream until a consumer takes it over (copying the struct and clearing its
// release); a stream never taken over is released when the capsule goes.
#pragma once

#include <Python.h>

#include <memory>

#include "core/arrow_c_abi.h"

namespace calvora::ext {

inline constexpr const char* kStreamCapsuleName = "arrow_array_stream";

// A capsule named kStreamCapsuleName owning `stream`, whose callbacks and private data are set.
// Nullptr with an error set; the stream is then released here.
PyObject* stream_capsule(std::unique_ptr<ArrowArrayStream> stream);

}  // namespace calvora::ext
