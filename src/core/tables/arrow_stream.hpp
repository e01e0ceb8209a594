// Record batches owned by C++ exported as an Arrow C stream. Every stream the engine hands out
// goes through export_stream, so that all of them answer consumers alike: one error convention
// (an errno value, the message from get_last_error), one refusal of concurrent reads, and one
// release that frees whatever the source owns.
#pragma once

#include <memory>
#include <string>

#include "core/tables/arrow_array.hpp"
#include "core/tables/arrow_c_abi.h"

namespace calvora {

// What a stream reads its batches from. Called from whichever thread the consumer reads on,
// never by two threads at once; destroyed by the stream's release.
class ArrowBatchSource {
public:
    virtual ~ArrowBatchSource() = default;
    // The struct type of every batch.
    virtual std::shared_ptr<const ArrowNode> schema() const = 0;
    // The next batch into `out`, nullptr after the last one, and 0; or an errno value with
    // `error` set (EINVAL for a value that was refused, ENOMEM, EINTR, EIO otherwise). May throw
    // std::bad_alloc or another std::exception, which the stream reports as ENOMEM or EIO.
    virtual int next(std::shared_ptr<const ArrowNode>& out, std::string& error) = 0;
};

// The message a stream gives a thread whose get_next was refused because another thread was in it.
inline constexpr const char* kStreamBusy =
    "the stream is being read by another thread; read a stream from one thread at a time";

// Fills `out` with a stream over `source`, which it then owns. Throws only std::bad_alloc,
// leaving `out` untouched and `source` destroyed.
void export_stream(std::unique_ptr<ArrowBatchSource> source, ArrowArrayStream* out);

}  // namespace calvora
