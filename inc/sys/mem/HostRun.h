#ifndef KESTRO_SYS_MEM_HOSTRUN_H
#define KESTRO_SYS_MEM_HOSTRUN_H

#include <cstdint>

#include "sys/mem/BlockData.h"

namespace kestro::sys::mem {

// Direct-access device pages only: the host address of the `length` bytes from `offset` of the
// page when the device holds them in one run, else null. A device smaller than the page ends
// or wraps inside it, and a copy of the whole run would pass the end of its buffer.
inline uint8_t* GetHostRun(const BlockData& block, uint32_t offset, uint32_t length) {
    uint8_t* first = block.GetHostAddress(offset);
    if (first == nullptr || length <= 1) {
        return first;
    }
    return block.GetHostAddress(offset + length - 1) == first + (length - 1) ? first : nullptr;
}

} // namespace kestro::sys::mem

#endif
