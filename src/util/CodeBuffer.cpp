#include "util/CodeBuffer.h"

#include <cstdarg>
#include <cstdint>

#include "util/Allocation.h"
#include "util/Os.h"
#include "util/Vector.h"

namespace kestro::util {

// A zero capacity still gets one byte, so that the empty text is terminated.
CodeBuffer::CodeBuffer(uint32_t capacity)
    : capacity_(capacity), text_(NewArray<char>(capacity == 0 ? 1 : capacity)), length_(0), ok_(true) {
    text_[0] = '\0';
}

CodeBuffer::~CodeBuffer() {
    delete[] text_;
}

CodeBuffer& CodeBuffer::Add(const char* format, ...) {
    if (length_ >= capacity_) {
        ok_ = false;
        return *this;
    }
    // The bounded formatter takes a signed 32-bit room; a larger room is used only in part.
    uint32_t room = capacity_ - length_;
    if (room > INT32_MAX) {
        room = INT32_MAX;
    }
    va_list args;
    va_start(args, format);
    int written = Os::VSNPrintF(Vector<char>(text_ + length_, static_cast<int32_t>(room)), format, args);
    va_end(args);
    if (written < 0) {
        ok_ = false;
        length_ = capacity_;
    } else {
        length_ += static_cast<uint32_t>(written);
    }
    return *this;
}

void CodeBuffer::Reset() {
    length_ = 0;
    ok_ = true;
    text_[0] = '\0';
}

void CodeBuffer::Truncate(uint32_t length) {
    if (!ok_ || length >= length_) {
        return;
    }
    length_ = length;
    text_[length] = '\0';
}

} // namespace kestro::util
