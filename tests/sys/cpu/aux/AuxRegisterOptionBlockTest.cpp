/*
 * The tests switch on optional core blocks through isa_ and core_, run Init, and compare the
 * resulting auxiliary registers by presence, initial value, mask and attributes. GoogleTest builds
 * a new fixture for each test, but within one test the options and components carry over from one
 * Init to the next, so later phases set only what changes. Absent neighbours are checked too,
 * which pins down where a register range ends. Init is asserted where register checks follow,
 * since those checks rely on a completed setup.
 */
#include "AuxSetupFixture.h"

namespace kestro::sys::cpu::aux {
namespace {

TEST_F(AuxSetupTest, DmaController) {
    SetFamily(kWren, 2);
    isa_.dmac_option = true;
    isa_.dmac_channels = 4;
    isa_.dmac_registers = 1;
    isa_.dmac_fifo_depth = 2;
    isa_.dmac_int_config = 0;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(AUX_0CD), 0x21301u);
    // With dmac_registers at 1, the group 0x690 to 0x692 exists and 0x693, just past it, does not,
    // although dmac_channels is 4. The number is streamed in hex so that a failure inside the loop
    // names its register.
    for (uint32_t n : {0x680u, 0x689u, 0x690u, 0x691u, 0x692u}) {
        EXPECT_TRUE(present(n)) << std::hex << n;
    }
    EXPECT_FALSE(present(AUX_693));

    // A count of 17 makes Init return false; it is not clamped the way the MPU region count is in
    // MemoryProtectionUnit.
    isa_.dmac_registers = 17;
    EXPECT_FALSE(Init());
}

TEST_F(AuxSetupTest, BitstreamAndNvm) {
    SetFamily(kWren, 2);
    ASSERT_TRUE(Init());
    // This baseline has the options off, so the registers found after the second Init can be
    // credited to the options and the NV-ICCM added below.
    for (uint32_t n : {0xCBu, 0x5FCu, 0xD8u, 0xD9u, 0x350u, 0x354u, 0x358u}) {
        EXPECT_FALSE(present(n)) << std::hex << n;
    }

    isa_.bitstream_option = true;
    isa_.key_store_size = 1024;
    isa_.key_store_user_version = 2;
    AddCcm(arch::SpadArch::kNvIccm, 0x40000000, 64 * 1024);
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(AUX_0CB), 1u);
    for (uint32_t n = AUX_5FC; n <= AUX_5FF; ++n) {
        EXPECT_TRUE(present(n)) << std::hex << n;
    }
    EXPECT_EQ(value(AUX_0D8), 0x02040001u);
    EXPECT_TRUE(present(AUX_353));
    EXPECT_TRUE(present(AUX_357));
    EXPECT_FALSE(present(AUX_358));
    EXPECT_EQ(mask(ICCM), 0xFFF00000u); // an NV-ICCM widens the base field
}

TEST_F(AuxSetupTest, ErrorProtectionAndWatchdog) {
    SetFamily(kHeron, 1);
    // The default options must leave these registers out; otherwise the presence checks after the
    // second Init would prove nothing.
    ASSERT_TRUE(Init());
    EXPECT_FALSE(present(WDT_CTRL));
    EXPECT_FALSE(present(ERP_BUILD));
    EXPECT_FALSE(present(AUX_03F));

    isa_.watchdog = true;
    isa_.watchdog_size = 32;
    isa_.error_prot = 1;
    isa_.error_prot_dccm = 1;
    isa_.error_prot_iccm0 = 2;
    ASSERT_TRUE(Init());
    EXPECT_TRUE(present(WDT_PASSWD));
    EXPECT_TRUE(present(WDT_COUNT));
    EXPECT_EQ(value(ERP_BUILD), 0x40001101u);
    EXPECT_EQ(mask(AUX_03F), 0x83070033u);
    EXPECT_FALSE(present(AUX_040));
}

TEST_F(AuxSetupTest, MmuVersion3OnWren11) {
    SetFamily(kWren, 2);
    AddCache(arch::CacheArch::kInstructionCache, 16 * 1024, 5, 2);
    arch::MmuArch* mmu = AddMemoryUnit(arch::MmuArch::kMmu, 3);
    ASSERT_TRUE(Init());
    // The page-size field is taken from the component itself, so the expected value follows
    // whatever page size MmuArch starts with, while the other fields are fixed for this
    // configuration.
    const uint32_t expected =
        0x3000000 | 1u << 20 | 7u << 16 | mmu->GetPageSizeBcrEncoding() << 8 | 4u << 4 | 8;
    EXPECT_EQ(value(MMU_BUILD), expected);
    // Only the low byte is compared, which leaves the cache geometry in the upper bits out of this
    // test.
    EXPECT_EQ(value(I_CACHE_BUILD) & 0xFF, 0x7u);
    EXPECT_TRUE(present(AUX_01E));
    EXPECT_EQ(mask(TLB_PD0), 0xFFFFFFFFu);
    for (uint32_t n : {0x405u, 0x409u, 0x418u, 0x40Eu, 0x404u, 0x06Au}) {
        EXPECT_TRUE(present(n)) << std::hex << n;
    }
}

TEST_F(AuxSetupTest, MemoryProtectionUnit) {
    const struct {
        uint32_t family;
        uint32_t version;
        uint32_t vector;
        uint32_t base_mask;
        uint32_t permission_mask;
    } cases[] = {
        {kWren, 2, 0x06, 0xFFFFF801, 0xFFB},
        {kFinch, 1, 0x27, 0xFFFFE400, 0xE3F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family);
        SetFamily(c.family, c.version);
        // The region count is set through the returned pointer before Init reads the core. On the
        // second pass the new unit takes the place of the first in core_.mmu.
        AddMemoryUnit(arch::MmuArch::kMpu, 2)->mpu_regions = 4;
        ASSERT_TRUE(Init());
        // The region count sits above the version: 4 << 8 | 2 gives 0x402.
        EXPECT_EQ(value(AUX_06D), 0x402u);
        EXPECT_EQ(attributes(AUX_06D), 0x81);
        EXPECT_EQ(value(AUX_420), c.vector << 16);
        EXPECT_EQ(attributes(PID), 0x83);
        EXPECT_EQ(mask(AUX_422), c.base_mask);
        EXPECT_EQ(mask(AUX_429), c.permission_mask);
        // Base and permission registers alternate from 0x422, so four regions take 0x422 to 0x429
        // and 0x42A is the first number past them.
        EXPECT_FALSE(present(AUX_42A));
        EXPECT_TRUE(present(EFA));
        EXPECT_FALSE(present(MMU_BUILD));
    }
    // A component with more regions than register pairs gets the 16 pairs there are.
    SetFamily(kWren, 2);
    AddMemoryUnit(arch::MmuArch::kMpu, 2)->mpu_regions = 17;
    ASSERT_TRUE(Init());
    // The count is capped at 16, giving 16 << 8 | 2 = 0x1002, and the last pair ends at 0x422 + 2
    // * 16 - 1 = 0x441.
    EXPECT_EQ(value(AUX_06D), 0x1002u);
    EXPECT_TRUE(present(AUX_441));
}

TEST_F(AuxSetupTest, ExtendedArithmetic) {
    SetFamily(kPlover);
    isa_.xmac_24 = true;
    isa_.crc = true;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(AUX_07A), 0x104u);
    EXPECT_TRUE(present(AUX_07A));
    EXPECT_EQ(attributes(AUX_MACMODE), 0x8F);
    EXPECT_EQ(mask(AUX_MACMODE), 0x701F0u);
    EXPECT_EQ(value(AUX_062), 1u);
    EXPECT_TRUE(present(AUX_02D));

    // Options that add no DSP bit leave the DSP build register absent.
    isa_.xmac_24 = false;
    // crc is still true here, so this Init covers an enabled option that adds no DSP bit.
    // AUX_MACMODE remains, but with narrower attributes than before.
    ASSERT_TRUE(Init());
    EXPECT_FALSE(present(AUX_07A));
    EXPECT_EQ(attributes(AUX_MACMODE), 0x83);
}

TEST_F(AuxSetupTest, XyMemoryForms) {
    SetFamily(kPlover);
    isa_.xy_option = true;
    isa_.xy_size = 8 * 1024;
    isa_.xy_x_base = 0xE0000000;
    isa_.xy_y_base = 0xE0100000;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(AUX_079), 0xA2405u);
    EXPECT_EQ(mask(AUX_080), 0xFFFu);
    EXPECT_EQ(mask(AUX_088), 0xFFFFFFFFu);
    // The base mask clears the offset bits of the memory: 8 KB is 0x2000, and ~0x1FFF is
    // 0xFFFFE000.
    EXPECT_EQ(mask(AUX_09D), 0xFFFFE000u);
    EXPECT_EQ(value(AUX_09D), 0xE0000000u);
    EXPECT_EQ(value(AUX_09E), 0xE0100000u);
    EXPECT_TRUE(present(AUX_09E));

    // SetFamily changes only family and version, so xy_option is still on and the same option now
    // produces the AGU form, without the 0x080 register of the earlier form.
    SetFamily(kWren, 2);
    isa_.xy_size = 16 * 1024;
    isa_.xy_config = 1;
    isa_.agu_size = 0;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(AUX_079), 0x2120u);
    EXPECT_EQ(attributes(AUX_079), 0x81); // kernel-only in the AGU form
    EXPECT_EQ(value(AUX_0CC), 0x442401u);
    EXPECT_TRUE(present(AUX_5C3));
    EXPECT_FALSE(present(AUX_5C4));
    EXPECT_TRUE(present(AUX_5F9));
    EXPECT_FALSE(present(AUX_5F8));
    EXPECT_FALSE(present(AUX_080));

    // Init rejects 12 KB, whereas 16 KB passed with the same remaining options.
    isa_.xy_size = 12 * 1024;
    EXPECT_FALSE(Init());
}

TEST_F(AuxSetupTest, DspReplacesMultiplyBuild) {
    SetFamily(kWren, 2);
    isa_.mpy_options = 0x09;
    isa_.dsp_option = 2;
    isa_.dsp_complex_option = true;
    isa_.dsp_accshift_option = 1;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(AUX_07A), 0xC21u);
    EXPECT_EQ(mask(AUX_07A), 0x3FFFu);
    EXPECT_TRUE(present(AUX_598));
    EXPECT_TRUE(present(AUX_59E));
    EXPECT_FALSE(present(AUX_59D));
    // The initial value 22 is 0x16, which lies within the mask 0x10016; bit 16 is in the mask but
    // starts at zero.
    EXPECT_EQ(value(AUX_59F), 22u);
    EXPECT_EQ(mask(AUX_59F), 0x10016u);
    EXPECT_EQ(value(MULTIPLY_BUILD), 0x22A06u);
}

TEST_F(AuxSetupTest, VectorDsp) {
    SetFamily(kHeron, 1);
    isa_.vec_option = true;
    isa_.vec_rf_width = 8;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(AUX_0DA), 1u);
    EXPECT_EQ(value(AUX_540), 0x80600003u);
    EXPECT_EQ(value(AUX_541), 0x600u);
    EXPECT_TRUE(present(AUX_546));
    EXPECT_FALSE(present(AUX_548));
    EXPECT_FALSE(present(AUX_544));

    // A width of 24 fails Init, while 8 is accepted with the same options.
    isa_.vec_rf_width = 24;
    EXPECT_FALSE(Init());
}

TEST_F(AuxSetupTest, PerformanceCountersAndInterconnect) {
    SetFamily(kHeron, 1);
    isa_.pm_counters = 2;
    arch::ConnectArch connect("connect");
    connect.llm = false;
    module_.connects[0] = &connect;
    ASSERT_TRUE(Init());
    EXPECT_TRUE(present(AUX_0F5));
    EXPECT_TRUE(present(AUX_25D));
    // Two counters end at 0x25D, so 0x25E must stay absent.
    EXPECT_FALSE(present(AUX_25E));
    for (uint32_t n : {0xD0u, 0xD1u, 0xD2u, 0xD3u, 0xD5u, 0x600u, 0x602u}) {
        EXPECT_TRUE(present(n)) << std::hex << n;
    }
    EXPECT_FALSE(present(AUX_0D4));
    // connect is local to this body while module_ belongs to the fixture and outlives it, so the
    // pointer is removed before connect is destroyed.
    module_.connects.clear();
}

} // namespace
} // namespace kestro::sys::cpu::aux
