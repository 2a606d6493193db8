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
    kestro::sys::System::FromHandle(system)->RegisterMemoryDevice(device);
    return 0;
}

int cpuRegisterMemoryDevice(cpuContext__* core, kestro::mem::MemoryDeviceInterface* device) {
    if (core == nullptr) {
        KLOG_ERROR("[MEM] cpuRegisterMemoryDevice: no core given");
        return 0;
    }
    reinterpret_cast<kestro::sys::cpu::Processor*>(core)->RegisterLocalMemoryDevice(device);
    return 0;
}
}
