#ifndef KESTRO_SRC_SYS_CPU_MAP_CCMEMORYDEVICE_H
#define KESTRO_SRC_SYS_CPU_MAP_CCMEMORYDEVICE_H

#include "CcmDevice.h"

namespace kestro::sys::cpu::map {

// A closely coupled memory reached through transactions: zero-filled when made, bounds-tested
// on every access. Plain accesses wrap around the end; masked writes do not.
class CCMemoryDevice : public CcmDevice {
public:
    CCMemoryDevice(const char* name, uint32_t base, uint32_t size);

    // Both leave the contents alone: a reset of memory does not reach a core's own memories.
    int Init(uint32_t fill) override;
    int Clear(uint32_t fill) override;

    uint32_t Fetch(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Read(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Write(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>& t) override;
    // No host storage is handed out: every access is a transaction.
    uint8_t* GetHostAddress(uint64_t) override { return nullptr; }
};

} // namespace kestro::sys::cpu::map

#endif
