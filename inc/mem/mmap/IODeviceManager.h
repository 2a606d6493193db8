#ifndef KESTRO_MEM_MMAP_IODEVICEMANAGER_H
#define KESTRO_MEM_MMAP_IODEVICEMANAGER_H

#include <set>
#include <string>
#include <vector>

#include "mem/MemoryDeviceLibrary.h"

namespace kestro::mem::mmap {

class DeviceInterruptsInterface;
class IODevice;
class SystemCHostsInterface;

// The built-in I/O devices of a system and of its cores, made from device specifications
// "<dev>[,<prop>=<val>,..]". It owns the devices it makes, starts them in creation order and
// stops them in reverse. An id it does not know, or one not allowed at the level asked, makes
// nothing and is passed over without a message.
class IODeviceManager {
public:
    IODeviceManager();
    ~IODeviceManager();
    IODeviceManager(const IODeviceManager&) = delete;
    IODeviceManager& operator=(const IODeviceManager&) = delete;

    // The interrupt lines the devices made from now on may drive.
    void SetInterrupts(DeviceInterruptsInterface* interrupts) { interrupts_ = interrupts; }
    // What the SystemC bridges made from now on learn of the system and its cores' hosts.
    void SetSystemCHosts(SystemCHostsInterface* hosts) { hosts_ = hosts; }
    // System-level devices, registered with the system's shared memory. Always true.
    bool CreateDevices(simContext__* system, const std::set<std::string>& specs);
    // Core-level devices, registered with that core only. Always true.
    bool CreateDevices(cpuContext__* core, const std::set<std::string>& specs);
    // False, doing nothing, when already started (or, for stop, not started).
    bool start_devices();
    bool stop_devices();
    // Deletes every device, newest first.
    bool DestroyDevices();

    const std::vector<IODevice*>& devices() const { return devices_; }
    bool started() const { return started_; }

private:
    std::vector<IODevice*> devices_;
    bool started_ = false;
    DeviceInterruptsInterface* interrupts_ = nullptr;
    SystemCHostsInterface* hosts_ = nullptr;
};

} // namespace kestro::mem::mmap

#endif
