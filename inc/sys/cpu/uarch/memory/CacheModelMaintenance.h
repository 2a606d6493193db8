#ifndef KESTRO_SYS_CPU_UARCH_MEMORY_CACHEMODELMAINTENANCE_H
#define KESTRO_SYS_CPU_UARCH_MEMORY_CACHEMODELMAINTENANCE_H

#include <cstdint>

#include "sys/cpu/cache/CacheInterface.h"

namespace kestro::uarch::mem {

class CacheModelInterface;

// Carries the core's cache-control commands to the cache timing model of one side, so that
// invalidation, flushing and locking change the model's tags as they change the functional
// cache's lines. The flag of a command (write back first, include locked lines) counts on the
// data side only, as in the functional cache. The model holds no data: a data-word write only
// tells whether the model holds the line, and the core then writes the word to memory.
class CacheModelMaintenance final : public sys::cpu::cache::CacheInterface {
public:
    CacheModelMaintenance(CacheModelInterface* model, bool data_side)
        : model_(model), data_side_(data_side) {}

    uint32_t InvalidateAll(bool flush_first) override;
    uint32_t FlushAll(bool include_locked) override;
    bool LineOperation(LineOp op, uint32_t address, bool flag, uint32_t* cycles) override;
    bool RegionOperation(LineOp op, uint32_t start, uint32_t end, bool flag, uint32_t* cycles) override;
    bool Probe(uint32_t address, bool by_address, uint32_t* tag, uint32_t* data) override;
    bool WriteTag(uint32_t address, uint32_t tag) override;
    bool WriteData(uint32_t address, uint32_t data) override;

private:
    bool Flag(bool flag) const { return data_side_ && flag; }

    CacheModelInterface* model_;
    bool data_side_;
};

} // namespace kestro::uarch::mem

#endif
