#ifndef KESTRO_SRC_SYS_CPU_MAP_DMACLOSELYCOUPLEDMEMORYDEVICE_H
#define KESTRO_SRC_SYS_CPU_MAP_DMACLOSELYCOUPLEDMEMORYDEVICE_H

#include "CcmDevice.h"

namespace kestro::sys::cpu::map {

// A closely coupled memory in one host buffer that the core addresses directly through
// GetHostAddress, without a transaction per access. The contents are undefined until Init.
//
// The core reads and writes a whole access at the pointer it is given, so an access that
// starts in the last bytes of the memory would run past the buffer: a guard of kTailGuard
// bytes follows the memory, which no address reaches, so that such an access stays in host
// memory the device owns.
class DMACloselyCoupledMemoryDevice final : public CcmDevice {
public:
    // The widest single access of a core (a vector register).
    static constexpr uint32_t kTailGuard = 64;

    DMACloselyCoupledMemoryDevice(const char* name, uint32_t base, uint32_t size);

    bool direct() const override { return true; }

    // Every byte takes the low byte of `fill`.
    int Init(uint32_t fill) override;
    int Clear(uint32_t fill) override;
    uint8_t* GetHostAddress(uint64_t address) override;

    // The transaction forms serve debug and block accesses the same way as the host bytes.
    uint32_t Fetch(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Read(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Write(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>& t) override;
};

} // namespace kestro::sys::cpu::map

#endif
