#ifndef KESTRO_SYS_CPU_FETCHMEMORYINTERFACE_H
#define KESTRO_SYS_CPU_FETCHMEMORYINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu {

// The result of a memory access. Failed means the access recorded its exception in the core's
// exception record.
enum MemoryAccessOutcome : uint32_t {
    kMemoryAccessFailed = 0,
    kMemoryAccessDone = 1,          // done, but the page must not be cached
    kMemoryAccessDoneCacheable = 3, // done, and what was read may be cached
};

// Which fetch at a PC a miss is for: the first one (the instruction word) or a follow-up one
// (a long immediate, a discarded look-ahead).
enum FetchProperty : uint32_t {
    kFetchFollowUp = 0,
    kFetchFirst = 1,
};

// One 32-bit fetch through the miss path. A word inside one page is one part; a word that crosses
// the end of a page is fetched as two 16-bit parcels, part 1 at `address` and part 2 at
// `address` + 2. The destination receives the four bytes in target memory order.
struct FetchWord {
    static constexpr uint8_t kPart1Failed = 0x2;
    static constexpr uint8_t kPart2Failed = 0x4;

    uint32_t address = 0;
    uint8_t* dest = nullptr;
    // Each packed as vector << 16 | cause << 8 | parameter.
    uint32_t exception1 = 0;
    uint32_t exception2 = 0;
    uint8_t flags = 0;
    // 1 or 2 once a part failed.
    uint32_t failing_part = 0;
};

// What the fetch unit needs of one memory instance (the one with the functional cache model or
// the one without): the fetch miss paths, the side-effect-free parcel read and the target's byte
// order. Parcel destinations receive their two bytes in target memory order.
class FetchMemoryInterface {
public:
    virtual ~FetchMemoryInterface() = default;

    // Fetches the word of `word` through translation and the memory map. On failure the core's
    // exception record holds the fetch error and the flags, failing part and packed exceptions
    // of `word` are filled: part 1 failing with anything but a protection violation ends at
    // once; part 1 failing with a protection violation still tries part 2, whose failure with
    // another exception is recorded as part 2. May refill the fetch table.
    virtual MemoryAccessOutcome HandleFetchPTCMiss(FetchProperty property, FetchWord* word) = 0;
    // A follow-up fetch of the one parcel at `address`.
    virtual MemoryAccessOutcome HandleFetchPTCMiss(uint32_t address, uint16_t* parcel) = 0;
    // Reads the parcel at a known physical address without side effects and records no
    // exception: 0 when read, non-zero when the translation of `vaddr` now gives another physical
    // address or the read failed.
    virtual uint32_t HandleFetchTracePTCMiss(uint32_t vaddr, uint64_t paddr, uint16_t* parcel) const = 0;
    // For a cache-model page (its fetch entry holds the page's descriptor in `blk_`): looks the
    // line of `vaddr` up in the page's functional instruction cache, refilling it on a miss, and
    // answers the host address of the four bytes at `vaddr`, or null when the line cannot supply
    // them (the fetch then takes the miss path).
    virtual const uint8_t* FetchFromCacheModel(uint8_t* descriptor, uint32_t vaddr) = 0;
    virtual bool IsBigEndian() const = 0;
};

} // namespace kestro::sys::cpu

#endif
