// The block profile of fast mode: hot thresholds, work units of hot pages, and what removal
// does to profiled and queued blocks.
#include "translate/profile/PhysicalProfile.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <valarray>
#include <vector>

#include "arch/conf/SimOptions.h"
#include "translate/FakeTranslationCore.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::profile::physical_profile_test {
namespace {

using translate::BasicBlock;
using translate::TranslationModule;
using translate::TranslationWorkUnit;
using translate::testing::FakeTranslationCore;

constexpr uint32_t kNoInterrupt = 19;

// A dispatch as the run loop makes it at the current threshold: the units formed, owned here.
std::vector<std::unique_ptr<TranslationWorkUnit>> FormUnits(FakeTranslationCore& core,
                                                            PhysicalProfile& profile) {
    std::valarray<TranslationWorkUnit*> slots(static_cast<TranslationWorkUnit*>(nullptr),
                                              profile.touched_pages().size());
    const uint32_t n =
        profile.CreateCompilationUnits(core, slots, PhysicalProfile::GetCurrentHotspotThreshold(core));
    std::vector<std::unique_ptr<TranslationWorkUnit>> owned;
    for (uint32_t i = 0; i < n; ++i) {
        owned.emplace_back(slots[i]);
    }
    return owned;
}

class PhysicalProfileTest : public ::testing::Test {
protected:
    PhysicalProfileTest() { profile_.Construct(PhysicalProfile::kCacheSlots, core_.GetPageArch()); }

    // What the run loop does after interpreting a block of `size` bytes, `times` times.
    BlockEntry* Run(uint64_t pa, uint32_t va, uint32_t size, uint32_t times = 1,
                    uint32_t context = kNoInterrupt) {
        return RunIn(profile_, pa, va, size, times, context);
    }
    BlockEntry* RunIn(PhysicalProfile& profile, uint64_t pa, uint32_t va, uint32_t size, uint32_t times = 1,
                      uint32_t context = kNoInterrupt) {
        PageProfile* page = profile.FindOrCreatePage(pa);
        BlockEntry* entry = profile.FindOrCreateEntry(page, pa, va);
        for (uint32_t i = 0; i < times; ++i) {
            if (entry->state == BlockEntry::kProfiling) {
                entry->count += 1;
                if (entry->size == 0 || size < entry->size) {
                    entry->size = size;
                }
                profile.Profile(entry, context);
            }
        }
        return entry;
    }

    // The units of a dispatch at the current threshold, owned by the caller.
    std::vector<std::unique_ptr<TranslationWorkUnit>> Dispatch() { return DispatchFrom(profile_); }
    std::vector<std::unique_ptr<TranslationWorkUnit>> DispatchFrom(PhysicalProfile& profile) {
        return FormUnits(core_, profile);
    }

    FakeTranslationCore core_;
    PhysicalProfile profile_;
};

TEST_F(PhysicalProfileTest, ThresholdFollowsTheQueueLength) {
    const struct {
        uint32_t queued;
        uint32_t threshold;
    } rows[] = {{0, 4},   {16, 4},   {17, 8},   {31, 8},   {32, 16},    {48, 32},
                {64, 64}, {80, 128}, {95, 128}, {96, 256}, {1000, 256}, {0xFFFFFFFF, 256}};
    for (const auto& row : rows) {
        core_.queued = row.queued;
        EXPECT_EQ(PhysicalProfile::GetCurrentHotspotThreshold(core_), row.threshold) << row.queued;
    }
}

TEST_F(PhysicalProfileTest, ABlockIsHotOnlyAboveTheThreshold) {
    Run(0x2000, 0x2000, 8, 4);
    EXPECT_FALSE(profile_.FindPage(0x2000)->HasHotspots(4));
    EXPECT_TRUE(Dispatch().empty());
    // The count survives the interval of a page without a hot block.
    Run(0x2000, 0x2000, 8, 1);
    EXPECT_TRUE(profile_.FindPage(0x2000)->HasHotspots(4));
}

TEST_F(PhysicalProfileTest, AHotPageBecomesOneUnitOfItsHotBlocks) {
    // A hot loop A -> B -> A in one page, a cold block C in it, and a cold page elsewhere.
    for (int i = 0; i < 6; ++i) {
        Run(0x2000, 0x2000, 8);
        Run(0x2010, 0x2010, 12);
    }
    Run(0x2100, 0x2100, 4);
    Run(0x8000, 0x8000, 4);
    auto units = Dispatch();
    ASSERT_EQ(units.size(), 1u);
    const TranslationWorkUnit& unit = *units[0];
    ASSERT_EQ(unit.blocks().size(), 2u);
    EXPECT_EQ(unit.hotness(), 12u);
    EXPECT_EQ(unit.interval(), core_.dispatches);
    ASSERT_NE(unit.module(), nullptr);
    EXPECT_EQ(unit.module()->page_key(), 0x2000u);

    auto block = unit.blocks().begin();
    EXPECT_EQ((*block)->virtual_address(), 0x2000u);
    EXPECT_EQ((*block)->instructions().size(), 2u);
    EXPECT_EQ((*block)->successors(), (std::set<uint32_t>{0x2010}));
    ++block;
    EXPECT_EQ((*block)->instructions().size(), 3u);
    // The cold successor stays a successor; the unit leaves to it.
    EXPECT_EQ((*block)->successors(), (std::set<uint32_t>{0x2000, 0x2100}));

    const PageProfile* page = profile_.FindPage(0x2000);
    for (uint64_t pa : {0x2000u, 0x2010u}) {
        const BlockEntry* entry = page->Find(pa);
        EXPECT_EQ(entry->state, BlockEntry::kQueued) << pa;
        EXPECT_EQ(entry->count, 0u);
        EXPECT_EQ(entry->module, unit.module());
    }
    // The cold block is still profiled and keeps its count for a later unit.
    const BlockEntry* cold = page->Find(0x2100);
    EXPECT_EQ(cold->state, BlockEntry::kProfiling);
    EXPECT_EQ(cold->count, 1u);
    EXPECT_EQ(cold->module, nullptr);
    EXPECT_TRUE(profile_.touched_pages().empty());
    EXPECT_EQ(profile_.follow_bits(), 0u);
}

// A unit holds the hottest blocks up to its limit; the others keep their counts and wait, as
// blocks that grow hot while the page's unit is on its way do, until that unit's module is
// settled (translated here); the page's next unit then takes them.
TEST_F(PhysicalProfileTest, APageHasOneUnitOnItsWayAtATimeOfItsHottestBlocks) {
    constexpr uint32_t kBlocks = 20;
    constexpr uint32_t kMostBlocks = 16;
    // Block i runs 5 + i times: the four coolest are 0x2000 to 0x2030.
    for (uint32_t i = 0; i < kBlocks; ++i) {
        Run(0x2000 + 0x10 * i, 0x2000 + 0x10 * i, 8, 5 + i);
    }
    auto first = Dispatch();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0]->blocks().size(), kMostBlocks);
    EXPECT_EQ((*first[0]->blocks().begin())->virtual_address(), 0x2040u);
    const PageProfile* page = profile_.FindPage(0x2000);
    for (uint32_t i = 0; i < 4; ++i) {
        const BlockEntry* entry = page->Find(0x2000 + 0x10 * i);
        EXPECT_EQ(entry->state, BlockEntry::kProfiling) << i;
        EXPECT_EQ(entry->count, 5 + i) << i;
    }
    EXPECT_TRUE(page->HasModuleInFlight());

    // While the first unit waits for its code, nothing of the page is dispatched.
    for (uint32_t i = 0; i < 4; ++i) {
        Run(0x2000 + 0x10 * i, 0x2000 + 0x10 * i, 8);
    }
    EXPECT_TRUE(Dispatch().empty());
    EXPECT_EQ(page->Find(0x2000)->count, 6u);

    TranslationModule* module = first[0]->module();
    module->set_entry_point(reinterpret_cast<translate::NativeFunction>(&core_));
    module->SetFlags(TranslationModule::kTranslated);
    first[0]->set_loaded(1);
    EXPECT_FALSE(page->HasModuleInFlight());
    for (uint32_t i = 0; i < 4; ++i) {
        Run(0x2000 + 0x10 * i, 0x2000 + 0x10 * i, 8);
    }
    auto second = Dispatch();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->blocks().size(), 4u);
    EXPECT_EQ(second[0]->hotness(), 7u + 8 + 9 + 10);
    EXPECT_EQ(page->modules().size(), 2u);
}

// A unit's blocks keep their instructions until the unit's full compile, which a short run never
// reaches: their records share the unit's memory, which grows with what they need, rather
// than each block taking chunks of its own, mostly unused.
TEST_F(PhysicalProfileTest, TheBlocksOfAUnitShareItsMemory) {
    const struct {
        uint32_t blocks;
        uint32_t bytes;
    } rows[] = {{1, 4}, {3, 8}, {16, 8}, {16, 28}};
    for (const auto& row : rows) {
        PhysicalProfile profile;
        profile.Construct(PhysicalProfile::kCacheSlots, core_.GetPageArch());
        for (uint32_t i = 0; i < row.blocks; ++i) {
            RunIn(profile, 0x4000 + 0x40 * i, 0x4000 + 0x40 * i, row.bytes, 6);
        }
        auto units = DispatchFrom(profile);
        ASSERT_EQ(units.size(), 1u) << row.blocks;
        TranslationWorkUnit& unit = *units[0];
        ASSERT_EQ(unit.blocks().size(), row.blocks);
        size_t records = 0;
        for (const BasicBlock* block : unit.blocks()) {
            records += block->instructions().size();
            for (const translate::Instruction* instruction : block->instructions()) {
                EXPECT_EQ(instruction->dcode()->size, 4u) << row.blocks << " " << row.bytes;
            }
        }
        EXPECT_EQ(records, size_t{row.blocks} * row.bytes / 4);
        // Each chunk is larger than all before it, and together they hold the records.
        const size_t needed = records * sizeof(translate::Instruction);
        const size_t newest = unit.zone()->head_size();
        EXPECT_GE(2 * newest, needed) << row.blocks << " " << row.bytes;
        EXPECT_LE(newest, 2 * needed + util::Zone::kMinimumChunkSize) << row.blocks << " " << row.bytes;
    }
}

// A page's first unit is small, so that its first code comes soon; once the page has had a
// unit, its next ones take up to 64 blocks, the hottest first, so that a hot page's code is a
// few units and not one per 16 blocks. The limit is the page's own: another page's first unit
// in the same dispatch is small again.
TEST_F(PhysicalProfileTest, APageSeenAgainMakesLargerUnits) {
    constexpr uint32_t kFirstMost = 16;
    constexpr uint32_t kLaterMost = 64;
    // Page 0x2000: 20 hot blocks, the four coolest wait.
    for (uint32_t i = 0; i < 20; ++i) {
        Run(0x2000 + 0x10 * i, 0x2000 + 0x10 * i, 8, 5 + i);
    }
    auto first = Dispatch();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->blocks().size(), kFirstMost);
    first[0]->module()->set_entry_point(reinterpret_cast<translate::NativeFunction>(&core_));
    first[0]->module()->SetFlags(TranslationModule::kTranslated);
    first[0]->set_loaded(1);

    // Then 70 more of page 0x2000 (block i runs 10 + i times) beside the 4 that waited, and
    // a new page 0xA000 with 20 hot blocks.
    for (uint32_t i = 0; i < 4; ++i) {
        Run(0x2000 + 0x10 * i, 0x2000 + 0x10 * i, 8);
    }
    for (uint32_t i = 0; i < 70; ++i) {
        Run(0x2400 + 0x10 * i, 0x2400 + 0x10 * i, 8, 10 + i);
    }
    for (uint32_t i = 0; i < 20; ++i) {
        Run(0xA000 + 0x10 * i, 0xA000 + 0x10 * i, 8, 5 + i);
    }
    auto second = Dispatch();
    ASSERT_EQ(second.size(), 2u);
    const TranslationWorkUnit& again = *second[0];
    const TranslationWorkUnit& fresh = *second[1];
    ASSERT_EQ(again.blocks().size(), kLaterMost);
    EXPECT_EQ(fresh.blocks().size(), kFirstMost);
    // The 64 hottest of page 0x2000 are its last 64 new blocks: the four that waited (6 to 9
    // runs) and the six coolest new ones (10 to 15) stay profiled with their counts.
    EXPECT_EQ((*again.blocks().begin())->virtual_address(), 0x2400u + 0x10 * 6);
    const PageProfile* page = profile_.FindPage(0x2000);
    for (uint32_t i = 0; i < 6; ++i) {
        const BlockEntry* entry = page->Find(0x2400 + 0x10 * i);
        EXPECT_EQ(entry->state, BlockEntry::kProfiling) << i;
        EXPECT_EQ(entry->count, 10 + i) << i;
    }
    EXPECT_EQ(page->Find(0x2000)->state, BlockEntry::kProfiling);
    EXPECT_EQ((*fresh.blocks().begin())->virtual_address(), 0xA040u);

    // New code in the page (all of its profile and code removed) starts small again.
    EXPECT_TRUE(profile_.RemovePageProfileAndNativeCode(core_, 0x2000));
    for (uint32_t i = 0; i < 20; ++i) {
        Run(0x2000 + 0x10 * i, 0x2000 + 0x10 * i, 8, 5 + i);
    }
    auto third = Dispatch();
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0]->blocks().size(), kFirstMost);
}

// A zero-overhead loop that grew hot over two intervals: its start went into the page's first
// unit with the set-up before it, its end block into a later one. The later unit takes the
// first unit's blocks too, so that the loop-back stays inside one function, when the loop is
// what the interval ran most; a module holding no end of the loop-back, a loop whose start the
// registry does not know, and a loop end seldom run keep their code.
TEST_F(PhysicalProfileTest, ALoopCutBetweenUnitsIsJoinedInTheNextUnit) {
    constexpr uint32_t kSetUp = 0x2000;    // before the loop, 8 bytes
    constexpr uint32_t kStart = 0x2008;    // the loop's first block, 8 bytes
    constexpr uint32_t kEndBlock = 0x2010; // its last block, 8 bytes, up to the loop end
    constexpr uint32_t kLoopEnd = 0x2018;
    constexpr uint32_t kElsewhere = 0x2100;
    constexpr uint32_t kNew = 0x2200;
    struct Case {
        const char* what;
        uint32_t known_start; // 0: no loop in the registry
        uint32_t end_runs;    // of the loop's end block in its interval of 1024 blocks
        bool joined;
    };
    const Case cases[] = {
        {"the loop's start is known", kStart, 256, true},
        {"the loop end ran seldom", kStart, 255, false},
        {"no loop is known", 0, 1000, false},
        {"the loop end's start is not known", 1, 1000, false},
        {"another loop", 0x2300, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTranslationCore core;
        core.GetTranslationCache().Construct(translate::TranslationCache::kDefaultSlots);
        PhysicalProfile profile;
        profile.Construct(PhysicalProfile::kCacheSlots, core.GetPageArch());
        auto dispatch = [&]() { return FormUnits(core, profile); };
        auto settle = [&](TranslationWorkUnit& unit) {
            unit.module()->set_entry_point(reinterpret_cast<translate::NativeFunction>(&core));
            unit.module()->SetFlags(TranslationModule::kTranslated);
            unit.set_loaded(1);
        };
        if (c.known_start == 1) {
            profile.loops().Add(kLoopEnd, 1);
        } else if (c.known_start != 0) {
            profile.loops().Add(c.known_start == kStart ? kLoopEnd : 0x2400, c.known_start);
        }
        RunIn(profile, kSetUp, kSetUp, 8, 5);
        RunIn(profile, kStart, kStart, 8, 5);
        auto first = dispatch();
        ASSERT_EQ(first.size(), 1u);
        settle(*first[0]);
        TranslationModule* first_module = first[0]->module();
        RunIn(profile, kElsewhere, kElsewhere, 8, 5);
        auto second = dispatch();
        ASSERT_EQ(second.size(), 1u);
        settle(*second[0]);
        TranslationModule* other_module = second[0]->module();
        core.GetTranslationCache().Install(kStart, reinterpret_cast<translate::NativeFunction>(&core));
        core.GetTranslationCache().Install(kElsewhere, reinterpret_cast<translate::NativeFunction>(&core));

        ASSERT_EQ(core.GetSimOptions().fast_trace_size, 1024u);
        BlockEntry* end_block = RunIn(profile, kEndBlock, kEndBlock, 8, c.end_runs);
        end_block->flags = BlockEntry::kFlagLoopEnd;
        RunIn(profile, kNew, kNew, 8, 5);
        auto third = dispatch();
        ASSERT_EQ(third.size(), 1u);
        std::set<uint32_t> addresses;
        for (const BasicBlock* block : third[0]->blocks()) {
            addresses.insert(block->virtual_address());
        }
        const PageProfile* page = profile.FindPage(0x2000);
        if (c.joined) {
            EXPECT_EQ(addresses, (std::set<uint32_t>{kSetUp, kStart, kEndBlock, kNew}));
            // Until the new unit's code is in, the first module's code runs its blocks.
            for (uint32_t va : {kSetUp, kStart}) {
                EXPECT_EQ(page->Find(va)->module, first_module) << va;
            }
            EXPECT_EQ(page->modules().count(first_module), 1u);
            EXPECT_NE(core.GetTranslationCache().Lookup(kStart), nullptr);
            // The block translated twice decodes as often as it is built.
            EXPECT_EQ((*third[0]->blocks().begin())->instructions().size(), 2u);
            // Its code is in: the blocks move to it, and the first module goes.
            settle(*third[0]);
            profile.FindPage(0x2000)->ModuleInstalled(core, profile, third[0]->module());
            for (uint32_t va : {kSetUp, kStart}) {
                const BlockEntry* entry = page->Find(va);
                EXPECT_EQ(entry->state, BlockEntry::kQueued) << va;
                EXPECT_EQ(entry->module, third[0]->module()) << va;
                EXPECT_EQ(entry->size, 8u) << va;
            }
            EXPECT_EQ(page->modules().count(first_module), 0u);
            EXPECT_EQ(core.GetTranslationCache().Lookup(kStart), nullptr);
        } else {
            EXPECT_EQ(addresses, (std::set<uint32_t>{kEndBlock, kNew}));
            EXPECT_EQ(page->Find(kStart)->module, first_module);
            EXPECT_EQ(page->modules().count(first_module), 1u);
            EXPECT_NE(core.GetTranslationCache().Lookup(kStart), nullptr);
        }
        EXPECT_EQ(page->Find(kElsewhere)->module, other_module);
        EXPECT_EQ(page->modules().count(other_module), 1u);
        EXPECT_NE(core.GetTranslationCache().Lookup(kElsewhere), nullptr);
        profile.RemoveAllProfileAndNativeCode(core);
    }
}

// A zero-overhead loop cut between units: its start block A went into a first module (with C),
// its end block B grew hot later. B's unit takes A and C, whose module keeps running them until
// the unit's code is in; whatever removes one of the two modules meanwhile removes both, and a
// unit that never gets its code leaves the earlier module as it was.
TEST_F(PhysicalProfileTest, AJoinedModuleRunsUntilItsReplacementIsInstalled) {
    constexpr uint32_t kA = 0x2000; // the loop start, 8 bytes
    constexpr uint32_t kB = 0x2008; // 8 bytes, up to the loop end
    constexpr uint32_t kLoopEnd = 0x2010;
    constexpr uint32_t kC = 0x2100; // in A's module
    constexpr uint32_t kD = 0x2200; // hot after the replacement was dropped
    enum class Event { kInstalled, kStoreIntoEarlierBlock, kStoreIntoNewBlock, kPageRemoved, kDropped };
    const struct {
        const char* what;
        Event event;
    } cases[] = {
        {"the new unit's code comes", Event::kInstalled},
        {"a store into the earlier module's block", Event::kStoreIntoEarlierBlock},
        {"a store into the new block", Event::kStoreIntoNewBlock},
        {"the page is removed", Event::kPageRemoved},
        {"the new unit goes without code", Event::kDropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTranslationCore core;
        translate::TranslationCache& jumps = core.GetTranslationCache();
        jumps.Construct(translate::TranslationCache::kDefaultSlots);
        PhysicalProfile profile;
        profile.Construct(PhysicalProfile::kCacheSlots, core.GetPageArch());
        auto dispatch = [&]() { return FormUnits(core, profile); };
        const auto code = reinterpret_cast<translate::NativeFunction>(&core);
        auto settle = [&](TranslationWorkUnit& unit) {
            unit.module()->set_entry_point(code);
            unit.module()->SetFlags(TranslationModule::kTranslated);
            unit.set_loaded(1);
        };
        RunIn(profile, kA, kA, 8, 5);
        RunIn(profile, kC, kC, 8, 5);
        auto first = dispatch();
        ASSERT_EQ(first.size(), 1u);
        settle(*first[0]);
        TranslationModule* earlier = first[0]->module();
        PageProfile* page = profile.FindPage(kA);
        page->Find(kA)->state = BlockEntry::kInstalled;
        jumps.Install(kA, code);
        jumps.Install(kC, code);

        profile.loops().Add(kLoopEnd, kA);
        // A quarter of the interval's blocks.
        RunIn(profile, kB, kB, 8, 256)->flags = BlockEntry::kFlagLoopEnd;
        auto second = dispatch();
        ASSERT_EQ(second.size(), 1u);
        TranslationModule* joined = second[0]->module();
        std::set<uint32_t> addresses;
        for (const BasicBlock* block : second[0]->blocks()) {
            addresses.insert(block->virtual_address());
        }
        EXPECT_EQ(addresses, (std::set<uint32_t>{kA, kB, kC}));
        // Meanwhile A and C run the earlier code.
        EXPECT_EQ(page->Find(kA)->module, earlier);
        EXPECT_EQ(page->Find(kA)->state, BlockEntry::kInstalled);
        EXPECT_EQ(page->Find(kC)->module, earlier);
        EXPECT_EQ(page->Find(kB)->module, joined);
        EXPECT_EQ(jumps.Lookup(kA), code);
        EXPECT_EQ(page->modules(), (std::set<TranslationModule*>{earlier, joined}));

        switch (c.event) {
        case Event::kInstalled:
            settle(*second[0]);
            page->ModuleInstalled(core, profile, joined);
            for (uint32_t va : {kA, kB, kC}) {
                EXPECT_EQ(page->Find(va)->module, joined) << va;
                EXPECT_EQ(page->Find(va)->state, BlockEntry::kQueued) << va;
            }
            EXPECT_EQ(page->modules(), (std::set<TranslationModule*>{joined}));
            EXPECT_EQ(jumps.Lookup(kA), nullptr);
            EXPECT_EQ(jumps.Lookup(kC), nullptr);
            // The blocks are the new module's: a store into A now removes B's code too.
            EXPECT_TRUE(profile.RemoveProfileAndNativeCode(core, kA + 4));
            EXPECT_EQ(page->Find(kB)->state, BlockEntry::kProfiling);
            EXPECT_TRUE(page->modules().empty());
            break;
        case Event::kStoreIntoEarlierBlock:
        case Event::kStoreIntoNewBlock:
        case Event::kPageRemoved:
            if (c.event == Event::kPageRemoved) {
                EXPECT_TRUE(profile.RemovePageProfileAndNativeCode(core, kA));
            } else {
                EXPECT_TRUE(profile.RemoveProfileAndNativeCode(
                    core, c.event == Event::kStoreIntoEarlierBlock ? kA + 4 : kB + 4));
                for (uint32_t va : {kA, kB, kC}) {
                    EXPECT_EQ(page->Find(va)->state, BlockEntry::kProfiling) << va;
                    EXPECT_EQ(page->Find(va)->module, nullptr) << va;
                }
            }
            EXPECT_TRUE(page->modules().empty());
            EXPECT_EQ(jumps.Lookup(kA), nullptr);
            EXPECT_EQ(jumps.Lookup(kC), nullptr);
            // The queued unit's module is dropped: its worker skips it, its unit deletes it.
            EXPECT_NE(joined->flags() & TranslationModule::kDirty, 0);
            break;
        case Event::kDropped:
            second.clear();
            RunIn(profile, kD, kD, 8, 5);
            ASSERT_EQ(dispatch().size(), 1u);
            // The earlier module keeps A and C, and goes alone when A changes.
            EXPECT_EQ(page->Find(kA)->module, earlier);
            EXPECT_EQ(jumps.Lookup(kA), code);
            EXPECT_TRUE(profile.RemoveProfileAndNativeCode(core, kA + 4));
            EXPECT_EQ(page->Find(kC)->module, nullptr);
            EXPECT_EQ(page->Find(kB)->module, joined);
            EXPECT_EQ(page->modules().count(earlier), 0u);
            EXPECT_EQ(page->modules().count(joined), 1u);
            break;
        }
        second.clear();
        profile.RemoveAllProfileAndNativeCode(core);
    }
}

TEST_F(PhysicalProfileTest, BlocksThatFailToDecodeAreLeftOut) {
    Run(0x2000, 0x2000, 8, 5);
    Run(0x2040, 0x2040, 8, 5);
    core_.failing.insert(0x2044);
    auto units = Dispatch();
    ASSERT_EQ(units.size(), 1u);
    ASSERT_EQ(units[0]->blocks().size(), 1u);
    EXPECT_EQ(profile_.FindPage(0x2040)->Find(0x2040)->state, BlockEntry::kProfiling);

    // With no block decoding, no unit and no module remain and the blocks go on profiling.
    Run(0x4000, 0x4000, 4, 5);
    core_.failing.insert(0x4000);
    EXPECT_TRUE(Dispatch().empty());
    const PageProfile* page = profile_.FindPage(0x4000);
    EXPECT_TRUE(page->modules().empty());
    EXPECT_EQ(page->Find(0x4000)->state, BlockEntry::kProfiling);
    EXPECT_EQ(page->Find(0x4000)->module, nullptr);
}

TEST_F(PhysicalProfileTest, ABlockEndingAtADelayedBranchCarriesItsSlot) {
    // The run loop measures a block up to a delayed branch when its budget ends there. Each row
    // has its pages to itself.
    const struct {
        const char* name;
        uint32_t start;
        uint32_t size;
        std::set<uint32_t> delayed;
        size_t instructions; // 0: the block is left out
        uint32_t bytes;
    } rows[] = {
        {"slot after the last instruction", 0x2000, 8, {0x2004}, 3, 12},
        {"slot already in the block", 0x4000, 12, {0x4004}, 3, 12},
        {"no delayed branch", 0x6000, 8, {}, 2, 8},
        {"a branch in the slot takes no slot of its own", 0x8000, 8, {0x8004, 0x8008}, 3, 12},
        {"slot in the next page", 0xBFF8, 8, {0xBFFC}, 0, 8},
        {"slot at the page's last word", 0xDFF4, 8, {0xDFF8}, 3, 12},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        core_.delayed = row.delayed;
        BlockEntry* entry = Run(row.start, row.start, row.size, 5);
        auto units = Dispatch();
        EXPECT_EQ(entry->size, row.bytes);
        if (row.instructions == 0) {
            EXPECT_TRUE(units.empty());
            EXPECT_EQ(entry->state, BlockEntry::kProfiling);
            continue;
        }
        ASSERT_EQ(units.size(), 1u);
        ASSERT_EQ(units[0]->blocks().size(), 1u);
        EXPECT_EQ((*units[0]->blocks().begin())->instructions().size(), row.instructions);
        // A store into the block's last instruction finds its module.
        EXPECT_TRUE(profile_.RemoveProfileAndNativeCode(core_, row.start + row.bytes - 4));
        EXPECT_EQ(entry->state, BlockEntry::kProfiling);
    }
}

TEST_F(PhysicalProfileTest, AStoreIntoAProfiledBlockRestartsOnlyItsStatistics) {
    Run(0x2000, 0x2000, 8, 3);
    Run(0x2010, 0x2010, 8, 3);
    EXPECT_TRUE(profile_.RemoveProfileAndNativeCode(core_, 0x2004));
    const PageProfile* page = profile_.FindPage(0x2000);
    EXPECT_EQ(page->Find(0x2000)->count, 0u);
    EXPECT_EQ(page->Find(0x2000)->size, 0u);
    EXPECT_EQ(page->Find(0x2010)->count, 3u);
    // Nothing covers an address outside every block.
    EXPECT_FALSE(profile_.RemoveProfileAndNativeCode(core_, 0x2008));
}

TEST_F(PhysicalProfileTest, AStoreIntoAQueuedBlockMarksItsModuleDirty) {
    Run(0x2000, 0x2000, 8, 5);
    Run(0x2010, 0x2010, 8, 5);
    Run(0x2020, 0x2020, 8, 5);
    auto units = Dispatch();
    ASSERT_EQ(units.size(), 1u);
    TranslationModule* module = units[0]->module();
    core_.GetTranslationCache().Install(0x2010, reinterpret_cast<translate::NativeFunction>(&core_));

    EXPECT_TRUE(profile_.RemoveProfileAndNativeCode(core_, 0x2014));
    // Not yet translated: the unit still owns it, dirty, and deletes it when it goes.
    EXPECT_EQ(module->flags() & TranslationModule::kDirty, TranslationModule::kDirty);
    const PageProfile* page = profile_.FindPage(0x2000);
    EXPECT_TRUE(page->modules().empty());
    for (const auto& [pa, entry] : page->entries()) {
        EXPECT_EQ(entry->state, BlockEntry::kProfiling) << pa;
        EXPECT_EQ(entry->module, nullptr);
        EXPECT_EQ(entry->size, 0u);
    }
    EXPECT_EQ(core_.GetTranslationCache().Lookup(0x2010), nullptr);
}

// A library still loaded under an old name must never answer for a new module: neither for a
// later module of the page nor for another core's module of the same page.
TEST_F(PhysicalProfileTest, ModuleNamesNeverRepeat) {
    PhysicalProfile other;
    other.Construct(PhysicalProfile::kCacheSlots, core_.GetPageArch());
    std::set<std::string> names;
    for (int round = 0; round < 3; ++round) {
        for (PhysicalProfile* profile : {&profile_, &other}) {
            RunIn(*profile, 0x2000, 0x2000, 8, 5);
            auto units = DispatchFrom(*profile);
            ASSERT_EQ(units.size(), 1u);
            const std::string& name = units[0]->module()->name();
            EXPECT_EQ(name.rfind(".kestro/P0x00002000/T", 0), 0u) << name;
            EXPECT_TRUE(names.insert(name).second) << name << " again";
            EXPECT_TRUE(profile->RemovePageProfileAndNativeCode(core_, 0x2000));
        }
    }
}

TEST_F(PhysicalProfileTest, PagesAbove4GiBHaveTheirOwnProfile) {
    Run(0x2000, 0x2000, 8, 5);
    Run(0x100002000ull, 0x6000, 8, 2);
    EXPECT_NE(profile_.FindPage(0x2000), profile_.FindPage(0x100002000ull));
    EXPECT_EQ(profile_.FindPage(0x100002000ull)->page_key(), 0x100002000ull);
    EXPECT_EQ(profile_.pages().size(), 2u);
    auto units = Dispatch();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0]->blocks().size(), 1u);
}

TEST_F(PhysicalProfileTest, EdgesJoinOnlyConsecutiveBlocksOfOneContextAndPage) {
    Run(0x2000, 0x2000, 8, 1, kNoInterrupt);
    Run(0x2010, 0x2010, 8, 1, 3);
    Run(0x2020, 0x2020, 8, 1, kNoInterrupt);
    Run(0x4000, 0x4000, 8, 1, kNoInterrupt);
    Run(0x2030, 0x2030, 8, 1, kNoInterrupt);
    const PageProfile* page = profile_.FindPage(0x2000);
    ASSERT_EQ(page->edges().size(), 1u);
    EXPECT_EQ(page->edges().begin()->first, 0x2000u);
    EXPECT_EQ(page->edges().begin()->second->physical_address, 0x2020u);
}

TEST_F(PhysicalProfileTest, APageWithManyEdgesRecordsEachOncePerInterval) {
    // Forty blocks run round a ring three times in each of three intervals, forwards, forwards
    // again and backwards: more edges than the smallest edge index holds, each met again after
    // the index grew, and an interval's edges met in slots that an earlier interval filled.
    constexpr uint32_t kBlocks = 40;
    const auto pa_of = [](uint32_t i) { return 0x2000 + 8 * uint64_t{i % kBlocks}; };
    for (const bool forwards : {true, true, false}) {
        std::multiset<std::pair<uint64_t, uint64_t>> expected;
        for (uint32_t round = 0; round < 3; ++round) {
            for (uint32_t i = 0; i < kBlocks; ++i) {
                const uint32_t block = forwards ? i : kBlocks - i;
                Run(pa_of(block), static_cast<uint32_t>(pa_of(block)), 8);
                if (round == 0 && i > 0) {
                    expected.emplace(pa_of(forwards ? block - 1 : block + 1), pa_of(block));
                }
            }
        }
        // The ring closes once.
        expected.emplace(forwards ? pa_of(kBlocks - 1) : pa_of(1), pa_of(forwards ? 0 : kBlocks));
        const PageProfile* page = profile_.FindPage(0x2000);
        std::multiset<std::pair<uint64_t, uint64_t>> edges;
        for (const auto& [source, entry] : page->edges()) {
            edges.emplace(source, entry->physical_address);
        }
        EXPECT_EQ(edges, expected) << (forwards ? "forwards" : "backwards");
        EXPECT_EQ(page->touched().size(), kBlocks);
        profile_.ClearTouchedPages();
    }
}

TEST_F(PhysicalProfileTest, RemovingALoopEndBlockForgetsItsLoopBackCheck) {
    BlockEntry* entry = Run(0x2000, 0x2000, 8, 5);
    entry->flags = BlockEntry::kFlagLoopEnd;
    auto units = Dispatch();
    ASSERT_EQ(units.size(), 1u);
    profile_.loops().RegisterLoopBackCheck(0x2000, 0x2008);
    profile_.loops().RegisterLoopBackCheck(0x2000, 0x3000);
    // The block keeps its first record.
    EXPECT_EQ(profile_.loops().loop_back_blocks().at(0x2000), 0x2008u);
    EXPECT_TRUE(profile_.loops().IsTranslatedLoopEnd(0x2008));
    profile_.RemoveProfileAndNativeCode(core_, 0x2000);
    EXPECT_FALSE(profile_.loops().IsTranslatedLoopEnd(0x2008));
    EXPECT_TRUE(profile_.loops().IsTranslatedLoopEnd(0x3000));
    EXPECT_TRUE(profile_.loops().loop_back_blocks().empty());
}

// A write of a loop end removes translations only the first time, and only when no compiled
// check holds the loop end: once learnt, the registry gives the loop end to every later
// translation, so a removal of the code that held its check does not unlearn it.
TEST_F(PhysicalProfileTest, ALoopEndIsLearntOnce) {
    ImplicitControlFlow& loops = profile_.loops();
    EXPECT_TRUE(loops.LearnLoopEnd(0x2008));
    EXPECT_FALSE(loops.LearnLoopEnd(0x2008));

    BlockEntry* entry = Run(0x2000, 0x2000, 8, 5);
    entry->flags = BlockEntry::kFlagLoopEnd;
    auto units = Dispatch();
    ASSERT_EQ(units.size(), 1u);
    loops.RegisterLoopBackCheck(0x2000, 0x3000);
    EXPECT_FALSE(loops.LearnLoopEnd(0x3000)) << "a compiled check holds it";
    profile_.RemoveProfileAndNativeCode(core_, 0x2000);
    EXPECT_FALSE(loops.IsTranslatedLoopEnd(0x3000));
    EXPECT_FALSE(loops.LearnLoopEnd(0x3000)) << "its removal does not unlearn it";
    EXPECT_FALSE(loops.LearnLoopEnd(0x2008));
}

// The registry answers the core's repeated questions about one loop end from what it found
// last; every answer must still be the one its containers give, whatever came in between: other
// loops, a second start for a known end, a compiled check, a reset.
TEST_F(PhysicalProfileTest, RepeatedQuestionsAboutALoopEndGetTheRegistrysAnswers) {
    ImplicitControlFlow& loops = profile_.loops();
    constexpr uint32_t kEnds[] = {0x2008, 0x3000, 0x4010};
    constexpr uint32_t kStarts[] = {0x2000, 0x2f00};
    std::map<uint32_t, uint32_t> ends;
    std::set<uint32_t> learnt;
    std::set<uint32_t> checked;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int step = 0; step < 3000; ++step) {
        const uint32_t end = kEnds[next(3)];
        const uint32_t start = kStarts[next(2)];
        const ::testing::Message where = ::testing::Message()
                                         << "step " << step << ", end 0x" << std::hex << end;
        switch (next(12)) {
        case 0:
        case 1:
            loops.Add(end, start);
            ends.emplace(end, start);
            break;
        case 2:
        case 3:
        case 4: {
            const auto it = ends.find(end);
            EXPECT_EQ(loops.HasLoop(end, start), it != ends.end() && it->second == start) << where;
            break;
        }
        case 5:
        case 6:
        case 7:
            EXPECT_EQ(loops.HasLoopEnd(end), ends.count(end) != 0) << where;
            break;
        case 8:
        case 9:
        case 10: {
            const bool first = learnt.insert(end).second;
            EXPECT_EQ(loops.LearnLoopEnd(end), first && checked.count(end) == 0) << where;
            break;
        }
        default:
            if (next(4) == 0) {
                loops.Clear();
                ends.clear();
                learnt.clear();
                checked.clear();
            } else {
                loops.RegisterLoopBackCheck(0x1000 + end, end);
                checked.insert(end);
            }
            break;
        }
        // The memo that lets a write of a loop end skip the registry may claim only what the
        // containers hold: a mapped loop end, and with `learnt` a learnt one.
        for (const uint32_t any : kEnds) {
            EXPECT_FALSE(loops.IsSettled(any, false) && ends.count(any) == 0) << where;
            EXPECT_FALSE(loops.IsSettled(any, true) && learnt.count(any) == 0) << where;
        }
    }
}

TEST_F(PhysicalProfileTest, ATranslatedModuleIsDeletedAtOnceAndItsBlocksRunAgainProfiled) {
    Run(0x2000, 0x2000, 8, 5);
    auto units = Dispatch();
    ASSERT_EQ(units.size(), 1u);
    BlockEntry* entry = profile_.FindPage(0x2000)->Find(0x2000);
    EXPECT_FALSE(entry->IsModuleTranslatedSlowPath());
    TranslationModule* module = units[0]->module();
    module->set_entry_point(reinterpret_cast<translate::NativeFunction>(&core_));
    module->SetFlags(TranslationModule::kTranslated);
    units[0]->set_loaded(1);
    EXPECT_TRUE(entry->IsModuleTranslatedSlowPath());
    // The profile owns a loaded unit's module; removal deletes it (a sanitizer build sees a
    // leak or a double free otherwise).
    EXPECT_TRUE(profile_.RemoveAllProfileAndNativeCode(core_));
    units.clear();
    EXPECT_TRUE(profile_.FindPage(0x2000)->entries().empty());
}

// Collects the handles that a module's destructor hands back.
class HandleCollector final : public translate::ModuleCollectorInterface {
public:
    void MarkModuleForGC(void* handle, const std::string&) override { handles.insert(handle); }
    std::multiset<void*> handles;
};

// A module that runs its quick code while its unit waits for the full compile is removed, and
// its unit goes, in either order. The module is deleted once, when both let go, and hands back
// both its code and the quick code it replaced: neither is freed while the other owner may
// still use the module, nor lost.
TEST_F(PhysicalProfileTest, AModuleWaitingForItsFullCompileGoesWhenBothOwnersLetGo) {
    void* const current = reinterpret_cast<void*>(0x10);
    void* const retired = reinterpret_cast<void*>(0x20);
    for (const bool removal_first : {true, false}) {
        SCOPED_TRACE(removal_first ? "removed, then the unit goes" : "the unit goes, then removed");
        PhysicalProfile profile;
        profile.Construct(PhysicalProfile::kCacheSlots, core_.GetPageArch());
        RunIn(profile, 0x2000, 0x2000, 8, 5);
        auto units = DispatchFrom(profile);
        ASSERT_EQ(units.size(), 1u);
        TranslationModule* module = units[0]->module();
        HandleCollector collector;
        module->set_owner(&collector);
        module->set_handle(current);
        module->Retire(retired);
        module->set_entry_point(reinterpret_cast<translate::NativeFunction>(&core_));
        module->SetFlags(TranslationModule::kTranslated | TranslationModule::kUpgrading);
        units[0]->set_loaded(1);
        units[0]->SetUpgrade("text");
        if (removal_first) {
            EXPECT_TRUE(profile.RemoveProfileAndNativeCode(core_, 0x2000));
            EXPECT_EQ(module->flags() & TranslationModule::kDirty, TranslationModule::kDirty);
            EXPECT_EQ(profile.FindPage(0x2000)->Find(0x2000)->state, BlockEntry::kProfiling);
            EXPECT_TRUE(collector.handles.empty()) << "the unit still holds the module";
            units.clear();
        } else {
            units.clear();
            EXPECT_EQ(module->flags() & (TranslationModule::kUpgrading | TranslationModule::kDirty), 0)
                << "the profile alone holds it";
            EXPECT_TRUE(collector.handles.empty());
            EXPECT_TRUE(profile.RemoveProfileAndNativeCode(core_, 0x2000));
        }
        EXPECT_EQ(collector.handles, (std::multiset<void*>{current, retired}));
    }
}

// Code goes back to the collector (worker) that made it: any worker may take a module's full
// compile, and one worker's compiler cannot free another's code. Each row: who made the code
// the module had, in the order it was replaced, then who made the code it ends with.
TEST_F(PhysicalProfileTest, ReplacedCodeGoesBackToTheWorkerThatMadeIt) {
    struct Row {
        const char* name;
        std::vector<int> replaced;
        int last;
    };
    const std::vector<Row> rows = {
        {"one worker made both", {0}, 0},
        {"another worker made the full code", {0}, 1},
        {"the first made the quick code, the other the two after it", {0, 1}, 1},
        {"the workers took turns", {0, 1}, 0},
    };
    const arch::conf::SimOptions options;
    ASSERT_TRUE(options.default_jit);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HandleCollector workers[2];
        std::multiset<void*> expected[2];
        uintptr_t next = 0x10;
        {
            TranslationModule module(1, options, 0x2000);
            for (const int maker : row.replaced) {
                void* const code = reinterpret_cast<void*>(next++);
                module.set_owner(&workers[maker]);
                module.set_handle(code);
                module.Retire(code);
                expected[maker].insert(code);
            }
            void* const code = reinterpret_cast<void*>(next++);
            module.set_owner(&workers[row.last]);
            module.set_handle(code);
            expected[row.last].insert(code);
        }
        EXPECT_EQ(workers[0].handles, expected[0]);
        EXPECT_EQ(workers[1].handles, expected[1]);
    }
}

} // namespace
} // namespace kestro::profile::physical_profile_test
