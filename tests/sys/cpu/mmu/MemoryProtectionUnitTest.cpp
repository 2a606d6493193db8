/*
 * Checks how the memory protection unit grants and refuses accesses on Heron and Finch cores,
 * which differ in their valid bit, their rights bits and the way a fault is reported. A test
 * starts a core with an MPU configured, fills region register pairs, turns the regions on through
 * the PID register and then asks the unit for translations directly, without running instructions.
 * A refusal leaves traces in two places, the core's exception record and the MPU's own cause and
 * address registers, and the tests compare both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/mmu/MemoryProtectionUnit.h"

namespace kestro::sys::cpu::mmu::memory_protection_unit_test {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using test::FamilyNamed;
using test::TestCore;

constexpr uint32_t UX = 0x008, UW = 0x010, UR = 0x020, KX = 0x040, KW = 0x080, KR = 0x100;
// Goes into the PID register. The rights bits written beside it serve as default rights where no
// region matches, so ON | KR lets the kernel read 0x05000000 with no region set.
constexpr uint32_t ON = 0x40000000;
constexpr uint32_t kEcr = aux::AUX_420, kEfa = aux::AUX_421;
constexpr uint32_t kPc = 0x4010, kNextPc = 0x4014;

// Size code s: a region of 2^(s+1) bytes.
constexpr uint32_t Size(uint32_t s) {
    // The code is split around the rights in bits 3 to 8: its low two bits stay in bits 0 and 1,
    // the rest moves to bit 9 and up. Code 19 becomes 4 << 9 | 3 = 0x803, a region of 2^20 bytes.
    return (s >> 2) << 9 | (s & 3);
}

class MpuTest : public ::testing::Test {
public:
    // The tweak must be set before core_.Start, which builds the core with it. The program
    // counters are set afterwards to two different values, so that a test can tell which of them a
    // fault stored.
    void Start(const char* family, uint32_t regions = 8) {
        finch_ = std::string(family) == "Finch";
        core_.arch_tweak_ = [regions](arch::Configuration& config, arch::CoreArch& core) {
            auto* mpu = new arch::MmuArch("test_mpu");
            mpu->kind = arch::MmuArch::kMpu;
            mpu->version = 1;
            mpu->SetMpuRegions(regions);
            ASSERT_TRUE(config.RegisterInstance(mpu));
            core.mmu = mpu;
        };
        core_.Start(FamilyNamed(family));
        ASSERT_EQ(unit()->GetKind(), MemoryUnitInterface::kMpu);
        core()->state().pc = kPc;
        core()->state().next_pc = kNextPc;
    }
    Processor* core() { return core_.core_; }
    MemoryUnitInterface* unit() { return core()->units().memory_unit; }
    void Sr(uint32_t number, uint32_t value) { core()->AuxRegWrite(number, value, kAuxAccessProgram); }
    uint32_t Aux(uint32_t number) { return core()->state().auxs[number]; }
    // Region n owns the register pair at AUX_422 + 2n and AUX_423 + 2n: base with valid bit, then
    // size with rights. The valid bit is 0x400 on Finch and bit 0 otherwise, so Start must have
    // set finch_ before this is called.
    void Region(uint32_t n, uint32_t base, uint32_t s, uint32_t rights) {
        Sr(aux::AUX_422 + 2 * n, base | (finch_ ? 0x400 : 1));
        Sr(aux::AUX_423 + 2 * n, Size(s) | rights);
    }
    // Plants marker values in efa and eret after clearing the record, because a refused fetch must
    // leave both untouched and a plain zero could not be told from a cleared field.
    uint32_t Translate(uint32_t va, Translation::Kind kind, uint8_t mode = 0) {
        core()->exception().Clear();
        core()->exception().efa = 0x1111;
        core()->exception().eret = 0x2222;
        Translation t;
        t.virtual_address = va;
        t.kind = kind;
        t.mode = mode;
        return unit()->Translate(&t);
    }
    // Packs the record in the layout of the expected values: 0x060204 is vector 6, cause 2,
    // parameter 4.
    uint32_t Recorded() {
        const exc::Exception& e = core()->exception();
        return e.vector_number << 16 | e.cause_number << 8 | e.param_number;
    }

    TestCore core_;
    bool finch_ = false;
};

TEST_F(MpuTest, HeronRegionsGrantAndRefuse) {
    // A granted access has outcome 3, a refused one 0. In both expected codes the middle byte
    // follows the access: 0 fetch, 1 read, 2 write, 3 exchange. The low byte of mpu_ecr is the
    // number of the region that refused, or 0xFF when no region matched.
    struct Row {
        const char* name;
        std::function<void(MpuTest*)> regions;
        uint32_t enable;
        uint32_t va;
        Translation::Kind kind;
        uint8_t mode;
        uint32_t outcome;
        uint32_t recorded; // with outcome 0
        uint32_t mpu_ecr;  // with outcome 0
    } rows[] = {
        {"regions off", [](MpuTest*) {}, 0, 0x05000000, Translation::kWrite, kTranslationUser, 3, 0, 0},
        {"no region, no default rights", [](MpuTest*) {}, ON, 0x05000000, Translation::kRead, 0, 0, 0x060104,
         0x0601FF},
        {"default kernel read", [](MpuTest*) {}, ON | KR, 0x05000000, Translation::kRead, 0, 3, 0, 0},
        {"the lower region decides",
         [](MpuTest* t) {
             // Code 12 spans 8 KiB, so region 0 holds 0x04000010 and its missing KW refuses the
             // write. Region 3 grants KW over 1 MiB but is not consulted.
             t->Region(0, 0x04000000, 12, KR);
             t->Region(3, 0x04000000, 19, KR | KW | KX);
         },
         ON, 0x04000010, Translation::kWrite, 0, 0, 0x060204, 0x060200},
        {"a higher region where the lower does not reach",
         [](MpuTest* t) {
             // Region 0 ends at 0x04001FFF, so 0x04002010 falls through to region 3, which grants
             // the write.
             t->Region(0, 0x04000000, 12, KR);
             t->Region(3, 0x04000000, 19, KR | KW | KX);
         },
         ON, 0x04002010, Translation::kWrite, 0, 3, 0, 0},
        {"size code 31 covers everything", [](MpuTest* t) { t->Region(0, 0x12340000, 31, KW); }, ON,
         0xF0000000, Translation::kWrite, 0, 3, 0, 0},
        {"size code 0 is a page", [](MpuTest* t) { t->Region(1, 0x04000000, 0, KR); }, ON, 0x04001FF0,
         Translation::kRead, 0, 3, 0, 0},
        {"user read holds in kernel mode", [](MpuTest* t) { t->Region(2, 0x04020000, 12, UR); }, ON,
         0x04020010, Translation::kRead, 0, 3, 0, 0},
        {"user read gives no kernel write", [](MpuTest* t) { t->Region(2, 0x04020000, 12, UR); }, ON,
         0x04020010, Translation::kWrite, 0, 0, 0x060204, 0x060202},
        {"exchange needs write as well", [](MpuTest* t) { t->Region(0, 0x04000000, 12, KR); }, ON, 0x04000010,
         Translation::kExchange, 0, 0, 0x060304, 0x060300},
        {"fetch without execute", [](MpuTest* t) { t->Region(1, 0x04010000, 15, KR | KW); }, ON, 0x04010000,
         Translation::kFetch, 0, 0, 0x060004, 0x060001},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start("Heron10");
        row.regions(this);
        Sr(aux::PID, row.enable);
        // Taken after the setup writes, so that the comparison below shows that a granted access
        // leaves the cause register alone.
        const uint32_t old_ecr = Aux(kEcr);
        EXPECT_EQ(Translate(row.va, row.kind, row.mode), row.outcome);
        if (row.outcome != 0) {
            EXPECT_EQ(Aux(kEcr), old_ecr);
            continue;
        }
        EXPECT_EQ(Recorded(), row.recorded);
        EXPECT_EQ(Aux(kEcr), row.mpu_ecr);
        // A refused fetch leaves the fault and return addresses to the fetch unit.
        const bool fetch = row.kind == Translation::kFetch;
        EXPECT_EQ(core()->exception().efa, fetch ? 0x1111u : row.va);
        EXPECT_EQ(core()->exception().eret, fetch ? 0x2222u : kPc);
    }
}

TEST_F(MpuTest, FinchRecordsItsOwnCauseAndAddress) {
    Start("Finch");
    // Regions off: kernel rights only.
    EXPECT_EQ(Translate(0x04000010, Translation::kRead), kTranslationDoneCacheable);
    EXPECT_EQ(Translate(0x04000010, Translation::kRead, kTranslationUser), kTranslationFailed);

    // Only bits 3 to 5 count on Finch, as Kx, Kw and Kr.
    Region(0, 0x04000000, 12, 0x20 | KR | KW | KX);
    // KR, KW and KX sit in bits 6 to 8, which Finch ignores. Of the value written only 0x20
    // counts, so the kernel may read but not write.
    Sr(aux::PID, ON);
    EXPECT_EQ(Translate(0x04000010, Translation::kRead), kTranslationDoneCacheable);
    EXPECT_EQ(Translate(0x04000010, Translation::kWrite), kTranslationFailed);
    EXPECT_EQ(Recorded(),
              core()->exception().GetEcrEncoding(ExceptionVectorEnum::MemoryError, ExceptionCauseEnum::Zero,
                                                 ExceptionParamEnum::Zero));
    // The exception record holds the program counters here, not the data address as on Heron. The
    // refused address is found in kEfa instead.
    EXPECT_EQ(core()->exception().efa, kPc);
    EXPECT_EQ(core()->exception().eret, kNextPc);
    EXPECT_EQ(Aux(kEcr), 0x270100u);
    EXPECT_EQ(Aux(kEfa), 0x04000010u);

    // A probe reports the protection-violation vector and writes no register.
    core()->state().auxs[kEcr] = 0;
    // The address lies outside region 0, which ends at 0x04001FFF, so the probe is refused. The
    // cause register was zeroed first because the refused write above had left 0x270100 in it.
    Translation probe;
    probe.virtual_address = 0x05000000;
    probe.kind = Translation::kRead;
    EXPECT_EQ(unit()->Lookup(&probe) >> 16,
              core()->exception().GetVectorNumber(ExceptionVectorEnum::ProtectionViolation));
    EXPECT_EQ(Aux(kEcr), 0u);
}

TEST_F(MpuTest, FinchPagesWithSmallerRegionsStayOutOfThePageCache) {
    Start("Finch");
    // A 32-byte read-only window inside a page that region 1 opens for reading and writing.
    Region(0, 0x00012000, 4, 0x20);
    Region(1, 0x00010000, 15, 0x30);
    Sr(aux::PID, ON);
    // The window's page is translated at every access, so that a write never skips the window.
    EXPECT_EQ(Translate(0x00012100, Translation::kWrite), kTranslationDone);
    EXPECT_EQ(Translate(0x00012010, Translation::kRead), kTranslationDone);
    // The window spans 0x12000 to 0x1201F and has the lower region number, so its read-only rights
    // win over region 1, which would allow the write.
    EXPECT_EQ(Translate(0x00012010, Translation::kWrite), kTranslationFailed);
    // A page that the one region holds whole may be cached.
    EXPECT_EQ(Translate(0x00014100, Translation::kWrite), kTranslationDoneCacheable);
}

TEST_F(MpuTest, ValidBitOfFinchIsNoAddressBit) {
    Start("Finch");
    // A 1 KiB region at 0x10000: its register holds the valid bit 0x400.
    Region(0, 0x00010000, 9, 0x20);
    // The region ends at 0x103FF. Were the valid bit taken as part of the base, the region would
    // start at 0x10400 and both expectations below would be reversed. The granted read is not
    // cacheable, since the region is smaller than a page.
    Sr(aux::PID, ON);
    EXPECT_EQ(Translate(0x00010010, Translation::kRead), kTranslationDone);
    EXPECT_EQ(Translate(0x00010410, Translation::kRead), kTranslationFailed);
}

TEST_F(MpuTest, RegionCountIsLimitedToTheRegisters) {
    test::LogCapture log;
    arch::MmuArch mpu("counted");
    mpu.SetMpuRegions(20);
    EXPECT_EQ(mpu.mpu_regions, 16u);
    EXPECT_NE(log.Text().find("20 MPU regions exceed the 16 region register pairs"), std::string::npos);
    Start("Heron10", 20);
    // The cast relies on Start having asserted that the unit is of kind kMpu.
    EXPECT_EQ(static_cast<MemoryProtectionUnit*>(unit())->region_count(), 16u);
    // The sixteenth region exists and decides.
    Region(15, 0x04000000, 12, KR);
    Sr(aux::PID, ON);
    EXPECT_EQ(Translate(0x04000010, Translation::kRead), kTranslationDoneCacheable);
}

} // namespace
} // namespace kestro::sys::cpu::mmu::memory_protection_unit_test
