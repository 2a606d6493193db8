/*
 * Models the timing of a set-associative cache without holding any data: a tag word and a
 * replacement stamp per line are enough to answer an access with a cycle count. Configure builds
 * these arrays and the latency tables once. Read and Write end in Access, and a miss goes on to
 * ReplaceBlock, which picks a victim, writes it back if dirty and fetches the new line from the
 * next level or main memory. Maintenance operations work on the same tags. Core caches also
 * memoise lines in a latency cache, so refills and invalidations purge the lines they drop there
 * too.
 */
#ifndef KESTRO_SRC_SYS_CPU_UARCH_MEMORY_CACHEMODEL_H
#define KESTRO_SRC_SYS_CPU_UARCH_MEMORY_CACHEMODEL_H

#include <cinttypes>
#include <cstdio>
#include <set>

#include "ModelLock.h"
#include "arch/Components.h"
#include "ioc/Histogram.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/uarch/memory/CacheModelInterface.h"
#include "sys/cpu/uarch/memory/LatencyCache.h"
#include "sys/cpu/uarch/memory/LatencyUtil.h"
#include "util/Allocation.h"
#include "util/Assertion.h"

namespace kestro::uarch::mem {

// The one body of the three cache levels. `Level` says what differs between them:
//   kKind               the factory kind;
//   kLatencyCache       whether the model keeps the core's latency cache (core caches only);
//   kShared             whether several cores reach it (then it locks while they run threaded);
//   Component(context)  the cache component it models;
//   TagMask(...)        the address bits its tags keep;
//   IsNextLevel(kind)   which cache model it sends its misses to.
template <typename Level> class CacheModel final : public CacheModelInterface {
public:
    // The geometry, worked out once in Create and constant afterwards. The log2 and mask fields
    // let address lookups use shifts and masks instead of divisions.
    struct CacheConfig {
        uint32_t level = kCoreLevel;
        MemoryPath path = kDataPath;
        uint32_t policy = arch::CacheArch::kReplacementRandom;
        uint32_t ways = 1;
        uint32_t sets = 1;
        uint32_t way_size = 0;
        uint32_t total_size = 0;
        uint32_t line_size = 0;
        uint32_t line_log2 = 0;
        uint32_t total_log2 = 0;
        uint32_t way_log2 = 0;
        uint32_t line_mask = 0;
        uint32_t set_mask = 0;
        uint32_t way_mask = 0;
        uint32_t tag_mask = 0;
    };

    CacheModel() = default;
    // Only the two arrays are owned. Parents, children and siblings are plain links, so clearing
    // the sets drops the pointers and deletes no model.
    ~CacheModel() override {
        delete[] tags_;
        delete[] stamps_;
        children_.clear();
        siblings_.clear();
    }
    // A copy would share the raw arrays, and the second destructor would free them again.
    CacheModel(const CacheModel&) = delete;
    CacheModel& operator=(const CacheModel&) = delete;

    Kind GetKind() const override { return Level::kKind; }
    MemoryPath GetMemoryPath() const override { return config_.path; }
    uint32_t GetHierarchyLevel() const override { return config_.level; }

    void Configure(const MemoryModelConfigurationContext& context) override {
        // A non-null tags_ doubles as the mark that the model is configured, so later calls change
        // nothing.
        if (tags_ == nullptr) {
            Create(context);
        }
    }

    // Sorts a parent into one of two links and returns whether it was taken. Main memory is kept
    // apart from the next cache level because an access that finds its whole set locked goes
    // straight to main memory. A later parent of the same sort replaces the earlier one.
    bool RegisterParentMemoryModel(MemoryModelInterface* parent) override {
        if (parent == nullptr) {
            return false;
        }
        if (parent->GetKind() == kMainMemory) {
            main_ = parent;
            return true;
        }
        if (Level::IsNextLevel(parent->GetKind())) {
            next_ = parent;
            return true;
        }
        return false;
    }
    bool RegisterChildMemoryModel(MemoryModelInterface* child) override {
        // The child is recorded even though the result is false; the set ignores duplicates.
        children_.insert(child);
        return false;
    }
    bool RegisterSiblingMemoryModel(MemoryModelInterface* sibling) override {
        siblings_.insert(sibling);
        return false;
    }

    void Init(sys::cpu::Processor* core) override {
        if constexpr (Level::kLatencyCache) {
            // A missing core is accepted and passed on as a null state.
            latency_cache_.Init(core != nullptr ? &core->state() : nullptr);
        } else {
            (void)core;
        }
    }

    uint16_t Read(const MemoryModelTransaction& t) override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        if constexpr (Level::kLatencyCache) {
            const uint16_t shift = static_cast<uint16_t>(config_.line_log2);
            if ((t.flags & kFetchFlag) != 0) {
                // A nonzero result ends the read here, before Access. The tags, stamps and
                // read_hits_ are then left untouched, which is why the reported hit counts add the
                // latency cache's own.
                if (const uint16_t cycles =
                        latency_cache_.template Lookup<LatencyCache::kFetch>(t.address, shift)) {
                    return cycles;
                }
                // The line is entered before Access handles a possible miss. The purge in
                // ReplaceBlock therefore runs later and must not hit this same line.
                latency_cache_.template Update<LatencyCache::kFetch>(t.address, shift);
            } else if ((t.flags & kReadFlag) != 0) {
                if (const uint16_t cycles =
                        latency_cache_.template Lookup<LatencyCache::kRead>(t.address, shift)) {
                    return cycles;
                }
                latency_cache_.template Update<LatencyCache::kRead>(t.address, shift);
            }
        }
        return Access<false>(t);
    }

    uint16_t Write(const MemoryModelTransaction& t) override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        if constexpr (Level::kLatencyCache) {
            if ((t.flags & kWriteFlag) != 0) {
                const uint16_t shift = static_cast<uint16_t>(config_.line_log2);
                // Writes are always timed here; only generated code tests the written mark.
                (void)latency_cache_.template Lookup<LatencyCache::kWrite>(t.address, shift);
                latency_cache_.template Update<LatencyCache::kWrite>(t.address, shift);
            }
        }
        return Access<true>(t);
    }

    void Clear() override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        if constexpr (Level::kLatencyCache) {
            latency_cache_.Flush();
        }
        // The product is formed in size_t so that it cannot overflow 32 bits. The null test in the
        // loop allows a Clear before Configure, when the arrays do not exist yet.
        const size_t lines = size_t{config_.ways} * config_.sets;
        for (size_t i = 0; tags_ != nullptr && i < lines; ++i) {
            // A zero tag word lacks the valid bit, so the next lookup misses. Dirty lines are
            // dropped without a write-back or any cycles.
            tags_[i] = 0;
            stamps_[i] = 0;
        }
        // The miss-cycle totals survive.
        read_hits_ = read_misses_ = write_hits_ = write_misses_ = dirty_misses_ = 0;
        last_set_ = 0;
        last_way_ = 0;
        victim_way_ = 0;
        round_robin_ = 0;
    }

    // Find returns the way count for a miss, so a smaller number means a hit. Asking changes no
    // counter and no stamp.
    bool IsHit(uint64_t address) const override { return Find(address) < config_.ways; }
    bool IsDirtyHit(uint64_t address) const override {
        const uint32_t way = Find(address);
        return way < config_.ways && (Tag(way, Set(address)) & kTagDirty) != 0;
    }

    uint32_t DirectAddressProbe(uint64_t address, uint32_t* tag, bool* valid) const override {
        // Picks the line by position, not by tag match: the set comes from the index bits and the
        // way from the bits just above them. The word may thus belong to another address.
        const uint32_t word = DirectTag(address);
        *tag = word;
        *valid = (Tag(DirectWay(address), Set(address)) & kTagValid) != 0;
        return (word & config_.tag_mask) | (static_cast<uint32_t>(address) & config_.line_mask);
    }
    bool CacheAddressProbe(uint64_t address, uint32_t* tag, uint32_t* found) override {
        // Searches by tag, unlike the direct probe. On a hit the word combines tag bits, the three
        // lowest bits and the set index; on a miss it is 0. found is set to 1 in both cases, so
        // only the return value tells them apart.
        const uint32_t set = Set(address);
        const uint32_t way = Find(address);
        const bool hit = way < config_.ways;
        *tag = hit ? (Tag(way, set) & (config_.tag_mask | 7)) | (set << config_.line_log2) : 0;
        *found = 1;
        return hit;
    }
    bool DirectTagRead(uint64_t address, uint32_t* tag) const override {
        *tag = DirectTag(address);
        return true;
    }
    bool DirectTagWrite(uint64_t address, uint32_t* tag) override {
        // Keeps the tag bits and the three lowest bits and strips the set index that DirectTag
        // adds when reading. With 32-byte lines and 256 sets that clears bits 5 to 12. The caller
        // gets back the word as stored.
        const uint32_t value = (*tag & (config_.tag_mask | 7)) & ~(config_.set_mask << config_.line_log2);
        Tag(DirectWay(address), Set(address)) = value;
        *tag = value;
        return true;
    }

    uint16_t Invalidate(bool write_back) override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        return EveryLine([&](uint32_t& tag, uint32_t set) {
            uint32_t cycles = 0;
            // Only a line that is both valid and dirty costs a transfer; the others add nothing to
            // the one cycle per set from EveryLine.
            if (write_back && (tag & (kTagValid | kTagDirty)) == (kTagValid | kTagDirty)) {
                cycles = CopyBack(tag, set);
            }
            PurgeLatencyCache(LineAddress(tag, set));
            // The address bits stay behind when the line loses its valid mark. Find ignores such a
            // stale tag because it compares the valid bit as well.
            tag &= config_.tag_mask;
            return cycles;
        });
    }
    uint16_t InvalidateLine(uint64_t address, bool write_back, bool* hit) override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        return InvalidateOne(address, write_back, hit);
    }
    uint16_t InvalidateRegion(uint64_t start, uint64_t end, bool write_back, bool* hit) override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        // The lock is taken once for the whole region; InvalidateOne does not take it itself and
        // relies on its callers.
        return Region(start, end, hit, [&](uint64_t a, bool* h) { return InvalidateOne(a, write_back, h); });
    }
    uint16_t Flush(bool include_locked) override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        return EveryLine([&](uint32_t& tag, uint32_t set) {
            uint32_t cycles = 0;
            // Locked lines are skipped unless asked for, and then keep their dirty mark for a
            // later write-back.
            if ((tag & (kTagValid | kTagDirty)) == (kTagValid | kTagDirty) &&
                (include_locked || (tag & kTagLocked) == 0)) {
                cycles = CopyBack(tag, set);
                // The line stays valid, so it needs no purge from the latency cache. Clearing the
                // mark keeps the next flush or eviction from paying for the same write-back again.
                tag &= ~kTagDirty;
            }
            return cycles;
        });
    }
    uint16_t FlushLine(uint64_t address, bool include_locked, bool* hit) override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        return FlushOne(address, include_locked, hit);
    }
    uint16_t FlushRegion(uint64_t start, uint64_t end, bool include_locked, bool* hit) override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        return Region(start, end, hit, [&](uint64_t a, bool* h) { return FlushOne(a, include_locked, h); });
    }
    // Locks a line that is held, or brings it in first. done becomes false only if the line is
    // absent and its set offers no way to refill.
    uint16_t LockLine(uint64_t address, bool write_back, bool* done) override {
        ModelLock lock(mutex_, Level::kShared && threaded_);
        const uint32_t set = Set(address);
        const uint32_t way = Find(address);
        if (way < config_.ways) {
            uint32_t& tag = Tag(way, set);
            uint32_t cycles = 1;
            if (write_back && (tag & kTagDirty) != 0) {
                cycles += CopyBack(tag, set);
                tag &= ~kTagDirty;
            }
            // A clean line is loaded again before it is locked. One that is still dirty, because
            // no write-back was asked for, is left as it is. A dirty hit with write-back costs 1
            // cycle plus the copy and the reload.
            if ((tag & kTagDirty) == 0) {
                cycles += Reload(tag, set);
            }
            tag |= kTagLocked;
            *done = true;
            return static_cast<uint16_t>(cycles);
        }
        const MemoryModelTransaction line = Transfer(static_cast<uint32_t>(address), 1, kReadFlag);
        bool replaced = false;
        // When no way can be refilled, ReplaceBlock charges a read from main memory instead, so a
        // failed lock may still cost more than one cycle.
        const uint32_t cycles = ReplaceBlock(line, &replaced, false) + 1u;
        // ReplaceBlock leaves its choice in victim_way_. After a bypass that is the way count,
        // which would index past the set's ways, so it is used only after a real refill.
        if (replaced) {
            Tag(victim_way_, set) |= kTagLocked;
        }
        *done = replaced;
        return static_cast<uint16_t>(cycles);
    }

    uint64_t GetMetric(Metric metric) const override {
        // Hits come from the reporting helpers, which add the latency cache's hits. Misses need no
        // such sum, since a memoised access never reaches the miss counters.
        switch (metric) {
        case kReadHits:
            return ReportedReadHits();
        case kReadMisses:
            return read_misses_;
        case kReadMissCycles:
            return read_miss_cycles_;
        case kWriteHits:
            return ReportedWriteHits();
        case kWriteMisses:
            return write_misses_;
        case kWriteMissCycles:
            return write_miss_cycles_;
        }
        return 0;
    }
    void Register(Statistic statistic, util::Histogram* histogram) override {
        // Other statistics are ignored, since the arrays have just two slots indexed by these
        // values. A null histogram switches its slot off again.
        if (statistic == kMissCountHistogram || statistic == kMissCyclesHistogram) {
            histograms_[statistic] = histogram;
            histogram_enabled_[statistic] = histogram != nullptr;
        }
    }

    void PrintStatistics(FILE* out) const override {
        const long long read_hits = static_cast<long long>(ReportedReadHits());
        const long long write_hits = static_cast<long long>(ReportedWriteHits());
        const long long read_misses = static_cast<long long>(read_misses_);
        const long long write_misses = static_cast<long long>(write_misses_);
        const long long dirty = static_cast<long long>(dirty_misses_);
        const double read_ratio = Ratio(read_hits, read_hits + read_misses);
        const double write_ratio = Ratio(write_hits, write_hits + write_misses);
        const double combined =
            Ratio(read_hits + write_hits, read_hits + read_misses + write_hits + write_misses);
        fprintf(out, "%s %s Statistics\n", hier_lvl_sym[config_.level % 3], mem_path_sym[config_.path % 3]);
        // The instruction path prints reads only; the other two add writes, dirty misses and the
        // combined ratio.
        switch (config_.path) {
        case kInstructionPath:
            fprintf(out, " Read hits          %10lld\n", read_hits);
            fprintf(out, " Read misses        %10lld\n", read_misses);
            fprintf(out, " Read hit ratio      %8.2f%%\n", read_ratio);
            break;
        case kDataPath:
            fprintf(out, " RW misses           %10lld\n", read_misses + write_misses);
            fprintf(out, " RW hits             %10lld\n", read_hits + write_hits);
            fprintf(out, " Read hits           %10lld\n", read_hits);
            fprintf(out, " Read misses         %10lld\n", read_misses);
            fprintf(out, " Read hit ratio       %8.2f%%\n", read_ratio);
            fprintf(out, " Write hits          %10lld\n", write_hits);
            fprintf(out, " Write misses        %10lld\n", write_misses);
            fprintf(out, " Dirty misses        %10lld\n", dirty);
            fprintf(out, " Write hit ratio      %8.2f%%\n", write_ratio);
            fprintf(out, " Combined hit ratio   %8.2f%%\n", combined);
            break;
        case kUnifiedPath:
            fprintf(out, " Read hits          %10lld\n", read_hits);
            fprintf(out, " Read misses        %10lld\n", read_misses);
            fprintf(out, " Read hit ratio      %8.2f%%\n", read_ratio);
            fprintf(out, " Write hits         %10lld\n", write_hits);
            fprintf(out, " Write misses       %10lld\n", write_misses);
            fprintf(out, " Dirty misses       %10lld\n", dirty);
            fprintf(out, " Write hit ratio     %8.2f%%\n", write_ratio);
            fprintf(out, " Combined hit ratio  %8.2f%%\n", combined);
            break;
        }
    }

    const CacheConfig& config() const { return config_; }

private:
    static constexpr uint8_t kReadFlag = 1u << kPropertyRead;
    static constexpr uint8_t kFetchFlag = 1u << kPropertyFetch;
    static constexpr uint8_t kWriteFlag = 1u << kPropertyWrite;

    // An unused cache reports 0 percent instead of dividing by zero. The leading 100.0 makes the
    // arithmetic floating point, so 3 of 4 gives 75.0.
    static double Ratio(long long part, long long whole) { return whole == 0 ? 0.0 : 100.0 * part / whole; }

    // Checks the component, derives the geometry and allocates the arrays. Configure calls it only
    // while tags_ is null, so it does not free earlier arrays.
    void Create(const MemoryModelConfigurationContext& context) {
        const arch::CacheArch* cache = Level::Component(context);
        // Zero ways would divide by zero below, and a block offset above 31 would shift a 32-bit
        // value too far.
        if (cache == nullptr || cache->ways == 0 || cache->block_offset > 31) {
            KESTRO_UNREACHABLE();
        }
        cache_ = cache;
        core_ = context.core;
        threaded_ = context.threaded;
        CacheConfig& c = config_;
        c.level = context.level;
        c.path = context.path;
        c.policy = cache->replacement;
        c.ways = cache->ways;
        c.line_log2 = cache->block_offset;
        c.line_size = 1u << c.line_log2;
        // A 16 KiB cache with 2 ways and 32-byte lines has 512 / 2 = 256 sets and a way size of
        // 8192, so line_log2 is 5, way_log2 is 13, line_mask is 31 and set_mask is 255.
        c.sets = (cache->size >> c.line_log2) / c.ways;
        c.way_size = cache->size / c.ways;
        c.total_size = c.way_size * c.ways;
        // Set and DirectWay cut the address with masks, which works only if these counts are
        // powers of two.
        if (c.sets == 0 || !IsPowerOfTwo(c.sets) || !IsPowerOfTwo(c.ways) || !IsPowerOfTwo(c.way_size) ||
            !IsPowerOfTwo(c.total_size)) {
            KESTRO_UNREACHABLE();
        }
        c.total_log2 = Log2(c.total_size);
        c.way_log2 = Log2(c.way_size);
        c.line_mask = c.line_size - 1;
        c.set_mask = c.sets - 1;
        c.way_mask = c.ways - 1;
        // Passes the configuration to the level, so the geometry fields above must be filled in
        // first.
        c.tag_mask = Level::TagMask(c, context);
        const int width = static_cast<int>(cache->bus_width);
        // Latency A is the statement's last value, latency B the one before.
        const int a = static_cast<int>(cache->beat_latency);
        const int b = static_cast<int>(cache->access_latency);
        LatencyUtil::ComputeReadLatencyTable(read_table_, width, a, b, static_cast<int>(c.level));
        LatencyUtil::ComputeWriteLatencyTable(write_table_, width, a, b, static_cast<int>(c.level));
        const size_t lines = size_t{c.ways} * c.sets;
        tags_ = util::NewArray<uint32_t>(lines);
        stamps_ = util::NewArray<uint64_t>(lines);
        for (size_t i = 0; i < lines; ++i) {
            tags_[i] = 0;
            stamps_[i] = 0;
        }
        Clear();
    }

    static bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
    // Rounds down: 8192 gives 13, and both 0 and 1 give 0. Create passes only values it has
    // checked to be powers of two.
    static uint32_t Log2(uint32_t v) {
        uint32_t n = 0;
        while ((v >>= 1) != 0) {
            ++n;
        }
        return n;
    }

    uint32_t Set(uint64_t address) const {
        // With 32-byte lines and 256 sets, address 0x2A64 shifted by 5 is 0x153, and the mask
        // leaves set 0x53.
        return static_cast<uint32_t>(address >> config_.line_log2) & config_.set_mask;
    }
    uint32_t DirectWay(uint64_t address) const {
        // The bits just above the way size name the way: with way_log2 13 and 2 ways, address
        // 0x2A64 gives way 1.
        return static_cast<uint32_t>(address >> config_.way_log2) & config_.way_mask;
    }
    // Tags and stamps share one layout: all sets of way 0, then all sets of way 1, and so on. The
    // size_t cast keeps the index from being computed in 32 bits.
    uint32_t& Tag(uint32_t way, uint32_t set) { return tags_[size_t{way} * config_.sets + set]; }
    uint32_t Tag(uint32_t way, uint32_t set) const { return tags_[size_t{way} * config_.sets + set]; }
    uint64_t& Stamp(uint32_t way, uint32_t set) { return stamps_[size_t{way} * config_.sets + set]; }
    uint32_t DirectTag(uint64_t address) const {
        const uint32_t set = Set(address);
        return (Tag(DirectWay(address), set) & (config_.tag_mask | 7)) | (set << config_.line_log2);
    }
    // The first way that holds the address, or the way count.
    uint32_t Find(uint64_t address) const {
        // An unconfigured model has no tags and reports a miss.
        if (tags_ == nullptr) {
            return config_.ways;
        }
        const uint32_t set = Set(address);
        // The valid bit is part of the key, so one comparison checks both the tag and that the
        // line is held.
        const uint32_t key = (static_cast<uint32_t>(address) & config_.tag_mask) | kTagValid;
        for (uint32_t way = 0; way < config_.ways; ++way) {
            if ((Tag(way, set) & (config_.tag_mask | kTagValid)) == key) {
                return way;
            }
        }
        return config_.ways;
    }
    // The address of the line a tag word holds in `set`: the tag bits keep only the bits above
    // the way size, so the set index is put back.
    uint32_t LineAddress(uint32_t tag, uint32_t set) const {
        // With a tag mask of 0xFFFFE000 and 32-byte lines, a line of address 0x2A64 has tag 0x2000
        // and set 0x53, which give back the line start 0x2A60.
        return (tag & config_.tag_mask) | (set << config_.line_log2);
    }

    // Times one access against the tags and returns its cycles. A hit costs only the table entry
    // for the access size; a miss adds the refill. The template parameter selects the table and
    // the counters.
    template <bool kWrite> uint16_t Access(const MemoryModelTransaction& t) {
        if (tags_ == nullptr) {
            return 0;
        }
        const uint16_t* table = kWrite ? write_table_ : read_table_;
        const uint32_t set = Set(t.address);
        const uint32_t way = Find(t.address);
        last_set_ = set;
        last_way_ = way;
        if (way < config_.ways) {
            // On a hit the stamp takes the transaction time under LRU and counts uses under LFU.
            // ChooseVictim picks the smallest stamp in both cases; the random policy leaves stamps
            // alone.
            if (config_.policy == arch::CacheArch::kReplacementLru) {
                Stamp(way, set) = t.time;
            } else if (config_.policy == arch::CacheArch::kReplacementLfu) {
                ++Stamp(way, set);
            }
            if (kWrite) {
                ++write_hits_;
                // A write hit only marks the line. The next level sees nothing until the line is
                // written back on eviction or by a maintenance operation.
                Tag(way, set) |= kTagDirty;
            } else {
                ++read_hits_;
            }
            return LatencyUtil::Entry(table, t.size);
        }
        ++(kWrite ? write_misses_ : read_misses_);
        MemoryModelTransaction line = t;
        // The size field carries the log2, so a 32-byte line is passed as 5. The address is not
        // rounded down; the tag and index masks drop its low bits.
        line.size = static_cast<uint8_t>(config_.line_log2);
        bool replaced = false;
        // If the table entry is 2, the victim's write-back 10 and the refill 12, the miss costs
        // 24. A read that carries the write flag also brings its line in dirty.
        const uint32_t cycles =
            LatencyUtil::Entry(table, t.size) +
            uint32_t{ReplaceBlock(line, &replaced, kWrite || (t.flags & kWriteFlag) != 0)};
        (kWrite ? write_miss_cycles_ : read_miss_cycles_) += cycles;
        // Line transfers of maintenance operations carry pc 1 when they go to the next cache
        // level, so they stay out of the per-instruction histograms.
        if (t.pc != 1) {
            if (histogram_enabled_[kMissCountHistogram]) {
                histograms_[kMissCountHistogram]->inc(t.pc);
            }
            if (histogram_enabled_[kMissCyclesHistogram]) {
                histograms_[kMissCyclesHistogram]->inc(t.pc, cycles);
            }
        }
        return static_cast<uint16_t>(cycles);
    }

    // The way to refill in `set`, or the way count when every way is locked.
    uint32_t ChooseVictim(uint32_t set) {
        const uint32_t ways = config_.ways;
        // Advances on each call, even if an empty way is found next, so with 4 ways the successive
        // start points are 1, 2, 3, 0.
        round_robin_ = (round_robin_ + 1) % ways;
        // An empty way comes first under any policy, as it costs no eviction. A way marked locked
        // is passed over even when it is not valid.
        for (uint32_t way = 0; way < ways; ++way) {
            if ((Tag(way, set) & (kTagValid | kTagLocked)) == 0) {
                return way;
            }
        }
        if (config_.policy == arch::CacheArch::kReplacementRandom) {
            for (uint32_t i = 0; i < ways; ++i) {
                // Starts at the rotating position and takes the first unlocked way: with 4 ways,
                // position 3 and way 3 locked, the choice is way 0.
                const uint32_t way = (round_robin_ + i) % ways;
                if ((Tag(way, set) & kTagLocked) == 0) {
                    return way;
                }
            }
            return ways;
        }
        if (config_.policy == arch::CacheArch::kReplacementLru ||
            config_.policy == arch::CacheArch::kReplacementLfu) {
            uint32_t best = ways;
            uint64_t oldest = ~uint64_t{0};
            for (uint32_t way = 0; way < ways; ++way) {
                // The comparison is strict, so among equal stamps the lowest way wins. If all ways
                // are locked, best is still the way count.
                if ((Tag(way, set) & kTagLocked) == 0 && Stamp(way, set) < oldest) {
                    best = way;
                    oldest = Stamp(way, set);
                }
            }
            return best;
        }
        // Any other policy yields no victim once the set has no empty way, which ReplaceBlock
        // treats like a fully locked set.
        return ways;
    }

    // Refills the line of `line` (already of the line size), writing back a dirty victim first.
    uint16_t ReplaceBlock(const MemoryModelTransaction& line, bool* replaced, bool write) {
        // The victim's old tag is still needed for the write-back and the purge, so the tag word
        // is overwritten only at the end.
        const uint32_t set = Set(line.address);
        const uint32_t victim = ChooseVictim(set);
        victim_way_ = victim;
        if (victim == config_.ways) {
            // Every way is locked: the access bypasses the cache.
            *replaced = false;
            if (main_ == nullptr) {
                return 0;
            }
            return write ? main_->Write(line) : main_->Read(line);
        }
        *replaced = true;
        // The refill counts as the first use; the old line's count must not carry over to the new
        // one.
        if (config_.policy == arch::CacheArch::kReplacementLfu) {
            Stamp(victim, set) = 1;
        }
        // The next cache level is preferred; main memory serves directly when no such level was
        // registered.
        MemoryModelInterface* next = next_ != nullptr ? next_ : main_;
        uint32_t& tag = Tag(victim, set);
        const uint32_t victim_address = LineAddress(tag, set);
        uint16_t cycles = 0;
        if ((tag & kTagDirty) != 0) {
            ++dirty_misses_;
            if (next != nullptr) {
                cycles = next->Write({victim_address, line.pc, 0, 0, MemoryModelTransaction::kCoreSource,
                                      line.size, kWriteFlag});
            }
        }
        // The refill is added to the write-back, as if the transfers ran one after the other: 10
        // for the victim and 12 for the new line give 22. Without a parent both are free.
        if (next != nullptr) {
            cycles = static_cast<uint16_t>(
                cycles + next->Read({line.address, line.pc, 0, 0, MemoryModelTransaction::kCoreSource,
                                     line.size, kReadFlag}));
        }
        if ((tag & kTagValid) != 0) {
            // Only a line that was held can be memoised; an empty way's stale bits may name the
            // very line just entered.
            PurgeLatencyCache(victim_address);
        }
        // Rebuilds the word from scratch, so no lock or dirty mark of the victim survives. A write
        // miss enters its line dirty at once, and LockLine adds its own mark afterwards.
        tag = (line.address & config_.tag_mask) | (write ? (kTagValid | kTagDirty) : kTagValid);
        return cycles;
    }

    void PurgeLatencyCache(uint32_t address) {
        if constexpr (Level::kLatencyCache) {
            const uint16_t shift = static_cast<uint16_t>(config_.line_log2);
            // The path selects which mark to drop: the read mark for a data cache, the fetch mark
            // otherwise. Levels without a latency cache do nothing here.
            if (config_.path == kDataPath) {
                latency_cache_.template Purge<LatencyCache::kRead>(address, shift);
            } else {
                latency_cache_.template Purge<LatencyCache::kFetch>(address, shift);
            }
        } else {
            (void)address;
        }
    }

    // Builds a whole-line transaction on behalf of a maintenance operation, with the size given as
    // the line's log2.
    MemoryModelTransaction Transfer(uint32_t address, uint32_t pc, uint8_t flags) const {
        return {
            address, pc, 0, 0, MemoryModelTransaction::kCoreSource, static_cast<uint8_t>(config_.line_log2),
            flags};
    }
    // A whole line to or from the next level; main memory is charged without an address.
    uint16_t CopyBack(uint32_t tag, uint32_t set) {
        // The next cache needs the real address to find its own copy of the line. With no parent
        // at all the copy costs 0.
        if (next_ != nullptr) {
            return next_->Write(Transfer(LineAddress(tag, set), 1, kWriteFlag));
        }
        return main_ != nullptr ? main_->Write(Transfer(0, 0, kWriteFlag)) : 0;
    }
    uint16_t Reload(uint32_t tag, uint32_t set) {
        if (next_ != nullptr) {
            return next_->Read(Transfer(LineAddress(tag, set), 1, kReadFlag));
        }
        return main_ != nullptr ? main_->Read(Transfer(0, 0, kReadFlag)) : 0;
    }

    // Costs 1 cycle for a miss or a line without a write-back, and 1 plus the copy for a dirty
    // line with one. The caller must hold the lock.
    uint16_t InvalidateOne(uint64_t address, bool write_back, bool* hit) {
        const uint32_t set = Set(address);
        const uint32_t way = Find(address);
        if (way == config_.ways) {
            *hit = false;
            return 1;
        }
        uint32_t& tag = Tag(way, set);
        uint32_t cycles = 1;
        // Has to come before the tag is cut to its address bits, which clears the dirty mark.
        if (write_back && (tag & kTagDirty) != 0) {
            cycles += CopyBack(tag, set);
        }
        PurgeLatencyCache(LineAddress(tag, set));
        tag &= config_.tag_mask;
        *hit = true;
        return static_cast<uint16_t>(cycles);
    }
    uint16_t FlushOne(uint64_t address, bool include_locked, bool* hit) {
        const uint32_t set = Set(address);
        const uint32_t way = Find(address);
        if (way == config_.ways) {
            *hit = false;
            return 1;
        }
        *hit = true;
        uint32_t& tag = Tag(way, set);
        // A clean line, or a locked one that was not asked for, still reports a hit but costs just
        // the one lookup cycle.
        if ((tag & kTagDirty) == 0 || (!include_locked && (tag & kTagLocked) != 0)) {
            return 1;
        }
        const uint32_t cycles = CopyBack(tag, set) + 1u;
        tag &= ~kTagDirty;
        return static_cast<uint16_t>(cycles);
    }
    // One cycle per set, and what the operation costs on every tag word.
    template <typename TagOp> uint16_t EveryLine(TagOp op) {
        // The walk is charged per set, not per way: 256 sets cost 256 cycles when op adds nothing,
        // whatever the number of ways. op gets the tag word by reference and may change it.
        uint32_t cycles = config_.sets;
        for (uint32_t way = 0; way < config_.ways && tags_ != nullptr; ++way) {
            for (uint32_t set = 0; set < config_.sets; ++set) {
                cycles += op(Tag(way, set), set);
            }
        }
        return static_cast<uint16_t>(cycles);
    }
    // The line operation for every line from `start` while below `end`; `hit` tells whether
    // some line was held.
    template <typename LineOp> uint16_t Region(uint64_t start, uint64_t end, bool* hit, LineOp op) {
        *hit = false;
        // An empty or reversed range costs nothing and reports no hit.
        if (start >= end) {
            return 0;
        }
        // With 32-byte lines, 0x1000 to 0x1060 visits 0x1000, 0x1020 and 0x1040, for at least 3
        // cycles. The 64-bit address lets a range end at the top of the 32-bit space without
        // wrapping.
        uint32_t cycles = 0;
        // The full line size: a step cut to 16 bits would never advance past a 64 KiB line.
        for (uint64_t address = start; address < end; address += config_.line_size) {
            bool line_hit = false;
            cycles += op(address, &line_hit);
            *hit = *hit || line_hit;
        }
        return static_cast<uint16_t>(cycles);
    }

    uint64_t LatencyHits(LatencyCache::AccessKind kind) const {
        // Levels without a latency cache report 0, so the sums below need no case of their own.
        if constexpr (Level::kLatencyCache) {
            return kind == LatencyCache::kFetch  ? latency_cache_.template Get<LatencyCache::kFetch>()
                   : kind == LatencyCache::kRead ? latency_cache_.template Get<LatencyCache::kRead>()
                                                 : latency_cache_.template Get<LatencyCache::kWrite>();
        } else {
            (void)kind;
            return 0;
        }
    }
    uint64_t ReportedReadHits() const {
        // Read returns early on a memoised line without counting it in read_hits_, so both counts
        // are added: 30 hits in the tags and 970 memoised ones make 1000. A unified cache serves
        // fetches and reads, so it adds both kinds.
        switch (config_.path) {
        case kInstructionPath:
            return read_hits_ + LatencyHits(LatencyCache::kFetch);
        case kDataPath:
            return read_hits_ + LatencyHits(LatencyCache::kRead);
        case kUnifiedPath:
            return read_hits_ + LatencyHits(LatencyCache::kFetch) + LatencyHits(LatencyCache::kRead);
        }
        return 0;
    }
    uint64_t ReportedWriteHits() const {
        return config_.path == kInstructionPath ? 0 : write_hits_ + LatencyHits(LatencyCache::kWrite);
    }

    CacheConfig config_;
    const arch::CacheArch* cache_ = nullptr;
    const arch::CoreArch* core_ = nullptr;
    // One word per line, holding the address bits of the tag mask and the state marks. Null until
    // Create runs.
    uint32_t* tags_ = nullptr;
    // Parallel to tags_: a time under LRU, a use count under LFU.
    uint64_t* stamps_ = nullptr;
    // Neither parent is owned, and either may stay null; the code that uses them tests for that.
    MemoryModelInterface* next_ = nullptr;
    MemoryModelInterface* main_ = nullptr;
    std::set<MemoryModelInterface*> children_;
    std::set<MemoryModelInterface*> siblings_;
    uint32_t last_set_ = 0;
    uint32_t last_way_ = 0;
    // Set by ReplaceBlock and read by LockLine. It equals the way count after a bypass.
    uint32_t victim_way_ = 0;
    uint32_t round_robin_ = 0;
    uint16_t read_table_[LatencyUtil::kTableSize] = {};
    uint16_t write_table_[LatencyUtil::kTableSize] = {};
    uint64_t read_hits_ = 0;
    uint64_t read_misses_ = 0;
    uint64_t read_miss_cycles_ = 0;
    uint64_t write_hits_ = 0;
    uint64_t write_misses_ = 0;
    uint64_t write_miss_cycles_ = 0;
    uint64_t dirty_misses_ = 0;
    // Not owned: whoever registers a histogram must keep it alive while its slot is enabled.
    util::Histogram* histograms_[2] = {nullptr, nullptr};
    bool histogram_enabled_[2] = {false, false};
    LatencyCache latency_cache_;
    bool threaded_ = false;
    concurrent::Mutex mutex_;
};

// The cache component of `kind` in one of the architecture records' cache maps, or null.
inline const arch::CacheArch* FindCache(const std::map<arch::CacheArch::CacheKind, arch::CacheArch*>& caches,
                                        uint32_t kind) {
    // A failed lookup gives null, which Create rejects if a level passes it on.
    const auto found = caches.find(static_cast<arch::CacheArch::CacheKind>(kind));
    return found != caches.end() ? found->second : nullptr;
}

// Every address bit at and above the way size.
inline uint32_t WaySizeTagMask(uint32_t way_log2) {
    // A way_log2 of 13 gives 0xFFFFE000. The shift is done in 64 bits so that a way_log2 of 32 is
    // still defined and gives 0.
    return static_cast<uint32_t>(~((uint64_t{1} << way_log2) - 1));
}

} // namespace kestro::uarch::mem

#endif
