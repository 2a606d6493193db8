/*
 * Supplies character buffers for strings that grow while being written: one allocator owns a heap
 * block and doubles it, the other hands out a fixed buffer that keeps its size.
 */
#include "util/StringAllocator.h"

#include <cstring>

#include "util/Allocation.h"
#include "util/Os.h"

namespace kestro::util {

HeapStringAllocator::~HeapStringAllocator() {
    delete[] space_;
}

char* HeapStringAllocator::Allocate(uint32_t size) {
    delete[] space_;
    space_ = NewArray<char>(size);
    allocated_ = size;
    return space_;
}

char* HeapStringAllocator::Grow(uint32_t* size) {
    // Doubling would wrap around above this limit, so the old block comes back and the unchanged
    // *size shows that nothing grew.
    if (*size > UINT32_MAX / 2) {
        return space_;
    }
    uint32_t new_size = *size * 2;
    char* grown = NewArray<char>(new_size);
    // Bounds the copy by the real allocation, in case *size is larger than that.
    uint32_t keep = *size < allocated_ ? *size : allocated_;
    if (space_ != nullptr && keep != 0) {
        memcpy(grown, space_, keep);
    }
    delete[] space_;
    space_ = grown;
    allocated_ = new_size;
    *size = new_size;
    return space_;
}

char* NoAllocationStringAllocator::Allocate(uint32_t size) {
    if (size > size_) {
        Os::PrintErr("error: string buffer of %u bytes cannot hold %u bytes\n", size_, size);
        return nullptr;
    }
    return buffer_;
}

char* NoAllocationStringAllocator::Grow(uint32_t* size) {
    *size = size_;
    return buffer_;
}

} // namespace kestro::util
