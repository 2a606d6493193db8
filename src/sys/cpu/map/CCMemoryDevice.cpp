/*
 * Serves a closely coupled memory through transactions over the byte buffer held by CcmDevice.
 * Plain reads, fetches and writes go through Wrapping, which cuts an access at the end of the
 * memory and runs ReadPiece or WritePiece on each part. A masked write takes its own path: one
 * bounds test, then a merge in place. Results are 0 for success and 1 for an access that was
 * refused.
 */
#include "CCMemoryDevice.h"

#include <cstring>

#include "log/Logger.h"

namespace kestro::sys::cpu::map {

using kestro::mem::DefaultTransaction;
using kestro::mem::Transaction;
using kestro::mem::TransformTransaction;

namespace {

// stored := (data and mask) or (stored and not mask), over a unit of T.
template <typename T> void MergeUnit(uint8_t* stored, const uint8_t* data, uint64_t mask) {
    // The units are copied with memcpy because neither pointer need be aligned for T. With T of 16
    // bits, stored 0x1234, data 0xABCD and mask 0x00FF give 0x12CD.
    T old_value;
    T new_value;
    memcpy(&old_value, stored, sizeof(T));
    memcpy(&new_value, data, sizeof(T));
    const T m = static_cast<T>(mask);
    // Operands narrower than int are widened before ~, so the complement is cut back to T to drop
    // the extra upper bits.
    const T merged = static_cast<T>((new_value & m) | (old_value & static_cast<T>(~m)));
    memcpy(stored, &merged, sizeof(T));
}

} // namespace

CCMemoryDevice::CCMemoryDevice(const char* name, uint32_t base, uint32_t size)
    : CcmDevice(name, base, size, 0) {
    // The base class was asked for no padding, so these bytes are the whole buffer.
    memset(bytes(), 0, size);
    KLOG(log::kLevelDebug0, "[%s] Instantiating - base: 0x%08x size: %d mask: 0x%08x", name_.c_str(), base_,
         static_cast<int>(size_), mask_);
}

int CCMemoryDevice::Init(uint32_t) {
    KLOG(log::kLevelDebug4, "[%s] Init", name_.c_str());
    return 0;
}

int CCMemoryDevice::Clear(uint32_t) {
    KLOG(log::kLevelDebug4, "[%s] Clear", name_.c_str());
    return 0;
}

uint32_t CCMemoryDevice::Fetch(Transaction<DefaultTransaction>& t) {
    return Read(t);
}

uint32_t CCMemoryDevice::Read(Transaction<DefaultTransaction>& t) {
    return Wrapping(t, [this](Transaction<DefaultTransaction>& piece) { return ReadPiece(piece); });
}

uint32_t CCMemoryDevice::Write(Transaction<DefaultTransaction>& t) {
    return Wrapping(t, [this](Transaction<DefaultTransaction>& piece) { return WritePiece(piece, false); });
}

uint32_t CCMemoryDevice::Write(Transaction<TransformTransaction>& t) {
    const uint32_t offset = OffsetOf(t.address);
    // The access must fit in one piece. In a memory of 0x1000 bytes, four bytes at offset 0xFFE
    // return 1 and store nothing, where a plain write would continue at offset 0.
    if (t.data == nullptr || !Fits(offset, t.size)) {
        return 1;
    }
    uint8_t* stored = bytes() + offset;
    switch (t.size) {
    case 1:
        if ((t.mask & 0xFF) != 0) {
            *stored = *t.data;
        }
        break;
    case 2:
        MergeUnit<uint16_t>(stored, t.data, t.mask);
        break;
    case 4:
        MergeUnit<uint32_t>(stored, t.data, t.mask);
        break;
    default:
        // Wider units take every new byte or none.
        if (t.mask != 0) {
            memcpy(stored, t.data, t.size);
        }
        break;
    }
    // The level is tested here so that the value is gathered only when the line will be logged.
    if (::kestro::log::Logger::level_ >= log::kLevelDebug4) {
        const auto pa = static_cast<unsigned long long>(t.address);
        const auto ccm_pa = static_cast<unsigned long long>(offset);
        if (t.size == 1 || t.size == 2 || t.size == 4) {
            uint32_t value = 0;
            memcpy(&value, t.data, t.size);
            KLOG(log::kLevelDebug4,
                 "[%s] WRITE PA:0x%016llx CCM-PA:0x%016llx data:0x%08x mask:0x%08x size:%d", name_.c_str(),
                 pa, ccm_pa, value, static_cast<uint32_t>(t.mask), static_cast<int>(t.size));
        } else {
            KLOG(log::kLevelDebug4, "[%s] WRITE PA:0x%016llx CCM-PA:0x%016llx size:%d", name_.c_str(), pa,
                 ccm_pa, static_cast<int>(t.size));
        }
    }
    return 0;
}

} // namespace kestro::sys::cpu::map
