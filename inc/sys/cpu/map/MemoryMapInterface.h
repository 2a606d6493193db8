#ifndef KESTRO_SYS_CPU_MAP_MEMORYMAPINTERFACE_H
#define KESTRO_SYS_CPU_MAP_MEMORYMAPINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::map {

// The core's local memory map. Factory keys: 0 range-based, 1 region-based.
class MemoryMapInterface {
public:
    enum Kind : uint32_t {
        kRangeBased = 0,
        kRegionBased = 1,
    };
    using Factory = util::ParametricFactory<MemoryMapInterface, Kind, Processor>;
    static Factory* GetFactory();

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
