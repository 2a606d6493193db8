#ifndef KESTRO_TESTS_SUPPORT_FETCHTABLE_H
#define KESTRO_TESTS_SUPPORT_FETCHTABLE_H

#include <cstdint>

#include "sys/cpu/PageCache.h"

namespace kestro::test {

// Whether the core's fetch table maps the page of `pc` (its entry holds that page's tag).
inline bool MapsPage(const sys::cpu::PageCache& pages, uint32_t pc) {
    using sys::cpu::PageCache;
    const uint32_t tag = PageCache::LoadTag(pages.EntryOf<sys::cpu::kPageCacheFetch>(pc));
    return tag != PageCache::kInvalidTag && (tag & ~PageCache::kKindMask) == pages.TagOf(pc);
}

// The ways a fetch-table entry goes while native code runs: nothing, the whole table purged, the
// page's entry purged, or the entry taken by another page of the same index.
enum class FetchDrop { kNothing, kWholeTable, kItsPage, kEntryTakenByAnotherPage };

inline void DropFetchEntry(sys::cpu::PageCache& pages, uint32_t pc, FetchDrop drop) {
    using sys::cpu::kPageCacheFetch;
    switch (drop) {
    case FetchDrop::kNothing:
        break;
    case FetchDrop::kWholeTable:
        pages.Purge(kPageCacheFetch);
        break;
    case FetchDrop::kItsPage:
        pages.Purge(kPageCacheFetch, static_cast<sys::cpu::vaddr_t>(pc));
        break;
    case FetchDrop::kEntryTakenByAnotherPage: {
        // A page whose entry is this one's: its index is the same, its tag another.
        const sys::cpu::PTCEntry& entry = pages.EntryOf<kPageCacheFetch>(pc);
        const uint32_t other = pc + pages.GetEntryCount() * (pages.GetPageOffsetMask() + 1);
        pages.ReplaceEntry<kPageCacheFetch>(other, entry.frame_, 0, entry.blk_);
        break;
    }
    }
}

} // namespace kestro::test

#endif
