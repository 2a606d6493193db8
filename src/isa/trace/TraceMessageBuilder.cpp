/*
 * Assembles trace text with bounded printf-style appends. A builder holds the trace mutex for its
 * whole life and writes the main line into the shared buffer, while side effects collect in a
 * separate buffer of the tracer. The tracer joins the two when it emits the line.
 */
#include "isa/trace/Tracer.h"

#include "util/Allocation.h"
#include "util/Os.h"
#include "util/Vector.h"

namespace kestro::isa::trace {

namespace {

// Formats at `position` into `data` of `size` bytes; returns the new position, which is `size`
// once a text has been cut.
int32_t AppendBounded(char* data, int32_t size, int32_t position, const char* format, va_list args) {
    // Once a text has been cut, the position equals the size and later appends add nothing.
    if (position >= size) {
        return size;
    }
    const int written =
        util::Os::VSNPrintF(util::Vector<char>(data + position, size - position), format, args);
    return written < 0 ? size : position + written;
}

} // namespace

TextBuffer::TextBuffer(int32_t size) : data_(util::NewArray<char>(static_cast<size_t>(size))), size_(size) {
    data_[0] = '\0';
}

TextBuffer::~TextBuffer() {
    delete[] data_;
}

void TextBuffer::Append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VAppend(format, args);
    va_end(args);
}

void TextBuffer::VAppend(const char* format, va_list args) {
    position_ = AppendBounded(data_, size_, position_, format, args);
}

void TextBuffer::Clear() {
    position_ = 0;
    data_[0] = '\0';
}

// The mutex is taken before the shared buffer is cleared and is released by the destructor, so the
// line must be written while the builder still exists.
TraceMessageBuilder::TraceMessageBuilder(Tracer* tracer) : tracer_(tracer), mutex_(tracer->trace_.mutex()) {
    mutex_.acquire();
    tracer_->trace_.buffer()[0] = '\0';
    if (tracer_->show_core_) {
        Append("[CPU%u]", tracer_->core_number_);
    }
}

TraceMessageBuilder::~TraceMessageBuilder() {
    mutex_.release();
}

void TraceMessageBuilder::Append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VAppend(format, args);
    va_end(args);
}

void TraceMessageBuilder::AppendText(const char* text) {
    Append("%s", text);
}

// Goes to the tracer's side-effect text, not to the line itself.
void TraceMessageBuilder::AppendSideEffect(const char* format, ...) {
    va_list args;
    va_start(args, format);
    tracer_->side_effects_.VAppend(format, args);
    va_end(args);
}

void TraceMessageBuilder::VAppend(const char* format, va_list args) {
    position_ = AppendBounded(tracer_->trace_.buffer(), Trace::kLineSize, position_, format, args);
}

} // namespace kestro::isa::trace
