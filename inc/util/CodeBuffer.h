#ifndef KESTRO_UTIL_CODEBUFFER_H
#define KESTRO_UTIL_CODEBUFFER_H

#include <cstdint>

namespace kestro::util {

// A fixed-capacity text buffer that emitters append printf-formatted fragments to. It never
// grows: the first fragment that does not fit marks it bad, and the generator tests ok() once
// after emitting everything. The text is always NUL-terminated within the array.
class CodeBuffer {
public:
    explicit CodeBuffer(uint32_t capacity);
    ~CodeBuffer();
    CodeBuffer(const CodeBuffer&) = delete;
    CodeBuffer& operator=(const CodeBuffer&) = delete;

    // Appends the formatted text. When it does not fit, what fitted stays (cut and terminated
    // at the last byte), ok() turns false and length() becomes capacity(), so every later Add
    // changes nothing.
    CodeBuffer& Add(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Empties the buffer for the next unit: length 0, ok, empty text.
    void Reset();

    // Drops the text after the first `length` bytes, so that a fragment can be written again
    // in another form. A buffer that overflowed stays full and bad.
    void Truncate(uint32_t length);

    uint32_t capacity() const { return capacity_; }
    const char* text() const { return text_; }
    uint32_t length() const { return length_; }
    bool ok() const { return ok_; }

private:
    uint32_t capacity_;
    char* text_;
    uint32_t length_;
    bool ok_;
};

} // namespace kestro::util

#endif
