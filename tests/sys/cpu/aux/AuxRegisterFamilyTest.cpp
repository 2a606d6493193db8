/*
 * Checks which auxiliary registers a core gets, and with what values, write masks and access bits,
 * for each processor family and option. A test picks a family, sets options in the fixture and
 * calls Init, then asks for single registers by number. One test often calls Init several times on
 * the same fixture: the register file must then be rebuilt from scratch, while the options keep
 * their last values unless the test resets them. That is why many loops set each option again for
 * every case. Configurations that cannot be described must make Init fail.
 */
#include "AuxSetupFixture.h"

#include <optional>

namespace kestro::sys::cpu::aux {
namespace {

// The byte is compared whole, so an extra access bit fails just as a missing one does.
struct Expected {
    uint32_t number;
    uint8_t attributes; // 0: absent
};

struct PresenceCase {
    const char* name;
    uint32_t family;
    uint32_t version;
    bool siskin;
    std::vector<Expected> registers;
};

// The register sets of the families with default options: which registers exist and with which
// access (0x85 read-only for both modes, 0x81 kernel read-only, 0x82 kernel write-only).
TEST_F(AuxSetupTest, RegisterSetsAndAttributesPerFamily) {
    // The top bit 0x80 marks a register as present and the rest are its catalogue bits: LP_START
    // has 0x0F there and 0x8F here. Rows with 0 matter as much as the others, because they show
    // that a register of the family before has gone.
    const PresenceCase cases[] = {
        {"Finch",
         kFinch,
         1,
         false,
         {{IDENTITY, 0x85},
          {STATUS, 0x81},
          {PC, 0xB5},
          {STATUS32, 0xB5},
          {DEBUG, 0xB1},
          {LP_START, 0x8F},
          {ISA_CONFIG, 0x81},
          {BCR_VER, 0x81},
          {AUX_IRQ_LEVEL, 0x83},
          {SWAP_BUILD, 0x81},
          {ERET, 0},
          {BTA_LINK_BUILD, 0},
          {IC_IVIC, 0}}},
        {"Siskin", kFinch, 1, true, {{STATUS, 0}, {ISA_CONFIG, 0x81}, {IDENTITY, 0x85}}},
        {"Plover",
         kPlover,
         1,
         false,
         {{STATUS, 0x81},
          {BTA_L1, 0x83},
          {BTA_L2, 0x83},
          {ERET, 0x83},
          {EFA, 0x83},
          {ISA_CONFIG, 0},
          {DEBUG, 0xB1},
          {BTA_LINK_BUILD, 0x81},
          {AUX_IENABLE, 0x83}}},
        {"Wren10",
         kWren,
         1,
         false,
         {{STATUS, 0},
          {DEBUG, 0},
          {AUX_0C5, 0x81},
          {ERSTATUS, 0x83},
          {STATUS32_L1, 0x83},
          {EFA, 0},
          {AUX_USER_SP, 0}}},
        {"Wren11",
         kWren,
         2,
         false,
         {{AUX_USER_SP, 0x83},
          {STATUS32_L1, 0},
          {AUX_IRQ_LEVEL, 0},
          {AUX_IENABLE, 0},
          {EFA, 0},
          {ISA_CONFIG, 0x81}}},
        {"Heron10", kHeron, 1, false, {{EFA, 0x83}, {AUX_USER_SP, 0x83}, {STATUS32_L1, 0}, {XPU, 0}}},
    };
    for (const PresenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetFamily(c.family, c.version);
        // Assigned for each case, or the Siskin setting would carry over into the families after
        // it.
        isa_.siskin = c.siskin;
        ASSERT_TRUE(Init());
        for (const Expected& e : c.registers) {
            EXPECT_EQ(attributes(e.number), e.attributes) << std::hex << e.number;
        }
        // Nothing outside the space exists, and absent registers have no attribute bits left.
        EXPECT_EQ(attributes(kAuxRegCount), 0);
        for (uint32_t n = 0; n < kAuxRegCount; ++n) {
            EXPECT_TRUE(attributes(n) == 0 || present(n)) << std::hex << n;
        }
    }
}

TEST_F(AuxSetupTest, SiskinIsaConfigMaskAndFinchStatus) {
    SetFamily(kFinch);
    isa_.siskin = true;
    ASSERT_TRUE(Init());
    EXPECT_EQ(mask(ISA_CONFIG), 0x7FFFFu);

    // The second Init must bring back the full mask, so the narrowing for Siskin may not stay
    // behind in the register file.
    isa_.siskin = false;
    ASSERT_TRUE(Init());
    EXPECT_EQ(mask(ISA_CONFIG), 0xFFFFFFFFu);
    EXPECT_EQ(mask(STATUS), 0xFEFFFFFFu);
    EXPECT_EQ(value(STATUS), 0u);
}

// Inputs first, then the three build values expected from them.
struct IdentityCase {
    uint32_t family;
    uint32_t version;
    uint32_t zornnum;
    uint32_t identity;
    uint32_t vecbase_build;
    uint32_t rf_build;
};

TEST_F(AuxSetupTest, IdentityAndFixedBuildValues) {
    // zornnum sits above the low byte: 0x12 with Finch's 0x20 gives 0x1220, and 3 with 0x51 gives
    // 0x351. The low digit is not simply the version less one, as Wren version 4 gives 0x42.
    const IdentityCase cases[] = {
        {kFinch, 1, 0x12, 0x1220, 0x1, 0x101}, {kPlover, 1, 0, 0x30, 0x5, 0x101},
        {kWren, 1, 0, 0x40, 0xD, 0x101},       {kWren, 4, 0, 0x42, 0x10, 0x102},
        {kHeron, 2, 3, 0x351, 0x10, 0x102},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " version " << c.version);
        SetFamily(c.family, c.version);
        isa_.zornnum = c.zornnum;
        ASSERT_TRUE(Init());
        EXPECT_EQ(value(IDENTITY), c.identity);
        EXPECT_EQ(value(VECBASE_AC_BUILD), c.vecbase_build);
        EXPECT_EQ(value(RF_BUILD), c.rf_build);
        EXPECT_EQ(value(BCR_VER), 2u);
        EXPECT_EQ(value(MINMAX_BUILD), 2u);
    }
}

TEST_F(AuxSetupTest, IntVectorBaseAndBankedRegisterFile) {
    SetFamily(kWren, 2);
    // The preset is cut to a multiple of 1024: 0x12345678 becomes 0x12345400. The build register
    // holds the same base, with 0x10 in its low bits.
    isa_.intvbase_preset = 0x12345678;
    // Counts the banks beyond the first, so 1 means two banks.
    isa_.rgf_num_banks = 1;
    isa_.rgf_banked_regs = 16;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(INT_VECTOR_BASE), 0x12345400u);
    EXPECT_EQ(value(VECBASE_AC_BUILD), 0x12345410u);
    EXPECT_EQ(mask(VECBASE_AC_BUILD), 0xFFFFFFFCu);
    // Shifts bind tighter than the bitwise or, so this is 0x102 with bit 11 for the extra bank and
    // 2 at bit 14 for the 16 banked registers, in all 0x8902.
    EXPECT_EQ(value(RF_BUILD), 0x2 | 0x100 | 1u << 11 | 2u << 14);
    EXPECT_EQ(mask(RF_BUILD), 0xFFFFu);
}

TEST_F(AuxSetupTest, IsaConfig) {
    const struct {
        uint32_t family;
        uint32_t version;
        bool everything_on;
        uint32_t expected;
    } cases[] = {
        {kFinch, 1, false, 0x7401},
        {kWren, 2, true, 0x12747402},
        {kHeron, 1, false, 0x00447402},
        {kHeron, 1, true, 0x12F47402},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " all " << c.everything_on);
        SetFamily(c.family, c.version);
        // The byte order is a simulation option, unlike the others here, and still shows up in the
        // register.
        sim_.big_endian = c.everything_on;
        isa_.atomic_option = c.everything_on;
        isa_.unaligned_option = c.everything_on;
        isa_.ll64_option = c.everything_on;
        isa_.code_density_option = c.everything_on ? 2 : 0;
        isa_.div_rem_option = c.everything_on ? 1 : 0;
        ASSERT_TRUE(Init());
        EXPECT_EQ(value(ISA_CONFIG), c.expected);
    }
}

// The last three fields are the writable bits expected in the status register and in its two saved
// copies.
struct Status32Case {
    const char* name;
    uint32_t family;
    uint32_t version;
    bool interrupts, fast_irq, density, stack_checking, div_rem, unaligned;
    uint8_t banks_minus_one;
    uint32_t status32, erstatus, status32_l1;
};

TEST_F(AuxSetupTest, Status32Masks) {
    // In each row the ERSTATUS mask is the STATUS32 mask without bit 0, for example 0x1FFF and
    // 0x1FFE. STATUS32_L1 has the same mask as ERSTATUS, except in the version 4 row, which has
    // neither fast interrupts nor a second bank and expects 0.
    const Status32Case cases[] = {
        {"Wren11 bare, two banks", kWren, 2, false, false, false, false, false, false, 1, 0x11FE1, 0x11FE0,
         0x11FE0},
        {"Wren11 v4 with interrupts", kWren, 4, true, false, false, false, false, true, 0, 0x80181FFF,
         0x80181FFE, 0},
        {"Heron10 v2 everything", kHeron, 2, true, true, true, true, true, false, 0, 0x8018FFFF, 0x8018FFFE,
         0x8018FFFE},
        {"Wren10 without divide", kWren, 1, false, false, false, false, false, false, 0, 0x1FFF, 0x1FFE,
         0x1FFE},
    };
    for (const Status32Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFamily(c.family, c.version);
        isa_.has_interrupts = c.interrupts;
        isa_.fast_irq = c.fast_irq;
        isa_.code_density_option = c.density ? 2 : 0;
        isa_.stack_checking = c.stack_checking;
        isa_.div_rem_option = c.div_rem ? 1 : 0;
        isa_.unaligned_option = c.unaligned;
        // Goes in unchanged, because the option too counts the banks beyond the first.
        isa_.rgf_num_banks = c.banks_minus_one;
        ASSERT_TRUE(Init());
        EXPECT_EQ(mask(STATUS32), c.status32);
        EXPECT_EQ(mask(ERSTATUS), c.erstatus);
        EXPECT_EQ(mask(STATUS32_L1), c.status32_l1);
    }
}

TEST_F(AuxSetupTest, InterruptRegistersOfWren11) {
    SetFamily(kWren, 2);
    isa_.has_interrupts = true;
    isa_.number_of_interrupts = 32;
    isa_.number_of_levels = 3;
    isa_.number_of_external_interrupts = 4;
    ASSERT_TRUE(Init());
    // Every register in this table must also start at 0, so the rows have no column for the value.
    const struct {
        uint32_t number;
        uint8_t attributes;
        uint32_t mask;
    } rows[] = {
        {AUX_IRQ_LV12, 0x83, 0x80000007}, {AUX_206, 0x83, 0x3},       {AUX_IENABLE, 0x83, 0x1},
        {AUX_ITRIGGER, 0x83, 0x1},        {AUX_IRQ_PENDING, 0x81, 1}, {ICAUSE1, 0x81, 0x3F},
        {AUX_IRQ_HINT, 0x83, 0x3F},       {ICAUSE2, 0x83, 0x3F},      {AUX_40F, 0x81, 0x8000003F},
        {AUX_IRQ_LEVEL, 0x81, 0x3},       {AUX_00E, 0x83, 0x2E1F},    {AUX_IRQ_PULSE_CANCEL, 0x82, 0x1},
        {STATUS32_L1, 0x83, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(attributes(r.number), r.attributes) << std::hex << r.number;
        EXPECT_EQ(mask(r.number), r.mask) << std::hex << r.number;
        EXPECT_EQ(value(r.number), 0u) << std::hex << r.number;
    }
    EXPECT_EQ(attributes(AUX_0F3), 0x81);
    // Reads as bytes: 0x20 for the 32 interrupts, 0x04 for the four external ones, and 0x02 at the
    // top, one less than the three levels.
    EXPECT_EQ(value(AUX_0F3), 0x02042001u);

    // One level with fast interrupts has no interrupt-control register bits.
    isa_.number_of_levels = 1;
    isa_.fast_irq = true;
    isa_.number_of_external_interrupts = 0;
    // The family, the interrupt switch and the count of 32 carry over from above; just the three
    // options changed here differ.
    ASSERT_TRUE(Init());
    EXPECT_EQ(mask(AUX_00E), 0u);
    EXPECT_EQ(mask(AUX_206), 0u);
    EXPECT_EQ(mask(AUX_ITRIGGER), 0u);
    // Fast interrupts make the saved status writable; in the table above, without them, its mask
    // was 0.
    EXPECT_NE(mask(STATUS32_L1), 0u);
}

TEST_F(AuxSetupTest, InterruptEnableMasksOfPlover) {
    SetFamily(kPlover);
    isa_.number_of_interrupts = 16;
    ASSERT_TRUE(Init());
    // One bit for each of the 16 interrupts. The trigger mask leaves out the lowest three, which
    // gives 0xFFF8.
    EXPECT_EQ(mask(AUX_IENABLE), 0xFFFFu);
    EXPECT_EQ(mask(AUX_ITRIGGER), 0xFFF8u);
    // The identity test expects 5 here for Plover with the default interrupt count, so the value
    // depends on that count.
    EXPECT_EQ(value(VECBASE_AC_BUILD), 4u);
}

// One core with its timers switched on or off, the interrupt level of each timer, and the two
// register values that follow.
struct TimerCase {
    uint32_t family;
    uint32_t version;
    bool timer0, timer1, rtc;
    int32_t level0, level1;
    uint32_t timer_build; // 0: absent
    uint32_t irq_level;   // first generation and Wren10
};

TEST_F(AuxSetupTest, TimerBuildAndInterruptLevels) {
    // Bits 8, 9 and 10 of the build value stand for timer 0, timer 1 and the real-time counter:
    // timer 1 alone gives 0x204. In the version 2 row 0x210704 also holds the levels, 1 at bit 16
    // and 2 at bit 20. In the level register, level 2 sets bit 3 for timer 0 and bit 4 for timer
    // 1, so both give 0x18.
    const TimerCase cases[] = {
        {kFinch, 1, true, false, false, 2, 0, 0x103, 0xC8},
        {kPlover, 1, true, true, false, 2, 2, 0x302, 0x18},
        {kWren, 1, false, true, false, 1, 1, 0x204, 0},
        {kWren, 2, true, true, true, 1, 2, 0x210704, 0},
        {kHeron, 1, false, false, false, 1, 1, 0, 0},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " version " << c.version);
        SetFamily(c.family, c.version);
        isa_.enable_timer_0 = c.timer0;
        isa_.enable_timer_1 = c.timer1;
        isa_.rtc_option = c.rtc;
        isa_.timer_0_int_level = c.level0;
        isa_.timer_1_int_level = c.level1;
        ASSERT_TRUE(Init());
        // The build register is there as soon as one of the timers is, and a core without any has
        // none.
        EXPECT_EQ(present(TIMER_BUILD), c.timer_build != 0);
        EXPECT_EQ(value(TIMER_BUILD), c.timer_build);
        EXPECT_EQ(present(COUNT0), c.timer0);
        EXPECT_EQ(present(LIMIT1), c.timer1);
        EXPECT_EQ(present(AUX_104), c.rtc);
        // The limit starts at its catalogue value, which can be checked only where the timer
        // exists.
        if (c.timer0) {
            EXPECT_EQ(value(LIMIT0), 0xFFFFFFu);
        }
        // The irq_level column does not apply to Heron or to Wren above version 1, so those rows
        // are passed over.
        if (c.family != kHeron && !(c.family == kWren && c.version > 1)) {
            EXPECT_EQ(value(AUX_IRQ_LEVEL), c.irq_level);
        }
    }
}

// The option bits and the latency go in; the build value comes out.
struct MultiplyCase {
    uint32_t family;
    uint32_t version;
    uint32_t options;
    uint32_t latency;
    uint32_t build; // 0: absent
};

TEST_F(AuxSetupTest, MultiplyBuild) {
    // The option bits mean different things per family: 0x01 gives Wren version 2 a build register
    // but Plover none, while 0x08 gives Plover the value 2. On Heron, going from 0x19 to 0x79
    // changes just 0x1000 into 0x3000.
    const MultiplyCase cases[] = {
        {kWren, 1, 0x09, 2, 0x20506},  {kWren, 2, 0x01, 9, 0x20000}, {kHeron, 1, 0x19, 9, 0x21206},
        {kHeron, 1, 0x79, 9, 0x23206}, {kFinch, 1, 0x02, 1, 0x104},  {kFinch, 1, 0x05, 3, 0x10905},
        {kPlover, 1, 0x08, 9, 0x2},    {kPlover, 1, 0x01, 9, 0},
    };
    for (const MultiplyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " options " << c.options);
        SetFamily(c.family, c.version);
        isa_.mpy_options = c.options;
        isa_.mpy_latency = c.latency;
        ASSERT_TRUE(Init());
        EXPECT_EQ(present(MULTIPLY_BUILD), c.build != 0);
        EXPECT_EQ(value(MULTIPLY_BUILD), c.build);
    }
    // The Finch 32x32 multipliers make MULHI a kernel-written 32-bit register.
    SetFamily(kFinch);
    isa_.mpy_options = 0x02;
    ASSERT_TRUE(Init());
    // The catalogue describes MULHI with attributes 0x0F and mask 0xFF, so both must be replaced
    // by the setup.
    EXPECT_EQ(attributes(MULHI), 0x82);
    EXPECT_EQ(mask(MULHI), 0xFFFFFFFFu);
}

TEST_F(AuxSetupTest, CacheBuildRegisters) {
    SetFamily(kWren, 2);
    // The arguments are size, block offset bits and ways: 32 KB, 64-byte blocks, 4 ways. In the
    // build value 0x236204, bits 8 to 11 hold 2, the logarithm of the ways, and bits 12 to 15 hold
    // 6, since 512 shifted left by 6 is 32 KB.
    AddCache(arch::CacheArch::kInstructionCache, 32 * 1024, 6, 4);
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(I_CACHE_BUILD), 0x236204u);
    EXPECT_EQ(mask(IC_CTRL), 0x29u);
    EXPECT_EQ(attributes(IC_IVIC), 0x82); // write-only
    EXPECT_TRUE(present(IC_TAG));
    EXPECT_FALSE(present(DC_CTRL));

    SetFamily(kHeron, 2);
    // AddCache adds to the core, so the instruction cache has to go first or this core would have
    // both.
    core_.caches.clear();
    AddCache(arch::CacheArch::kDataCache, 16 * 1024, 5, 2);
    isa_.dc_feature_level = 1;
    isa_.dc_uncached_region = true;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(D_CACHE_BUILD), 0x4115104u);
    EXPECT_EQ(mask(D_CACHE_BUILD), 0x43FFFFFu);
    EXPECT_EQ(mask(DC_CTRL), 0xEE5u);
    // The low five bits are not writable, which matches the 32-byte blocks of this cache.
    EXPECT_EQ(mask(AUX_04D), 0xFFFFFFE0u);
    EXPECT_TRUE(present(DC_LDL));
    EXPECT_FALSE(present(DC_TAG));
    EXPECT_EQ(attributes(AUX_05D), 0x83); // Heron10's uncached-region limit
    EXPECT_FALSE(present(CACHE_LIMIT));

    // Plover counts only whole sets: 9 KB in two ways of 32-byte blocks holds 8 KB.
    SetFamily(kPlover);
    core_.caches.clear();
    AddCache(arch::CacheArch::kInstructionCache, 9 * 1024, 5, 2);
    ASSERT_TRUE(Init());
    // The size digit is 4, and 512 shifted left by 4 is the 8 KB counted. 9 KB would make 144
    // sets, which is not a power of two, so 128 are used.
    EXPECT_EQ(value(I_CACHE_BUILD), 0x24301u);
}

// Region bases come from the memory map, which also learns the uncached and peripheral limits.
class FakeMemoryMap : public map::MemoryMapInterface {
public:
    // Keeps the top four address bits, so a region is 256 MB: 0x60001000 lies in the region that
    // starts at 0x60000000.
    uint32_t GetRegionBase(uint64_t address) const override { return address & 0xF0000000; }
    uint16_t GetRegionIndex(uint64_t address) const override { return (address >> 28) & 15; }
    // Records each request and reports success, so that a test can see what Init told the map. The
    // other overrides return fixed answers.
    bool DoAction(const Action& action) override {
        actions.push_back({ActionKind(action.kind), action.address});
        return true;
    }
    void Configure() override {}
    uint32_t IsMapped(MemoryAccessInitiatorKind, const map::MappedBlock&) const override { return 1; }
    bool IsTarget(MemoryAccessInitiatorKind, uint32_t, uint64_t) const override { return false; }
    uint32_t GetTarget(uint32_t, map::MappedBlock*) override { return 0; }
    MemoryAccessOutcome Lookup(MemoryAccessInitiatorKind, map::MappedBlock*) override {
        return kMemoryAccessFailed;
    }
    void SetBacking(const Backing&) override {}
    std::vector<std::pair<ActionKind, uint32_t>> actions;
};

TEST_F(AuxSetupTest, CloselyCoupledMemories) {
    SetFamily(kHeron, 1);
    AddCcm(arch::SpadArch::kDccm, 0x80000000, 32 * 1024 * 1024);
    AddCcm(arch::SpadArch::kIccm0, 0x00000000, 16 * 1024 * 1024);
    ASSERT_TRUE(Init());
    // Bits 8 to 11 hold n for a size of 256 bytes shifted left by n, which ends at 15, or 8 MB.
    // Larger memories double from there in a second field: 2 at bit 12 makes the 32 MB here, and 1
    // at bit 16 makes the 16 MB of the instruction memory below.
    EXPECT_EQ(value(DCCM_BUILD), 0x2F03u);
    EXPECT_EQ(value(ICCM_BUILD), 0x10F04u);
    EXPECT_EQ(value(DCCM), 0x80000000u);

    FakeMemoryMap memory_map;
    // Set before Init, which reads region bases from the map and reports limits to it.
    inputs_.memory_map = &memory_map;
    SetFamily(kWren, 2);
    core_.ccms.clear();
    AddCcm(arch::SpadArch::kIccm0, 0x60001000, 64 * 1024);
    AddCcm(arch::SpadArch::kIccm1, 0x70000000, 8 * 1024);
    isa_.dc_uncached_region = true;
    ASSERT_TRUE(Init());
    // The two region numbers share the top byte: 6 for the first memory at bit 28 and 7 for the
    // second at bit 24. The offset 0x1000 of the first memory does not appear.
    EXPECT_EQ(value(ICCM), 0x67000000u);
    EXPECT_EQ(mask(ICCM), 0xFF000000u);
    // Both sizes in one value: 8 at bit 8 is 256 shifted left by 8, or 64 KB, and 5 at bit 12 is 8
    // KB.
    EXPECT_EQ(value(ICCM_BUILD), 0x5804u);
    // No cache was added to this core, so the register does not depend on one.
    EXPECT_TRUE(present(IC_IVIC));
    EXPECT_EQ(value(CACHE_LIMIT), 0xF0000000u);
    // The limit must reach the map exactly once, and the assertion guards the access to the first
    // action below.
    ASSERT_EQ(memory_map.actions.size(), 1u);
    EXPECT_EQ(memory_map.actions[0].first, map::MemoryMapInterface::kSetCacheLimit);

    // The cores below are set up without a map, so Init must also work with a null pointer. It
    // also keeps the fixture from holding the address of a local object after the test.
    inputs_.memory_map = nullptr;
    SetFamily(kPlover);
    core_.ccms.clear();
    AddCcm(arch::SpadArch::kDccm, 0x80000000, 64 * 1024);
    AddCcm(arch::SpadArch::kIccm0, 0x00000000, 32 * 1024);
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(DCCM_BASE_BUILD), 0x80000001u);
    // Plover measures in other units: 5 stands for 2 KB shifted left by 5, or 64 KB, and the 3 of
    // the instruction memory for 4 KB shifted left by 3, or 32 KB.
    EXPECT_EQ(value(DCCM_BUILD), 0x501u);
    EXPECT_EQ(value(ICCM_BUILD), 0x301u);

    SetFamily(kWren, 1);
    core_.ccms.clear();
    AddCcm(arch::SpadArch::kDccm, 0x80000000, 8 * 1024);
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(DCCM), 0x80000000u);
    EXPECT_EQ(value(DCCM_BUILD), 0x503u);
}

TEST_F(AuxSetupTest, HeronBranchPredictorBuild) {
    SetFamily(kHeron, 1);
    arch::BpuArch* bpu = AddBranchPredictor();
    // Six sizes are packed into a single build value. The first three are powers of two; the next
    // test shows what happens when they are missing or odd.
    bpu->bc_entries = 1024;
    bpu->pt_entries = 8192;
    bpu->rs_entries = 4;
    bpu->bc_tag_size = 8;
    bpu->tosq_entries = 5;
    bpu->fb_entries = 2;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(AUX_0C0), 0x1901205u);
    EXPECT_TRUE(present(AUX_480));
    EXPECT_TRUE(present(AUX_481));
}

// A predictor whose sizes have no build encoding (an oracle has none; the properties may give
// only some) leaves out its build registers alone: without the others the core's delayed
// branches, loops and exceptions would lose their state.
TEST_F(AuxSetupTest, HeronBranchPredictorWithoutEncodingLeavesOutItsBuildRegistersOnly) {
    // The last case takes the table and stack sizes from the test above and changes bc_entries
    // alone, so one size without an encoding is enough to drop the registers.
    const struct {
        const char* name;
        uint32_t bc_entries;
        uint32_t pt_entries;
        uint32_t rs_entries;
    } cases[] = {
        {"oracle", 0, 0, 0},
        {"branch cache alone", 512, 0, 0},
        {"branch predictor of 1000 entries", 1000, 8192, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetFamily(kHeron, 1);
        // Dropped first, so that each case starts with a new predictor that has no sizes from the
        // case before.
        core_.bpu = nullptr;
        arch::BpuArch* bpu = AddBranchPredictor();
        bpu->bc_entries = c.bc_entries;
        bpu->pt_entries = c.pt_entries;
        bpu->rs_entries = c.rs_entries;
        // A predictor that cannot be described is no reason to refuse the core, unlike the
        // configurations in RefusedConfigurationsLeaveNoRegister.
        ASSERT_TRUE(Init());
        EXPECT_FALSE(present(AUX_0C0));
        EXPECT_FALSE(present(AUX_480));
        EXPECT_FALSE(present(AUX_481));
        EXPECT_TRUE(present(IDENTITY));
        EXPECT_TRUE(present(STATUS32));
        EXPECT_TRUE(present(0x412)); // the branch-target register of delayed branches
    }
}

TEST_F(AuxSetupTest, DebugRegistersAndActionpoints) {
    SetFamily(kWren, 2);
    isa_.enable_debug_regs = true;
    isa_.rgf_num_banks = 1;
    ASSERT_TRUE(Init());
    EXPECT_EQ(mask(DEBUG), 0xF7E00803u);
    EXPECT_EQ(attributes(AUX_01F), 0xB1);
    EXPECT_EQ(mask(AUX_01F), 0x00090001u); // no encryption unit: no bit 31

    // The debug option stays on from above, so this shows which register Heron uses for it:
    // AUX_00F in place of Wren's AUX_01F.
    SetFamily(kHeron, 1);
    isa_.rgf_num_banks = 0;
    ASSERT_TRUE(Init());
    EXPECT_EQ(attributes(AUX_00F), 0xB1);
    EXPECT_EQ(mask(AUX_00F), 0x1u);

    SetFamily(kPlover);
    isa_.num_actionpoints = 4;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(AP_BUILD), 0x505u);
    EXPECT_TRUE(present(AP_WP_PC));
    // Three registers for each of the four actionpoints, 0x220 to 0x22B. The check of AUX_22C
    // below makes sure that the block ends there.
    for (uint32_t n = AUX_220; n < AUX_220 + 12; ++n) {
        EXPECT_EQ(attributes(n), 0x83) << std::hex << n;
    }
    EXPECT_EQ(mask(AUX_222), 0x3FFu);
    EXPECT_FALSE(present(AUX_22C));
    // Compared with the catalogue's 0xF0C00803, the bits 2 to 10 have become writable.
    EXPECT_EQ(mask(DEBUG), 0xF0C00FFFu);
}

TEST_F(AuxSetupTest, FloatingPointExtensionsTurnOnPermissions) {
    SetFamily(kWren, 2);
    isa_.spfp = true;
    // Asks for permission checks on this extension. Together with spfp it turns on both the
    // registers and the checking itself, which Init reports in result_.
    isa_.extensions.perms_spfp = 1;
    ASSERT_TRUE(Init());
    EXPECT_EQ(value(FP_BUILD), 2u);
    EXPECT_EQ(value(FP_STATUS), 0xDu);
    EXPECT_TRUE(present(XFLAGS));
    EXPECT_TRUE(present(XPU));
    EXPECT_TRUE(result_.permission_registers);
    EXPECT_TRUE(result_.permission_checking);

    // Plover shows XPU only when checking is on.
    SetFamily(kPlover);
    // perms_spfp is still 1, but without the extension it belongs to it has no effect. XFLAGS is
    // there now because of uix.
    isa_.spfp = false;
    isa_.uix = true;
    ASSERT_TRUE(Init());
    EXPECT_TRUE(present(XFLAGS));
    EXPECT_FALSE(present(XPU));
    EXPECT_EQ(value(UIX_BUILD), 1u);
    EXPECT_FALSE(result_.permission_checking);
}

// Configurations whose build registers cannot describe the core are refused instead of
// aborting the host, and leave no register behind.
TEST_F(AuxSetupTest, RefusedConfigurationsLeaveNoRegister) {
    // The lambdas capture nothing, so they convert to plain function pointers and get the fixture
    // as an argument. The comma joins two statements into one.
    const struct {
        const char* name;
        void (*configure)(AuxSetupTest*);
    } cases[] = {
        {"version 3", [](AuxSetupTest* t) { t->SetFamily(kWren, 3); }},
        {"version 0", [](AuxSetupTest* t) { t->SetFamily(kHeron, 0); }},
        {"nine banks", [](AuxSetupTest* t) { t->SetFamily(kWren, 2), t->isa_.rgf_num_banks = 8; }},
        {"sixteen actionpoints",
         [](AuxSetupTest* t) { t->SetFamily(kPlover), t->isa_.num_actionpoints = 16; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core_.bpu = nullptr;
        core_.mmu = nullptr;
        // Put back for each case. Otherwise the bank count of 8 would still be set in the
        // actionpoint case, which would then be refused for the wrong reason.
        isa_.rgf_num_banks = 0;
        isa_.num_actionpoints = 0;
        c.configure(this);
        EXPECT_FALSE(Init());
        for (uint32_t n = 0; n < kAuxRegCount; ++n) {
            // An ASSERT stops at the first register left behind instead of reporting the whole
            // space.
            ASSERT_EQ(attributes(n), 0) << std::hex << n;
            // Values must be gone as well, so a refused core does not even keep the catalogue's
            // reset values.
            ASSERT_EQ(value(n), 0u) << std::hex << n;
        }
    }
}

TEST_F(AuxSetupTest, UnknownFamilyHasNoRegister) {
    SetFamily(0x10);
    // An unknown family is accepted, in contrast to a known family with an illegal version, and
    // simply gets no registers.
    EXPECT_TRUE(Init());
    for (uint32_t n = 0; n < kAuxRegCount; ++n) {
        ASSERT_FALSE(present(n)) << std::hex << n;
    }
    EXPECT_EQ(value(IDENTITY), 0x31u); // the catalogue stays loaded
}

// One register as an option row leaves it; an unset field is not checked.
struct RowRegister {
    uint32_t number;
    bool present;
    // Optional because 0 is a value worth checking, as for register 0x301 in the first case below.
    // A plain 0 could not also mean that nothing is expected.
    std::optional<uint32_t> value = std::nullopt;
    std::optional<uint32_t> mask = std::nullopt;
    uint8_t attributes = 0; // 0: not checked
};

// configure sets just what differs from the defaults, and registers lists what to look at
// afterwards, including registers that must be absent.
struct OptionRowCase {
    const char* name;
    uint32_t family;
    uint32_t version;
    void (*configure)(AuxSetupTest*);
    std::vector<RowRegister> registers;
};

// The option rows of the floating-point units, the feature builds, security, the Heron system
// registers, the peripheral limit, the fetch queue, the Jotter and saturation: which registers
// each option adds, and the values and masks it gives them.
TEST_F(AuxSetupTest, OptionRowsAddTheirRegisters) {
    // Static, so that the lambda below can name it without a capture and still convert to a
    // function pointer.
    static arch::CacheArch module_cache("l2");
    const OptionRowCase cases[] = {
        {"Wren11 single-precision FPU with divide, no MAC",
         kWren,
         2,
         [](AuxSetupTest* t) {
             t->isa_.fpus_option = true;
             t->isa_.fpus_div_option = true;
         },
         {{0xC8, true, 0xD02, 0x1003FFF},
          {0x300, true, 0x100, 0x303, 0x8F},
          {0x301, true, 0, 0x80001F9F, 0x8F}}},
        {"Wren11 single-precision FPU with MAC and fast multiply",
         kWren,
         2,
         [](AuxSetupTest* t) {
             // The value differs from the divide case above in two places: on a common 0x502 there
             // is 0x1200 here and 0x800 there.
             t->isa_.fpus_option = true;
             t->isa_.fpu_mac_option = true;
             t->isa_.fpu_fast_mpy_option = true;
         },
         {{0xC8, true, 0x1702}}},
        {"Wren11 double-precision assist only",
         kWren,
         2,
         [](AuxSetupTest* t) { t->isa_.fpuda_option = true; },
         {{0xC8, true, 0x1000002},
          {0x302, true, std::nullopt, 0xFFFFFFFF, 0x8F},
          {0x305, true, std::nullopt, 0xFFFFFFFF, 0x8F}}},
        {"Heron10 single precision without MAC",
         kHeron,
         1,
         [](AuxSetupTest* t) { t->isa_.fpus_option = true; },
         {{0xC8, true, 0x501}, {0x300, true, 0x100, 0x303, 0x8F}}},
        {"Heron10 double precision with divide and MAC",
         kHeron,
         1,
         [](AuxSetupTest* t) {
             t->isa_.fpud_option = true;
             t->isa_.fpud_div_option = true;
             t->isa_.fpu_mac_option = true;
         },
         {{0xC8, true, 0xF0001}}},
        {"Wren11 version 4 with turbo boost",
         kWren,
         4,
         [](AuxSetupTest* t) { t->isa_.turbo_boost = true; },
         {{0xF1, true, 0x101}}},
        {"Wren11 version 4 without turbo boost", kWren, 4, [](AuxSetupTest*) {}, {{0xF1, true, 1}}},
        {"Wren11 version 2 has no turbo register",
         kWren,
         2,
         [](AuxSetupTest* t) { t->isa_.turbo_boost = true; },
         {{0xF1, false}}},
        {"Wren11 real-time trace",
         kWren,
         2,
         [](AuxSetupTest* t) { t->isa_.rtt_option = true; },
         {{0xF2, true}, {0x380, true}, {0x381, true}, {0x382, true}}},
        {"Wren11 without real-time trace", kWren, 2, [](AuxSetupTest*) {}, {{0x380, false}, {0x382, false}}},
        {"Heron10 module caches",
         kHeron,
         1,
         [](AuxSetupTest* t) { t->module_.caches[arch::CacheArch::kDataCache] = &module_cache; },
         {{0x901, true},
          {0x902, false},
          {0x903, true},
          {0x929, true},
          {0x92A, false},
          {0x92D, false},
          {0x92E, true},
          {0x935, true}}},
        {"Heron10 without module caches", kHeron, 1, [](AuxSetupTest*) {}, {{0x901, false}, {0x935, false}}},
        {"Heron10 version 2 system build",
         kHeron,
         2,
         [](AuxSetupTest* t) {
             // The three settings fill one byte each above the lowest: 3 cores, 4 buffer entries
             // and 1 for coherent I/O make 0x1040301.
             t->inputs_.system_core_count = 3;
             t->isa_.scu_stb_entries = 4;
             t->isa_.scu_has_coherent_io = true;
         },
         {{0xCF, true, 0x1040301}}},
        {"Heron10 version 1 has no system build", kHeron, 1, [](AuxSetupTest*) {}, {{0xCF, false}}},
        {"Heron10 I/O coherence with two ports",
         kHeron,
         1,
         [](AuxSetupTest* t) {
             t->isa_.dc_io_coherence = true;
             t->isa_.dc_io_coherency_ports = 2;
         },
         {{0x500, true, std::nullopt, 3}, {0x501, true, 3, 3}, {0x508, true}, {0x509, true}}},
        {"Wren11 code protection",
         kWren,
         2,
         [](AuxSetupTest* t) { t->isa_.code_protect_mask_set = true; },
         {{0xC9, true}, {EFA, true}, {0xDB, false}}},
        {"Wren11 secure build",
         kWren,
         2,
         [](AuxSetupTest* t) {
             // The secure build value reaches register 0xDB unchanged. Code protection and the
             // secure build exclude each other's register: the case above has 0xC9 and not 0xDB,
             // this one the reverse.
             t->isa_.has_secure = true;
             t->inputs_.secure_build = 0x123;
         },
         {{0xDB, true, 0x123}, {0x3E, true}, {0xC9, false}}},
        {"Finch saturation",
         kFinch,
         1,
         [](AuxSetupTest* t) { t->isa_.sat = true; },
         {{EA_BUILD, true}, {AUX_MACMODE, true, std::nullopt, 0x212, 0x8F}}},
        {"Plover saturation", kPlover, 1, [](AuxSetupTest* t) { t->isa_.sat = true; }, {{EA_BUILD, true}}},
        {"Wren11 peripheral limit with 24-bit addresses",
         kWren,
         2,
         [](AuxSetupTest* t) {
             // The limit covers the top four bits of the address width, so 24 bits give 0xF00000
             // for both value and mask.
             t->isa_.has_dmp_peripheral = true;
             t->isa_.addr_size = 24;
         },
         {{DMP_PER, true, 0xF00000, 0xF00000}}},
        {"Wren11 fetch queue",
         kWren,
         2,
         [](AuxSetupTest* t) { t->isa_.ifq_size = 8; },
         {{IFQUEUE_BUILD, true, 0x302, 0x703}, {IC_IVIC, true}}},
        {"Heron10 fetch queue has no build register",
         kHeron,
         1,
         [](AuxSetupTest* t) { t->isa_.ifq_size = 8; },
         {{IFQUEUE_BUILD, false}, {IC_IVIC, true}}},
        {"Plover Jotter",
         kPlover,
         1,
         [](AuxSetupTest* t) { t->inputs_.jotter_configured = true; },
         {{JOTTER_BUILD, true}, {JOTTER_CONTROL, true}, {JOTTER_DATA, true}}},
    };
    for (const OptionRowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every field a case sets, back to its default.
        isa_.fpus_option = isa_.fpus_div_option = isa_.fpu_mac_option = isa_.fpu_fast_mpy_option = false;
        isa_.fpuda_option = isa_.fpud_option = isa_.fpud_div_option = false;
        isa_.turbo_boost = isa_.rtt_option = isa_.scu_has_coherent_io = isa_.dc_io_coherence = false;
        isa_.code_protect_mask_set = isa_.has_secure = isa_.sat = isa_.has_dmp_peripheral = false;
        isa_.scu_stb_entries = 0;
        // The neutral value is not 0 for every field: one port, 32 address bits and one core are
        // the starting point.
        isa_.dc_io_coherency_ports = 1;
        isa_.addr_size = 32;
        // A size of 8 is stored as its logarithm 3 at bit 8, which gives the 0x302 expected above.
        isa_.ifq_size = 0;
        module_.caches.clear();
        inputs_.system_core_count = 1;
        inputs_.secure_build = 0;
        inputs_.jotter_configured = false;
        SetFamily(c.family, c.version);
        // Runs after the defaults are back and before Init, since Init reads the options once and
        // builds the registers from them.
        c.configure(this);
        ASSERT_TRUE(Init());
        for (const RowRegister& r : c.registers) {
            SCOPED_TRACE(::testing::Message() << "register 0x" << std::hex << r.number);
            // Presence is checked for every row; value, mask and attributes only where the row
            // gives them.
            EXPECT_EQ(present(r.number), r.present);
            if (r.value) {
                EXPECT_EQ(value(r.number), *r.value);
            }
            if (r.mask) {
                EXPECT_EQ(mask(r.number), *r.mask);
            }
            if (r.attributes != 0) {
                EXPECT_EQ(attributes(r.number), r.attributes);
            }
        }
    }
}

} // namespace
} // namespace kestro::sys::cpu::aux
