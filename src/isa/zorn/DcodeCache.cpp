#include "isa/zorn/DcodeCache.h"

#include <algorithm>

#include "log/Logger.h"
#include "util/Allocation.h"

namespace kestro::isa::zorn {

namespace {

void EmptyWaysIn(DcodeCache::Set& set, uint32_t start, uint32_t size) {
    // Unsigned distance from the page start, so a page at the top of the address space needs no
    // end address that would wrap; odd tags (the empty mark) are never page addresses.
    if ((set.tag0 & 1u) == 0 && set.tag0 - start < size) {
        set.tag0 = DcodeCache::kEmptyTag;
    }
    if ((set.tag1 & 1u) == 0 && set.tag1 - start < size) {
        set.tag1 = DcodeCache::kEmptyTag;
    }
}

} // namespace

DcodeCache::DcodeCache(uint32_t entries) {
    if (!IsValidSize(entries)) {
        KLOG_ERROR(
            "Decoded-instruction cache: illegal entry count %u (must be a power of two of at least 2); "
            "using %u",
            entries, kDefaultEntries);
        entries = kDefaultEntries;
    }
    sets = entries / 2;
    mask = sets - 1;
    // Every set starts with both ways empty and its replacement state 0, so the first fill of a
    // set takes way 1.
    storage = util::NewArray<Set>(2 * static_cast<size_t>(sets));
    end = storage + 2 * static_cast<size_t>(sets);
    kernel_half = storage;
    user_half = storage + sets;
    current = kernel_half;
}

DcodeCache::~DcodeCache() {
    delete[] storage;
}

void DcodeCache::RestartLinks() {
    for (Set* set = storage; set != end; ++set) {
        set->ways[0].link.key = 0;
        set->ways[1].link.key = 0;
    }
    entry.link.key = 0;
    generation = 1;
}

void DcodeCache::InvalidateAll() {
    EndLinks();
    for (Set* set = storage; set != end; ++set) {
        set->tag0 = kEmptyTag;
        set->tag1 = kEmptyTag;
    }
}

void DcodeCache::Invalidate(uint32_t pc) {
    EndLinks();
    uint32_t index = (pc >> 1) & mask;
    for (Set* set : {kernel_half + index, user_half + index}) {
        if (set->tag0 == pc) {
            set->tag0 = kEmptyTag;
        }
        if (set->tag1 == pc) {
            set->tag1 = kEmptyTag;
        }
    }
}

void DcodeCache::InvalidatePage(uint32_t vaddr, uint32_t page_size) {
    if (!IsValidSize(page_size)) {
        KLOG_ERROR("Decoded-instruction cache: illegal page size %u (must be a power of two of at least 2); "
                   "emptying every entry",
                   page_size);
        InvalidateAll();
        return;
    }
    EndLinks();
    uint32_t start = vaddr & ~(page_size - 1);
    // The halfwords of the page occupy consecutive sets; a page larger than a half wraps round
    // it, so every set is visited at most once.
    uint32_t count = std::min(page_size / 2, sets);
    uint32_t first = start >> 1;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = (first + i) & mask;
        EmptyWaysIn(kernel_half[index], start, page_size);
        EmptyWaysIn(user_half[index], start, page_size);
    }
    // The instructions that start before the page and may end in it.
    const uint32_t before = start - kReach;
    for (uint32_t i = 0; i < std::min(kReach / 2, sets); ++i) {
        const uint32_t index = ((before >> 1) + i) & mask;
        EmptyWaysIn(kernel_half[index], before, kReach);
        EmptyWaysIn(user_half[index], before, kReach);
    }
}

} // namespace kestro::isa::zorn
