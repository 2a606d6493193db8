#ifndef KESTRO_UTIL_ALLOCATION_H
#define KESTRO_UTIL_ALLOCATION_H

#include <cstddef>
#include <cstdint>
#include <new>

namespace kestro::util {

// Heap allocation whose failure is fatal: callers never see a null result.
class Malloced {
public:
    static void* New(size_t size);
    static void Delete(void* pointer);
    [[noreturn]] static void FatalProcessOutOfMemory(const char* location);
};

// Array allocation with the array form of new; release with delete[]. A count whose byte size
// cannot be represented fails like any other exhaustion.
template <typename T> T* NewArray(size_t count) {
    if (count > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) {
        Malloced::FatalProcessOutOfMemory("NewArray failed");
    }
    T* result = new (std::nothrow) T[count];
    if (result == nullptr) {
        Malloced::FatalProcessOutOfMemory("NewArray failed");
    }
    return result;
}

} // namespace kestro::util

#endif
