/*
 * Builds simulator configurations from name and value properties and checks the resulting tree of
 * system, modules, cores, caches, CCMs, MMU or MPU, branch predictor and interconnect. The tests
 * go through Built, which feeds the properties to a new interface, runs the chosen stage and keeps
 * the result beside the captured output; the retry test instead drives two interfaces by hand,
 * because they must share one id. Values are then read back from the architecture objects, from
 * the interface's layout and simulator options, or from the text of error messages. A test must
 * look at the result before it follows pointers into the configuration, since a refused build
 * leaves it unfinished.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ZornTestSupport.h"

namespace kestro::zornint {
namespace {

using arch::CacheArch;
using arch::CoreArch;
using arch::MmuArch;
using arch::SpadArch;
using test::FreshId;
using test::ScopedLogLevel;
using test::WriteTempFile;

using Properties = std::vector<std::pair<const char*, const char*>>;

// How far a test builds: the whole system, or the configuration alone where the core's units
// are not all available to a system yet.
enum class Stage { kSystem, kConfiguration };

// Builds the configuration of a fresh interface; the output streams are captured.
struct Built {
    // The whole build happens in the constructor, so a test only inspects the finished object. The
    // fresh id matters because interfaces with the same id join one system, as the retry test at
    // the end shows; a repeated id would mix the cores of two tests.
    explicit Built(const Properties& properties, Stage stage = Stage::kSystem) : intf(FreshId()) {
        ScopedLogLevel quiet(log::kLevelError);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Properties are applied one at a time in list order, and all of them before the build,
        // which reads what they left behind.
        for (const auto& [name, value] : properties)
            intf.ProcessProperty(name, value);
        // The system stage goes through the same entry point as a program load, while the
        // configuration stage calls the architecture build directly. Both report 1 for success and
        // 0 for failure.
        result = stage == Stage::kSystem ? intf.prepare_for_new_program(1) : intf.BuildArchitecture();
        // Both captures have to be ended here even when the build failed: GoogleTest allows one
        // capture per stream at a time, so an open one would break the next Built.
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
    }
    // Dereferences the shared item's configuration without a check, so call it only after the
    // result has been asserted.
    arch::Configuration& config() { return *intf.item()->configuration; }

    // Declared first and set in the initializer list; the other members get their defaults next,
    // before the constructor's body overwrites them.
    Kestro_zorn_intf intf;
    int result = 0;
    std::string out;
    std::string err;
};

// Pins the defaults that hold when the property list is empty, including the absence of caches,
// CCMs and a predictor. The MMU object exists even so and merely reports that it is not
// configured, so code may not take a non-null pointer for a usable MMU.
TEST(LayoutBuild, NoPropertiesGiveOneModuleWithOneCore) {
    Built b({});
    ASSERT_EQ(b.result, 1) << b.err;
    arch::SystemArch* system = b.config().system;
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->clock_hz, 250000000u);
    EXPECT_EQ(system->memory_end, 0xFFFFFFFCu);
    // No cache or CCM and no system override: the fifth number becomes 1.
    EXPECT_EQ(system->access_latency, 1u);
    // The count is asserted before the subscript, so a missing entry stops the test here instead
    // of at a null pointer further down. The other tests follow the same pattern.
    ASSERT_EQ(system->modules.count(0), 1u);
    arch::ModuleArch* module = system->modules[0];
    EXPECT_STREQ(module->name, "MODULE_0");
    ASSERT_EQ(module->cores.count(0), 1u);
    CoreArch* core = module->cores[0];
    EXPECT_STREQ(core->name, "CORE_0");
    EXPECT_EQ(core, b.intf.core_arch());
    // Compares addresses, not contents: the core and the lookup by core id must both refer to the
    // interface's own options object, so that a change made through one is seen by the other.
    EXPECT_EQ(core->isa_options, &b.intf.isa_options());
    EXPECT_EQ(b.config().GetIsaOptionsForCoreId(0), &b.intf.isa_options());
    EXPECT_EQ(core->data_bus_width, 32u);
    EXPECT_TRUE(core->caches.empty());
    EXPECT_TRUE(core->ccms.empty());
    ASSERT_NE(core->mmu, nullptr);
    EXPECT_FALSE(core->mmu->IsConfigured());
    EXPECT_EQ(core->bpu, nullptr);
    // A second preparation registers nothing twice.
    EXPECT_EQ(b.intf.prepare_for_new_program(0), 1);
    EXPECT_EQ(b.config().components[arch::kComponentCore].size(), 1u);
}

struct CacheCase {
    // One cache text with the geometry expected from it. The block offset is the base-2 logarithm
    // of the line size, so a line of 32 bytes gives 5, and the last field says whether the text is
    // rejected in favour of the default.
    const char* text;
    uint32_t size;
    uint32_t block_offset;
    uint32_t ways;
    bool substituted;
};

// Sizes, lines and ways that are not powers of two are rounded up: "3000,20,3,a" becomes 4096
// bytes, lines of 32 (offset 5) and 4 ways. Unreadable, incomplete or negative texts are replaced
// by 2048,16,2,a, hence 2048, 4 and 2 in those rows. The attribute field may be left out.
TEST(LayoutBuild, CacheTextsBecomeCaches) {
    // clang-format off
    const CacheCase cases[] = {
        {"8192,32,2",                  8192, 5, 2, false},
        {"3000,20,3,a",                4096, 5, 4, false},
        {"bad",                        2048, 4, 2, true},
        {"1,2",                        2048, 4, 2, true},
        {"-1,32,2,a",                  2048, 4, 2, true},
        // A long attribute field is read up to its bound and does not overflow.
        {"1024,16,1,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                       1024, 4, 1, false},
    };
    // clang-format on
    for (const CacheCase& c : cases) {
        Built b({{"icache", c.text}, {"kestro_profiling", "1"}});
        ASSERT_EQ(b.result, 1) << c.text;
        CoreArch* core = b.intf.core_arch();
        ASSERT_EQ(core->caches.count(CacheArch::kInstructionCache), 1u) << c.text;
        CacheArch* cache = core->caches[CacheArch::kInstructionCache];
        EXPECT_STREQ(cache->name, "SIM_CACHE_I_0");
        EXPECT_EQ(cache->size, c.size) << c.text;
        EXPECT_EQ(cache->block_offset, c.block_offset) << c.text;
        EXPECT_EQ(cache->ways, c.ways) << c.text;
        EXPECT_EQ(cache->bus_width, 32u);
        // Comparing the search result with the flag checks both directions: the message must
        // appear for a rejected text and must be absent for an accepted one.
        EXPECT_EQ(b.out.find("Invalid cache specification: '") != std::string::npos, c.substituted) << c.text;
        if (c.substituted) {
            EXPECT_NE(b.out.find("'2048,16,2,a' substituted."), std::string::npos) << b.out;
        }
        EXPECT_TRUE(b.intf.layout().icache_given);
        EXPECT_TRUE(b.intf.sim_options()->memory_model);
        EXPECT_NE(b.config().GetComponent<CacheArch>("SIM_CACHE_I_0"), nullptr);
    }
}

// Sets many units at once on one core to show that their properties do not disturb each other. It
// stops at the configuration stage, so no system is built from these units.
TEST(LayoutBuild, CcmsXyMmuAndPredictorOnAHeronCore) {
    Built b({{"kestro_isa_heron", "1"},
             {"iccm_base", "0x1001"},
             {"iccm_size", "64K"},
             {"dccm_base", "0x80000000"},
             {"dccm_size", "32K"},
             {"kestro_isa_xy", "1"},
             {"kestro_isa_xy_config", "dccm_y"},
             {"kestro_isa_xy_size", "16K"},
             {"kestro_isa_xy_y_base", "0xC0000000"},
             {"kestro_mmu", "7"},
             {"mmu_pagesize", "16K"},
             {"kestro_bpu_bc_entries", "512"},
             {"kestro_bpu_bc_full_tag", "1"},
             {"kestro_system_cfg", "3,100,2,64"},
             {"kestro_isa_has_interrupts", "0"}},
            Stage::kConfiguration);
    ASSERT_EQ(b.result, 1) << b.err;
    CoreArch* core = b.intf.core_arch();
    EXPECT_EQ(core->data_bus_width, 64u);
    EXPECT_EQ(core->core_param, 1u);
    ASSERT_EQ(core->ccms.count(SpadArch::kIccm0), 1u);
    SpadArch* iccm = core->ccms[SpadArch::kIccm0];
    EXPECT_STREQ(iccm->name, "SIM_CCM_I0_0");
    // The base 0x1001 is not word aligned and moves up to the next multiple of four, 0x1004. The
    // size suffix K counts 1024 bytes, so 64K is 0x10000.
    EXPECT_EQ(iccm->start, 0x1004u);
    EXPECT_EQ(iccm->size, 0x10000u);
    EXPECT_EQ(iccm->bus_width, 128u);
    EXPECT_EQ(iccm->access_latency, 2u);
    ASSERT_EQ(core->ccms.count(SpadArch::kDccm), 1u);
    EXPECT_EQ(core->ccms[SpadArch::kDccm]->bus_width, 64u);
    // "dccm_y" on a second-generation core: Y memory only.
    EXPECT_EQ(core->ccms.count(SpadArch::kXmem), 0u);
    ASSERT_EQ(core->ccms.count(SpadArch::kYmem), 1u);
    EXPECT_STREQ(core->ccms[SpadArch::kYmem]->name, "SIM_CCM_Y_0");
    EXPECT_EQ(core->ccms[SpadArch::kYmem]->start, 0xC0000000u);
    EXPECT_EQ(core->ccms[SpadArch::kYmem]->size, 16384u);
    ASSERT_NE(core->mmu, nullptr);
    EXPECT_STREQ(core->mmu->name, "SIM_MMU_0");
    EXPECT_EQ(core->mmu->kind, MmuArch::kMmuV4);
    EXPECT_EQ(core->mmu->GetPageSize(), 16384u);
    EXPECT_EQ(b.intf.layout().mmu_version, 4u);
    EXPECT_TRUE(b.intf.layout().mmu_given);
    // The MMU's page size also sets the simulator's memory block: 16K is 2 to the power of 14.
    EXPECT_EQ(b.intf.sim_options()->mem_block_log2, 14u);
    ASSERT_NE(core->bpu, nullptr);
    EXPECT_STREQ(core->bpu->name, "SIM_BPU_0");
    EXPECT_EQ(core->bpu->bc_entries, 512u);
    EXPECT_TRUE(core->bpu->bc_full_tag);
    EXPECT_EQ(core->bpu->pt_entries, 0u);
    arch::SystemArch* system = b.config().system;
    // The text "3,100,2,64" is spread over four fields: access latency 3, clock 100 MHz stored in
    // hertz, beat latency 2 and bus width 64.
    EXPECT_EQ(system->access_latency, 3u);
    EXPECT_EQ(system->clock_hz, 100000000u);
    EXPECT_EQ(system->beat_latency, 2u);
    EXPECT_EQ(system->bus_width, 64u);
}

// The MPU sits in the core's mmu pointer and is told apart by its kind, so code that finds a
// non-null pointer there must check the kind first. Version 2 gives memory blocks of 2 to the
// power of 11, or 2048 bytes.
TEST(LayoutBuild, MpuVersionSetsTheMemoryBlock) {
    Built b({{"mpu_version", "2"}, {"mpu_regions", "16"}}, Stage::kConfiguration);
    ASSERT_EQ(b.result, 1) << b.err;
    EXPECT_EQ(b.intf.sim_options()->mem_block_log2, 11u);
    MmuArch* mpu = b.intf.core_arch()->mmu;
    ASSERT_NE(mpu, nullptr);
    EXPECT_STREQ(mpu->name, "SIM_MPU_0");
    EXPECT_EQ(mpu->kind, MmuArch::kMpu);
    EXPECT_EQ(mpu->mpu_regions, 16u);
    EXPECT_TRUE(b.intf.layout().mpu_given);
    EXPECT_FALSE(b.intf.layout().mmu_given);
}

// The property that requests the interconnect comes ahead of the two that adjust it, and all three
// must end up in the single object stored under key 0 of the module.
TEST(LayoutBuild, InterconnectTakesItsSettingsInOrder) {
    Built b({{"kestro_connect", "0"}, {"kestro_connect_numsemas", "8"}, {"kestro_vrax_grtc", "1"}});
    ASSERT_EQ(b.result, 1) << b.err;
    arch::ModuleArch* module = b.intf.module_arch();
    ASSERT_EQ(module->connects.count(0), 1u);
    arch::ConnectArch* connect = module->connects[0];
    EXPECT_STREQ(connect->name, "SIM_CONNECT");
    EXPECT_EQ(connect->numsemas, 8u);
    EXPECT_TRUE(connect->grtc);
}

// Shared by the three tables below. The message is searched for as a substring of the captured
// error stream, so it may be just the distinctive part of a longer line.
struct CheckCase {
    const char* label;
    Properties properties;
    const char* message;
};

// Each combination is built twice, first as listed and then with the bypass property added. The
// second build is judged only by the absence of the message, not by its result.
TEST(LayoutBuild, SanityChecksFailTheBuildUnlessBypassed) {
    // clang-format off
    const CheckCase cases[] = {
        {"cycle on heron", {{"kestro_isa_heron", "1"}, {"kestro_cycle", "1"}},
         "ERROR: cycle approximate simulation mode is not supported for HERON. Aborting.\n"},
        {"fast with stack checking", {{"kestro_fast", "1"}, {"kestro_isa_stack_checking", "1"}},
         "ERROR: Turbo mode in combination with Stack Checking is currently not supported. Aborting.\n"},
        {"fast with second-generation dma", {{"kestro_isa_wren11", "1"}, {"kestro_fast", "1"}, {"kestro_isa_dmac_option", "1"}},
         "ERROR: Turbo mode in combination with Zornv2 XY or DMA is currently not supported. Aborting.\n"},
        {"fast with second-generation xy", {{"kestro_isa_heron", "1"}, {"kestro_fast", "1"}, {"kestro_isa_xy", "1"}},
         "ERROR: Turbo mode in combination with Zornv2 XY or DMA is currently not supported. Aborting.\n"},
    };
    // clang-format on
    for (const CheckCase& c : cases) {
        Built failing(c.properties);
        EXPECT_EQ(failing.result, 0) << c.label;
        EXPECT_NE(failing.err.find(c.message), std::string::npos) << c.label << ": " << failing.err;
        EXPECT_FALSE(failing.intf.item()->configuration_built);

        // The bypass goes into a copy because the case itself is constant; it is appended last,
        // after the options it applies to.
        Properties bypassed = c.properties;
        bypassed.push_back({"kestro_bypass_option_sanity_check", "1"});
        Built passing(bypassed);
        EXPECT_EQ(passing.err.find(c.message), std::string::npos) << c.label;
    }
}

// Wren10 has the second-generation XY unit without the address generation unit's registers:
// fast mode takes it with XY memory, and its XY instructions stay in the interpreter.
TEST(LayoutBuild, FastModeTakesWren10WithXyMemory) {
    Built b({{"kestro_isa_wren10", "1"}, {"kestro_fast", "1"}, {"kestro_isa_xy", "1"}});
    EXPECT_EQ(b.result, 1) << b.err;
    EXPECT_EQ(b.err.find("Zornv2 XY"), std::string::npos) << b.err;
    EXPECT_TRUE(b.intf.item()->configuration_built);
}

// The layout properties meet the limits of the CCM statement: a memory that is empty, smaller
// than a page, past the address space or beyond a region (a saturated number) fails the build
// instead of being allocated and zero-filled.
TEST(LayoutBuild, CcmsTheMemoryMapsCannotServeFailTheBuild) {
    // clang-format off
    const CheckCase cases[] = {
        {"iccm below a page", {{"iccm_base", "0"}, {"iccm_size", "4"}},
         "SIM_CCM_I0_0 at 0x00000000 of 0x00000004 bytes: CCM size must be at least one memory page."},
        {"saturated dccm", {{"dccm_base", "0"}, {"dccm_size", "99999999999999"}},
         "SIM_CCM_D_0 at 0x00000000 of 0xfffffffc bytes: CCM size must not exceed 0x10000000 bytes"},
        {"negative iccm1", {{"kestro_isa_wren10", "1"}, {"iccm1_size", "-8"}},
         "SIM_CCM_I1_0 at 0x00000000 of 0xfffffff8 bytes: CCM size must not exceed"},
        {"dccm past the top", {{"dccm_base", "0xFFFFF000"}, {"dccm_size", "64K"}},
         "SIM_CCM_D_0 at 0xfffff000 of 0x00010000 bytes: CCM end address lies beyond the 32-bit address space."},
    };
    // clang-format on
    for (const CheckCase& c : cases) {
        // The expected messages quote the size after conversion. A number too large for 32 bits
        // saturates and is cut to a multiple of four, 0xfffffffc, whereas -8 wraps to 0xfffffff8;
        // both exceed the limit of 0x10000000. In the last row 0xfffff000 plus 0x10000 passes 2 to
        // the power of 32.
        Built failing(c.properties, Stage::kConfiguration);
        EXPECT_EQ(failing.result, 0) << c.label;
        EXPECT_NE(failing.err.find(c.message), std::string::npos) << c.label << ": " << failing.err;
        EXPECT_FALSE(failing.intf.item()->configuration_built) << c.label;
    }
    // The counterpart to the first row: with the same base, 8K is large enough and the build
    // succeeds.
    Built page({{"iccm_base", "0"}, {"iccm_size", "8K"}}, Stage::kConfiguration);
    EXPECT_EQ(page.result, 1) << page.err;
}

// Numbers that key a factory or size a host allocation are checked where they enter: a kind
// without an implementation or a saturated count falls back to the default with an error line,
// and the system is built instead of ending in the factory's assertion or allocating gigabytes.
TEST(LayoutBuild, OptionsThatWouldCrashOrExhaustTheHostFallBack) {
    // clang-format off
    const CheckCase cases[] = {
        {"fpx kind 3", {{"kestro_isa_fpx_implementation", "3"}}, "[OPTIONS] Illegal fpx_implementation 3"},
        {"fpu kind 200", {{"kestro_isa_fpu_implementation", "200"}}, "[OPTIONS] Illegal fpu_implementation 200"},
        {"saturated vector count", {{"kestro_isa_heron10", "1"}, {"kestro_isa_vec_option", "1"}, {"kestro_isa_vec_rf_regs", "-1"}},
         "[OPTIONS] Illegal vec_rf_regs 4294967295"},
        {"vector register of 256 MiB", {{"kestro_isa_heron10", "1"}, {"kestro_isa_vec_option", "1"}, {"kestro_isa_vec_rf_width", "2147483648"}},
         "[OPTIONS] Illegal vec_rf_width 268435456"},
    };
    // clang-format on
    for (const CheckCase& c : cases) {
        // Unlike the sanity checks, these errors do not stop the build, so success and the message
        // are expected together. The message shows the converted number: -1 reads as 4294967295,
        // and a width of 2147483648 bits is reported as 268435456 bytes.
        Built b(c.properties);
        EXPECT_EQ(b.result, 1) << c.label << ": " << b.err;
        EXPECT_NE(b.err.find(c.message), std::string::npos) << c.label << ": " << b.err;
    }
}

// A small architecture with one data cache, one core, one module and one system. It holds no
// instruction cache and no core with id 1, and the two tests below depend on those gaps.
const char kArchFile[] = "CACHE dk 4096 5 2 R 32 1 1\n"
                         "CORE c 1 32 ZV2 0\n"
                         "ADD_CACHE dk D\n"
                         "MODULE m\nADD_CORE c 1\n"
                         "SYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";

// Precedence is decided per unit: the file's data cache wins over the dcache property, while the
// icache property still fills the slot that the file left empty. The core keeps the file's name
// but is tied to the interface's own options.
TEST(LayoutBuild, AnArchitectureFileTakesPrecedenceOverLayoutProperties) {
    const std::string path = WriteTempFile("layout.arch", kArchFile);
    Built b({{"kestro_arch", path.c_str()}, {"dcache", "8192,32,2"}, {"icache", "8192,32,2"}});
    ASSERT_EQ(b.result, 1) << b.err;
    CoreArch* core = b.intf.core_arch();
    ASSERT_NE(core, nullptr);
    EXPECT_STREQ(core->name, "c");
    ASSERT_EQ(core->caches.count(CacheArch::kDataCache), 1u);
    // The file's D-cache stays; the I-cache comes from the property.
    EXPECT_STREQ(core->caches[CacheArch::kDataCache]->name, "dk");
    ASSERT_EQ(core->caches.count(CacheArch::kInstructionCache), 1u);
    EXPECT_STREQ(core->caches[CacheArch::kInstructionCache]->name, "SIM_CACHE_I_0");
    EXPECT_EQ(core->isa_options, &b.intf.isa_options());
}

// Two interfaces with one id share a system, and the second asks for core number 2, which is index
// 1. The file provides index 0 alone, so the build started by the first interface fails on behalf
// of the second.
TEST(LayoutBuild, AMissingCoreFailsAndTheBuildCanBeRetried) {
    const std::string path = WriteTempFile("onecore.arch", kArchFile);
    const uint64_t id = FreshId();
    ScopedLogLevel quiet(log::kLevelError);
    Kestro_zorn_intf first(id);
    Kestro_zorn_intf second(id);
    first.ProcessProperty("kestro_arch", path.c_str());
    second.ProcessProperty("zornnum", "2");
    ::testing::internal::CaptureStderr();
    // Only the failing call runs under capture; the text is fetched before the retry so that it
    // holds the output of the first attempt alone.
    EXPECT_EQ(first.prepare_for_new_program(1), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("ERROR: architecture configuration file does not contain a core with id 1. Aborting.\n"),
        std::string::npos)
        << err;
    // Corrected, the same id builds.
    first.ProcessProperty("kestro_ignore-arch-file", "1");
    // A failed attempt must leave nothing behind that blocks another. With the file ignored, the
    // default layout creates a core for each interface, so the next free id is 2.
    EXPECT_EQ(first.prepare_for_new_program(1), 1);
    EXPECT_EQ(first.item()->configuration->system->next_core_id, 2u);
    EXPECT_EQ(second.core_index, 1u);
    EXPECT_STREQ(second.core_arch()->name, "CORE_1");
}

} // namespace
} // namespace kestro::zornint
