#ifndef KESTRO_SYS_CPU_CACHE_CACHE_H
#define KESTRO_SYS_CPU_CACHE_CACHE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sys/cpu/cache/CacheInterface.h"
#include "sys/cpu/cache/CacheStates.h"
#include "sys/cpu/cache/CoherencyTransaction.h"
#include "sys/cpu/memory/MemoryAccess.h"
#include "util/Cache.h"

namespace kestro::arch {
class CacheArch;
}
namespace kestro::log {
class Logger;
}
namespace kestro::sys::cpu::pct {
class PerformanceCounters;
}

namespace kestro::sys::cpu {

class Processor;

// The geometry of one functional cache, every shift and mask derived once. Storage is one block
// of `sets` set records; a record holds the replacement state at offset 0, the 64-bit tag words
// (one per way) at `tag_offset` and the line data from `data_offset` on, so that a hit touches
// one record.
struct CacheConfig {
    enum Kind : uint32_t {
        kInstruction = 0,
        kData = 1,
    };
    enum State : uint32_t {
        kDvi = 0,
        kMoesi = 1,
    };

    // The state bits of a tag word; the physical line address sits above them.
    static constexpr uint64_t kValid = 0x1;
    static constexpr uint64_t kLock = 0x2;
    static constexpr uint64_t kDirty = 0x4;
    static constexpr uint64_t kExclusive = 0x8;
    static constexpr uint64_t kStateBits = 0xF;

    // Page size, line size and size / ways are powers of two, and the number of ways has a
    // replacement policy; anything else is an internal error (GetInstance refuses such
    // components before they get here).
    CacheConfig(Kind kind, State state, uint32_t address_size, uint32_t size, uint32_t line, uint32_t ways,
                uint32_t page, bool aliasing);

    // log2 of a power of two; any other value is an internal error.
    static uint32_t Log2(uint64_t value);

    Kind kind;
    State state;
    uint32_t ways;
    uint32_t sets;
    uint32_t page_size;
    uint64_t page_offset_mask;
    uint32_t page_shift;
    uint64_t page_number_mask;
    uint32_t set_bytes;
    uint32_t set_shift;
    uint32_t set_bytes_mask;
    uint32_t line_shift;
    uint32_t set_mask;
    uint32_t line_size;
    uint32_t line_offset_mask;
    uint32_t way_size_shift;
    uint32_t way_mask;
    uint32_t highest_address_bit;
    uint64_t high_way_mask;
    // The set bits of an address in place.
    uint64_t set_field_mask;
    uint64_t line_address_mask;
    // A way holds a line when (tag & match_mask) is valid | line address.
    uint64_t match_mask;
    uint64_t write_back_mask;
    // The tag bits the debug operations report and write: the state bits of the model and the
    // line address above the way size (above the page size for an aliasing cache).
    uint64_t debug_tag_mask;
    // The line bits of an address inside its page.
    uint64_t in_page_line_mask;
    std::unique_ptr<util::FixedCacheReplacementInterface> policy;
    uint32_t state_bytes;
    uint32_t tag_bytes;
    uint32_t tag_bytes_log2;
    uint32_t state_and_tag_bytes;
    uint32_t set_record_size;
    uint64_t storage_size;
    uint32_t policy_state_offset;
    uint32_t tag_offset;
    uint32_t data_offset;
};

// A functional L1 cache of one core: the instruction or the data side, holding real line data.
// Cacheable loads, stores and fetches are served from its lines; misses refill whole lines from
// the core's local memory devices or the system memory, and dirty lines reach memory only when
// they are evicted, flushed or invalidated with write-back (write-back with write-allocate).
// Every access addresses a line by its 32-bit virtual address (which picks the set) and the
// 64-bit physical page (which, with the virtual line bits, names the line). A cache belongs to
// its core and is used on that core's thread only.
class Cache final : public CacheModelInterface, public cache::CacheInterface {
public:
    enum CacheOperation : uint32_t {
        kRead = 0,
        kWrite = 1,
        kFetch = 2,
    };
    enum ProbeMode : uint32_t {
        kProbeBySetAndWay = 0,
        kProbeByTag = 1,
    };
    // The set record, addressed bytewise.
    using CacheSet = uint8_t;

    // The coherent query of a co-simulator and its answer.
    struct Query {
        uint32_t kind = 0; // 0 read, any other value write-like
        uint64_t address = 0;
    };
    struct QueryOutcome {
        enum Status : uint32_t {
            kHit = 0,
            kMiss = 1,
            kNoWay = 2,
        };
        uint32_t status = kNoWay;
        uint32_t set = 0;
        uint32_t way = 0;
        uint64_t tag = 0;
        uint32_t result = scu::kCommandNone;
    };
    enum LogCacheAction : uint32_t {
        kLogHit = 0,
        kLogMiss = 1,
        kLogPurge = 2,
        kLogFlush = 3,
    };

    // What the end-of-run report prints; fetches and debug accesses are not reads.
    struct Statistics {
        uint64_t reads = 0;
        uint64_t writes = 0;
        uint64_t fetches = 0;
        uint64_t hits = 0;
        uint64_t misses = 0;
        uint64_t write_backs = 0;
    };

    // The cache of `kind` for `processor`, or null when the functional cache model is off, no
    // component is given, or the component describes no cache this model can hold (logged).
    static Cache* GetInstance(Processor* processor, const arch::CacheArch* arch, CacheConfig::Kind kind);

    Cache(Processor* processor, CacheConfig::Kind kind, uint32_t size, uint32_t line, uint32_t ways,
          bool aliasing);
    ~Cache() override;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Every tag word and every policy state 0.
    void Init();

    // The addressed byte in its line, refilling the line on a miss; null when the line cannot be
    // brought in (a failed transfer, every way of the set locked).
    template <CacheOperation Op> uint8_t* Lookup(uint32_t va, uint64_t page_pa);
    template <CacheOperation Op>
    uint8_t* HandleMiss(uint64_t new_tag, uint64_t victim_tag, CacheSet* set, uint32_t way);
    // The hit step of a write on its own: the start of the way's line.
    template <CacheOperation Op> uint8_t* HandleHit(CacheSet* set, uint32_t way);

    // Data accesses of any length; true when the cache served them.
    bool Read(uint32_t va, uint64_t page_pa, uint32_t len, uint8_t* dst);
    bool Write(uint32_t va, uint64_t page_pa, uint32_t len, const uint8_t* src);
    bool Write(uint32_t va, uint64_t page_pa, uint32_t len, const uint8_t* data, const uint8_t* mask);
    bool ReadGeneric(uint32_t va, uint64_t page_pa, uint32_t len, uint8_t* dst);
    bool ReadPairGeneric(uint32_t va, uint64_t page_pa, uint32_t len, uint8_t* dst);
    bool WriteGeneric(uint32_t va, uint64_t page_pa, uint32_t len, const uint8_t* src, const uint8_t* mask);
    bool WritePairGeneric(uint32_t va, uint64_t page_pa, uint32_t len, const uint8_t* src,
                          const uint8_t* mask);
    bool FetchPairGeneric(uint32_t va, uint64_t page_pa, uint32_t len, uint8_t* dst);

    // CacheModelInterface: what the memory paths call.
    bool Read(uint32_t vaddr, uint64_t page, uint32_t size, void* dest) override {
        return Read(vaddr, page, size, static_cast<uint8_t*>(dest));
    }
    bool Fetch(uint32_t vaddr, uint64_t page, uint16_t* dest) override;
    bool Fetch(uint32_t vaddr, uint64_t page, uint32_t* dest) override;
    const uint8_t* FetchPointer(uint32_t vaddr, uint64_t page) override;
    bool FetchBytes(uint32_t vaddr, uint64_t page, uint32_t size, uint8_t* dest) override;
    void InvalidateLineOrAll(uint64_t paddr) override {
        if (!InvalidateWay(paddr, false)) {
            Invalidate(false);
        }
    }
    bool Write(uint32_t vaddr, uint64_t page, uint32_t size, const void* src) override {
        return Write(vaddr, page, size, static_cast<const uint8_t*>(src));
    }
    bool Write(uint32_t vaddr, uint64_t page, uint32_t size, const void* src, const void* mask) override {
        return Write(vaddr, page, size, static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(mask));
    }
    void WriteBackRange(uint32_t vaddr, uint64_t page, uint32_t size, bool invalidate) override;
    uint8_t* WritePointer(uint32_t vaddr, uint64_t page) override { return Lookup<kWrite>(vaddr, page); }
    bool HoldsLine(uint32_t vaddr, uint64_t page) const override {
        CacheSet* set = nullptr;
        return FindLine(vaddr, page, &set) >= 0;
    }

    // 1 when a clean line of `fill` bytes was allocated without reading memory, else 0.
    uint32_t Prealloc(uint32_t va, uint64_t page_pa, uint32_t fill) override;

    // Maintenance by 64-bit address: the set from the bits above the line offset, the line
    // address for the tag match. Each answers whether a line was present.
    void Invalidate(bool write_back);
    bool InvalidateWay(uint64_t addr, bool write_back);
    bool InvalidateRegion(uint64_t start, uint64_t end, bool write_back);
    void Flush(bool include_locked);
    bool FlushLine(uint64_t addr, bool include_locked);
    bool FlushRegion(uint64_t start, uint64_t end, bool include_locked);
    // True when the line is now locked.
    bool LockWay(uint64_t addr, bool write_back);

    // Debug access. Mode 0 takes set, way and word from the address and answers the valid bit;
    // mode 1 looks the line up and answers whether it hit.
    template <ProbeMode M>
    bool DebugProbe(uint64_t addr, uint64_t* tag, uint32_t* data, uint64_t* line_addr) const;
    void DebugRaw(uint64_t addr, uint64_t* tag, uint32_t* data) const;
    bool DebugWrite(uint64_t addr, uint64_t* tag);
    bool DebugWrite(uint64_t addr, uint32_t data);

    // Coherency: the query of a co-simulator, a snoop applied by the coherency unit, and the
    // log lines of MOESI transitions.
    void Lookup(const Query& query, QueryOutcome* outcome);
    void ApplySnoop(scu::CoherencyTransaction* transaction);
    void LogMOESITransition(LogCacheAction action, uint64_t address, uint32_t way, uint64_t tag,
                            moesi::CacheAction cache_action, moesi::State from, moesi::State to);
    void LogMOESITransition(scu::CoherencyTransaction* transaction, uint64_t tag, moesi::State from,
                            moesi::State to);

    // cache::CacheInterface: the auxiliary-register commands. The write-back and lock flags are
    // those of the data cache's control register; the instruction cache takes none.
    uint32_t InvalidateAll(bool flush_first) override;
    uint32_t FlushAll(bool include_locked) override;
    bool LineOperation(LineOp op, uint32_t address, bool flag, uint32_t* cycles) override;
    bool RegionOperation(LineOp op, uint32_t start, uint32_t end, bool flag, uint32_t* cycles) override;
    bool Probe(uint32_t address, bool by_address, uint32_t* tag, uint32_t* data) override;
    bool WriteTag(uint32_t address, uint32_t tag) override;
    bool WriteData(uint32_t address, uint32_t data) override;

    const CacheConfig& config() const { return config_; }
    const char* name() const { return name_; }
    const Statistics& statistics() const { return statistics_; }
    bool lock_all_ways() const { return lock_all_ways_; }
    scu::CoherencyTransaction* transaction() { return transaction_.get(); }
    // Prints the statistics block of the end-of-run report.
    void PrintStatistics(FILE* out) const;

    // The tag word of a way and its line data, for the memory paths' line check and for tests.
    CacheSet* SetAt(uint32_t set) {
        return storage_.get() + static_cast<uint64_t>(set) * config_.set_record_size;
    }
    const CacheSet* SetAt(uint32_t set) const {
        return storage_.get() + static_cast<uint64_t>(set) * config_.set_record_size;
    }
    uint64_t TagAt(const CacheSet* set, uint32_t way) const {
        uint64_t tag;
        memcpy(&tag, set + config_.tag_offset + 8 * way, 8);
        return tag;
    }
    void SetTagAt(CacheSet* set, uint32_t way, uint64_t tag) {
        memcpy(set + config_.tag_offset + 8 * way, &tag, 8);
    }
    uint8_t* LineAt(CacheSet* set, uint32_t way) const {
        return set + config_.data_offset + static_cast<uint64_t>(way) * config_.line_size;
    }
    uint32_t SetIndexOf(uint64_t address) const {
        return static_cast<uint32_t>((address >> config_.line_shift) & config_.set_mask);
    }

private:
    bool IsData() const { return config_.kind == CacheConfig::kData; }
    uint8_t* PolicyState(CacheSet* set) const { return set + config_.policy_state_offset; }
    // The way of `set` holding the line whose expected tag word is `expected`, scanning from the
    // highest way or from way 0; -1 when absent. `free_way` gets the lowest way without the valid
    // and the lock bit, or -1.
    int FindWay(const CacheSet* set, uint64_t expected, bool from_highest, int* free_way = nullptr) const;
    // The victim of a miss: the free way, else the policy's unless locked, else the lowest
    // unlocked way; -1 when every way is locked.
    int ChooseVictim(CacheSet* set, int free_way) const;
    // The expected tag word of a one-address operation.
    uint64_t ExpectedOf(uint64_t addr) const {
        return CacheConfig::kValid | (addr & config_.line_address_mask);
    }
    // Line transfers behind the cache; a failed write-back is logged.
    bool WriteBackLine(CacheSet* set, uint32_t way, uint64_t tag);
    bool RefillLine(uint64_t line_pa, uint8_t* line);
    // Writes the way back when dirty and clears its dirty bit; false when the write-back failed
    // (the line then stays dirty).
    bool CleanWay(CacheSet* set, uint32_t way);
    // The way of the line holding `va` in `page_pa` (no miss handling), or -1.
    int FindLine(uint32_t va, uint64_t page_pa, CacheSet** set) const;
    void CountLookup(bool hit) { ++(hit ? statistics_.hits : statistics_.misses); }

    Processor* processor_;
    pct::PerformanceCounters* counters_;
    scu::CoherencyUnitInterface* unit_;
    std::unique_ptr<scu::CoherencyTransaction> transaction_;
    CacheConfig config_;
    log::Logger* logger_;
    bool lock_all_ways_ = true;
    std::unique_ptr<uint8_t[]> storage_;
    // A refill lands here first, so that a failed transfer leaves the way as it was.
    std::unique_ptr<uint8_t[]> refill_buffer_;
    char name_[32] = {};
    Statistics statistics_;
};

} // namespace kestro::sys::cpu

#endif
