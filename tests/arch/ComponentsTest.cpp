/*
 * Checks the architecture component classes on their own, without a description text: page
 * geometry, MMU setters, link properties, cache arithmetic, and the names, ids and child links of
 * the base component. The tests build objects directly, change them and compare stored and derived
 * values. Setters and property calls report a refusal through their return value, so the tests
 * look at that result and at the value kept afterwards. Parent and child point at each other
 * without owning.
 */
#include "arch/Components.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestro::arch {
namespace {

TEST(PageArchTest, GeometryFollowsThePageSize) {
    struct Case {
        uint32_t log2;
        uint32_t page_size, level2_bits, level1_bits, level1_shift, offset_mask, page_mask, level2_mask;
    };
    // A 32-bit address splits into level 1, level 2 and offset bits that add up to 32. For log2 13
    // that is 9 + 10 + 13, and level1_shift is 13 + 10 = 23. In the rows from log2 20 up, level 1
    // stays at 2 bits and level 2 takes the rest: log2 24 leaves 32 - 24 - 2 = 6 bits, so
    // level2_mask is 0x3F.
    const Case cases[] = {
        {5, 32, 10, 17, 15, 0x1F, 0xFFFFFFE0, 0x3FF},
        {13, 8192, 10, 9, 23, 0x1FFF, 0xFFFFE000, 0x3FF},
        {20, 1 << 20, 10, 2, 30, 0xFFFFF, 0xFFF00000, 0x3FF},
        {21, 1 << 21, 9, 2, 30, 0x1FFFFF, 0xFFE00000, 0x1FF},
        {24, 1 << 24, 6, 2, 30, 0xFFFFFF, 0xFF000000, 0x3F},
    };
    for (const Case& c : cases) {
        PageArch page(c.log2);
        SCOPED_TRACE(c.log2);
        EXPECT_EQ(page.page_size_log2, c.log2);
        EXPECT_EQ(page.offset_bits, c.log2);
        EXPECT_EQ(page.page_size, c.page_size);
        EXPECT_EQ(page.half_page, c.page_size / 2);
        EXPECT_EQ(page.eighth_page, c.page_size / 8);
        EXPECT_EQ(page.level2_bits, c.level2_bits);
        EXPECT_EQ(page.level1_bits, c.level1_bits);
        EXPECT_EQ(page.level2_entries, 1u << c.level2_bits);
        EXPECT_EQ(page.level1_shift, c.level1_shift);
        EXPECT_EQ(page.offset_mask, c.offset_mask);
        EXPECT_EQ(page.page_mask, c.page_mask);
        EXPECT_EQ(page.level2_mask, c.level2_mask);
    }
}

TEST(PageArchTest, OnlyPowersOfTwoFrom32BytesTo16MiBAreBlockSizes) {
    EXPECT_FALSE(PageArch::IsPageSizeSupported(8));
    EXPECT_FALSE(PageArch::IsPageSizeSupported(16));
    EXPECT_TRUE(PageArch::IsPageSizeSupported(32));
    EXPECT_TRUE(PageArch::IsPageSizeSupported(512));
    // 3000 lies inside the range but is no power of two, while 16 and 33554432 are powers of two
    // just outside it, so both rules are tested.
    EXPECT_FALSE(PageArch::IsPageSizeSupported(3000));
    EXPECT_TRUE(PageArch::IsPageSizeSupported(16777216));
    EXPECT_FALSE(PageArch::IsPageSizeSupported(33554432));
    for (const PageArch::PageConfig& row : PageArch::page_config_tab)
        EXPECT_EQ(row.bytes, 1u << row.log2) << row.name;
}

TEST(MmuArchTest, SettersAcceptOnlyTheirTablesAndKeepTheOldValue) {
    MmuArch mmu("mmu");
    EXPECT_EQ(mmu.kind, MmuArch::kNone);
    EXPECT_EQ(mmu.GetPageSize(), 8192u);
    EXPECT_EQ(mmu.GetPageSizeBcrEncoding(), 4u);
    EXPECT_EQ(mmu.GetSuperPageSize(), 0u);
    EXPECT_EQ(mmu.GetSuperPageSizeBcrEncoding(), 0u);

    // 512 is a valid block size for PageArch, yet the MMU refuses it: its setter accepts a
    // narrower set of sizes, and the refused call leaves 8192 in place.
    EXPECT_FALSE(mmu.SetPageSize(512));
    EXPECT_EQ(mmu.GetPageSize(), 8192u);
    EXPECT_TRUE(mmu.SetPageSize(4096));
    EXPECT_EQ(mmu.GetPageSizeLog2(), 12u);
    EXPECT_EQ(mmu.GetPageSizeBcrEncoding(), 3u);
    EXPECT_TRUE(mmu.SetSuperPageSize(16777216));
    EXPECT_EQ(mmu.GetSuperPageSizeLog2(), 24u);
    EXPECT_EQ(mmu.GetSuperPageSizeBcrEncoding(), 15u);

    EXPECT_FALSE(mmu.SetJTLBSets(96));
    EXPECT_EQ(mmu.GetJTLBSets(), 128u);
    EXPECT_TRUE(mmu.SetJTLBSets(1024));
    EXPECT_EQ(mmu.GetJTLBSetsLog2(), 10u);
    EXPECT_FALSE(mmu.SetJTLBWays(3));
    EXPECT_EQ(mmu.GetJTLBWaysLog2(), 1u);
    EXPECT_TRUE(mmu.SetJTLBWays(4));
    EXPECT_EQ(mmu.GetJTLBWaysLog2(), 2u);
    EXPECT_FALSE(mmu.SetSTLBEntries(8));
    EXPECT_EQ(mmu.GetSTLBEntries(), 0u);
    EXPECT_TRUE(mmu.SetSTLBEntries(16));
    EXPECT_EQ(mmu.GetSuperPageEntryCountBcrEncoding(), 1u);
}

TEST(ConnectArchTest, PropertiesAreMatchedWithoutCaseAndSizesTakeSuffixes) {
    ConnectArch link("link");
    EXPECT_TRUE(link.ProcessProperty("SRAM_SIZE", "2K"));
    EXPECT_EQ(link.sram_size, 2048u);
    EXPECT_TRUE(link.ProcessProperty("llmSize", "1M"));
    EXPECT_EQ(link.llm_size, 1048576u);
    EXPECT_TRUE(link.ProcessProperty("llmbase", "0x8000_0000"));
    EXPECT_EQ(link.llm_base, 0x80000000u);
    // Plain numbers take no suffix.
    EXPECT_TRUE(link.ProcessProperty("numsemas", "2K"));
    // The call still succeeds: the number ends at the K, which is neither applied as a factor nor
    // reported as an error.
    EXPECT_EQ(link.numsemas, 2u);
    // A missing value counts as 0.
    EXPECT_TRUE(link.ProcessProperty("bsu", nullptr));
    EXPECT_FALSE(link.bsu);
    EXPECT_TRUE(link.ProcessProperty("grtc", "1"));
    EXPECT_TRUE(link.grtc);

    ConnectArch untouched("other");
    // A name must match whole: "sram" is only the beginning of a known name, so it is refused and
    // the default size stays.
    EXPECT_FALSE(untouched.ProcessProperty("sram", "7"));
    EXPECT_FALSE(untouched.ProcessProperty("", "7"));
    EXPECT_EQ(untouched.sram_size, 512u);
    EXPECT_EQ(ConnectArch::GetPropertyId(ConnectArch::props_, "nothing"), ConnectArch::kPropEnd);
    EXPECT_EQ(static_cast<uint32_t>(ConnectArch::kPropEnd), 19u);
}

TEST(CacheArchTest, WaySizeAndKindNames) {
    CacheArch cache("c");
    cache.size = 32768;
    cache.ways = 4;
    // 32768 bytes / 4 ways = 8192 bytes per way, which is 2 to the 13th.
    EXPECT_EQ(cache.GetWaySizeLog2(), 13u);
    EXPECT_STREQ(CacheArch::CacheKindToString(CacheArch::kInstructionCache), "I-CACHE");
    EXPECT_STREQ(CacheArch::CacheKindToString(CacheArch::kUnifiedCache), "U-CACHE");
    EXPECT_STREQ(SpadArch::KindToString(SpadArch::kNvIccm), "NV-ICCM");
    EXPECT_STREQ(SpadArch::KindToString(SpadArch::kVecmem), "VECMEM");
}

TEST(BaseArchitectureComponentTest, LongNamesAreCut) {
    std::string long_name(600, 'n');
    long_name[510] = 'x';
    ModuleArch module(long_name.c_str());
    // Of the 600 characters 511 are kept, so index 510, marked with x, is the last one before the
    // terminating null.
    EXPECT_EQ(strlen(module.name), 511u);
    EXPECT_EQ(module.name[510], 'x');
    ModuleArch unnamed(nullptr);
    EXPECT_STREQ(unnamed.name, "");
}

TEST(BaseArchitectureComponentTest, IdsAreUniqueAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends to its own inner vector, and the outer one has its full size before
        // the threads start, so no lock is needed. A repeated id would make the set below smaller
        // than 4 x 200 = 800.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kPerThread; ++i) {
                CacheArch cache("c");
                ids[t].push_back(cache.id);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<uint32_t> all;
    for (const std::vector<uint32_t>& list : ids)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// Children are borrowed: destroying either side first leaves the other intact.
TEST(BaseArchitectureComponentTest, ChildrenAreBorrowedWhicheverDiesFirst) {
    auto* parent = new ModuleArch("parent");
    auto* child = new CacheArch("child");
    auto* other = new CacheArch("other");
    EXPECT_FALSE(parent->AddArchitectureComponent(nullptr));
    EXPECT_FALSE(parent->AddArchitectureComponent(parent));
    EXPECT_TRUE(parent->AddArchitectureComponent(child));
    // Adding the same child again succeeds without a second entry, so three successful adds leave
    // two children.
    EXPECT_TRUE(parent->AddArchitectureComponent(child));
    EXPECT_TRUE(parent->AddArchitectureComponent(other));
    EXPECT_EQ(parent->children.size(), 2u);
    EXPECT_EQ(child->parent, parent);

    // One parent per component.
    ModuleArch second("second");
    EXPECT_FALSE(second.AddArchitectureComponent(child));

    delete child;
    EXPECT_EQ(parent->children.size(), 1u);
    delete parent;
    EXPECT_EQ(other->parent, nullptr);
    delete other;
}

} // namespace
} // namespace kestro::arch
