/*
 * Backs an address range with host memory, so that reads and writes copy bytes out of and into one
 * buffer. The properties must come first, because DeviceStart sizes the buffer from the bounds.
 * Accesses go through Copy, which has Locate turn the target address into a host pointer, and they
 * are refused with 1 while buffer_ is null.
 */
#include "mem/mmap/IODeviceExternal.h"

#include <cstring>

#include "log/Logger.h"
#include "util/Allocation.h"
#include "util/Number.h"

namespace kestro::mem::mmap {

const std::string IODeviceExternal::kDevId = "external";

IODeviceExternal::IODeviceExternal() : logger_(log::Logger::GetInstance()) {}

IODeviceExternal::~IODeviceExternal() {
    util::Malloced::Delete(buffer_);
}

int IODeviceExternal::ProcessProperty(const char* name, const char* value) {
    uint64_t* field = nullptr;
    // The flag tells a bound that was set, even to zero, from one left at its default.
    bool* given = nullptr;
    if (strcmp(name, "start") == 0) {
        field = &begin_;
        given = &has_begin_;
    } else if (strcmp(name, "end") == 0) {
        field = &end_;
        given = &has_end_;
    } else {
        return -1;
    }
    if (value != nullptr) {
        *field = util::strtoul(value);
        *given = true;
    }
    return 0;
}

int IODeviceExternal::DeviceStart() {
    util::Malloced::Delete(buffer_);
    // Cleared at once, since a refused start returns below and Locate or the destructor would
    // otherwise use freed memory.
    buffer_ = nullptr;
    if (!HasRange()) {
        // The default range would ask the host for 4 GiB.
        KLOG_TO(
            logger_, log::kLevelError,
            "[EXTDEV] Not started: the device needs \"start\" and \"end\", with the end not below the start");
        return 1;
    }
    // Both bounds belong to the range, hence the + 1: 0x1000 to 0x1FFF needs 0x1000 bytes.
    buffer_ = static_cast<uint8_t*>(util::Malloced::New(static_cast<size_t>(end_ - begin_ + 1)));
    return 0;
}

// Needs a size of at least 1, which Copy ensures, so that size - 1 cannot wrap. Comparing it with
// end_ - address avoids a sum that could overflow: with an end of 0x1FFF, 4 bytes at 0x1FFC pass
// because 3 is not above 3, while 4 bytes at 0x1FFD are refused because 3 exceeds 2.
uint8_t* IODeviceExternal::Locate(const char* what, uint64_t address, uint32_t size) {
    if (buffer_ == nullptr) {
        KLOG_TO(logger_, log::kLevelError,
                "[EXTDEV] %s: addr:0x%08x siz:%u refused: the device is not started", what,
                static_cast<uint32_t>(address), size);
        return nullptr;
    }
    // The core sends an access to the device whose range holds its first byte; its last byte
    // must lie there too.
    if (address < begin_ || address > end_ || size - 1 > end_ - address) {
        KLOG_TO(logger_, log::kLevelError,
                "[EXTDEV] %s: addr:0x%08x siz:%u refused: it runs past the end 0x%08x", what,
                static_cast<uint32_t>(address), size, static_cast<uint32_t>(end_));
        return nullptr;
    }
    return buffer_ + (address - begin_);
}

uint32_t IODeviceExternal::Copy(const char* what, uint64_t address, uint32_t size, uint8_t* data,
                                bool write) {
    if (size == 0 || data == nullptr) {
        return 0;
    }
    uint8_t* bytes = Locate(what, address, size);
    if (bytes == nullptr) {
        return 1;
    }
    if (write) {
        memcpy(bytes, data, size);
    } else {
        memcpy(data, bytes, size);
    }
    KLOG_TO(logger_, log::kLevelDebug2, "[EXTDEV] %s: addr:0x%08x siz:%u", what,
            static_cast<uint32_t>(address), size);
    return 0;
}

uint32_t IODeviceExternal::Read(Transaction<DefaultTransaction>& transaction) {
    return Copy("Read", transaction.address, transaction.size, transaction.data, false);
}

uint32_t IODeviceExternal::Write(Transaction<DefaultTransaction>& transaction) {
    return Copy("Write", transaction.address, transaction.size, transaction.data, true);
}

uint32_t IODeviceExternal::Write(Transaction<TransformTransaction>& transaction) {
    return Copy("Write", transaction.address, transaction.size, transaction.data, true);
}

} // namespace kestro::mem::mmap
