#ifndef KESTRO_MEM_MEMORYDEVICELIBRARY_H
#define KESTRO_MEM_MEMORYDEVICELIBRARY_H

#include "mem/MemoryDeviceInterface.h"

// The opaque handles of the C interfaces: a simulated system and one of its cores.
struct simContext__;
struct cpuContext__;

extern "C" {

// Registers a device with the system's shared memory, so that every core sees it. Answers 0
// whatever the registration did (a refusal is logged).
__attribute__((visibility("default"))) int
simRegisterMemoryDevice(simContext__* system, kestro::mem::MemoryDeviceInterface* device);
// Registers a device that only this core sees; the core looks it up before shared memory.
// Answers 0 whatever the registration did.
__attribute__((visibility("default"))) int
cpuRegisterMemoryDevice(cpuContext__* core, kestro::mem::MemoryDeviceInterface* device);
}

namespace kestro::mem {

// The symbol a memory-device library exports, and its type. The system calls it once after
// loading the library, with itself; the library creates its devices there and registers them.
// The library owns its devices and keeps them alive until the system is destroyed.
inline constexpr const char* kLoadMemoryDeviceSymbol = "simLoadMemoryDevice";
using LoadMemoryDeviceFunction = void (*)(simContext__* system);

} // namespace kestro::mem

#endif
