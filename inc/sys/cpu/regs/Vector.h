#ifndef KESTRO_SYS_CPU_REGS_VECTOR_H
#define KESTRO_SYS_CPU_REGS_VECTOR_H

#include <cstdint>
#include <type_traits>

namespace kestro::sys::cpu::reg {

namespace vec {
// The tag of a view of the vector register file.
struct Reg {};
} // namespace vec

// One vector register seen as lanes of T (8, 16 or 32 bits, in host byte order), as the vector
// engine hands it to the memory paths: a load writes the lanes in the register file directly.
template <typename T, typename Tag> struct Vector {
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= 4, "lanes are 8, 16 or 32-bit unsigned");
    T* elements;
    // Every lane below this count is moved; there is no lane mask.
    uint16_t lanes;
};

} // namespace kestro::sys::cpu::reg

#endif
