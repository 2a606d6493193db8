#ifndef KESTRO_TRANSLATE_PROFILE_PHYSICALPROFILE_H
#define KESTRO_TRANSLATE_PROFILE_PHYSICALPROFILE_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>
#include <valarray>
#include <vector>

#include "translate/TranslationCache.h"
#include "util/Allocation.h"
#include "util/Thread.h"
#include "util/Zone.h"

namespace kestro::arch {
struct PageArch;
}

namespace kestro::translate {
class BasicBlock;
class TranslationCoreInterface;
class TranslationModule;
class TranslationWorkUnit;
} // namespace kestro::translate

namespace kestro::profile {

// The execution contexts of profiling: the interrupt-nesting context of a block (below 20).
inline constexpr uint32_t kProfileContexts = 20;

// What the profile remembers of a block between its runs, so that profiling it again in the
// same interval searches no table: the last two edges into it that were recorded (a join has
// two predecessors), each with its page's interval, which the edges of a later interval never
// match.
struct BlockMemo {
    static constexpr uint32_t kEdges = 2;
    // Whether the edge from `source` is among those remembered for `interval`.
    bool HasEdge(uint64_t source, uint64_t interval) const {
        for (uint32_t i = 0; i < kEdges; ++i) {
            if (edge_intervals[i] == interval && edge_sources[i] == source) {
                return true;
            }
        }
        return false;
    }
    void AddEdge(uint64_t source, uint64_t interval) {
        edge_sources[next_edge] = source;
        edge_intervals[next_edge] = interval;
        next_edge = (next_edge + 1) % kEdges;
    }
    uint64_t edge_sources[kEdges] = {};
    uint64_t edge_intervals[kEdges] = {};
    uint32_t next_edge = 0;
};

// One profiled block of a page. Entries live in their page's zone and never move, so a pointer
// to one stays valid until the page is emptied.
class BlockEntry {
public:
    enum State : uint32_t {
        kProfiling = 0,
        // Put into a work unit.
        kQueued = 1,
        // Native code in use.
        kInstalled = 2,
    };
    // Bits of `flags` the profile itself reads: the block ended at a zero-overhead loop's end.
    static constexpr uint8_t kFlagLoopEnd = 0x2;

    BlockEntry(uint64_t physical, uint32_t virtual_pc)
        : physical_address(physical), virtual_address(virtual_pc) {}

    // The module's entry point; null without a module.
    translate::NativeFunction GetPointerToFunction() const;
    // Whether the module is translated and not dirty, under the module's mutex.
    bool IsModuleTranslatedSlowPath() const;

    uint64_t physical_address;
    uint32_t virtual_address;
    // Bytes; 0 until first measured.
    uint32_t size = 0;
    // Executions since the block last went into a work unit.
    uint32_t count = 0;
    translate::TranslationModule* module = nullptr;
    // The page's interval in which the block was last entered into its touched blocks: the
    // block is among them while this is the page's interval.
    uint64_t touched_interval = 0;
    BlockMemo memo;
    uint32_t state = kProfiling;
    // The block-end reasons the run loop recorded with the size.
    uint8_t flags = 0;
};

class PhysicalProfile;

// The blocks of one physical page: every block profiled since the page was last emptied, and
// what the current interval touched.
class PageProfile {
public:
    // The last address of a context that has none.
    static constexpr uint64_t kNoAddress = 1;
    // The entries by start address; their nodes, like the entries, live in the page's zone.
    using EntryMap = std::map<uint64_t, BlockEntry*, std::less<uint64_t>,
                              util::ZoneAllocator<std::pair<const uint64_t, BlockEntry*>>>;

    explicit PageProfile(uint64_t page_key);
    ~PageProfile();
    PageProfile(const PageProfile&) = delete;
    PageProfile& operator=(const PageProfile&) = delete;

    // With a memo of the entry, the edges it holds for the current interval are not searched
    // again.
    void Profile(BlockEntry* entry, uint32_t context, bool follow, BlockMemo* memo = nullptr) {
        if (entry->touched_interval != interval_) {
            Touch(entry);
        }
        if (follow) {
            const uint64_t source = last_addresses_[context];
            if (memo == nullptr || !memo->HasEdge(source, interval_)) {
                RecordEdge(source, entry, memo);
            }
        }
        last_addresses_[context] = entry->physical_address;
    }
    // Profile when the interval already holds the block and the memo the edge into it: true
    // when done, false when Profile must run.
    bool ProfileKnown(const BlockEntry* entry, uint32_t context, bool follow, const BlockMemo& memo) {
        if (entry->touched_interval != interval_ ||
            (follow && !memo.HasEdge(last_addresses_[context], interval_))) {
            return false;
        }
        last_addresses_[context] = entry->physical_address;
        return true;
    }
    // The entry whose block covers `pa`, or null.
    BlockEntry* Contains(uint64_t pa) const;
    // The entry whose block starts at `pa`, or null.
    BlockEntry* Find(uint64_t pa) const;
    // A new entry in the page's zone; the caller holds the profile's creation lock.
    BlockEntry* NewEntry(uint64_t pa, uint32_t va);
    bool HasHotspots(uint32_t threshold) const;
    // Whether a module of the page waits for its code: its unit is queued or being compiled.
    bool HasModuleInFlight() const;

    translate::TranslationWorkUnit* Create(translate::TranslationCoreInterface& core,
                                           PhysicalProfile& physical, uint32_t threshold);
    // The block decoded afresh, its instructions in `zone` (its unit's).
    translate::BasicBlock* Create(translate::TranslationCoreInterface& core, const BlockEntry& entry,
                                  util::Zone* zone);
    translate::TranslationModule* Create(const translate::TranslationCoreInterface& core);

    void RemoveTouchedBlockEntries();
    bool ResetBlockEntry(BlockEntry* entry);
    void DestroyBlockEntries();
    static void Destroy(translate::TranslationModule* module);

    bool RemoveProfileAndNativeCode(translate::TranslationCoreInterface& core, PhysicalProfile& physical,
                                    uint64_t pa);
    uint32_t RemoveProfileAndNativeCode(translate::TranslationCoreInterface& core, PhysicalProfile& physical);

    // A block of `module` got its code (state 1 -> 2): when the module's unit took over the
    // blocks of earlier modules, which kept running their code meanwhile, those blocks move to
    // it now and the earlier modules go. The core's thread, outside native code.
    void ModuleInstalled(translate::TranslationCoreInterface& core, PhysicalProfile& physical,
                         translate::TranslationModule* module) {
        if (!joins_.empty()) [[unlikely]] {
            FinishJoin(core, physical, module);
        }
    }
    // Whether a queued unit's module takes over the blocks of `module` once it has its code.
    bool IsReplaced(const translate::TranslationModule* module) const;

    uint64_t page_key() const { return page_key_; }
    const EntryMap& entries() const { return entries_; }
    // The interval's touched blocks and its edges (source address, block), each once, in no
    // particular order.
    const std::vector<BlockEntry*>& touched() const { return touched_; }
    const std::vector<std::pair<uint64_t, BlockEntry*>>& edges() const { return edges_; }
    const std::set<translate::TranslationModule*>& modules() const { return modules_; }
    uint64_t last_address(uint32_t context) const { return last_addresses_[context]; }
    // Whether the page is among its profile's touched pages; the profile keeps the mark.
    bool listed() const { return listed_; }
    void set_listed(bool listed) { listed_ = listed; }

private:
    // A slot of the hashed index of the interval's edges; a slot of an earlier interval is free.
    struct EdgeSlot {
        uint64_t interval;
        uint64_t source;
        const BlockEntry* entry;
    };

    // Enters the entry into the interval's touched blocks.
    void Touch(BlockEntry* entry);
    // Records the edge unless the interval has it, and remembers it in the memo.
    void RecordEdge(uint64_t source, BlockEntry* entry, BlockMemo* memo);
    // Enters the edge into the index, which has room for it.
    void IndexEdge(uint64_t source, const BlockEntry* entry);
    // The successors of the block from edges sorted by source.
    void AddOutEdges(const BlockEntry& entry, translate::BasicBlock* block) const;
    // The page's translated modules that hold the other end of the loop-back of a zero-overhead
    // loop (the registry's) whose start or end block is among [first, last) and ran at least
    // `least` times, as many as a unit has room for; none that another unit takes over already.
    std::vector<translate::TranslationModule*> LoopPartners(PhysicalProfile& physical,
                                                            std::vector<BlockEntry*>::const_iterator first,
                                                            std::vector<BlockEntry*>::const_iterator last,
                                                            uint32_t least);
    // Empties the jump-cache slot and drops the loop-back record of an entry losing its code.
    void ForgetNativeCode(translate::TranslationCoreInterface& core, PhysicalProfile& physical,
                          const BlockEntry& entry);

    // A unit whose module takes over the blocks of earlier modules of the page. Until the module
    // has its code those blocks keep theirs, entries and jump-cache slots unchanged, so that the
    // profile says at every moment which module's code runs a block.
    struct Join {
        translate::TranslationModule* module;
        std::vector<translate::TranslationModule*> replaced;
        // The blocks of the replaced modules that the unit holds; the others (they failed to
        // decode) go back to profiling when their module goes.
        std::vector<BlockEntry*> taken;
    };
    // The join of `module`'s unit, when its module is installed, moves the blocks over.
    void FinishJoin(translate::TranslationCoreInterface& core, PhysicalProfile& physical,
                    translate::TranslationModule* module);
    void MoveJoinedBlocks(translate::TranslationCoreInterface& core, PhysicalProfile& physical,
                          const Join& join);
    // Joins whose module got its code move their blocks; those whose module will get none (its
    // compile failed, or it was dropped) are forgotten, their earlier modules go on as they are.
    void SettleJoins(translate::TranslationCoreInterface& core, PhysicalProfile& physical);
    // The modules that lose their code with `module`: itself, and when it is part of a join
    // (either side), every module of that join, whose record then goes.
    std::vector<translate::TranslationModule*> TakeJoinedWith(translate::TranslationModule* module);

    uint64_t page_key_;
    // Before the entry map, which it outlives.
    util::Zone zone_;
    EntryMap entries_;
    // Emptied per interval, they keep their storage: a page profiled again allocates nothing.
    std::vector<BlockEntry*> touched_;
    std::vector<std::pair<uint64_t, BlockEntry*>> edges_;
    // Open addressing, a power of two of slots at most half of them taken by edges.
    std::vector<EdgeSlot> edge_index_;
    uint64_t last_addresses_[kProfileContexts];
    std::set<translate::TranslationModule*> modules_;
    std::vector<Join> joins_;
    // Counts the clearings of the interval data (touched blocks, edges); never 0, the interval
    // of no memo.
    uint64_t interval_ = 1;
    bool listed_ = false;
    // A unit was made of the page before: its later units may be larger.
    bool made_units_ = false;
};

// A direct-mapped look-up of page profiles in front of the page map.
class PageProfileCache {
public:
    // The key of an empty slot: no page key has bit 0 set.
    static constexpr uint64_t kEmptyKey = 1;

    PageProfileCache() = default;
    ~PageProfileCache() = default;
    PageProfileCache(const PageProfileCache&) = delete;
    PageProfileCache& operator=(const PageProfileCache&) = delete;

    // `slots` is rounded down to a power of two (at least one).
    void Construct(uint32_t slots, const arch::PageArch& page);
    PageProfile* Lookup(uint64_t pa) const {
        const Slot& slot = slots_[(pa >> page_shift_) & index_mask_];
        return (pa & key_mask_) == slot.key ? slot.page : nullptr;
    }
    void Insert(PageProfile* page);
    void Clear();

private:
    struct Slot {
        uint64_t key;
        PageProfile* page;
    };
    uint32_t slot_count_ = 1;
    uint32_t index_mask_ = 0;
    uint32_t page_shift_ = 0;
    uint64_t key_mask_ = 0;
    std::unique_ptr<Slot[]> slots_{new Slot[1]{{kEmptyKey, nullptr}}};
};

// A direct-mapped look-up of block entries by physical address, in front of the pages and their
// entry maps: the run loop finds a block's entry and its page with one probe. A slot
// points into a page's zone, so the whole table is emptied whenever a page is emptied; emptying
// only moves to the next generation, which no slot holds yet.
class BlockEntryCache {
public:
    struct Slot {
        uint64_t key;
        uint64_t generation;
        BlockEntry* entry;
        PageProfile* page;
        // The blocks the engine last linked to this one's end, the newer first (a block that
        // ends at a conditional branch has two): each one's start, and the slot that the look-up
        // of the block there gave in the successor epoch recorded, when the block had no native
        // code. A record says what the run loop finds at its start, so it holds whichever block
        // owns this slot now.
        struct Successor {
            uint32_t pc = 0;
            Slot* slot = nullptr;
            uint64_t epoch = 0;
        };
        Successor next[2];
    };
    static constexpr uint32_t kSlots = 4096;

    BlockEntryCache() { Clear(); }
    // The slot that holds `pa`, or null.
    Slot* Lookup(uint64_t pa) {
        Slot& slot = SlotOf(pa);
        return slot.key == pa && slot.generation == generation_ ? &slot : nullptr;
    }
    Slot& Insert(BlockEntry* entry, PageProfile* page);
    void Clear() {
        generation_ += 1;
        successor_epoch_ += 1;
    }
    // Counts the emptyings: a record made in one generation holds only in it.
    uint64_t generation() const { return generation_; }
    // Whether `slot`, found earlier, still holds `pa`: what Lookup(pa) would answer now.
    bool Holds(const Slot& slot, uint64_t pa) const {
        return slot.key == pa && slot.generation == generation_;
    }

    // The successor records: the slot that `slot` records for a block linked to its end at
    // (pc, pa), or null. A record holds while the slot holds `pa` and no native code was
    // installed into the jump cache nor a slot emptied since it was made; whether the block has
    // native code by now is the caller's to ask.
    Slot* SuccessorOf(const Slot& slot, uint32_t pc, uint64_t pa) const {
        for (const Slot::Successor& next : slot.next) {
            if (next.pc == pc && next.epoch == successor_epoch_ && next.slot->key == pa) {
                return next.slot;
            }
        }
        return nullptr;
    }
    // Records `next`, the slot of the block without native code at `pc`.
    void RecordSuccessor(Slot& slot, uint32_t pc, Slot* next) {
        slot.next[1] = slot.next[0];
        slot.next[0] = {pc, next, successor_epoch_};
    }
    // Ends every successor record: native code was installed.
    void ForgetSuccessors() { successor_epoch_ += 1; }

private:
    Slot& SlotOf(uint64_t pa) { return slots_[(pa >> 1) & (kSlots - 1)]; }

    // The slots start in generation 0, which the constructor leaves: zero bytes, so the pages of
    // slots that no block reaches are never touched.
    util::ZeroedArray<Slot> slots_{kSlots};
    uint64_t generation_ = 0;
    // No record holds epoch 0, which the constructor leaves.
    uint64_t successor_epoch_ = 0;
};

// The core's registry of zero-overhead loops, and which loop-back checks compiled code holds.
// The interpreter and generated code write it on the core's thread; compiler threads read it.
// Every container is changed under the mutex; the core's own thread may read without it.
class ImplicitControlFlow {
public:
    // Records a loop; an existing loop end keeps its start.
    void Add(uint32_t loop_end, uint32_t loop_start);
    // Read without the mutex: only the core's thread writes.
    bool HasLoop(uint32_t loop_end, uint32_t loop_start) const {
        const Known& known = KnownSlot(loop_end);
        if (known.valid && known.end == loop_end) {
            return loop_start == known.start;
        }
        return FindLoop(loop_end, loop_start);
    }
    bool HasLoopEnd(uint32_t loop_end) const;
    // Under the mutex.
    bool IsLoopEnd(uint32_t loop_end);
    bool IsTranslatedLoopEnd(uint32_t loop_end);
    // Under the mutex: no loop end, no loop start and no loop end known to translated code.
    void Clear();
    // Records that the code of the block at `block_pa` checks the loop end (the first record of
    // a block stays).
    void RegisterLoopBackCheck(uint64_t block_pa, uint32_t loop_end);
    void RemoveLoopBackCheck(uint64_t block_pa);
    // Records that translation has learnt the loop end, which the core's thread does at the
    // first write of the loop end: true when no compiled check holds it yet, and the caller then
    // drops the translations that may have run past it, so that every later translation of the
    // page reads it from the registry. A loop end once learnt stays learnt, whatever
    // translations are removed later: removal does not unlearn the registry's loop ends.
    bool LearnLoopEnd(uint32_t loop_end);
    // Read without the mutex: the loop end is mapped and, if `learnt`, learnt, as the memo of
    // the core's thread knows it. False says nothing: the containers have the answer.
    bool IsSettled(uint32_t loop_end, bool learnt) const {
        const Known& known = KnownSlot(loop_end);
        return known.valid && known.end == loop_end && (known.learnt || !learnt);
    }

    concurrent::Mutex& mutex() { return mutex_; }
    const std::map<uint32_t, uint32_t>& loop_ends() const { return loop_ends_; }
    const std::set<uint32_t>& loop_starts() const { return loop_starts_; }
    const std::set<uint32_t>& loop_back_checks() const { return loop_back_checks_; }
    const std::map<uint64_t, uint32_t>& loop_back_blocks() const { return loop_back_blocks_; }

private:
    concurrent::Mutex mutex_;
    std::map<uint32_t, uint32_t> loop_ends_;
    std::set<uint32_t> loop_starts_;
    std::set<uint32_t> loop_back_checks_;
    std::map<uint64_t, uint32_t> loop_back_blocks_;
    // The core's thread alone uses it, without the mutex.
    std::unordered_set<uint32_t> learnt_loop_ends_;
    // Loop ends the core's thread has found in the registry, with their starts and whether they
    // are learnt, by the loop end's low bits: a program sets its loops up again and again, often
    // several in turn, and each set-up asks about its end three times (its loop, then the write
    // of LP_END: known, learnt). A loop end never leaves the registry, nor changes its start,
    // nor is unlearnt, but by Clear(). The core's thread alone uses them.
    struct Known {
        uint32_t end = 0;
        uint32_t start = 0;
        bool valid = false;
        bool learnt = false;
    };
    static constexpr uint32_t kKnownSlots = 8;
    // HasLoop past the memo.
    bool FindLoop(uint32_t loop_end, uint32_t loop_start) const;
    Known& KnownSlot(uint32_t loop_end) const { return known_[(loop_end >> 1) & (kKnownSlots - 1)]; }
    mutable Known known_[kKnownSlots];
};

// The per-core block profile of fast mode, kept per physical page. It belongs to the core's
// simulation thread; pages and entries are created under a lock so that other threads can look
// them up, and they never move.
class PhysicalProfile {
public:
    static constexpr uint32_t kAllFollowBits = (1u << kProfileContexts) - 1;
    static constexpr uint32_t kCacheSlots = 256;

    PhysicalProfile() = default;
    ~PhysicalProfile();
    PhysicalProfile(const PhysicalProfile&) = delete;
    PhysicalProfile& operator=(const PhysicalProfile&) = delete;

    void Construct(uint32_t cache_slots, const arch::PageArch& page);

    // The page of a physical address (64-bit key), through the cache first; null for none.
    PageProfile* FindPage(uint64_t pa) const;
    PageProfile* FindOrCreatePage(uint64_t pa);
    BlockEntry* FindOrCreateEntry(PageProfile* page, uint64_t pa, uint32_t va);
    // The entry of the block at `pa` with its page, through the block cache first;
    // null for none. The slot stays valid until a page is emptied.
    BlockEntryCache::Slot* FindBlock(uint64_t pa) {
        BlockEntryCache::Slot* slot = blocks_.Lookup(pa);
        return slot != nullptr ? slot : FindBlockSlowPath(pa);
    }
    // The same, creating the page and the entry (at `va`) when there are none.
    BlockEntryCache::Slot& FindOrCreateBlock(uint64_t pa, uint32_t va) {
        BlockEntryCache::Slot* slot = blocks_.Lookup(pa);
        return slot != nullptr ? *slot : CreateBlockSlowPath(pa, va);
    }
    // Whether a slot that FindBlock or FindOrCreateBlock gave for `pa` is still valid.
    bool HoldsBlock(const BlockEntryCache::Slot& slot, uint64_t pa) const { return blocks_.Holds(slot, pa); }
    uint64_t PageKeyOf(uint64_t pa) const { return pa & page_mask_; }

    void Profile(BlockEntry* entry, uint32_t context);
    // Profile for an entry found through the block cache. The common case, a block profiled
    // before in the interval and reached as before, is inline and calls nothing. A block of the
    // page's interval is among the page's touched blocks, and so the page among the touched
    // pages: a page leaves them only with a new interval.
    void Profile(BlockEntryCache::Slot& block, uint32_t context) {
        PageProfile* page = block.page;
        const uint32_t bit = 1u << context;
        const bool follow = last_pages_[context] == page && (follow_bits_ & bit) != 0;
        if (page->ProfileKnown(block.entry, context, follow, block.entry->memo)) {
            // A block that follows the last one already has the page and the bit: the common
            // case stores nothing more.
            if (!follow) [[unlikely]] {
                last_pages_[context] = page;
                follow_bits_ |= bit;
            }
            return;
        }
        ProfileSlowPath(block, context);
    }
    static uint32_t GetCurrentHotspotThreshold(const translate::TranslationCoreInterface& core);
    uint32_t CreateCompilationUnits(translate::TranslationCoreInterface& core,
                                    std::valarray<translate::TranslationWorkUnit*>& units,
                                    uint32_t threshold);
    void ClearTouchedPages();
    bool RemoveTouchedPage(uint64_t pa);

    bool RemoveProfileAndNativeCode(translate::TranslationCoreInterface& core, uint64_t pa);
    bool RemovePageProfileAndNativeCode(translate::TranslationCoreInterface& core, uint64_t pa);
    bool RemoveAllProfileAndNativeCode(translate::TranslationCoreInterface& core);

    void ClearFollowBits() { follow_bits_ = 0; }
    void ClearFollowBit(uint32_t context) { follow_bits_ &= ~(1u << context); }
    uint32_t follow_bits() const { return follow_bits_; }

    ImplicitControlFlow& loops() { return loops_; }
    const std::map<uint64_t, PageProfile*>& pages() const { return pages_; }
    const std::map<uint64_t, PageProfile*>& touched_pages() const { return touched_pages_; }
    // Held while pages and entries are created; other threads take it to look them up.
    concurrent::Mutex& creation_mutex() { return creation_mutex_; }

    // Drops every slot of the block cache: the entries of a page are going.
    void ForgetBlocks() { blocks_.Clear(); }
    // The block cache's successor records (see BlockEntryCache::SuccessorOf).
    BlockEntryCache& blocks() { return blocks_; }

private:
    // The look-ups behind a miss of the block cache, which they fill.
    BlockEntryCache::Slot* FindBlockSlowPath(uint64_t pa);
    BlockEntryCache::Slot& CreateBlockSlowPath(uint64_t pa, uint32_t va);
    void ProfileSlowPath(BlockEntryCache::Slot& block, uint32_t context);
    // The record of the addresses at which the look-ups behind the block cache last found no
    // entry: a block the loop never profiles (one that reaches into the next page, say) is met
    // again and again, and costs then one probe instead of two tree searches. A record holds
    // while the block cache's generation is the one it was made in and no entry is made at its
    // address.
    struct Absence {
        uint64_t pa;
        uint64_t generation;
    };
    static constexpr uint32_t kAbsenceSlots = 64;
    Absence& AbsenceOf(uint64_t pa) { return absences_[(pa >> 1) & (kAbsenceSlots - 1)]; }
    void Profile(BlockEntry* entry, PageProfile* page, uint32_t context, BlockMemo* memo) {
        if (!page->listed()) {
            ListTouched(page);
        }
        // A block follows the last one of its context only within the page, and only while the
        // context's follow bit holds.
        const uint32_t bit = 1u << context;
        page->Profile(entry, context, last_pages_[context] == page && (follow_bits_ & bit) != 0, memo);
        last_pages_[context] = page;
        follow_bits_ |= bit;
    }
    // Enters the page into the touched pages.
    void ListTouched(PageProfile* page);

    PageProfile* last_pages_[kProfileContexts] = {};
    uint32_t follow_bits_ = 0;
    PageProfileCache cache_;
    BlockEntryCache blocks_;
    // Empty: the block cache's generations start at 1.
    Absence absences_[kAbsenceSlots] = {};
    uint64_t page_mask_ = ~uint64_t{0};
    std::map<uint64_t, PageProfile*> pages_;
    std::map<uint64_t, PageProfile*> touched_pages_;
    ImplicitControlFlow loops_;
    concurrent::Mutex creation_mutex_;
    // The pages; they are emptied, never freed, until the profile goes.
    util::Zone zone_;
};

} // namespace kestro::profile

#endif
