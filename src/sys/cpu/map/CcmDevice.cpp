/*
 * Holds what the kinds of closely coupled memory share: the choice of kind, the buffer and its
 * base, and the bounded copy of one piece of an access. The device kinds call ReadPiece and
 * WritePiece through Wrapping, which has already cut the access so that each piece ends inside the
 * memory. Offsets are worked out from the current base on each access, so a move needs no copying.
 */
#include "CcmDevice.h"

#include <cstring>

#include "CCMemoryDevice.h"
#include "DMACloselyCoupledMemoryDevice.h"
#include "NVCCMemoryDevice.h"
#include "log/Logger.h"
#include "util/Allocation.h"

namespace kestro::sys::cpu::map {

using kestro::mem::DefaultTransaction;
using kestro::mem::Transaction;

namespace {

// The value of a 1, 2 or 4-byte unit for the log lines; 0 for a block.
uint32_t UnitValue(const uint8_t* data, uint32_t size) {
    // Starting from 0 keeps the bytes that a 1 or 2-byte copy does not reach defined.
    uint32_t value = 0;
    if (size == 1 || size == 2 || size == 4) {
        memcpy(&value, data, size);
    }
    return value;
}

} // namespace

std::unique_ptr<CcmDevice> CcmDevice::Create(const char* name, uint32_t base, uint32_t size, bool direct,
                                             bool non_volatile) {
    // Direct is tested first, so it wins when both flags are set.
    if (direct) {
        return std::make_unique<DMACloselyCoupledMemoryDevice>(name, base, size);
    }
    if (non_volatile) {
        return std::make_unique<NVCCMemoryDevice>(name, base, size);
    }
    return std::make_unique<CCMemoryDevice>(name, base, size);
}

// A size of 0x1000 gives the mask 0xFFF. A size of 0 gives a mask of all ones but is not counted
// as a power of two, and Fits then refuses every offset. The sum with the padding is made in 64
// bits so that a large size cannot wrap to a small buffer. A null name becomes an empty one.
CcmDevice::CcmDevice(const char* name, uint32_t base, uint32_t size, uint32_t padding)
    : name_(name != nullptr ? std::string(name).substr(0, kMaxNameLength) : std::string()), base_(base),
      size_(size), mask_(size - 1), power_of_two_(size != 0 && (size & (size - 1)) == 0),
      bytes_(util::NewArray<uint8_t>(uint64_t{size} + padding)) {}

CcmDevice::~CcmDevice() = default;

// Only the base changes. Blocks built for pages at the old base are not touched, so dropping them
// is left to the caller.
void CcmDevice::Move(uint32_t new_base) {
    KLOG(log::kLevelDebug4, "[%s] Moving base 0x%08x -> 0x%08x", name_.c_str(), base_, new_base);
    base_ = new_base;
}

bool CcmDevice::Holds(uint64_t address, uint64_t size) const {
    // The first two tests keep both subtractions from wrapping, and no sum is formed that could
    // overflow. The mask plays no part: with base 0x8000 and size 0x1000, address 0x9000 is
    // refused although OffsetOf would alias it to 0.
    return address >= base_ && size <= size_ && address - base_ <= size_ - size;
}

uint32_t CcmDevice::ReadPiece(Transaction<DefaultTransaction>& t) const {
    const uint32_t offset = OffsetOf(t.address);
    if (!Fits(offset, t.size)) {
        // A refused read of a unit gives 0 rather than whatever the caller's buffer held; a block
        // is left as it was.
        if (t.size == 1 || t.size == 2 || t.size == 4) {
            memset(t.data, 0, t.size);
        }
        return 1;
    }
    memcpy(t.data, bytes() + offset, t.size);
    KLOG(log::kLevelDebug4, "[%s] READ PA:0x%016llx CCM-PA:0x%016llx data:0x%08x siz:%d", name_.c_str(),
         static_cast<unsigned long long>(t.address), static_cast<unsigned long long>(offset),
         UnitValue(t.data, t.size), static_cast<int>(t.size));
    return 0;
}

// The flag `wide_log` changes the log line of an 8-byte write and nothing else. A refused piece
// stores nothing.
uint32_t CcmDevice::WritePiece(Transaction<DefaultTransaction>& t, bool wide_log) {
    const uint32_t offset = OffsetOf(t.address);
    if (!Fits(offset, t.size)) {
        return 1;
    }
    memcpy(bytes() + offset, t.data, t.size);
    if (::kestro::log::Logger::level_ >= log::kLevelDebug4) {
        const auto pa = static_cast<unsigned long long>(t.address);
        const auto ccm_pa = static_cast<unsigned long long>(offset);
        if (t.size == 1 || t.size == 2 || t.size == 4) {
            KLOG(log::kLevelDebug4, "[%s] WRITE PA:0x%016llx CCM-PA:0x%016llx data:0x%08x size:%d",
                 name_.c_str(), pa, ccm_pa, UnitValue(t.data, t.size), static_cast<int>(t.size));
        } else if (wide_log && t.size == 8) {
            uint64_t value = 0;
            memcpy(&value, t.data, 8);
            KLOG(log::kLevelDebug4, "[%s] WRITE PA:0x%016llx CCM-PA:0x%016llx data:0x%016llx size:%d",
                 name_.c_str(), pa, ccm_pa, static_cast<unsigned long long>(value), static_cast<int>(t.size));
        } else {
            KLOG(log::kLevelDebug4, "[%s] WRITE PA:0x%016llx CCM-PA:0x%016llx size:%d", name_.c_str(), pa,
                 ccm_pa, static_cast<int>(t.size));
        }
    }
    return 0;
}

} // namespace kestro::sys::cpu::map
