/*
 * Occupies an address range that reads as zeros and swallows writes. The bounds come from the
 * "start" and "end" properties; accesses do not check them. Reads accept just the sizes 1, 2 and
 * 4, while a write of any size succeeds.
 */
#include "mem/mmap/IODeviceNull.h"

#include <cstring>

#include "log/Logger.h"

namespace kestro::mem::mmap {

const std::string IODeviceNull::kDevId = "null";

IODeviceNull::IODeviceNull() : logger_(log::Logger::GetInstance()) {}

int IODeviceNull::ProcessProperty(const char* name, const char* value) {
    return ProcessRangeProperty(name, value, &begin_, &end_);
}

uint32_t IODeviceNull::Read(Transaction<DefaultTransaction>& transaction) {
    uint32_t result = 0;
    // A read of 8 bytes leaves the buffer as it was and returns 1; a read of 4 without a buffer
    // still succeeds.
    if (transaction.size == 1 || transaction.size == 2 || transaction.size == 4) {
        if (transaction.data != nullptr) {
            memset(transaction.data, 0, transaction.size);
        }
    } else {
        KLOG_TO(logger_, log::kLevelError, "[NULLDEV] Read: illegal read size '%d'",
                static_cast<int>(transaction.size));
        result = 1;
    }
    KLOG_TO(logger_, log::kLevelDebug2, "[NULLDEV] Read: addr '0x%08x'",
            static_cast<uint32_t>(transaction.address));
    return result;
}

uint32_t IODeviceNull::Write(Transaction<DefaultTransaction>& transaction) {
    KLOG_TO(logger_, log::kLevelDebug2, "[NULLDEV] Write: addr '0x%08x'",
            static_cast<uint32_t>(transaction.address));
    return 0;
}

// What the transform would do does not matter, as nothing is stored.
uint32_t IODeviceNull::Write(Transaction<TransformTransaction>& transaction) {
    KLOG_TO(logger_, log::kLevelDebug2, "[NULLDEV] Masked write: addr '0x%08x'",
            static_cast<uint32_t>(transaction.address));
    return 0;
}

} // namespace kestro::mem::mmap
