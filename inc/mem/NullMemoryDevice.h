#ifndef KESTRO_MEM_NULLMEMORYDEVICE_H
#define KESTRO_MEM_NULLMEMORYDEVICE_H

#include <cstdint>

#include "mem/MemoryDeviceInterface.h"

namespace kestro::mem {

// The device behind memory that nothing backs: the whole 64-bit range, reads of zero bytes,
// writes that vanish. It has no state, so the one program-wide instance serves every memory.
class NullMemoryDevice final : public MemoryDeviceInterface {
public:
    constexpr NullMemoryDevice() = default;

    static const char* id() { return "null"; }

    uint64_t GetRangeBegin() const override { return 0; }
    uint64_t GetRangeEnd() const override { return ~uint64_t{0}; }
    uint32_t GetSize() const override { return 0xFFFFFFFF; }
    int Init(uint32_t) override { return 0; }
    int Clear(uint32_t) override { return 0; }
    uint32_t Fetch(Transaction<DefaultTransaction>& transaction) override { return Read(transaction); }
    uint32_t Read(Transaction<DefaultTransaction>& transaction) override;
    uint32_t Write(Transaction<DefaultTransaction>&) override { return 0; }
    uint32_t Write(Transaction<TransformTransaction>&) override { return 0; }
};

// Constant-initialised, so it exists before any static constructor that builds a memory.
extern NullMemoryDevice kNullDevice;

} // namespace kestro::mem

#endif
