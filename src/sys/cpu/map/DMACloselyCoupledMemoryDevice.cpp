/*
 * Keeps a closely coupled memory in one host buffer and hands out pointers into it, so the core
 * can reach the bytes without a transaction. The transaction forms work on the same buffer through
 * Wrapping, so both ways see the same contents. Init has to run before the contents mean anything.
 */
#include "DMACloselyCoupledMemoryDevice.h"

#include <cstring>

#include "log/Logger.h"

namespace kestro::sys::cpu::map {

using kestro::mem::DefaultTransaction;
using kestro::mem::Transaction;
using kestro::mem::TransformTransaction;

DMACloselyCoupledMemoryDevice::DMACloselyCoupledMemoryDevice(const char* name, uint32_t base, uint32_t size)
    : CcmDevice(name, base, size, kTailGuard) {
    // Only the guard is cleared here; the memory before it waits for Init.
    memset(bytes() + size_, 0, kTailGuard);
    KLOG(log::kLevelDebug0, "[%s] Instantiating - size: %d mask: 0x%08x", name_.c_str(),
         static_cast<int>(size_), mask_);
}

int DMACloselyCoupledMemoryDevice::Init(uint32_t fill) {
    // The fill stops at size_ and leaves the guard alone. A fill of 0x1234 puts 0x34 in every
    // byte.
    memset(bytes(), static_cast<uint8_t>(fill), size_);
    return 0;
}

int DMACloselyCoupledMemoryDevice::Clear(uint32_t fill) {
    return Init(fill);
}

// An address outside a power-of-two memory aliases into it: with base 0x8000 and size 0x1000,
// 0x9004 gives the byte at offset 4. The pointer is into the device's own buffer and ends with the
// device.
uint8_t* DMACloselyCoupledMemoryDevice::GetHostAddress(uint64_t address) {
    const uint32_t offset = OffsetOf(address);
    // Outside a memory whose size is not a power of two there are no bytes.
    uint8_t* host = offset < size_ ? bytes() + offset : nullptr;
    KLOG(log::kLevelDebug0, "[%s-DMA] GET RAW PTR TO - PA:0x%08llx DMA-PA:0x%08llx mask:0x%08x PTR:%p",
         name_.c_str(), static_cast<unsigned long long>(address), static_cast<unsigned long long>(offset),
         mask_, static_cast<void*>(host));
    return host;
}

uint32_t DMACloselyCoupledMemoryDevice::Fetch(Transaction<DefaultTransaction>& t) {
    return Read(t);
}

uint32_t DMACloselyCoupledMemoryDevice::Read(Transaction<DefaultTransaction>& t) {
    return Wrapping(t, [this](Transaction<DefaultTransaction>& piece) { return ReadPiece(piece); });
}

uint32_t DMACloselyCoupledMemoryDevice::Write(Transaction<DefaultTransaction>& t) {
    return Wrapping(t, [this](Transaction<DefaultTransaction>& piece) { return WritePiece(piece, false); });
}

uint32_t DMACloselyCoupledMemoryDevice::Write(Transaction<TransformTransaction>& t) {
    Transaction<DefaultTransaction> plain;
    plain.flags = t.flags;
    plain.address = t.address;
    plain.size = t.size;
    plain.data = t.data;
    plain.agent_id = t.agent_id;
    // A zero mask succeeds without touching the memory. Any other mask goes on as a plain write,
    // which also wraps at the end.
    return t.mask != 0 ? Write(plain) : 0;
}

} // namespace kestro::sys::cpu::map
