/*
 * Builds devices from text specifications, registers them with a system or a core, and starts,
 * stops and deletes them as a group. MakeDevice looks the id up in kDeviceKinds, has the matching
 * maker construct and configure the device, and applies the properties before CreateDevices
 * registers it. The manager owns what it creates through devices_, and both stopping and deleting
 * run newest first. The started_ flag keeps start and stop paired: a repeated call of either
 * returns false and touches no device.
 */
#include "mem/mmap/IODeviceManager.h"

#include <cstring>

#include "log/Logger.h"
#include "mem/mmap/IODevice.h"
#include "mem/mmap/IODeviceExternal.h"
#include "mem/mmap/IODeviceNull.h"
#include "mem/mmap/IODeviceSC.h"
#include "mem/mmap/IODeviceUart.h"
#include "util/Property.h"

namespace kestro::mem::mmap {

namespace {

// Where a device is being made: the system, the core for a core's own devices (else null),
// and what the system offers its devices.
struct Placement {
    simContext__* system;
    cpuContext__* core;
    DeviceInterruptsInterface* interrupts;
    SystemCHostsInterface* hosts;
};

// The built-in devices by id, in the order a specification's id is compared with them, and
// whether a core's own specifications may name them. Each maker constructs and configures.
struct DeviceKind {
    const char* id;
    bool core_level;
    IODevice* (*create)(const Placement& placement);
};

// Ignores placement.core: the kinds made here are closed to core specifications, so
// placement.system is the handle that is set.
template <class T> IODevice* Make(const Placement& placement) {
    IODevice* device = new T();
    device->Configure(placement.system);
    device->AttachInterrupts(placement.interrupts);
    return device;
}

// The bridge may belong to either level, and a non-null core selects the matching Configure
// overload. The hosts go in through the constructor because Configure already asks them for the
// callbacks.
IODevice* MakeBridge(const Placement& placement) {
    auto* device = new IODeviceSC(placement.hosts);
    if (placement.core != nullptr) {
        device->Configure(placement.core);
    } else {
        device->Configure(placement.system);
    }
    device->AttachInterrupts(placement.interrupts);
    return device;
}

constexpr DeviceKind kDeviceKinds[] = {
    {"sc_bridge", true, &MakeBridge},
    {"uart0", false, &Make<IODeviceUart>},
    {"null", false, &Make<IODeviceNull>},
    {"external", false, &Make<IODeviceExternal>},
};

// What differs between the two levels, so that MakeDevice can serve both. The lines are format
// strings: unhandled_line takes the id and the property name, the others a single string.
struct Level {
    const char* spec_line;
    const char* create_line;
    const char* configure_line;
    const char* unhandled_line;
    bool core_level;
};

constexpr Level kSystemLevel = {
    "[IO-DEVMGR]: System dev_spec: %s",
    "[IO-DEVMGR] Create System Devices: create %s",
    "[IO-DEVMGR] Configure System device properties  %s",
    "[IO-DEVMGR] System device %s: Unhandled property: %s",
    false,
};

constexpr Level kCoreLevel = {
    "[IO-DEVMGR]: CPU dev_spec: %s",
    "[IO-DEVMGR] Create CPU Devices: create %s",
    "[IO-DEVMGR] Configure CPU device properties  %s",
    "[IO-DEVMGR] CPU device %s: Unhandled property: %s",
    true,
};

// Makes the device of one specification with its properties applied, or null.
IODevice* MakeDevice(const Level& level, const std::string& spec, const Placement& placement) {
    KLOG(log::kLevelDebug3, level.spec_line, spec.c_str());
    const size_t comma = spec.find(',');
    // Without a comma, comma is npos and substr takes the whole text, so "null" is an id with no
    // properties.
    const std::string id = spec.substr(0, comma);
    std::vector<util::Property> properties;
    if (comma != std::string::npos) {
        util::parse_prop_string(spec.c_str() + comma + 1, &properties);
    }
    IODevice* device = nullptr;
    for (const DeviceKind& kind : kDeviceKinds) {
        // For a core's specification "uart0" the id matches, but core_level is false in the entry
        // and true in the level, so no device is made and CreateDevices skips the null result.
        if (id == kind.id && (kind.core_level || !level.core_level)) {
            KLOG(log::kLevelDebug3, level.create_line, kind.id);
            device = kind.create(placement);
            break;
        }
    }
    if (device == nullptr) {
        return nullptr;
    }
    KLOG(log::kLevelDebug3, level.configure_line, id.c_str());
    for (const util::Property& property : properties) {
        // An empty value becomes null, which the built-in devices take as "no value given": a
        // known name is accepted and its setting stays as it was.
        const char* value = property.value.empty() ? nullptr : property.value.c_str();
        if (device->ProcessProperty(property.name.c_str(), value) != 0) {
            KLOG_WARN(level.unhandled_line, id.c_str(), property.name.c_str());
        }
    }
    return device;
}

} // namespace

IODeviceManager::IODeviceManager() = default;

IODeviceManager::~IODeviceManager() {
    if (started_) {
        // DestroyDevices deletes without calling DeviceStop, so running devices are stopped first.
        stop_devices();
    }
    DestroyDevices();
}

bool IODeviceManager::CreateDevices(simContext__* system, const std::set<std::string>& specs) {
    for (const std::string& spec : specs) {
        if (IODevice* device = MakeDevice(kSystemLevel, spec, {system, nullptr, interrupts_, hosts_})) {
            devices_.push_back(device);
            simRegisterMemoryDevice(system, device);
        }
    }
    return true;
}

bool IODeviceManager::CreateDevices(cpuContext__* core, const std::set<std::string>& specs) {
    for (const std::string& spec : specs) {
        if (IODevice* device = MakeDevice(kCoreLevel, spec, {nullptr, core, interrupts_, hosts_})) {
            devices_.push_back(device);
            cpuRegisterMemoryDevice(core, device);
        }
    }
    return true;
}

bool IODeviceManager::start_devices() {
    if (started_) {
        return false;
    }
    for (IODevice* device : devices_) {
        KLOG(log::kLevelDebug3, "[IO-DEVMGR] Starting Device: %s", device->GetId().c_str());
        // The result is not consulted: an external device without a usable range stays registered
        // and refuses its accesses itself.
        device->DeviceStart();
    }
    started_ = true;
    return true;
}

bool IODeviceManager::stop_devices() {
    if (!started_) {
        return false;
    }
    // Reverse order of creation, so a device stops before those made earlier than it.
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
        KLOG(log::kLevelDebug3, "[IO-DEVMGR] Stopping Device: %s", (*it)->GetId().c_str());
        (*it)->DeviceStop();
    }
    started_ = false;
    return true;
}

bool IODeviceManager::DestroyDevices() {
    while (!devices_.empty()) {
        delete devices_.back();
        devices_.pop_back();
    }
    started_ = false;
    return true;
}

} // namespace kestro::mem::mmap
