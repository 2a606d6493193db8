/*
 * Owns the buffer for one trace line and sends it, newline added, to the current stream, flushing
 * after each write.
 */
#include "isa/trace/Trace.h"

#include "util/Allocation.h"
#include "util/Version.h"

namespace kestro::isa::trace {

Trace::Trace() : buffer_(util::NewArray<char>(kLineSize)), out_(stdout) {
    buffer_[0] = '\0';
}

Trace::~Trace() {
    delete[] buffer_;
}

void Trace::Init() {
    initialised_ = true;
    out_ = stdout;
}

void Trace::SetOutHandle(FILE* stream) {
    if (stream == nullptr || stream == out_) {
        return;
    }
    out_ = stream;
    std::fprintf(out_, "\n\t\t%s\n\n", util::version::GetCopyrightMessage());
    std::fflush(out_);
}

void Trace::Write(int32_t length) {
    if (length < 0) {
        length = 0;
    }
    // The code below writes up to index `length + 1`, so `kMaxLineText` must not exceed `kLineSize
    // - 2`.
    if (length > kMaxLineText) {
        length = kMaxLineText;
    }
    buffer_[length] = '\n';
    buffer_[length + 1] = '\0';
    // A text of 5 characters sends 6 bytes: the newline goes out, the terminator does not.
    std::fwrite(buffer_, 1, static_cast<size_t>(length) + 1, out_);
    std::fflush(out_);
}

} // namespace kestro::isa::trace
