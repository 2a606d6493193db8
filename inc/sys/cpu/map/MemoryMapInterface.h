#ifndef KESTRO_SYS_CPU_MAP_MEMORYMAPINTERFACE_H
#define KESTRO_SYS_CPU_MAP_MEMORYMAPINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu::map {

// What the auxiliary-register paths need of the core's local memory map.
class MemoryMapInterface {
public:
    enum ActionKind : uint32_t {
        kSetPeripheralBase = 9,
        kSetCacheLimit = 10,
    };

    virtual ~MemoryMapInterface() = default;
    // The base of the region that holds `address` (the unit of placement of a closely coupled
    // memory).
    virtual uint32_t GetRegionBase(uint32_t address) const = 0;
    virtual void DoAction(ActionKind kind, uint32_t value) = 0;
    // Rebuilds the map from the core's memory components after one of them moved.
    virtual void Configure() = 0;
};

} // namespace kestro::sys::cpu::map

#endif
