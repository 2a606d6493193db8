// The run loop's look-up of block entries: profiling through the block cache records what
// profiling through the page maps records, across dispatches and removals, and a page that is
// emptied leaves nothing of its entries in the cache.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "translate/FakeTranslationCore.h"
#include "translate/profile/PhysicalProfile.h"

namespace kestro::profile {
namespace {

using translate::testing::FakeTranslationCore;

constexpr uint32_t kNoInterrupt = 19;

// One step of a run: a block at `pa` in `context`, or a dispatch's clearing of the interval
// (pa 0), or the removal of the touched page of `pa` (context kRemoveTouched).
struct Step {
    uint64_t pa;
    uint32_t context = kNoInterrupt;
};
constexpr uint32_t kRemoveTouched = 100;

// What a profile holds of its interval: touched pages, and per page its touched blocks and edges.
using Interval = std::vector<std::pair<std::set<uint64_t>, std::multiset<std::pair<uint64_t, uint64_t>>>>;

Interval IntervalOf(const PhysicalProfile& profile) {
    Interval interval;
    for (const auto& [key, page] : profile.touched_pages()) {
        std::set<uint64_t> touched;
        for (const BlockEntry* entry : page->touched()) {
            touched.insert(entry->physical_address);
        }
        std::multiset<std::pair<uint64_t, uint64_t>> edges;
        for (const auto& [source, entry] : page->edges()) {
            edges.emplace(source, entry->physical_address);
        }
        interval.emplace_back(touched, edges);
    }
    return interval;
}

class BlockEntryCacheTest : public ::testing::Test {
protected:
    BlockEntryCacheTest() {
        for (PhysicalProfile* profile : {&maps_, &cached_}) {
            profile->Construct(PhysicalProfile::kCacheSlots, core_.GetPageArch());
        }
    }

    void Apply(const Step& step) {
        for (PhysicalProfile* profile : {&maps_, &cached_}) {
            if (step.pa == 0) {
                profile->ClearTouchedPages();
            } else if (step.context == kRemoveTouched) {
                profile->RemoveTouchedPage(step.pa);
            } else if (profile == &maps_) {
                PageProfile* page = profile->FindOrCreatePage(step.pa);
                profile->Profile(profile->FindOrCreateEntry(page, step.pa, static_cast<uint32_t>(step.pa)),
                                 step.context);
            } else {
                profile->Profile(profile->FindOrCreateBlock(step.pa, static_cast<uint32_t>(step.pa)),
                                 step.context);
            }
        }
    }

    FakeTranslationCore core_;
    PhysicalProfile maps_;
    PhysicalProfile cached_;
};

TEST_F(BlockEntryCacheTest, ProfilingThroughTheCacheRecordsWhatTheMapsRecord) {
    // A join (0x2040) reached from three blocks in turn, a loop between two blocks, an interrupt
    // context in between, a block of another page, dispatches and a touched-page removal; each
    // pattern twice so that what the cache remembers of the first interval meets the second.
    const std::vector<Step> pattern = {
        {0x2000},    {0x2040}, {0x2010},    {0x2040}, {0x2020},
        {0x2040},    {0x2000}, {0x2040},    {0x2010}, {0x2040},
        {0x2080, 3}, {0x2040}, {0x2080, 3}, {0x4000}, {0x2040},
        {0x2000},    {0x2040}, {0x2000},    {0x2040}, {0x2040, kRemoveTouched},
        {0x2000},    {0x2040}, {0x2000},    {0},      {0x2040},
        {0x2000},    {0x2040}, {0x2010},    {0x2040},
    };
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < pattern.size(); ++i) {
            Apply(pattern[i]);
            ASSERT_EQ(IntervalOf(cached_), IntervalOf(maps_)) << "round " << round << ", step " << i;
            ASSERT_EQ(cached_.follow_bits(), maps_.follow_bits());
        }
    }
}

TEST_F(BlockEntryCacheTest, AnEmptiedPageLeavesNoEntryInTheCache) {
    BlockEntryCache::Slot& first = cached_.FindOrCreateBlock(0x2000, 0x2000);
    first.entry->count = 7;
    cached_.FindOrCreateBlock(0x4010, 0x4010);
    ASSERT_EQ(cached_.FindBlock(0x2000), &first);
    EXPECT_EQ(cached_.FindBlock(0x2008), nullptr);

    // The page of the entry goes: the cache forgets every slot, and a new entry starts afresh.
    EXPECT_FALSE(cached_.RemovePageProfileAndNativeCode(core_, 0x2000));
    EXPECT_EQ(cached_.FindBlock(0x2000), nullptr);
    ASSERT_NE(cached_.FindBlock(0x4010), nullptr) << "an entry that remains is found again";
    EXPECT_EQ(cached_.FindOrCreateBlock(0x2000, 0x2000).entry->count, 0u);

    cached_.RemoveAllProfileAndNativeCode(core_);
    EXPECT_EQ(cached_.FindBlock(0x2000), nullptr);
    EXPECT_EQ(cached_.FindBlock(0x4010), nullptr);
}

TEST_F(BlockEntryCacheTest, AnAddressFoundWithoutABlockIsFoundOnceOneIsMade) {
    // The look-up remembers where it found no block; every way of making one there, before and
    // after the page is emptied, must be seen by the next look-up.
    const std::vector<std::pair<const char*, bool>> makers = {{"through the block cache", true},
                                                              {"in the page, past the cache", false}};
    for (const auto& [name, through_cache] : makers) {
        SCOPED_TRACE(name);
        PhysicalProfile profile;
        profile.Construct(PhysicalProfile::kCacheSlots, core_.GetPageArch());
        const auto make = [&, through_cache = through_cache](uint64_t pa) {
            if (through_cache) {
                profile.FindOrCreateBlock(pa, static_cast<uint32_t>(pa));
            } else {
                profile.FindOrCreateEntry(profile.FindOrCreatePage(pa), pa, static_cast<uint32_t>(pa));
            }
        };
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(profile.FindBlock(0x2000), nullptr);
            EXPECT_EQ(profile.FindBlock(0x2000), nullptr) << "asked again";
            // Another address whose record shares the slot, and one of the same page.
            EXPECT_EQ(profile.FindBlock(0x2080), nullptr);
            make(0x2010);
            make(0x2000);
            const BlockEntryCache::Slot* found = profile.FindBlock(0x2000);
            ASSERT_NE(found, nullptr) << "round " << round;
            EXPECT_EQ(found->entry->physical_address, 0x2000u);
            EXPECT_EQ(profile.FindBlock(0x2080), nullptr);
            make(0x2080);
            EXPECT_NE(profile.FindBlock(0x2080), nullptr);
            // Emptied, the page has no block until one is made again.
            profile.RemovePageProfileAndNativeCode(core_, 0x2000);
        }
    }
}

// A fresh cache's slots are zero bytes, whose key is address 0: no address finds a block before
// one is made there, address 0 and those sharing its slot included, and each is found after.
TEST_F(BlockEntryCacheTest, AFreshCacheFindsNoBlockUntilOneIsMade) {
    const uint64_t addresses[] = {0x0, 0x2000, 0x1FFE, 0x10000, 0x4002};
    for (uint64_t pa : addresses) {
        SCOPED_TRACE(pa);
        PhysicalProfile profile;
        profile.Construct(PhysicalProfile::kCacheSlots, core_.GetPageArch());
        EXPECT_EQ(profile.FindBlock(pa), nullptr);
        BlockEntryCache::Slot& made = profile.FindOrCreateBlock(pa, static_cast<uint32_t>(pa));
        EXPECT_EQ(made.entry->physical_address, pa);
        EXPECT_EQ(profile.FindBlock(pa), &made);
        for (uint64_t other : addresses) {
            if (other != pa) {
                EXPECT_EQ(profile.FindBlock(other), nullptr) << other;
            }
        }
    }
}

} // namespace
} // namespace kestro::profile
