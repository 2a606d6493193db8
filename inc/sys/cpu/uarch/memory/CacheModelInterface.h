#ifndef KESTRO_SYS_CPU_UARCH_MEMORY_CACHEMODELINTERFACE_H
#define KESTRO_SYS_CPU_UARCH_MEMORY_CACHEMODELINTERFACE_H

#include <cstdint>
#include <cstdio>

#include "sys/cpu/uarch/memory/MemoryModelInterface.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::util {
class Histogram;
}

namespace kestro::uarch::mem {

// A cache timing model: tags and status bits without data, with the maintenance, locking and
// direct tag operations that the core's cache control reaches. Tag words carry the address bits
// under the model's tag mask and the status bits below.
class CacheModelInterface : public MemoryModelInterface {
public:
    static constexpr uint32_t kTagValid = 1u << 0;
    static constexpr uint32_t kTagLocked = 1u << 1;
    static constexpr uint32_t kTagDirty = 1u << 2;

    enum Metric : uint32_t {
        kReadHits = 0,
        kReadMisses = 1,
        kReadMissCycles = 2,
        kWriteHits = 3,
        kWriteMisses = 4,
        kWriteMissCycles = 5,
    };
    // The per-PC histograms a model fills on its misses.
    enum Statistic : uint32_t {
        kMissCountHistogram = 0,
        kMissCyclesHistogram = 1,
    };

    // Binds the model to the core whose State holds its latency cache.
    virtual void Init(sys::cpu::Processor* core) = 0;
    virtual bool IsHit(uint64_t address) const = 0;
    virtual bool IsDirtyHit(uint64_t address) const = 0;
    // The line the address selects directly (way from the bits above the way size, set from
    // the bits above the line): its tag and valid bit; returns the tagged address.
    virtual uint32_t DirectAddressProbe(uint64_t address, uint32_t* tag, bool* valid) const = 0;
    // A look-up by address: true on a hit, with the line's tag (else 0) in `tag`.
    virtual bool CacheAddressProbe(uint64_t address, uint32_t* tag, uint32_t* found) = 0;
    virtual uint16_t Invalidate(bool write_back) = 0;
    virtual uint16_t InvalidateLine(uint64_t address, bool write_back, bool* hit) = 0;
    virtual uint16_t InvalidateRegion(uint64_t start, uint64_t end, bool write_back, bool* hit) = 0;
    virtual uint16_t Flush(bool include_locked) = 0;
    virtual uint16_t FlushLine(uint64_t address, bool include_locked, bool* hit) = 0;
    virtual uint16_t FlushRegion(uint64_t start, uint64_t end, bool include_locked, bool* hit) = 0;
    virtual uint16_t LockLine(uint64_t address, bool write_back, bool* done) = 0;
    virtual bool DirectTagRead(uint64_t address, uint32_t* tag) const = 0;
    virtual bool DirectTagWrite(uint64_t address, uint32_t* tag) = 0;
    virtual uint64_t GetMetric(Metric metric) const = 0;
    virtual void Register(Statistic statistic, util::Histogram* histogram) = 0;
};

} // namespace kestro::uarch::mem

#endif
