/*
 * Stores the bounds of an address range for devices that have one: a known name without a value is
 * accepted but leaves its bound unchanged.
 */
#include "mem/mmap/IODevice.h"

#include <cstring>

#include "util/Number.h"

namespace kestro::mem::mmap {

int IODevice::ProcessRangeProperty(const char* name, const char* value, uint64_t* begin, uint64_t* end) {
    uint64_t* field = nullptr;
    if (strcmp(name, "start") == 0) {
        field = begin;
    } else if (strcmp(name, "end") == 0) {
        field = end;
    } else {
        return -1;
    }
    if (value != nullptr) {
        *field = util::strtoul(value);
    }
    return 0;
}

} // namespace kestro::mem::mmap
