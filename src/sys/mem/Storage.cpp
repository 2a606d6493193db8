/*
 * Backs one address range with a single heap buffer, freed with its object, and copies blocks in
 * and out at offset address - base_ once Holds accepts the range.
 */
#include "sys/mem/Storage.h"

#include <cstring>

#include "util/Allocation.h"

namespace kestro::sys::mem {

// Each limit is the highest address where that access still fits: base 0x80000000 with size 0x1000
// gives last_word_ 0x80000FFC.
Rom::Rom(uint32_t base, uint32_t size, bool zero)
    : base_(base), size_(size), last_byte_(uint64_t{base} + size - 1), last_half_(uint64_t{base} + size - 2),
      last_word_(uint64_t{base} + size - 4), storage_(static_cast<uint8_t*>(util::Malloced::New(size))) {
    if (zero) {
        memset(storage_, 0, size);
    }
}

Rom::~Rom() {
    util::Malloced::Delete(storage_);
}

bool Rom::ReadBlock(uint64_t address, uint32_t length, uint8_t* out) const {
    if (!Holds(address, length)) {
        return false;
    }
    memcpy(out, storage_ + (address - base_), length);
    return true;
}

bool Ram::WriteBlock(uint64_t address, uint32_t length, const uint8_t* in) {
    if (!Holds(address, length)) {
        return false;
    }
    memcpy(storage_ + (address - base_), in, length);
    return true;
}

bool Ram::WriteBlock(uint64_t address, uint32_t length, const uint8_t* in, uint64_t mask) {
    if (!Holds(address, length)) {
        return false;
    }
    // The mask counts as a whole: zero copies nothing yet still returns true, any other value
    // copies all length bytes.
    if (mask != 0) {
        memcpy(storage_ + (address - base_), in, length);
    }
    return true;
}

} // namespace kestro::sys::mem
