#ifndef KESTRO_UTIL_STRINGALLOCATOR_H
#define KESTRO_UTIL_STRINGALLOCATOR_H

#include <cstdint>

namespace kestro::util {

// Hands out one character buffer and makes it larger on request.
class StringAllocator {
public:
    virtual ~StringAllocator() = default;
    // A buffer of at least size bytes.
    virtual char* Allocate(uint32_t size) = 0;
    // Makes the buffer larger, stores its new size through size and returns it.
    virtual char* Grow(uint32_t* size) = 0;
};

// A heap buffer with doubling growth.
class HeapStringAllocator final : public StringAllocator {
public:
    HeapStringAllocator() = default;
    ~HeapStringAllocator() override;
    HeapStringAllocator(const HeapStringAllocator&) = delete;
    HeapStringAllocator& operator=(const HeapStringAllocator&) = delete;

    char* Allocate(uint32_t size) override;
    // Doubles *size. When doubling would overflow 32 bits, the buffer and *size stay as they are.
    char* Grow(uint32_t* size) override;

private:
    char* space_ = nullptr;
    // Bytes in space_; Grow never copies more than this, whatever size it is handed.
    uint32_t allocated_ = 0;
};

// The caller's fixed buffer; owns nothing and never grows.
class NoAllocationStringAllocator final : public StringAllocator {
public:
    NoAllocationStringAllocator(char* buffer, uint32_t size) : buffer_(buffer), size_(size) {}

    // Null (with an error line) when size exceeds the fixed buffer.
    char* Allocate(uint32_t size) override;
    // Stores the fixed size and returns the same buffer.
    char* Grow(uint32_t* size) override;

private:
    char* buffer_;
    uint32_t size_;
};

} // namespace kestro::util

#endif
