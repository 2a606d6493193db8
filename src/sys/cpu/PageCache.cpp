#include "sys/cpu/PageCache.h"

#include <cstring>

#include "log/Logger.h"
#include "util/Allocation.h"

namespace kestro::sys::cpu {

namespace {

// Before Init (and after Destroy) every table is this one entry with an index mask of 0. It
// matches no probe, and since every writer first checks the entry count it is never written,
// so a stray probe or purge of an uninitialised cache reads a miss instead of a null table.
PTCEntry g_empty_entry = {PageCache::kInvalidTag, 0, nullptr};

// The memory block size of a core description that names none.
constexpr uint32_t kFallbackPageSizeLog2 = 13;

constexpr bool IsPowerOfTwo(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The entry count indexes host arrays through a mask, so it must be the power of two that the
// index rule derives from the page size; anything else could index past a table.
bool IsConsistentGeometry(const arch::PageArch& page) {
    if (!arch::PageArch::IsPageSizeLog2Supported(page.page_size_log2)) {
        return false;
    }
    const arch::PageArch expected(page.page_size_log2);
    return IsPowerOfTwo(page.level2_entries) && page.level2_entries == expected.level2_entries &&
           page.level2_bits == expected.level2_bits && page.page_size == expected.page_size;
}

} // namespace

PageCache::PageCache() : tables_{&g_empty_entry, &g_empty_entry, &g_empty_entry} {}

void PageCache::Init(State* state, const arch::PageArch* page_arch, bool disabled) {
    if (alloc_start_ != nullptr) {
        Destroy();
    }
    page_arch_ = page_arch;
    const uint32_t given_log2 = page_arch != nullptr ? page_arch->page_size_log2 : kFallbackPageSizeLog2;
    arch::PageArch geometry(given_log2); // clamps an unsupported size into the supported range
    if (page_arch == nullptr) {
        KLOG_ERROR("Page translation cache: no page geometry given; using 2^%u-byte pages",
                   geometry.page_size_log2);
    } else if (!IsConsistentGeometry(*page_arch)) {
        KLOG_ERROR("Page translation cache: page geometry of 2^%u-byte pages with %u entries per table is "
                   "inconsistent; using 2^%u-byte pages with %u entries",
                   page_arch->page_size_log2, page_arch->level2_entries, geometry.page_size_log2,
                   geometry.level2_entries);
    }

    entries_ = geometry.level2_entries;
    index_shift_ = geometry.page_size_log2;
    tag_shift_ = geometry.page_size_log2 + geometry.level2_bits;
    index_mask_ = entries_ - 1;
    page_offset_mask_ = geometry.page_size - 1;

    const size_t total = static_cast<size_t>(kTableCount) * entries_;
    alloc_start_ = static_cast<PTCEntry*>(util::Malloced::New(total * sizeof(PTCEntry)));
    std::memset(static_cast<void*>(alloc_start_), 0, total * sizeof(PTCEntry));
    alloc_end_ = alloc_start_ + total;
    for (uint32_t kind = 0; kind < kTableCount; ++kind) {
        tables_[kind] = alloc_start_ + static_cast<size_t>(kind) * entries_;
    }
    // Generated code probes only the data tables; the fetch table stays private to the core.
    if (state != nullptr) {
        state->ptc_R = tables_[kPageCacheRead];
        state->ptc_W = tables_[kPageCacheWrite];
    } else {
        KLOG_ERROR("Page translation cache: no state record to publish the read and write tables in");
    }
    disabled_ = disabled;
    Purge(kPageCacheAll);
}

void PageCache::Destroy() {
    if (alloc_start_ != nullptr) {
        util::Malloced::Delete(alloc_start_);
    }
    alloc_start_ = nullptr;
    alloc_end_ = nullptr;
    for (PTCEntry*& table : tables_) {
        table = &g_empty_entry;
    }
    entries_ = 0;
    index_shift_ = 0;
    tag_shift_ = 30;
    index_mask_ = 0;
}

void PageCache::Purge(PageCacheKind kind) {
    PTCEntry* first;
    PTCEntry* last;
    if (kind == kPageCacheAll) {
        // One sweep of the block covers the three adjacent tables.
        first = alloc_start_;
        last = alloc_end_;
    } else if (kind < kTableCount) {
        first = tables_[kind];
        last = first + entries_;
    } else {
        KLOG_ERROR("Page translation cache: no table of kind %u to purge", static_cast<uint32_t>(kind));
        return;
    }
    for (PTCEntry* entry = first; entry != last; ++entry) {
        StoreTag(*entry, kInvalidTag);
    }
}

template <typename F> uint32_t PageCache::ForDataTables(PageCacheKind kind, F&& purge) {
    if (kind == kPageCacheAll) {
        const uint32_t from_read = purge(tables_[kPageCacheRead]);
        return from_read + purge(tables_[kPageCacheWrite]);
    }
    if (kind < kTableCount) {
        return purge(tables_[kind]);
    }
    KLOG_ERROR("Page translation cache: no table of kind %u to purge", static_cast<uint32_t>(kind));
    return 0;
}

uint32_t PageCache::PurgePage(PTCEntry* table, vaddr_t vaddr, const uint8* blk, bool match_blk) {
    PTCEntry& entry = table[IndexOf(vaddr)];
    // The kind bits are masked off so that host, device and cache-model pages all go.
    if ((LoadTag(entry) & tag_mask_) != TagOf(vaddr) || (match_blk && entry.blk_ != blk)) {
        return 0;
    }
    StoreTag(entry, kInvalidTag);
    return 1;
}

uint32_t PageCache::Purge(PageCacheKind kind, vaddr_t vaddr) {
    return ForDataTables(kind, [&](PTCEntry* table) { return PurgePage(table, vaddr, nullptr, false); });
}

uint32_t PageCache::Purge(PageCacheKind kind, vaddr_t lo, vaddr_t hi) {
    if (lo >= hi || entries_ == 0) {
        return 0;
    }
    const uint64_t page_size = static_cast<uint64_t>(page_offset_mask_) + 1;
    return ForDataTables(kind, [&](PTCEntry* table) {
        uint32_t purged = 0;
        // The walk starts at the page that holds lo, so that an unaligned lo still reaches
        // every page the range touches, and counts in 64 bits so that a range ending near the
        // top of the address space cannot wrap around and never end.
        for (uint64_t a = lo & ~page_offset_mask_; a < hi; a += page_size) {
            purged += PurgePage(table, static_cast<vaddr_t>(a), nullptr, false);
        }
        return purged;
    });
}

uint32_t PageCache::Purge(PageCacheKind kind, vaddr_t vaddr, uint8* blk) {
    return ForDataTables(kind, [&](PTCEntry* table) { return PurgePage(table, vaddr, blk, true); });
}

uint32_t PageCache::Purge(PageCacheKind kind, paddr_t paddr) {
    const paddr_t page = PageOf(paddr);
    return ForDataTables(kind, [&](PTCEntry* table) {
        uint32_t purged = 0;
        // This purge runs on other cores' threads too (a load-locked drops every core's write
        // entries of its page), so the frame is read only after the tag that published it.
        for (PTCEntry* entry = table; entry != table + entries_; ++entry) {
            if (LoadTag(*entry) != kInvalidTag && LoadFrame(*entry) == page) {
                StoreTag(*entry, kInvalidTag);
                ++purged;
            }
        }
        return purged;
    });
}

} // namespace kestro::sys::cpu
