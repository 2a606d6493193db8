#ifndef KESTRO_SYS_CPU_UARCH_MEMORYMAPMODEL_H
#define KESTRO_SYS_CPU_UARCH_MEMORYMAPMODEL_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "sys/cpu/uarch/MemoryModelTransaction.h"

namespace kestro::uarch::mem {

// A timing model of one level of the memory hierarchy (a closely coupled memory, a cache or the
// main memory): each access answers the cycles it costs.
class MemoryModelInterface {
public:
    virtual ~MemoryModelInterface() = default;
    virtual uint32_t Read(const MemoryModelTransaction& transaction) = 0;
    virtual uint32_t Write(const MemoryModelTransaction& transaction) = 0;
    virtual void PrintStatistics(FILE* out) const { (void)out; }
};

// The memory timing models that one core sees, and the routing of an access to them: a closely
// coupled memory whose range holds the address, else the L1 cache of its side for a cached
// address, else the main memory. A level without a model costs nothing.
class MemoryMapModel {
public:
    struct CcmModel {
        std::unique_ptr<MemoryModelInterface> model;
        // [low, high)
        uint32_t low = 0;
        uint32_t high = 0;
        bool Holds(uint32_t address) const { return model != nullptr && address >= low && address < high; }
    };

    // Data accesses.
    uint32_t Read(const MemoryModelTransaction& transaction);
    uint32_t Write(const MemoryModelTransaction& transaction);
    void print_stats(FILE* out) const;

    bool HasCcmModels() const { return ccm[0].model != nullptr || ccm[1].model != nullptr; }
    // The closely coupled memory model serving `address`, or null.
    MemoryModelInterface* CcmModelFor(uint32_t address) const;
    // The models of the cached levels for an access of the given flags, or null.
    MemoryModelInterface* DataCacheModelFor(uint32_t address, uint8_t flags) const;

    CcmModel ccm[2];
    std::unique_ptr<MemoryModelInterface> icache;
    std::unique_ptr<MemoryModelInterface> dcache;
    std::unique_ptr<MemoryModelInterface> main_memory;
    // Addresses above it are not cached.
    uint32_t cached_limit = 0xFFFFFFFF;
    // log2 of the bus width in bytes: fetches are charged at the bus width.
    uint8_t bus_width_code = 2;
};

} // namespace kestro::uarch::mem

#endif
