#ifndef KESTRO_MEM_MMAP_DEVICEINTERRUPTSINTERFACE_H
#define KESTRO_MEM_MMAP_DEVICEINTERRUPTSINTERFACE_H

#include <cstdint>

namespace kestro::mem::mmap {

// The interrupt lines that the system offers its built-in devices. Devices call these from
// their own threads as well as from the cores'.
class DeviceInterruptsInterface {
public:
    virtual ~DeviceInterruptsInterface() = default;
    // Whether the system has a ZornLink unit to distribute common interrupts.
    virtual bool HasInterconnect() const = 0;
    // Common interrupt `line` of the ZornLink unit; false without one.
    virtual bool AssertExternalInterrupt(uint32_t line) = 0;
    virtual bool RescindExternalInterrupt(uint32_t line) = 0;
    // Line `line` of the interrupt unit of the system's first core; false without one.
    virtual bool AssertInterrupt(uint32_t line) = 0;
    virtual bool RescindInterrupt(uint32_t line) = 0;
};

} // namespace kestro::mem::mmap

#endif
