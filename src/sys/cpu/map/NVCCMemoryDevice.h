#ifndef KESTRO_SRC_SYS_CPU_MAP_NVCCMEMORYDEVICE_H
#define KESTRO_SRC_SYS_CPU_MAP_NVCCMEMORYDEVICE_H

#include "CCMemoryDevice.h"

namespace kestro::sys::cpu::map {

// The non-volatile instruction memory. A write with the kProgram flag ORs the first four bytes
// of its data into the stored word, as programming only sets bits; erasing is up to whoever
// issues the operations. Masked writes are plain writes: the memory takes whole units.
class NVCCMemoryDevice final : public CCMemoryDevice {
public:
    using CCMemoryDevice::CCMemoryDevice;

    bool non_volatile() const override { return true; }

    uint32_t Write(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>& t) override;
};

} // namespace kestro::sys::cpu::map

#endif
