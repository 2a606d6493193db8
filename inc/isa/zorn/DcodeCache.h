#ifndef KESTRO_ISA_ZORN_DCODECACHE_H
#define KESTRO_ISA_ZORN_DCODECACHE_H

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "isa/zorn/Dcode.h"
#include "util/Cache.h"

namespace kestro::isa::zorn {

// What a cached look-up needs from the core: whether the fetch table of the page translation
// cache still maps the page of an address, and the fetch unit. FetchAndDecode fills the record
// and returns true only when the fetch raised no exception and its outcome was done and
// cacheable; anything else keeps the record out of the cache.
template <typename F>
concept DcodeFetcher = requires(F& fetcher, uint32_t pc, Dcode* record) {
    { fetcher.IsFetchPageCached(pc) } -> std::convertible_to<bool>;
    { fetcher.FetchAndDecode(pc, record) } -> std::convertible_to<bool>;
};

// The per-core cache of decoded instructions. Decoding depends on the operating mode (the
// privilege checks of the final decode step), so there is one half per mode and only the half
// of the current mode is searched. Each half is an array of two-way sets; the set of an
// instruction address is (address >> 1) & mask.
//
// The interpreter engines, the memory paths and the JIT read and write the fields directly,
// which is why they are public and laid out as they are. No lock: only the core's own thread
// uses the cache.
class DcodeCache {
public:
    // Instruction addresses are halfword aligned, so an odd tag never matches a look-up.
    static constexpr uint32_t kEmptyTag = 1;
    static constexpr uint32_t kDefaultEntries = 4096;
    static constexpr uint32_t kKernelMode = 0;
    static constexpr uint32_t kUserMode = 1;

    // What a look-up of `pc` found after the record it belongs to: an engine that remembers
    // the look-up made after each record it ran can take the next one from there. The link
    // holds while the generation in its key is the cache's: every change of a tag or of the
    // half searched, which could give the same look-up another record, bumps the cache's
    // generation. The key is the generation in the high word and `pc` in the low one, so that
    // one compare tests both.
    //
    // A link into a set whose other way holds a record has one of the two top bits of its key
    // set, kMarkWay0 for way 0 and kMarkWay1 for way 1: following it marks its way, as a
    // look-up's hit would, through `mark`, the set's replacement state.
    struct Link {
        uint64_t key = 0;
        Dcode* record = nullptr;
        uint8_t* mark = nullptr;
    };
    static constexpr uint64_t kMarkWay0 = uint64_t{1} << 62;
    static constexpr uint64_t kMarkWay1 = uint64_t{1} << 63;
    // Set in the keys of an engine's run that makes and follows links of its own, which other
    // runs neither follow nor it theirs: the generation stays below it.
    static constexpr uint64_t kBlockRunLink = uint64_t{1} << 61;
    static constexpr uint32_t kGenerations = 1u << 29;
    // The way a mark link's key bits (the key less the look-up's) name.
    static uint8_t MarkedWay(uint64_t bits) { return static_cast<uint8_t>(bits >> 63); }
    // A record and the link after it, one beside the other, so that a record's link is found
    // at a fixed distance from it.
    struct Way {
        Dcode record;
        Link link;
    };
    static_assert(std::is_standard_layout_v<Way> && offsetof(Way, record) == 0);

    struct Set {
        uint32_t tag0 = kEmptyTag;
        uint32_t tag1 = kEmptyTag;
        // The state is the way used most recently; the victim is the other way.
        util::impl::FixedLRU<2> lru;
        Way ways[2];
    };

    // The record of a look-up and whether it was already cached under its address.
    struct Probe {
        Dcode* record;
        bool hit;
    };

    // `entries` must be a power of two of at least 2: anything else would make `mask` index
    // outside the halves, so it is reported and replaced by kDefaultEntries.
    //
    // The sets are built (both tags 1, state 0) a group at a time, the sets that start in one
    // host page of the storage, when a look-up first misses in the group: a run writes only the
    // pages of the sets its code uses, and the pages of the rest are never touched (the storage
    // comes as zero pages). A set not built yet reads as zero bytes, and a tag of 0 matches no
    // look-up that can reach the set: address 0 indexes the first set of each half, and those
    // two are built with the cache. Every other use of the sets skips those not built, which
    // are empty by construction.
    explicit DcodeCache(uint32_t entries = kDefaultEntries);
    ~DcodeCache();
    DcodeCache(const DcodeCache&) = delete;
    DcodeCache& operator=(const DcodeCache&) = delete;

    // A power of two of at least 2: the rule for entry counts and page sizes.
    static bool IsValidSize(uint32_t entries) { return entries >= 2 && (entries & (entries - 1)) == 0; }

    Set* SetOf(uint32_t pc) const { return current + ((pc >> 1) & mask); }
    // The link after a record of this cache, or after `entry`.
    static Link* LinkAfter(Dcode* record) { return &reinterpret_cast<Way*>(record)->link; }
    // The record before an engine's first: its link holds nothing.
    Dcode* EntryRecord() {
        entry.link.key = 0;
        return &entry.record;
    }
    // The key of a look-up of `pc` under the current generation; KeyOf(0) | pc for a caller that
    // keeps the generation's part.
    uint64_t KeyOf(uint32_t pc) const { return uint64_t{generation} << 32 | pc; }
    // Marks `way` of `set` used most recently, as a hit does, and returns its record.
    static Dcode* Mark(Set* set, uint32_t way) {
        set->lru.Update(way);
        return &set->ways[way].record;
    }
    // Whether the other way of `set` is empty. A link into such a set needs no mark: until a tag
    // of the set changes, which bumps the generation, no look-up can mark the other way.
    static bool IsAlone(const Set& set, uint32_t way) { return ((way == 0 ? set.tag1 : set.tag0) & 1u) != 0; }
    // The key bits of a link into `way` of `set`: none where the other way is empty, else the
    // way's mark bit.
    static uint64_t MarkBits(const Set& set, uint32_t way) {
        return IsAlone(set, way) ? 0 : way == 0 ? kMarkWay0 : kMarkWay1;
    }
    // An engine makes links only after records whose next address needs none of its own tests
    // (a loop end, a watched address), and follows them without those tests. `context` names
    // the addresses it tests; links made under another context end.
    void LinksFor(uint64_t context) {
        if (context != link_context) {
            link_context = context;
            EndLinks();
        }
    }
    // Ends every link made so far.
    void EndLinks() {
        // The key's two top bits are the mark bits, the next one kBlockRunLink.
        if (++generation >= kGenerations) {
            RestartLinks();
        }
    }
    // The way of `set` tagged `pc`, or -1.
    static int WayOf(const Set& set, uint32_t pc) { return set.tag0 == pc ? 0 : set.tag1 == pc ? 1 : -1; }

    // Finds `pc` in the half of the current mode. A hit marks its way most recently used; a miss
    // takes the way not used most recently, resets its record and tags it with `pc`, so the
    // caller fills the returned record either way.
    Probe Lookup(uint32_t pc) {
        Set* set = SetOf(pc);
        int found = WayOf(*set, pc);
        uint32_t way;
        if (found >= 0) {
            way = static_cast<uint32_t>(found);
        } else {
            if (!IsBuilt(set)) {
                BuildGroupOf(set);
            }
            way = set->lru.GetVictim();
            set->ways[way].record.Reset();
            (way == 0 ? set->tag0 : set->tag1) = pc;
            set->lru.Update(way);
            EndLinks();
            return {&set->ways[way].record, false};
        }
        set->lru.Update(way);
        return {&set->ways[way].record, true};
    }

    // The instruction start of an interpreter engine: the record to execute at `pc`. A hit is
    // trusted only while the fetch table still maps the page, so that a changed mapping or
    // changed memory behind a dropped fetch entry is seen; otherwise the instruction is fetched
    // and decoded into the record. A record whose fetch failed or was not cacheable is still
    // returned (the engine executes it or raises the fetch exception) but leaves the cache.
    template <DcodeFetcher F> Dcode* LookupAndFill(uint32_t pc, F& fetcher) {
        Probe probe = Lookup(pc);
        if (probe.hit && fetcher.IsFetchPageCached(pc)) {
            return probe.record;
        }
        if (!fetcher.FetchAndDecode(pc, probe.record)) {
            Invalidate(pc);
        }
        return probe.record;
    }

    // Selects the half searched from now on: kernel for mode 0, user for mode 1. Nothing is
    // emptied; each half keeps what was decoded in its mode.
    void SelectMode(uint32_t mode) {
        Set* selected = mode == kUserMode ? user_half : kernel_half;
        if (selected != current) {
            current = selected;
            EndLinks();
        }
    }

    // Empties every way of both halves. Replacement states and records stay: with the tags gone
    // no record can be found again.
    void InvalidateAll();
    // Empties the ways tagged `pc` in both halves.
    void Invalidate(uint32_t pc);
    // Empties, in both halves, every way whose record was read from the page of `vaddr`: those
    // tagged with an address of the page, and those tagged with one of the last kReach bytes
    // before it, whose instruction (long immediate and delay slot included) may end in it.
    // `page_size` must be a power of two; any other size is reported and empties everything,
    // which is always safe.
    void InvalidatePage(uint32_t vaddr, uint32_t page_size);
    // The most bytes one record is read from: an instruction with a long immediate and a delay
    // slot holding another.
    static constexpr uint32_t kReach = 16;

    // The sets of one group start in one span of this many bytes of the storage.
    static constexpr size_t kGroupBytes = 4096;
    // Whether the group of `set` has been built; the sets of a group not built are empty.
    bool IsBuilt(const Set* set) const { return built_[GroupOf(set)]; }

    // Sets in each half: half the entry count.
    uint32_t sets;
    uint32_t mask;
    // One allocation for both halves: 2 x sets sets.
    Set* storage;
    Set* end;
    Set* current;
    Set* kernel_half;
    Set* user_half;
    // Links made under another generation are ended; 0 is no generation.
    uint32_t generation = 1;
    // What the links of this generation were made under (see LinksFor).
    uint64_t link_context = 0;
    // The way before an engine's first record: only its link is used.
    Way entry;

private:
    // After the generation wrapped: every link is made to hold none, and counting starts again.
    void RestartLinks();
    size_t GroupOf(const Set* set) const {
        return static_cast<size_t>(reinterpret_cast<const char*>(set) -
                                   reinterpret_cast<const char*>(storage)) /
               kGroupBytes;
    }
    // The first set that starts in group `group`; `end` after the last group.
    Set* GroupStart(size_t group) const;
    void BuildGroupOf(const Set* set);
    // Calls `visit` with every built set.
    template <typename V> void ForEachBuiltSet(V visit);

    size_t storage_bytes_;
    size_t groups_;
    // One flag per group.
    std::unique_ptr<bool[]> built_;
};

} // namespace kestro::isa::zorn

#endif
