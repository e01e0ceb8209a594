// Arrow C streams handed to Python in PyCapsules of the stream protocol (`__arrow_c_stream__`).
// The capsule owns the stream until a consumer takes it over (copying the struct and clearing its
// release); a stream never taken over is released when the capsule goes.
#pragma once

#include <Python.h>

#include <memory>

#include "core/tables/arrow_stream.hpp"

namespace calvora::ext {

inline constexpr const char* kStreamCapsuleName = "arrow_array_stream";

// A capsule named kStreamCapsuleName owning a new stream over `source` (export_stream).
// Nullptr with an error set; the source is then destroyed here.
PyObject* stream_capsule(std::unique_ptr<ArrowBatchSource> source);

}  // namespace calvora::ext
