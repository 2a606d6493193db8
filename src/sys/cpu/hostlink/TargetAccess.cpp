/*
 * Moves blocks between host buffers and a target's 32-bit address space, converts integers to and
 * from the target's byte order, and decides which host descriptors a target may name. Block
 * transfers are checked for range here and then handed to the core, which performs the access. The
 * opened descriptors live in one process-wide set behind one mutex: a number above 2 passes the
 * usability check between being reported opened and being reported closed. Redirection of the
 * standard descriptors is a separate mapping that leaves the set alone.
 */
#include "TargetAccess.h"

#include <set>

#include "arch/conf/SimOptions.h"
#include "sys/cpu/Processor.h"
#include "util/Thread.h"

namespace kestro::sys::cpu::hostlink {

namespace {

bool FitsAddressSpace(uint32_t address, uint32_t length) {
    // The sum is formed in 64 bits so it cannot wrap: address 0xFFFFFFF0 with length 0x10 reaches
    // exactly 2^32 and passes, length 0x11 fails.
    return uint64_t{address} + length <= uint64_t{1} << 32;
}

concurrent::Mutex& DescriptorMutex() {
    static concurrent::Mutex mutex;
    return mutex;
}

std::set<int>& OpenedDescriptors() {
    static std::set<int> descriptors;
    return descriptors;
}

} // namespace

bool ReadTarget(Processor* core, uint32_t agent, uint32_t address, uint32_t length, uint8_t* bytes) {
    // An empty transfer succeeds at whatever address, without touching the core or the buffer.
    if (length == 0) {
        return true;
    }
    return FitsAddressSpace(address, length) && core->ReadBlockLeavingUnmade(address, length, bytes, agent);
}

bool WriteTarget(Processor* core, uint32_t agent, uint32_t address, uint32_t length, const uint8_t* bytes) {
    if (length == 0) {
        return true;
    }
    return FitsAddressSpace(address, length) && core->WriteBlock(address, length, bytes, agent);
}

void TargetRecord::Put(uint32_t offset, uint32_t width, uint64_t value) {
    if (offset + width > bytes_.size()) {
        return;
    }
    for (uint32_t i = 0; i < width; ++i) {
        // Byte i counts from the low end: with offset 8 and width 4, the low byte lands at 11 for
        // big endian and at 8 for little endian.
        const uint32_t at = big_endian_ ? offset + width - 1 - i : offset + i;
        bytes_[at] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t TargetRecord::Get32(uint32_t offset) const {
    // A word that does not fit whole in the record reads as 0.
    return offset + 4 <= bytes_.size() ? TargetToHost32(bytes_.data() + offset, big_endian_) : 0;
}

uint16_t TargetToHost16(const uint8_t* bytes, bool big_endian) {
    return big_endian ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1])
                      : static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
}

uint32_t TargetToHost32(const uint8_t* bytes, bool big_endian) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(bytes[big_endian ? 3 - i : i]) << (8 * i);
    }
    return value;
}

void HostToTarget16(uint8_t* bytes, uint16_t value, bool big_endian) {
    for (int i = 0; i < 2; ++i) {
        bytes[big_endian ? 1 - i : i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void HostToTarget32(uint8_t* bytes, uint32_t value, bool big_endian) {
    for (int i = 0; i < 4; ++i) {
        bytes[big_endian ? 3 - i : i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

bool TargetDescriptors::IsUsable(int descriptor) {
    if (descriptor >= 0 && descriptor <= 2) {
        return true;
    }
    concurrent::ScopedLock lock(DescriptorMutex());
    return OpenedDescriptors().count(descriptor) != 0;
}

void TargetDescriptors::Opened(int descriptor) {
    if (descriptor > 2) {
        concurrent::ScopedLock lock(DescriptorMutex());
        OpenedDescriptors().insert(descriptor);
    }
}

void TargetDescriptors::Closed(int descriptor) {
    concurrent::ScopedLock lock(DescriptorMutex());
    OpenedDescriptors().erase(descriptor);
}

int HostInputDescriptor(const arch::conf::SimOptions& options, int descriptor) {
    // A redirection without a valid descriptor is ignored, and the target's own number is used.
    if (descriptor == 0 && options.stdin_redirected && options.stdin_fd >= 0) {
        return options.stdin_fd;
    }
    return descriptor;
}

int HostOutputDescriptor(const arch::conf::SimOptions& options, int descriptor) {
    if (descriptor == 1 && options.stdout_redirected && options.stdout_fd >= 0) {
        return options.stdout_fd;
    }
    if (descriptor == 2 && options.stderr_redirected && options.stderr_fd >= 0) {
        return options.stderr_fd;
    }
    return descriptor;
}

} // namespace kestro::sys::cpu::hostlink
