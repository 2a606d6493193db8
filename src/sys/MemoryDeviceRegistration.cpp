// The C functions through which devices, built in or from libraries, join a system or a core.
#include "mem/MemoryDeviceLibrary.h"

#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"

extern "C" {

int simRegisterMemoryDevice(simContext__* system, kestro::mem::MemoryDeviceInterface* device) {
    if (system == nullptr) {
        KLOG_ERROR("[MEM] simRegisterMemoryDevice: no system given");
        return 0;
    }
    // A library may keep a handle past its system's life: it is checked, never followed blindly.
    kestro::sys::System* live = kestro::sys::System::FindLive(system);
    if (live == nullptr) {
        KLOG_ERROR("[MEM] simRegisterMemoryDevice: the system given is no live system");
        return 0;
    }
    live->RegisterMemoryDevice(device);
    return 0;
}

int cpuRegisterMemoryDevice(cpuContext__* core, kestro::mem::MemoryDeviceInterface* device) {
    if (core == nullptr) {
        KLOG_ERROR("[MEM] cpuRegisterMemoryDevice: no core given");
        return 0;
    }
    kestro::sys::cpu::Processor* live = kestro::sys::System::FindLiveCore(core);
    if (live == nullptr) {
        KLOG_ERROR("[MEM] cpuRegisterMemoryDevice: the core given is no live core");
        return 0;
    }
    live->RegisterLocalMemoryDevice(device);
    return 0;
}
}
