#include "isa/zorn/DcodeCache.h"

#include <algorithm>
#include <new>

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
    const size_t count = 2 * static_cast<size_t>(sets);
    storage_bytes_ = count * sizeof(Set);
    groups_ = (storage_bytes_ + kGroupBytes - 1) / kGroupBytes;
    storage = static_cast<Set*>(util::NewPages(storage_bytes_));
    built_ = std::make_unique<bool[]>(groups_);
    end = storage + count;
    kernel_half = storage;
    user_half = storage + sets;
    current = kernel_half;
    // The only sets that address 0 indexes, whose zero tags would match it.
    BuildGroupOf(kernel_half);
    BuildGroupOf(user_half);
}

DcodeCache::~DcodeCache() {
    // The sets own nothing: their storage goes back whole.
    util::DeletePages(storage, storage_bytes_);
}

DcodeCache::Set* DcodeCache::GroupStart(size_t group) const {
    const auto count = static_cast<size_t>(end - storage);
    return storage + std::min(count, (group * kGroupBytes + sizeof(Set) - 1) / sizeof(Set));
}

void DcodeCache::BuildGroupOf(const Set* set) {
    const size_t group = GroupOf(set);
    // Every set starts with both ways empty and its replacement state 0, so the first fill of a
    // set takes way 1.
    for (Set *built = GroupStart(group), *last = GroupStart(group + 1); built != last; ++built) {
        new (built) Set();
    }
    built_[group] = true;
}

template <typename V> void DcodeCache::ForEachBuiltSet(V visit) {
    for (size_t group = 0; group < groups_; ++group) {
        if (built_[group]) {
            for (Set *set = GroupStart(group), *last = GroupStart(group + 1); set != last; ++set) {
                visit(*set);
            }
        }
    }
}

void DcodeCache::RestartLinks() {
    ForEachBuiltSet([](Set& set) {
        set.ways[0].link.key = 0;
        set.ways[1].link.key = 0;
    });
    entry.link.key = 0;
    generation = 1;
}

void DcodeCache::InvalidateAll() {
    EndLinks();
    ForEachBuiltSet([](Set& set) {
        set.tag0 = kEmptyTag;
        set.tag1 = kEmptyTag;
    });
}

void DcodeCache::Invalidate(uint32_t pc) {
    EndLinks();
    uint32_t index = (pc >> 1) & mask;
    for (Set* set : {kernel_half + index, user_half + index}) {
        if (!IsBuilt(set)) {
            continue;
        }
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
    const auto empty_ways_in = [this](Set& set, uint32_t from, uint32_t size) {
        if (IsBuilt(&set)) {
            EmptyWaysIn(set, from, size);
        }
    };
    uint32_t start = vaddr & ~(page_size - 1);
    // The halfwords of the page occupy consecutive sets; a page larger than a half wraps round
    // it, so every set is visited at most once.
    uint32_t count = std::min(page_size / 2, sets);
    uint32_t first = start >> 1;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = (first + i) & mask;
        empty_ways_in(kernel_half[index], start, page_size);
        empty_ways_in(user_half[index], start, page_size);
    }
    // The instructions that start before the page and may end in it.
    const uint32_t before = start - kReach;
    for (uint32_t i = 0; i < std::min(kReach / 2, sets); ++i) {
        const uint32_t index = ((before >> 1) + i) & mask;
        empty_ways_in(kernel_half[index], before, kReach);
        empty_ways_in(user_half[index], before, kReach);
    }
}

} // namespace kestro::isa::zorn
