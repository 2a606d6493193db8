#ifndef KESTRO_ARCH_CCMPLACEMENT_H
#define KESTRO_ARCH_CCMPLACEMENT_H

#include <cstdint>

namespace kestro::arch {

// The largest closely coupled memory: one of the sixteen address regions the memory maps assign
// targets by.
constexpr uint32_t kMaxCcmSize = 0x10000000;

// Why a closely coupled memory of `size` bytes at `start` cannot be served, or null when it
// can: an empty memory, one past the 32-bit address space or larger than a region, and, when
// `page_size` is not 0, one smaller than a page (the memory maps hand out whole pages of its
// host bytes). The architecture description and the layout properties both check with it.
const char* CheckCcmPlacement(uint32_t start, uint32_t size, uint32_t page_size);

} // namespace kestro::arch

#endif
