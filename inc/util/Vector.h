#ifndef KESTRO_UTIL_VECTOR_H
#define KESTRO_UTIL_VECTOR_H

#include <cstdint>

namespace kestro::util {

// A (pointer, length) pair passed by value, e.g. as the destination of bounded formatting.
template <typename T> class Vector {
public:
    Vector() : start_(nullptr), length_(0) {}
    Vector(T* start, int32_t length) : start_(start), length_(length) {}

    T* start() const { return start_; }
    int32_t length() const { return length_; }
    bool is_empty() const { return length_ == 0; }
    T& operator[](int32_t index) const { return start_[index]; }

private:
    T* start_;
    int32_t length_;
};

} // namespace kestro::util

#endif
