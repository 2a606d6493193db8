#ifndef KESTRO_MEM_MMAP_IODEVICE_H
#define KESTRO_MEM_MMAP_IODEVICE_H

#include <cstdint>
#include <string>

#include "mem/MemoryDeviceInterface.h"
#include "mem/MemoryDeviceLibrary.h"
#include "mem/mmap/DeviceInterruptsInterface.h"

namespace kestro::mem::mmap {

// A built-in memory-mapped device made from a device specification "<dev>[,<prop>=<val>,..]".
// The manager constructs it, binds it to its system, hands it the specification's properties
// (which settle its range), registers it, and starts and stops it with the system.
class IODevice : public MemoryDeviceInterface {
public:
    ~IODevice() override = default;
    // The device's id text, its class's kDevId.
    virtual const std::string& GetId() const = 0;
    // Binds the device to the system; called right after construction.
    virtual void Configure(simContext__* system) { system_ = system; }
    // One property of the specification; `value` is null when none was given. 0 when handled,
    // non-zero for a name the device does not know.
    virtual int ProcessProperty(const char* name, const char* value) = 0;
    virtual int DeviceStart() = 0;
    virtual int DeviceStop() = 0;

    // The lines the device may drive; the manager hands them over right after Configure.
    void AttachInterrupts(DeviceInterruptsInterface* interrupts) { interrupts_ = interrupts; }

    simContext__* system() const { return system_; }

protected:
    // The range properties "start" and "end", read into `*begin` and `*end`: 0 when `name` is
    // one of them (a null value changes nothing), -1 for any other name.
    static int ProcessRangeProperty(const char* name, const char* value, uint64_t* begin, uint64_t* end);

    simContext__* system_ = nullptr;
    DeviceInterruptsInterface* interrupts_ = nullptr;
};

} // namespace kestro::mem::mmap

#endif
