/*
 * Checks a direct-mapped cache that turns virtual addresses into host pointers through separate
 * fetch, read and write tables. The fixture's Build creates a page geometry and initialises the
 * cache, which publishes its read and write tables into the State. Tests then fill entries with
 * ReplaceEntry, look at them through the lookup probes or the raw tables, and purge by address,
 * range, host block, physical page or whole table. Build has to run before a fill can take effect,
 * and the tests that go through several geometries or rows call Destroy before building again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/Components.h"
#include "support/LogCapture.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/State.h"

namespace page_cache_test {
namespace {

using kestro::arch::PageArch;
using kestro::test::LogCapture;
using namespace kestro::sys::cpu;

// An entry's tag is its address tag ORed with one of these kinds, so a probe has to carry the same
// kind to hit.
constexpr uint32_t kHost = PageCache::kKindHostMemory;
constexpr uint32_t kDevice = PageCache::kKindMemoryDevice;
constexpr uint32_t kCacheModel = PageCache::kKindCacheModel;

// A cache initialised for 2^p-byte pages, with the state it publishes into and two host pages.
class PageCacheTest : public ::testing::Test {
protected:
    // Assigning page_ frees the previous geometry, so a test that builds repeatedly destroys the
    // cache first. The last argument of Init is the disabled flag.
    void Build(uint32_t page_log2) {
        page_ = std::make_unique<PageArch>(page_log2);
        cache_.Init(state_.get(), page_.get(), false);
    }
    // This also runs after tests that have already destroyed the cache, so Destroy has to tolerate
    // a second call.
    void TearDown() override { cache_.Destroy(); }

    uint32_t PageSize() const { return page_->page_size; }
    // The distance at which two virtual pages share one entry: 2^(P + C).
    uint32_t AliasDistance() const { return page_->page_size * page_->level2_entries; }

    // Declared before cache_, the state and the geometry outlive it, because members are destroyed
    // in reverse order of declaration.
    std::unique_ptr<State> state_ = std::make_unique<State>();
    std::unique_ptr<PageArch> page_;
    PageCache cache_;
    // Only the addresses of these blocks matter: the tests compare the pointers a probe returns
    // and do not read through them.
    uint8_t page_a_[64] = {};
    uint8_t page_b_[64] = {};
};

TEST_F(PageCacheTest, InitInvalidatesAllTablesAndPublishesTheDataTables) {
    Build(12);
    // An assertion rather than an expectation, since the table offsets of 1024 below mean nothing
    // with another entry count.
    ASSERT_EQ(cache_.GetEntryCount(), 1024u);
    EXPECT_EQ(state_->ptc_R, cache_.GetTable(kPageCacheRead));
    EXPECT_EQ(state_->ptc_W, cache_.GetTable(kPageCacheWrite));
    // One block, fetch table first, so that a full purge is one sweep.
    EXPECT_EQ(cache_.GetTable(kPageCacheRead), cache_.GetTable(kPageCacheFetch) + 1024);
    EXPECT_EQ(cache_.GetTable(kPageCacheWrite), cache_.GetTable(kPageCacheRead) + 1024);
    // The raw tables are walked because a lookup shows only that a probe misses, not that the
    // entry holds the invalid marker.
    for (PageCacheKind kind : {kPageCacheFetch, kPageCacheRead, kPageCacheWrite}) {
        const PTCEntry* table = cache_.GetTable(kind);
        for (uint32_t i = 0; i < cache_.GetEntryCount(); ++i) {
            ASSERT_EQ(table[i].tag_, PageCache::kInvalidTag) << "table " << kind << " entry " << i;
        }
    }
    // The tag mask keeps the low 30 bits and so strips the kind bits above them. The offset mask
    // is the page size less one, 4096 - 1.
    EXPECT_EQ(cache_.GetTagMask(), 0x3fffffffu);
    EXPECT_EQ(cache_.GetPageOffsetMask(), 0xfffu);
}

// Index = (A >> P) & (2^C - 1), tag = A >> (P + C), with C = 10 up to 1 MiB pages and 30 - P
// above.
TEST_F(PageCacheTest, GeometryIndexAndTagFollowThePageSize) {
    struct Row {
        uint32_t page_log2;
        uint32_t entries;
        uint32_t vaddr;
        uint32_t index;
        uint32_t tag;
    };
    // For 4 KiB pages, 0x12345678 >> 12 is 0x12345, whose low ten bits give index 0x345, and
    // 0x12345678 >> 22 gives tag 0x48. For 16 MiB pages C is 30 - 24 = 6, so there are 64 entries:
    // 0xFF000000 >> 24 is 0xFF, masked with 63 to 0x3F, and the tag is the top two address bits,
    // 3. From 1 MiB pages upwards P + C stays at 30.
    const Row rows[] = {
        {5, 1024, 0x12345678, (0x12345678u >> 5) & 1023, 0x12345678u >> 15},
        {12, 1024, 0x12345678, 0x345, 0x48},
        {12, 1024, 0xFFFFFFFF, 0x3FF, 0xFFFFFFFFu >> 22},
        {20, 1024, 0xFFFFFFFF, 0x3FF, 3},
        {21, 512, 0x12345678, (0x12345678u >> 21) & 511, 0},
        {24, 64, 0xFF000000, 0x3F, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("page 2^" + std::to_string(row.page_log2));
        Build(row.page_log2);
        EXPECT_EQ(cache_.GetEntryCount(), row.entries);
        EXPECT_EQ(cache_.IndexOf(row.vaddr), row.index);
        EXPECT_EQ(cache_.TagOf(row.vaddr), row.tag);
        // No tag can reach the kind bits or the invalid marker, masked or not.
        EXPECT_LT(cache_.TagOf(0xFFFFFFFF), 1u << 17);
        // The smallest page gives the largest tag: 0xFFFFFFFF >> 15 is 0x1FFFF. The masked marker
        // must stay above it, or a comparison that ignores the kind bits would take an empty entry
        // for a mapped page.
        EXPECT_GT(PageCache::kInvalidTag & cache_.GetTagMask(), cache_.TagOf(0xFFFFFFFF));
        cache_.Destroy();
    }
}

TEST_F(PageCacheTest, RefillWritesTagKindFrameAndPointer) {
    Build(12);
    // The page number is 0x403, so the entry is at index 3 with tag 1. A nonzero tag shows that
    // the address part is stored beside the kind.
    const uint32_t va = 0x00403ABC;
    // The physical address lies above 4 GiB and has the offset 0x123, so the checks below see both
    // that the upper bits are kept and that the offset is dropped.
    cache_.ReplaceEntry<kPageCacheRead>(va, 0x1'8000'5123ull, kDevice, page_a_);
    const PTCEntry& entry = cache_.EntryOf<kPageCacheRead>(va);
    // The pointer published in the state leads to the live table, not to a copy: the refill is
    // visible through both.
    EXPECT_EQ(&entry, &state_->ptc_R[cache_.IndexOf(va)]);
    EXPECT_EQ(entry.tag_, cache_.TagOf(va) | kDevice);
    EXPECT_EQ(entry.frame_, 0x1'8000'5000ull);
    EXPECT_EQ(entry.blk_, page_a_);
}

// A host page hits the exact-tag probes; a device or cache-model page hits only the probe that
// carries its kind bits.
TEST_F(PageCacheTest, ProbesDistinguishPageKinds) {
    Build(12);
    // These pages have indices 0x10, 0x20 and 0x30, so the three fills do not evict one another.
    const uint32_t host_va = 0x00010000;
    const uint32_t dev_va = 0x00020000;
    const uint32_t cached_va = 0x00030000;
    cache_.ReplaceEntry<kPageCacheRead>(host_va, 0x10000, kHost, page_a_);
    cache_.ReplaceEntry<kPageCacheRead>(dev_va, 0x20000, kDevice, page_b_);
    cache_.ReplaceEntry<kPageCacheRead>(cached_va, 0x30000, kCacheModel, page_b_);

    // The aligned probe rounds the address down to the access size: offset 0x13 becomes 0x10 for
    // four bytes and 0x12 for two. The unaligned probe keeps 0x13.
    EXPECT_EQ((cache_.LookupAligned<kPageCacheRead, uint32_t>(host_va + 0x13)), page_a_ + 0x10);
    EXPECT_EQ((cache_.LookupAligned<kPageCacheRead, uint16_t>(host_va + 0x13)), page_a_ + 0x12);
    EXPECT_EQ((cache_.LookupUnaligned<kPageCacheRead, uint32_t>(host_va + 0x13)), page_a_ + 0x13);
    EXPECT_EQ((cache_.Lookup<kPageCacheRead, uint32_t>(host_va, kHost)), page_a_);

    // The address matches, but the kind bits in the stored tag make the exact comparison fail.
    // Code that wants such a page has to name its kind, as the next probes do.
    EXPECT_EQ((cache_.LookupAligned<kPageCacheRead, uint32_t>(dev_va)), nullptr);
    EXPECT_EQ((cache_.LookupUnaligned<kPageCacheRead, uint32_t>(dev_va)), nullptr);
    EXPECT_EQ((cache_.Lookup<kPageCacheRead, uint32_t>(dev_va, kDevice)), page_b_);
    EXPECT_EQ((cache_.Lookup<kPageCacheRead, uint32_t>(dev_va, kCacheModel)), nullptr);
    EXPECT_EQ((cache_.Lookup<kPageCacheRead, uint32_t>(cached_va, kCacheModel)), page_b_);

    // The other tables are independent.
    EXPECT_EQ((cache_.LookupAligned<kPageCacheWrite, uint32_t>(host_va)), nullptr);
    EXPECT_EQ((cache_.LookupAligned<kPageCacheFetch, uint32_t>(host_va)), nullptr);
}

TEST_F(PageCacheTest, UnalignedProbeMissesAnAccessCrossingThePageEnd) {
    Build(12);
    const uint32_t va = 0x00050000;
    cache_.ReplaceEntry<kPageCacheWrite>(va, 0x50000, kHost, page_a_);
    // Four bytes at 0xFFC end with the last byte of the page, 0xFFF. Starting one byte later they
    // would need offset 0x1000, which belongs to the next page and may have another host block.
    EXPECT_EQ((cache_.LookupUnaligned<kPageCacheWrite, uint32_t>(va + 0xFFC)), page_a_ + 0xFFC);
    EXPECT_EQ((cache_.LookupUnaligned<kPageCacheWrite, uint32_t>(va + 0xFFD)), nullptr);
    // Eight bytes from 0xFF9 reach offset 0x1000, one byte too far.
    EXPECT_EQ((cache_.LookupUnaligned<kPageCacheWrite, uint64_t>(va + 0xFF9)), nullptr);
    // The probe with an explicit kind applies the same limit: two bytes at 0xFFF do not fit.
    EXPECT_EQ((cache_.Lookup<kPageCacheWrite, uint16_t>(va + 0xFFF, kHost)), nullptr);
}

TEST_F(PageCacheTest, PagesOneAliasDistanceApartEvictEachOther) {
    for (uint32_t page_log2 : {12u, 24u}) {
        SCOPED_TRACE("page 2^" + std::to_string(page_log2));
        Build(page_log2);
        // This is page number 1 for either size: 0x1000 for 4 KiB pages and 0x01000000 for 16 MiB
        // pages.
        const uint32_t first = 0x00001000u << (page_log2 - 12);
        // The distance is 4 KiB * 1024 = 0x400000 or 16 MiB * 64 = 0x40000000, so second is
        // 0x00401000 or 0x41000000. Both addresses have index 1 and differ only in the tag, 0
        // against 1.
        const uint32_t second = first + AliasDistance();
        ASSERT_EQ(cache_.IndexOf(first), cache_.IndexOf(second));
        cache_.ReplaceEntry<kPageCacheFetch>(first, first, kHost, page_a_);
        EXPECT_NE((cache_.LookupAligned<kPageCacheFetch, uint16_t>(first)), nullptr);
        // With one entry per index there is no second way to fall back on, so this fill has to
        // displace the first page.
        cache_.ReplaceEntry<kPageCacheFetch>(second, second, kHost, page_b_);
        EXPECT_EQ((cache_.LookupAligned<kPageCacheFetch, uint16_t>(first)), nullptr);
        EXPECT_EQ((cache_.LookupAligned<kPageCacheFetch, uint16_t>(second)), page_b_);
        cache_.Destroy();
    }
}

// One row per purge form: what is in the tables, the purge, how many it reports, and which of
// the probed pages survive.
TEST_F(PageCacheTest, AddressPurgesRemoveExactlyTheMatchingEntries) {
    // Neighbouring pages with indices 0x11 and 0x12 and tag 0, so both can be present at once and
    // a range can end between them.
    constexpr uint32_t kA = 0x00011000;
    constexpr uint32_t kB = 0x00012000;
    enum Form { kAddress, kRange, kAddressAndBlock };
    struct Fill {
        PageCacheKind table;
        uint32_t vaddr;
        // The page kind, such as host or device, unlike Row::kind, which selects the table to
        // purge.
        uint32_t kind;
        bool block_b; // page_b_ instead of page_a_
    };
    struct Probe {
        PageCacheKind table;
        uint32_t vaddr;
        bool present;
    };
    struct Row {
        const char* name;
        std::vector<Fill> fills;
        Form form;
        PageCacheKind kind;
        uint32_t lo, hi; // hi only for the range form
        bool block_b;
        // Counts entries rather than pages: one page held in the read and write tables counts as
        // two.
        uint32_t removed;
        std::vector<Probe> after;
    };
    // kA + 0x400000 is the other page at index 0x11, with tag 1 instead of 0, so purging it must
    // leave kA alone. In a range, a partly covered page goes as a whole: 0x11FFF up to 0x12001
    // touches one byte of each page and removes both, while an end of exactly 0x12000 spares kB.
    // Purging all tables by address leaves the fetch table out, which is why three fills give a
    // count of two. The block form also compares the host pointer, so an entry for page_b_
    // survives a purge for page_a_.
    const Row rows[] = {
        {"read host entry",
         {{kPageCacheRead, kA, kHost, false}},
         kAddress,
         kPageCacheRead,
         kA + 0x123,
         0,
         false,
         1,
         {{kPageCacheRead, kA, false}}},
        {"read device entry goes too",
         {{kPageCacheRead, kA, kDevice, false}},
         kAddress,
         kPageCacheRead,
         kA,
         0,
         false,
         1,
         {{kPageCacheRead, kA, false}}},
        {"other page at the same index stays",
         {{kPageCacheRead, kA, kHost, false}},
         kAddress,
         kPageCacheRead,
         kA + 0x400000,
         0,
         false,
         0,
         {{kPageCacheRead, kA, true}}},
        {"all: read and write, not fetch",
         {{kPageCacheFetch, kA, kHost, false},
          {kPageCacheRead, kA, kHost, false},
          {kPageCacheWrite, kA, kHost, false}},
         kAddress,
         kPageCacheAll,
         kA,
         0,
         false,
         2,
         {{kPageCacheFetch, kA, true}, {kPageCacheRead, kA, false}, {kPageCacheWrite, kA, false}}},
        {"range covers both pages",
         {{kPageCacheWrite, kA, kHost, false}, {kPageCacheWrite, kB, kHost, false}},
         kRange,
         kPageCacheWrite,
         kA,
         kB + 1,
         false,
         2,
         {{kPageCacheWrite, kA, false}, {kPageCacheWrite, kB, false}}},
        {"range end is exclusive",
         {{kPageCacheWrite, kA, kHost, false}, {kPageCacheWrite, kB, kHost, false}},
         kRange,
         kPageCacheWrite,
         kA,
         kB,
         false,
         1,
         {{kPageCacheWrite, kA, false}, {kPageCacheWrite, kB, true}}},
        {"unaligned range start reaches the next page",
         {{kPageCacheWrite, kA, kHost, false}, {kPageCacheWrite, kB, kHost, false}},
         kRange,
         kPageCacheWrite,
         kA + 0xFFF,
         kB + 1,
         false,
         2,
         {{kPageCacheWrite, kA, false}, {kPageCacheWrite, kB, false}}},
        {"empty range",
         {{kPageCacheRead, kA, kHost, false}},
         kRange,
         kPageCacheRead,
         kA,
         kA,
         false,
         0,
         {{kPageCacheRead, kA, true}}},
        {"inverted range within a page",
         {{kPageCacheRead, kA, kHost, false}},
         kRange,
         kPageCacheRead,
         kA + 0x800,
         kA + 0x400,
         false,
         0,
         {{kPageCacheRead, kA, true}}},
        {"range on all tables",
         {{kPageCacheFetch, kA, kHost, false},
          {kPageCacheRead, kA, kHost, false},
          {kPageCacheWrite, kB, kHost, false}},
         kRange,
         kPageCacheAll,
         kA,
         kB + 0x1000,
         false,
         2,
         {{kPageCacheFetch, kA, true}, {kPageCacheRead, kA, false}, {kPageCacheWrite, kB, false}}},
        {"fetch entry of the same host memory",
         {{kPageCacheFetch, kA, kHost, false}},
         kAddressAndBlock,
         kPageCacheFetch,
         kA,
         0,
         false,
         1,
         {{kPageCacheFetch, kA, false}}},
        {"fetch entry of other host memory stays",
         {{kPageCacheFetch, kA, kHost, true}},
         kAddressAndBlock,
         kPageCacheFetch,
         kA,
         0,
         false,
         0,
         {{kPageCacheFetch, kA, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Build(12);
        for (const Fill& fill : row.fills) {
            uint8_t* blk = fill.block_b ? page_b_ : page_a_;
            // The table is a template argument of ReplaceEntry, so the value in the row has to be
            // mapped to a call. A fill must name a single table, because kPageCacheAll would end
            // up in the write table. Physical addresses equal virtual ones here.
            switch (fill.table) {
            case kPageCacheFetch:
                cache_.ReplaceEntry<kPageCacheFetch>(fill.vaddr, fill.vaddr, fill.kind, blk);
                break;
            case kPageCacheRead:
                cache_.ReplaceEntry<kPageCacheRead>(fill.vaddr, fill.vaddr, fill.kind, blk);
                break;
            default:
                cache_.ReplaceEntry<kPageCacheWrite>(fill.vaddr, fill.vaddr, fill.kind, blk);
                break;
            }
        }
        uint32_t removed = 0;
        // The type and number of the arguments choose the Purge overload: one address, two
        // addresses, or an address and a host pointer.
        switch (row.form) {
        case kAddress:
            removed = cache_.Purge(row.kind, row.lo);
            break;
        case kRange:
            removed = cache_.Purge(row.kind, row.lo, row.hi);
            break;
        case kAddressAndBlock:
            removed = cache_.Purge(row.kind, row.lo, row.block_b ? page_b_ : page_a_);
            break;
        }
        EXPECT_EQ(removed, row.removed);
        for (const Probe& probe : row.after) {
            const PTCEntry& entry = cache_.GetTable(probe.table)[cache_.IndexOf(probe.vaddr)];
            // The raw entry is compared with its kind bits masked off, because the plain lookup
            // would miss a device entry even while it is still there. An invalid entry cannot
            // match, since its masked marker is larger than any tag.
            const bool present = (entry.tag_ & cache_.GetTagMask()) == cache_.TagOf(probe.vaddr);
            EXPECT_EQ(present, probe.present)
                << "table " << probe.table << " page 0x" << std::hex << probe.vaddr;
        }
        cache_.Destroy();
    }
}

TEST_F(PageCacheTest, SecondAddressPurgeFindsNothing) {
    Build(12);
    cache_.ReplaceEntry<kPageCacheRead>(0x7000, 0x7000, kDevice, page_a_);
    // The type is spelled out because Purge also takes a paddr_t, and a plain integer literal
    // would not say which is meant. The zero from the second call shows that the first invalidated
    // the entry instead of merely counting it.
    EXPECT_EQ(cache_.Purge(kPageCacheRead, vaddr_t{0x7000}), 1u);
    EXPECT_EQ(cache_.Purge(kPageCacheRead, vaddr_t{0x7000}), 0u);
}

// A range ending at the top of the address space must end, and still purge its last page.
TEST_F(PageCacheTest, RangePurgeAtTheTopOfTheAddressSpaceTerminates) {
    Build(12);
    cache_.ReplaceEntry<kPageCacheRead>(0xFFFFF000, 0xFFFFF000, kHost, page_a_);
    // Stepping one page on from 0xFFFFF000 wraps to 0, which is again below the end, so a loop
    // that only compares addresses would not stop. The range touches two pages, of which one is
    // filled.
    EXPECT_EQ(cache_.Purge(kPageCacheRead, vaddr_t{0xFFFFE000}, vaddr_t{0xFFFFFFFF}), 1u);
    EXPECT_EQ((cache_.LookupAligned<kPageCacheRead, uint8_t>(0xFFFFF000)), nullptr);
}

TEST_F(PageCacheTest, PhysicalPurgeRemovesEveryAliasOfThePage) {
    Build(12);
    const paddr_t frame = 0x2'0004'0000ull;
    // The four write entries have indices 1, 2, 3 and 4, so they coexist. The first two lie on the
    // same physical page, since the offset 0x10 is dropped from the frame.
    cache_.ReplaceEntry<kPageCacheWrite>(0x00001000, frame, kHost, page_a_);
    cache_.ReplaceEntry<kPageCacheWrite>(0x00802000, frame + 0x10, kHost, page_a_);
    cache_.ReplaceEntry<kPageCacheWrite>(0x00003000, frame + 0x1000, kHost, page_b_);
    // Same low 32 bits, other physical page: the whole 64-bit frame is compared.
    cache_.ReplaceEntry<kPageCacheWrite>(0x00004000, 0x0'0004'0000ull, kHost, page_b_);
    cache_.ReplaceEntry<kPageCacheFetch>(0x00001000, frame, kHost, page_a_);
    cache_.ReplaceEntry<kPageCacheRead>(0x00001000, frame, kHost, page_a_);

    // The offset 0xABC is ignored, and the two aliases are found although their virtual addresses
    // have nothing in common.
    EXPECT_EQ(cache_.Purge(kPageCacheWrite, paddr_t{frame + 0xABC}), 2u);
    EXPECT_EQ((cache_.LookupAligned<kPageCacheWrite, uint8_t>(0x00001000)), nullptr);
    EXPECT_EQ((cache_.LookupAligned<kPageCacheWrite, uint8_t>(0x00802000)), nullptr);
    EXPECT_NE((cache_.LookupAligned<kPageCacheWrite, uint8_t>(0x00003000)), nullptr);
    EXPECT_NE((cache_.LookupAligned<kPageCacheWrite, uint8_t>(0x00004000)), nullptr);
    // This read entry is the one removal counted by the next purge, as the write table no longer
    // holds the frame.
    EXPECT_NE((cache_.LookupAligned<kPageCacheRead, uint8_t>(0x00001000)), nullptr);
    // All: the read table, then the write table; never the fetch table.
    EXPECT_EQ(cache_.Purge(kPageCacheAll, paddr_t{frame}), 1u);
    EXPECT_NE((cache_.LookupAligned<kPageCacheFetch, uint8_t>(0x00001000)), nullptr);
    // Invalid entries keep their stale frame but are never counted.
    EXPECT_EQ(cache_.Purge(kPageCacheRead, paddr_t{frame}), 0u);
}

TEST_F(PageCacheTest, TablePurgesEmptyOneOrAllTables) {
    Build(12);
    auto fill_all = [&] {
        cache_.ReplaceEntry<kPageCacheFetch>(0x1000, 0x1000, kHost, page_a_);
        cache_.ReplaceEntry<kPageCacheRead>(0x1000, 0x1000, kHost, page_a_);
        cache_.ReplaceEntry<kPageCacheWrite>(0x1000, 0x1000, kHost, page_a_);
    };
    auto present = [&](PageCacheKind kind) {
        return PageCache::IsValid(cache_.GetTable(kind)[cache_.IndexOf(0x1000)]);
    };
    fill_all();
    cache_.Purge(kPageCacheRead);
    EXPECT_TRUE(present(kPageCacheFetch));
    EXPECT_FALSE(present(kPageCacheRead));
    EXPECT_TRUE(present(kPageCacheWrite));
    // Filling again restores the read entry, so the purge of all tables starts with three valid
    // entries. Unlike the purges by address, this form empties the fetch table too.
    fill_all();
    cache_.Purge(kPageCacheAll);
    EXPECT_FALSE(present(kPageCacheFetch) || present(kPageCacheRead) || present(kPageCacheWrite));
}

TEST_F(PageCacheTest, DisabledFlagIsKeptAndLeavesEntriesInPlace) {
    // Set up by hand because Build passes false for the disabled flag.
    page_ = std::make_unique<PageArch>(12);
    cache_.Init(state_.get(), page_.get(), true);
    EXPECT_TRUE(cache_.IsDisabled());
    cache_.SetDisabled(false);
    cache_.ReplaceEntry<kPageCacheRead>(0x1000, 0x1000, kHost, page_a_);
    cache_.SetDisabled(true);
    // The probe still hits with the flag set: disabling neither purges the tables nor makes a
    // lookup miss.
    EXPECT_NE((cache_.LookupAligned<kPageCacheRead, uint8_t>(0x1000)), nullptr);
}

// The entry count indexes host arrays through a mask: a geometry that is not the power of two
// of its page size is reported and replaced, never used.
TEST_F(PageCacheTest, InconsistentGeometryFallsBackToThePageSizeRule) {
    LogCapture log;
    PageArch broken(12);
    // 1000 is not a power of two, and as a mask 999 has gaps, so some indices could never be
    // produced. For 4 KiB pages the rule gives 1024 entries.
    broken.level2_entries = 1000;
    broken.level2_mask = 999;
    cache_.Init(state_.get(), &broken, false);
    EXPECT_NE(log.Take().find("inconsistent"), std::string::npos);
    EXPECT_EQ(cache_.GetEntryCount(), 1024u);
    // The highest index shows that the mask was replaced along with the count.
    EXPECT_EQ(cache_.IndexOf(0xFFFFFFFF), 1023u);
    cache_.Destroy();

    // A missing geometry is reported as well, and the cache still comes up with 1024 entries and
    // published tables.
    cache_.Init(state_.get(), nullptr, false);
    EXPECT_NE(log.Take().find("no page geometry"), std::string::npos);
    EXPECT_EQ(cache_.GetEntryCount(), 1024u);
    EXPECT_EQ(state_->ptc_R, cache_.GetTable(kPageCacheRead));
}

TEST_F(PageCacheTest, UninitialisedCacheMissesAndPurgesNothing) {
    LogCapture log;
    EXPECT_EQ(cache_.GetEntryCount(), 0u);
    EXPECT_EQ((cache_.LookupAligned<kPageCacheRead, uint32_t>(0x1000)), nullptr);
    // Without tables a fill has nowhere to go and has to be dropped, so the probe after it still
    // misses.
    cache_.ReplaceEntry<kPageCacheRead>(0x1000, 0x1000, kHost, page_a_);
    EXPECT_EQ((cache_.LookupAligned<kPageCacheRead, uint32_t>(0x1000)), nullptr);
    cache_.Purge(kPageCacheAll);
    EXPECT_EQ(cache_.Purge(kPageCacheRead, vaddr_t{0}, vaddr_t{0xFFFFFFFF}), 0u);
    EXPECT_EQ(cache_.Purge(kPageCacheWrite, paddr_t{0x1000}), 0u);
    // Destroy without Init, and twice, is harmless.
    cache_.Destroy();
}

TEST_F(PageCacheTest, UnknownKindIsReportedAndIgnored) {
    Build(12);
    cache_.ReplaceEntry<kPageCacheRead>(0x1000, 0x1000, kHost, page_a_);
    LogCapture log;
    // A value outside the enumerators, as a bad cast in a caller could produce.
    const auto bad = static_cast<PageCacheKind>(7);
    cache_.Purge(bad);
    EXPECT_EQ(cache_.Purge(bad, vaddr_t{0x1000}), 0u);
    EXPECT_EQ(cache_.Purge(bad, paddr_t{0x1000}), 0u);
    EXPECT_EQ(cache_.GetTable(bad), nullptr);
    EXPECT_NE(log.Take().find("no table of kind 7"), std::string::npos);
    // The entry filled before the bad calls must still be there: an unknown kind must not be
    // treated as all tables.
    EXPECT_NE((cache_.LookupAligned<kPageCacheRead, uint32_t>(0x1000)), nullptr);
}

} // namespace

} // namespace page_cache_test
