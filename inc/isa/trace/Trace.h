#ifndef KESTRO_ISA_TRACE_TRACE_H
#define KESTRO_ISA_TRACE_TRACE_H

#include <cstdint>
#include <cstdio>

#include "util/Thread.h"

namespace kestro::isa::trace {

// The output side of one core's tracer: the line buffer, the mutex that keeps one line whole
// while it is built and written, and the stream the lines go to. Tracers of several cores may
// share a stream; each line is written with one call and flushed.
class Trace {
public:
    static constexpr int32_t kLineSize = 2048;
    // The longest text written before the newline: a longer line is cut here.
    static constexpr int32_t kMaxLineText = kLineSize - 2;

    Trace();
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Selects the standard output.
    void Init();
    // Selects `stream` and writes the banner block at its head; nothing happens when `stream`
    // is already current or is none.
    void SetOutHandle(FILE* stream);
    // Terminates the text of `length` characters in the line buffer with a newline and writes
    // it.
    void Write(int32_t length);
    void Destroy() {}

    concurrent::Mutex& mutex() { return mutex_; }
    char* buffer() { return buffer_; }
    FILE* out() const { return out_; }
    bool initialised() const { return initialised_; }

private:
    concurrent::Mutex mutex_;
    char* buffer_;
    FILE* out_;
    bool initialised_ = false;
};

} // namespace kestro::isa::trace

#endif
