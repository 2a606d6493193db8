#ifndef KESTRO_SYS_CPU_UARCH_MEMORYMODELTRANSACTION_H
#define KESTRO_SYS_CPU_UARCH_MEMORYMODELTRANSACTION_H

#include <cstddef>
#include <cstdint>

namespace kestro::uarch::mem {

// What a timed access does; the flags byte carries 1 << property.
enum Property : uint8_t {
    kPropertyRead = 1,
    kPropertyFetch = 2,
    kPropertyWrite = 3,
};

// One access charged to the memory timing models. The core queues one per data access while
// memory-model timing is on; instruction fetches are built on the stack when they are charged.
// Generated code fills the same record, so the layout is fixed.
struct MemoryModelTransaction {
    // Bits of `flags` besides 1 << property.
    static constexpr uint8_t kFlagUncached = 0x01;
    static constexpr uint8_t kFlagInternal = 0x10;
    // The value every producer of the core puts in `source`; the timing models give it meaning.
    static constexpr uint32_t kCoreSource = 2;

    uint32_t address;
    uint32_t pc;
    uint64_t time;
    uint32_t core;
    uint32_t source;
    // log2 of the access size in bytes.
    uint8_t size;
    uint8_t flags;
};

static_assert(offsetof(MemoryModelTransaction, address) == 0);
static_assert(offsetof(MemoryModelTransaction, pc) == 4);
static_assert(offsetof(MemoryModelTransaction, time) == 8);
static_assert(offsetof(MemoryModelTransaction, core) == 16);
static_assert(offsetof(MemoryModelTransaction, source) == 20);
static_assert(offsetof(MemoryModelTransaction, size) == 24);
static_assert(offsetof(MemoryModelTransaction, flags) == 25);
static_assert(sizeof(MemoryModelTransaction) == 32);

} // namespace kestro::uarch::mem

#endif
