#ifndef KESTRO_SYS_CPU_MEMORY_MEMORYACCESS_H
#define KESTRO_SYS_CPU_MEMORY_MEMORYACCESS_H

#include <cstdint>

#include "sys/cpu/FetchMemoryInterface.h"
#include "sys/cpu/memory/InstOperationKind.h"

namespace kestro::sys::mem {
struct BlockData;
}

namespace kestro {

// The low address bits that must be zero for an access of a width.
enum AlignmentKind : uint32_t {
    kAlignNone = 0,
    kAlignHalfword = 1,
    kAlignWord = 3,
    kAlignDoubleWord = 7,
};

// Which stack rule an access follows; the stack-check exception's cause is chosen by it.
enum StackCheckKind : uint32_t {
    kStackCheckLoad = 0,
    kStackCheckStore = 1,
    kStackCheckExchange = 2,
};

// The page kind bits a translation-cache tag must carry for a probe to match.
enum BlockTag : uint32_t {
    kBlockTagCacheModel = 0x40000000,
    kBlockTagMemoryDevice = 0x80000000,
};

// The alignment rule of a T-sized access: 64-bit accesses need only word alignment.
template <typename T> constexpr AlignmentKind AlignmentOf() {
    if constexpr (sizeof(T) == 1) {
        return kAlignNone;
    } else if constexpr (sizeof(T) == 2) {
        return kAlignHalfword;
    } else {
        return kAlignWord;
    }
}

} // namespace kestro

namespace kestro::sys::cpu {

enum CacheMode : uint32_t {
    kCacheModeNormal = 0,
    kCacheModeUncached = 1,
};

// Who asks for a physical block; the memory map may apply rules per initiator.
enum MemoryAccessInitiatorKind : uint32_t {
    kInitiatorFetch = 0,
    kInitiatorData = 1,
    kInitiatorRaw = 2,
    kInitiatorBlock = 3,
};

// Instance 0 serves accesses through the functional cache model, instance 1 without it.
enum MemoryInstanceKind : uint32_t {
    kMemoryWithCacheModel = 0,
    kMemoryWithoutCacheModel = 1,
};

enum MemoryPolicy : uint32_t {
    kMemoryPolicyDefault = 0,
};

// One translation request to the core's memory unit.
struct Translation {
    enum Kind : uint32_t {
        kFetch = 0,
        kRead = 1,
        kWrite = 2,
        kExchange = 3,
    };
    // Bits of `mode`. The caller sets the first three; the unit adds the cacheable bit.
    static constexpr uint8_t kModeUser = 0x1;
    static constexpr uint8_t kModeCoreAccess = 0x2;
    static constexpr uint8_t kModeFollowUp = 0x4;
    static constexpr uint8_t kModeCacheable = 0x8;

    uint32_t virtual_address = 0;
    uint64_t physical_address = 0;
    Kind kind = kFetch;
    uint8_t mode = 0;
};

namespace map {

// A translated access as the block look-up sees it; `block` is its result.
struct MappedBlock {
    uint32_t virtual_address = 0;
    uint64_t physical_address = 0;
    Translation::Kind kind = Translation::kFetch;
    uint8_t mode = 0;
    uint32_t size = 0;
    CacheMode cache_mode = kCacheModeNormal;
    mem::BlockData* block = nullptr;

    static MappedBlock Of(const Translation& translation, uint32_t size, CacheMode cache_mode) {
        MappedBlock b;
        b.virtual_address = translation.virtual_address;
        b.physical_address = translation.physical_address;
        b.kind = translation.kind;
        b.mode = translation.mode;
        b.size = size;
        b.cache_mode = cache_mode;
        return b;
    }
};

} // namespace map

// The switches of one access through a context form of a miss path. Five words, as the
// builder lays them out.
struct MemoryContext {
    // Bits of `checks`.
    static constexpr uint32_t kCheckMisalignment = 0x1;
    static constexpr uint32_t kCheckStack = 0x2 | 0x4 | 0x8;
    // Bits of `flags`.
    static constexpr uint32_t kSwapActionpointValue = 0x1;
    static constexpr uint32_t kTranslate = 0x2;
    static constexpr uint32_t kCrypt = 0x4;
    static constexpr uint32_t kActionpoints = 0x8;
    static constexpr uint32_t kPerformWrite = 0x10;
    static constexpr uint32_t kAllFlags = 0x1F;

    // What a context-free access does: everything, with the stack check.
    static constexpr MemoryContext Plain() { return {1, 0xFF, kCheckStack, 0xFFFFFFFF, kAllFlags}; }

    bool Has(uint32_t flag) const { return (flags & flag) != 0; }
    bool SelectsStackCheck() const { return (checks & kCheckStack) != 0; }

    uint32_t word0 = 1;
    // Byte-lane enables, bit i for byte i (low byte used).
    uint32_t lanes = 0xFF;
    uint32_t checks = 0;
    uint32_t word3 = 0xFFFFFFFF;
    uint32_t flags = 0;
};

// The functional L1 cache model behind a cache-model page, as the memory paths use it. The
// model takes the offset in the page from the virtual address.
class CacheModelInterface {
public:
    virtual ~CacheModelInterface() = default;
    // True when the model supplied `size` bytes at `dest`, refilling lines as needed.
    virtual bool Read(uint32_t vaddr, uint64_t page, uint32_t size, void* dest) = 0;
    // One instruction parcel or word through the instruction-cache model.
    virtual bool Fetch(uint32_t vaddr, uint64_t page, uint16_t* dest) = 0;
    virtual bool Fetch(uint32_t vaddr, uint64_t page, uint32_t* dest) = 0;
    // `size` instruction bytes (one line crossing at most) through the instruction-cache model;
    // a model without it serves none, and the memory behind it is read.
    virtual bool FetchBytes(uint32_t vaddr, uint64_t page, uint32_t size, uint8_t* dest) {
        (void)vaddr;
        (void)page;
        (void)size;
        (void)dest;
        return false;
    }
    // Drops the line that holds the physical address `paddr` without writing it back; when no
    // line holds it, every line goes, so that nothing stale of a rewritten instruction stays.
    virtual void InvalidateLineOrAll(uint64_t paddr) { (void)paddr; }
    // The host address of the four instruction bytes at `vaddr` in their line, refilling it on
    // a miss; null when the line cannot supply all four.
    virtual const uint8_t* FetchPointer(uint32_t vaddr, uint64_t page) = 0;
    // True when the model took the `size` bytes at `src` (refilling the line by its write
    // policy); false when the line cannot be brought in, and the store then goes to the memory
    // behind the cache. The masked form changes only the bits set in the `size` bytes at `mask`.
    virtual bool Write(uint32_t vaddr, uint64_t page, uint32_t size, const void* src) = 0;
    virtual bool Write(uint32_t vaddr, uint64_t page, uint32_t size, const void* src, const void* mask) = 0;
    // Makes the memory behind the cache current for the `size` bytes at `vaddr` (one page):
    // their dirty lines are written back, and with `invalidate` the lines that hold them leave
    // the cache. Block transfers call it before they touch the memory behind the cache.
    virtual void WriteBackRange(uint32_t vaddr, uint64_t page, uint32_t size, bool invalidate) = 0;
    // The host address of the byte at `vaddr` in its line, looked up (and refilled) as a write
    // does, so that an exchange can swap a word of the line in one host operation; null when
    // the line cannot be brought in, or the model keeps no line bytes of its own.
    virtual uint8_t* WritePointer(uint32_t vaddr, uint64_t page) {
        (void)vaddr;
        (void)page;
        return nullptr;
    }
    // Allocates the clean line of `vaddr` filled with `fill`, without reading memory: 1 when a
    // line was allocated, 0 when the line was present already or the model keeps no lines.
    virtual uint32_t Prealloc(uint32_t vaddr, uint64_t page, uint32_t fill) {
        (void)vaddr;
        (void)page;
        (void)fill;
        return 0;
    }
    // Whether a valid line holds `vaddr`; the probe changes no line, tag or policy state. A
    // model without lines of its own answers true.
    virtual bool HoldsLine(uint32_t vaddr, uint64_t page) const {
        (void)vaddr;
        (void)page;
        return true;
    }
};

} // namespace kestro::sys::cpu

#endif
