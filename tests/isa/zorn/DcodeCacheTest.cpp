#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "isa/zorn/DcodeCache.h"
#include "support/LogCapture.h"

namespace dcode_cache_test {
namespace {

using kestro::isa::zorn::Dcode;
using kestro::isa::zorn::DcodeCache;
using kestro::isa::zorn::OpCode;
using kestro::test::LogCapture;

// Eight entries: four sets per half, so addresses 8 bytes apart share a set.
constexpr uint32_t kEntries = 8;
constexpr uint32_t kSetStride = kEntries;

// Whether the half of `mode` holds `pc`, read from the tags without touching the cache.
bool Holds(const DcodeCache& cache, uint32_t mode, uint32_t pc) {
    const DcodeCache::Set* half = mode == DcodeCache::kUserMode ? cache.user_half : cache.kernel_half;
    const DcodeCache::Set& set = half[(pc >> 1) & cache.mask];
    return set.tag0 == pc || set.tag1 == pc;
}

// Whether no look-up can hit `set`: each tag is the empty mark or an address that indexes another
// set (the zero bytes of a set not built yet).
bool IsEmpty(const DcodeCache& cache, const DcodeCache::Set* set) {
    const DcodeCache::Set* half = set < cache.user_half ? cache.kernel_half : cache.user_half;
    const auto index = static_cast<uint32_t>(set - half);
    for (uint32_t tag : {set->tag0, set->tag1}) {
        if ((tag & 1u) == 0 && ((tag >> 1) & cache.mask) == index) {
            return false;
        }
    }
    return true;
}

// Stands in for the core: says whether the fetch table maps the page and counts the decodes,
// leaving a mark in every record it fills.
struct FakeFetcher {
    bool page_cached = true;
    bool cacheable = true;
    std::vector<uint32_t> fetched;

    bool IsFetchPageCached(uint32_t) const { return page_cached; }
    bool FetchAndDecode(uint32_t pc, Dcode* record) {
        fetched.push_back(pc);
        record->opcode = OpCode::add;
        record->imm1 = pc;
        return cacheable;
    }
};

class DcodeCacheTest : public ::testing::Test {
protected:
    DcodeCache cache_{kEntries};
};

struct SizeCase {
    const char* name;
    uint32_t entries;
    uint32_t sets;
    bool reported;
};

// The set index is a mask, so only a power of two of at least 2 keeps every index inside a half;
// any other count is reported and replaced by the default.
TEST(DcodeCacheSize, EntryCountIsCheckedWhereTheSizeIsSet) {
    const SizeCase cases[] = {
        {"two", 2, 1, false},
        {"eight", 8, 4, false},
        {"default", 4096, 2048, false},
        {"zero", 0, 2048, true},
        {"one", 1, 2048, true},
        {"six", 6, 2048, true},
        {"all ones", 0xFFFFFFFF, 2048, true},
        {"top bit", 0x80000001, 2048, true},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DcodeCache cache(c.entries);
        std::string text = log.Take();
        EXPECT_EQ(text.find("illegal entry count") != std::string::npos, c.reported) << text;
        EXPECT_EQ(cache.sets, c.sets);
        EXPECT_EQ(cache.mask, c.sets - 1);
        EXPECT_EQ(cache.kernel_half, cache.storage);
        EXPECT_EQ(cache.user_half, cache.storage + c.sets);
        EXPECT_EQ(cache.end, cache.storage + 2 * c.sets);
        EXPECT_EQ(cache.current, cache.kernel_half);
        // The highest address still lands in the last set of the half searched.
        EXPECT_EQ(cache.SetOf(0xFFFFFFFE), cache.current + c.sets - 1);
        for (const DcodeCache::Set* set = cache.storage; set != cache.end; ++set) {
            ASSERT_TRUE(IsEmpty(cache, set)) << set - cache.storage;
        }
    }
}

// A fresh set fills way 1 first (the state says way 0 was used last), then way 0; after that the
// way not used most recently goes, and the record it held is reset for the new address.
TEST_F(DcodeCacheTest, TwoWaySetFillsWayOneFirstAndEvictsTheLeastRecentlyUsed) {
    const uint32_t a = 0x1000, b = a + kSetStride, c = a + 2 * kSetStride;
    DcodeCache::Set* set = cache_.SetOf(a);
    ASSERT_EQ(cache_.SetOf(b), set);
    ASSERT_EQ(cache_.SetOf(c), set);

    DcodeCache::Probe first = cache_.Lookup(a);
    EXPECT_FALSE(first.hit);
    EXPECT_EQ(first.record, &set->ways[1].record);
    EXPECT_EQ(set->tag1, a);
    first.record->opcode = OpCode::add;

    DcodeCache::Probe second = cache_.Lookup(b);
    EXPECT_FALSE(second.hit);
    EXPECT_EQ(second.record, &set->ways[0].record);
    EXPECT_EQ(set->tag0, b);

    // Touching a makes b the victim of c.
    DcodeCache::Probe again = cache_.Lookup(a);
    EXPECT_TRUE(again.hit);
    EXPECT_EQ(again.record, first.record);
    EXPECT_EQ(again.record->opcode, OpCode::add);

    EXPECT_FALSE(cache_.Lookup(c).hit);
    EXPECT_EQ(set->tag0, c);
    EXPECT_EQ(set->tag1, a);

    // Now a is the way not used most recently; its record comes back reset.
    DcodeCache::Probe back = cache_.Lookup(b);
    EXPECT_FALSE(back.hit);
    EXPECT_EQ(back.record, &set->ways[1].record);
    EXPECT_EQ(back.record->opcode, OpCode::exception);
    EXPECT_EQ(set->tag0, c);
    EXPECT_EQ(set->tag1, b);
    EXPECT_FALSE(cache_.Lookup(a).hit);
}

// Each mode searches its own half; switching keeps what either half decoded.
TEST_F(DcodeCacheTest, ModesSearchSeparateHalvesAndSwitchingEmptiesNothing) {
    const uint32_t pc = 0x2000;
    DcodeCache::Probe kernel = cache_.Lookup(pc);
    ASSERT_FALSE(kernel.hit);
    EXPECT_GE(kernel.record, &cache_.kernel_half->ways[0].record);
    EXPECT_LT(static_cast<void*>(kernel.record), static_cast<void*>(cache_.user_half));

    cache_.SelectMode(DcodeCache::kUserMode);
    EXPECT_EQ(cache_.current, cache_.user_half);
    DcodeCache::Probe user = cache_.Lookup(pc);
    EXPECT_FALSE(user.hit);
    EXPECT_NE(user.record, kernel.record);
    EXPECT_TRUE(cache_.Lookup(pc).hit);

    cache_.SelectMode(DcodeCache::kKernelMode);
    EXPECT_EQ(cache_.current, cache_.kernel_half);
    DcodeCache::Probe back = cache_.Lookup(pc);
    EXPECT_TRUE(back.hit);
    EXPECT_EQ(back.record, kernel.record);
}

struct FillCase {
    const char* name;
    bool page_cached;
    bool cacheable;
    size_t fetches; // over three executions at one address
    bool kept;
};

// A hit is trusted only while the fetch table maps the page; a fetch that is not cacheable (or
// failed) is executed once and leaves the cache, in both halves.
TEST_F(DcodeCacheTest, LookupAndFillFetchesOnlyWhatItMayNotTrust) {
    const FillCase cases[] = {
        {"cached page, cacheable", true, true, 1, true},
        {"page dropped from the fetch table", false, true, 3, true},
        {"not cacheable", true, false, 3, false},
    };
    const uint32_t pc = 0x3004;
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        DcodeCache cache(kEntries);
        // The same address decoded in user mode must go too when the fetch is not cacheable.
        cache.SelectMode(DcodeCache::kUserMode);
        cache.Lookup(pc);
        cache.SelectMode(DcodeCache::kKernelMode);

        FakeFetcher fetcher{c.page_cached, c.cacheable, {}};
        Dcode* first = cache.LookupAndFill(pc, fetcher);
        for (int i = 0; i < 2; ++i) {
            Dcode* record = cache.LookupAndFill(pc, fetcher);
            EXPECT_EQ(record->opcode, OpCode::add);
            EXPECT_EQ(record->imm1, pc);
            if (c.kept) {
                EXPECT_EQ(record, first);
            }
        }
        EXPECT_EQ(fetcher.fetched.size(), c.fetches);
        EXPECT_EQ(Holds(cache, DcodeCache::kKernelMode, pc), c.kept);
        EXPECT_EQ(Holds(cache, DcodeCache::kUserMode, pc), c.kept);
    }
}

// Emptying all: both halves lose every address, replacement states stay, and a later look-up
// never reuses an earlier decode.
TEST_F(DcodeCacheTest, InvalidateAllEmptiesBothHalvesAndKeepsReplacementState) {
    const uint32_t a = 0x4000, b = a + kSetStride;
    FakeFetcher fetcher;
    cache_.LookupAndFill(a, fetcher);
    cache_.LookupAndFill(b, fetcher);
    cache_.SelectMode(DcodeCache::kUserMode);
    cache_.LookupAndFill(a, fetcher);
    cache_.SelectMode(DcodeCache::kKernelMode);
    DcodeCache::Set* set = cache_.SetOf(a);
    const uint8_t state = *set->lru.GetState();

    cache_.InvalidateAll();
    for (const DcodeCache::Set* s = cache_.storage; s != cache_.end; ++s) {
        ASSERT_EQ(s->tag0, DcodeCache::kEmptyTag);
        ASSERT_EQ(s->tag1, DcodeCache::kEmptyTag);
    }
    EXPECT_EQ(*set->lru.GetState(), state);

    DcodeCache::Probe probe = cache_.Lookup(a);
    EXPECT_FALSE(probe.hit);
    EXPECT_EQ(probe.record->opcode, OpCode::exception);
    fetcher.fetched.clear();
    cache_.LookupAndFill(b, fetcher);
    EXPECT_EQ(fetcher.fetched, std::vector<uint32_t>{b});
}

// Emptying one address takes it from both halves and leaves the other way of its set.
TEST_F(DcodeCacheTest, InvalidateAddressEmptiesItInBothHalvesOnly) {
    const uint32_t a = 0x5000, b = a + kSetStride;
    for (uint32_t mode : {DcodeCache::kKernelMode, DcodeCache::kUserMode}) {
        cache_.SelectMode(mode);
        cache_.Lookup(a);
        cache_.Lookup(b);
    }
    cache_.SelectMode(DcodeCache::kKernelMode);
    cache_.Invalidate(a);
    for (uint32_t mode : {DcodeCache::kKernelMode, DcodeCache::kUserMode}) {
        SCOPED_TRACE(mode);
        EXPECT_FALSE(Holds(cache_, mode, a));
        EXPECT_TRUE(Holds(cache_, mode, b));
    }
}

struct PageCase {
    const char* name;
    uint32_t entries;
    uint32_t page_size;
    uint32_t page;                // any address inside the page
    std::vector<uint32_t> inside; // addresses of the page to fill
    std::vector<uint32_t> outside;
};

// Emptying a page takes every address of the page, and those of the last bytes before it whose
// instruction may end in it, from both halves and nothing else, also when the page is larger
// than a half and when it ends at the top of the address space.
TEST(DcodeCachePage, InvalidatePageEmptiesExactlyThePageInBothHalves) {
    // clang-format off
    const PageCase cases[] = {
        {"small page",               kEntries, 0x1000, 0x1234,     {0x1000, 0x1002, 0x1FFE, 0x1008, 0x0FFE}, {0x0FEC, 0x2002}},
        {"page wider than a half",   kEntries, 0x2000, 0x6000,     {0x6000, 0x6010, 0x7FFE, 0x5FF2},         {0x5FEE, 0x8002, 0x8004}},
        {"page smaller than a half", 4096,     0x0100, 0x20080,    {0x20000, 0x200FE, 0x1FFFE},              {0x1FFEE, 0x20100}},
        {"top page",                 kEntries, 0x1000, 0xFFFFFFFE, {0xFFFFF000, 0xFFFFFFFE, 0xFFFFEFFE},     {0xFFFFEFEC, 0x0000}},
        {"first page",               kEntries, 0x1000, 0x0,        {0x0000, 0x0FFE, 0xFFFFFFFE},             {0x1000, 0xFFFFFFEC}},
        {"reach before the page",    4096,     0x1000, 0x3000,     {0x3000, 0x2FFE, 0x2FF0},                 {0x2FEE, 0x4000}},
    };
    // clang-format on
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        DcodeCache cache(c.entries);
        // No set of a row holds more than two of its addresses, so no fill evicts another.
        for (uint32_t mode : {DcodeCache::kKernelMode, DcodeCache::kUserMode}) {
            cache.SelectMode(mode);
            for (const std::vector<uint32_t>* list : {&c.inside, &c.outside}) {
                for (uint32_t pc : *list) {
                    cache.Lookup(pc);
                }
            }
        }
        for (uint32_t mode : {DcodeCache::kKernelMode, DcodeCache::kUserMode}) {
            for (const std::vector<uint32_t>* list : {&c.inside, &c.outside}) {
                for (uint32_t pc : *list) {
                    ASSERT_TRUE(Holds(cache, mode, pc)) << std::hex << pc;
                }
            }
        }
        cache.InvalidatePage(c.page, c.page_size);
        for (uint32_t mode : {DcodeCache::kKernelMode, DcodeCache::kUserMode}) {
            for (uint32_t pc : c.inside) {
                EXPECT_FALSE(Holds(cache, mode, pc)) << std::hex << pc << " mode " << mode;
            }
            for (uint32_t pc : c.outside) {
                EXPECT_TRUE(Holds(cache, mode, pc)) << std::hex << pc << " mode " << mode;
            }
        }
    }
}

// A page size that is no power of two cannot name a page; it is reported and everything goes,
// so no stale decode survives.
TEST_F(DcodeCacheTest, InvalidatePageWithIllegalSizeEmptiesEverything) {
    cache_.Lookup(0x1000);
    cache_.Lookup(0x9000);
    LogCapture log;
    cache_.InvalidatePage(0x1000, 0x1800);
    EXPECT_NE(log.Take().find("illegal page size"), std::string::npos);
    EXPECT_FALSE(Holds(cache_, DcodeCache::kKernelMode, 0x1000));
    EXPECT_FALSE(Holds(cache_, DcodeCache::kKernelMode, 0x9000));
}

struct BuildCase {
    const char* name;
    uint32_t entries;
    uint32_t mode;
    std::vector<uint32_t> addresses; // none shares a set with another
};

// The sets come into use a group at a time as look-ups first miss in them: every address misses
// once with a reset record and then hits, address 0 too, in either half; the sets around stay
// empty; and emptying all takes every address again, wherever it was.
TEST(DcodeCacheBuild, SetsComeIntoUseOnTheirFirstMissAndEmptyLikeTheRest) {
    // clang-format off
    const BuildCase cases[] = {
        {"address 0, kernel half",           DcodeCache::kDefaultEntries, DcodeCache::kKernelMode, {0x0}},
        {"address 0, user half",             DcodeCache::kDefaultEntries, DcodeCache::kUserMode,   {0x0}},
        {"sets at and across group borders", DcodeCache::kDefaultEntries, DcodeCache::kKernelMode, {0x16, 0x18, 0x1A, 0x2E, 0x30}},
        {"sets far apart",                   DcodeCache::kDefaultEntries, DcodeCache::kUserMode,   {0x2, 0x5A0, 0x1FFE, 0x3000}},
        {"top of the address space",         DcodeCache::kDefaultEntries, DcodeCache::kKernelMode, {0xFFFFFFFE, 0xFFFFF002}},
        {"small cache, every set",           kEntries,                    DcodeCache::kUserMode,   {0x0, 0x2, 0x4, 0x6}},
    };
    // clang-format on
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        DcodeCache cache(c.entries);
        cache.SelectMode(c.mode);
        FakeFetcher fetcher;
        for (uint32_t pc : c.addresses) {
            EXPECT_EQ(cache.LookupAndFill(pc, fetcher)->opcode, OpCode::add);
            EXPECT_TRUE(cache.Lookup(pc).hit) << std::hex << pc;
        }
        EXPECT_EQ(fetcher.fetched, c.addresses) << "each address missed once";
        size_t held = 0;
        for (const DcodeCache::Set* set = cache.storage; set != cache.end; ++set) {
            held += IsEmpty(cache, set) ? 0 : 1;
        }
        EXPECT_EQ(held, c.addresses.size());

        cache.InvalidateAll();
        for (const DcodeCache::Set* set = cache.storage; set != cache.end; ++set) {
            ASSERT_TRUE(IsEmpty(cache, set)) << set - cache.storage;
        }
        for (uint32_t pc : c.addresses) {
            DcodeCache::Probe probe = cache.Lookup(pc);
            EXPECT_FALSE(probe.hit) << std::hex << pc;
            EXPECT_EQ(probe.record->opcode, OpCode::exception) << "the earlier decode is not reused";
        }
    }
}

// Pages of the sets that no look-up reached are never written, not by building the cache nor by
// emptying it: a run pays only for the sets its code uses.
TEST(DcodeCacheBuild, OnlyThePagesOfUsedSetsAreWritten) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    DcodeCache cache;
    const size_t bytes = static_cast<size_t>(cache.end - cache.storage) * sizeof(DcodeCache::Set);
    const auto resident = [&] {
        std::vector<unsigned char> pages((bytes + page - 1) / page);
        EXPECT_EQ(mincore(cache.storage, bytes, pages.data()), 0);
        size_t count = 0;
        for (unsigned char p : pages) {
            count += p & 1u;
        }
        return count;
    };
    // The first set of each half, at most two pages each.
    const size_t fresh = resident();
    EXPECT_LE(fresh, 4u);
    cache.InvalidateAll();
    cache.Invalidate(0x1234);
    cache.InvalidatePage(0x8000, 0x1000);
    EXPECT_EQ(resident(), fresh);
    for (uint32_t pc : {0x5A0u, 0x5A2u, 0x5A4u}) {
        cache.Lookup(pc);
    }
    const size_t used = resident();
    EXPECT_GT(used, fresh);
    EXPECT_LE(used, fresh + 2);
    cache.InvalidateAll();
    EXPECT_EQ(resident(), used);
}

// A link's key keeps the generation below the two mark bits of a link into a set of two
// records, so the generation starts again before it reaches them; every link made before then
// ends, those of the records and the entry's alike.
TEST_F(DcodeCacheTest, GenerationsStartAgainBelowTheMarkBits) {
    const uint32_t pc = 0x100;
    Dcode* record = cache_.Lookup(pc).record;
    DcodeCache::Link* link = DcodeCache::LinkAfter(record);
    DcodeCache::Link* entry = DcodeCache::LinkAfter(cache_.EntryRecord());
    cache_.generation = 0x3FFFFFFF;
    *link = {cache_.KeyOf(pc), record, nullptr};
    *entry = *link;
    EXPECT_EQ(cache_.KeyOf(pc) & (DcodeCache::kMarkWay0 | DcodeCache::kMarkWay1), 0u);
    cache_.EndLinks();
    EXPECT_EQ(cache_.generation, 1u);
    EXPECT_EQ(cache_.KeyOf(pc) & (DcodeCache::kMarkWay0 | DcodeCache::kMarkWay1), 0u);
    for (const DcodeCache::Link* ended : {link, entry}) {
        EXPECT_NE(ended->key, cache_.KeyOf(pc));
        EXPECT_NE(ended->key & ~(DcodeCache::kMarkWay0 | DcodeCache::kMarkWay1), cache_.KeyOf(pc))
            << "not as a link into a set of two records either";
    }
}

} // namespace

} // namespace dcode_cache_test
