#ifndef KESTRO_MEM_MMAP_SYSTEMCHOSTSINTERFACE_H
#define KESTRO_MEM_MMAP_SYSTEMCHOSTSINTERFACE_H

#include <cstdint>

#include "mem/MemoryDeviceLibrary.h"

class KESTRO_SC_callbacks;

namespace kestro::mem::mmap {

// What the system tells the SystemC bridge device about itself and its cores, each of which
// may be embedded in a SystemC host.
class SystemCHostsInterface {
public:
    virtual ~SystemCHostsInterface() = default;
    virtual simContext__* GetSystemHandle() = 0;
    virtual uint32_t GetSystemId() const = 0;
    // The number of `core` within the system.
    virtual uint32_t GetCoreNumber(cpuContext__* core) const = 0;
    // The callbacks of the SystemC host of `core`, or of the system's first core when `core` is
    // null; null when that core has no host.
    virtual KESTRO_SC_callbacks* GetSCCallbacks(cpuContext__* core) const = 0;
};

} // namespace kestro::mem::mmap

#endif
