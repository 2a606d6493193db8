#ifndef KESTRO_UTIL_ALLOCATION_H
#define KESTRO_UTIL_ALLOCATION_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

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

// Whole pages of zero bytes straight from the system, for a large table of which a run may use
// a small part: a page costs nothing until it is first written. `bytes` is rounded up to whole
// pages; failure is fatal. Release with DeletePages and the same size.
void* NewPages(size_t bytes);
void DeletePages(void* pages, size_t bytes);

// A fixed array of plain values on pages of its own (NewPages), every byte zero until written:
// for a large table whose zero bytes are its empty state and of which a run may use little, so
// that the pages of the entries never used are never touched.
template <typename T> class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "the entries are their bytes, zero at first, and need no destruction");

public:
    explicit ZeroedArray(size_t count) : count_(count) {
        if (count > static_cast<size_t>(PTRDIFF_MAX) / sizeof(T)) {
            Malloced::FatalProcessOutOfMemory("ZeroedArray failed");
        }
        data_ = static_cast<T*>(NewPages(count * sizeof(T)));
    }
    ~ZeroedArray() { DeletePages(data_, count_ * sizeof(T)); }
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;

    T& operator[](size_t index) { return data_[index]; }
    const T& operator[](size_t index) const { return data_[index]; }
    T* get() { return data_; }
    const T* get() const { return data_; }
    size_t size() const { return count_; }

private:
    size_t count_;
    T* data_ = nullptr;
};

} // namespace kestro::util

#endif
