#ifndef KESTRO_SYS_CPU_CACHE_CACHEINTERFACE_H
#define KESTRO_SYS_CPU_CACHE_CACHEINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu::cache {

// The maintenance and debug operations of one side of the L1 caches, as the cache-control
// auxiliary registers ask for them. Both the functional cache and the cache timing model
// serve it. `by_address` chooses a look-up of the line holding the address; otherwise the
// address selects set, way and word directly. Latencies are in cycles (0 for a functional
// cache): the whole-cache operations answer theirs, the line and region operations add theirs
// to `*cycles`.
class CacheInterface {
public:
    enum LineOp : uint32_t {
        kLock = 0,
        kInvalidate = 1,
        kFlush = 2,
    };

    virtual ~CacheInterface() = default;
    virtual uint32_t InvalidateAll(bool flush_first) = 0;
    virtual uint32_t FlushAll(bool by_address) = 0;
    // True when the operation succeeded.
    virtual bool LineOperation(LineOp op, uint32_t address, bool by_address, uint32_t* cycles) = 0;
    virtual bool RegionOperation(LineOp op, uint32_t start, uint32_t end, bool by_address,
                                 uint32_t* cycles) = 0;
    // True on a hit; the tag and the data word of the line are stored either way.
    virtual bool Probe(uint32_t address, bool by_address, uint32_t* tag, uint32_t* data) = 0;
    // True when the line at `address` (direct) was written.
    virtual bool WriteTag(uint32_t address, uint32_t tag) = 0;
    virtual bool WriteData(uint32_t address, uint32_t data) = 0;
};

} // namespace kestro::sys::cpu::cache

#endif
