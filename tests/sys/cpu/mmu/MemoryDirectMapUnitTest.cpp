/*
 * Checks how MemoryDirectMapUnit answers accesses whose physical address equals the virtual one.
 * The fixture builds a new core and unit for each test, with stack bounds from 0x1000 to 0x2000.
 * Lookup returns the fault as one number and leaves the core's exception alone, while Translate
 * records the fault there, which is where the tests read it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/mmu/MemoryDirectMapUnit.h"

namespace kestro::sys::cpu::mmu {
namespace {

// Calls every address protected, so a whole store is refused wherever it goes, and an access that
// still passes is of a kind that ignores the protection.
class Protected final : public WriteProtectionInterface {
public:
    bool IsWriteProtected(uint32_t) const override { return true; }
};

class DirectMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        isa_.family = arch::conf::IsaOptions::kFamilyHeron;
        core_ = std::make_unique<Processor>(sim_, isa_, cpu_, Processor::Units{});
        unit_ = std::make_unique<MemoryDirectMapUnit>(core_.get());
        State& s = core_->state();
        s.SC = 1;
        s.addr_mask = 0xFFFFFFFF;
        s.stack_top = 0x1000;
        s.stack_base = 0x2000;
        s.pc = 0x400;
    }
    Translation Make(uint32_t address, Translation::Kind kind, uint8_t mode) {
        Translation t;
        t.virtual_address = address;
        t.kind = kind;
        t.mode = mode;
        return t;
    }

    arch::conf::SimOptions sim_;
    arch::conf::IsaOptions isa_;
    arch::conf::CpuOptions cpu_;
    // unit_ is given a raw pointer to this core and is declared after it, so it is destroyed
    // first.
    std::unique_ptr<Processor> core_;
    std::unique_ptr<MemoryDirectMapUnit> unit_;
    Protected nvm_;
};

TEST_F(DirectMapTest, FetchesAlwaysPassAndViolationsAccumulate) {
    unit_->SetWriteProtection(&nvm_);
    Translation fetch = Make(0x3000, Translation::kFetch, kTranslationCoreAccess);
    EXPECT_EQ(unit_->Translate(&fetch), kTranslationDoneCacheable);
    EXPECT_EQ(fetch.physical_address, 0x3000u);
    EXPECT_NE(fetch.mode & kTranslationCacheable, 0);

    // A core-made store outside the stack bounds to a write-protected address.
    Translation store = Make(0x3000, Translation::kWrite, kTranslationCoreAccess);
    EXPECT_EQ(unit_->Translate(&store), kTranslationFailed);
    exc::Exception& e = core_->exception();
    // Both rules are broken at once and their bits are joined in the parameter: 0x02 for the stack
    // bounds and 0x10 for the protection give 0x12.
    EXPECT_EQ(e.vector_number << 16 | e.cause_number << 8 | e.param_number, 0x060212u);
    EXPECT_EQ(e.efa, 0x3000u);
    EXPECT_EQ(e.eret, 0x400u);

    // Reads ignore NVM protection; inside the bounds nothing is violated.
    Translation read = Make(0x1800, Translation::kRead, kTranslationCoreAccess);
    EXPECT_EQ(unit_->Translate(&read), kTranslationDoneCacheable);
    // A follow-up part skips the stack rule but not NVM protection.
    Translation follow = Make(0x3000, Translation::kWrite, kTranslationCoreAccess | kTranslationFollowUp);
    EXPECT_EQ(unit_->Lookup(&follow), 0x060210u);
}

TEST_F(DirectMapTest, ProbeOfExchangeReportsStoreCause) {
    Translation ex = Make(0x3000, Translation::kExchange, kTranslationCoreAccess);
    // No protection is set in this test, so only the stack bit 0x02 remains. The probe answers
    // cause 0x02, while Translate records 0x03 for the same access.
    EXPECT_EQ(unit_->Lookup(&ex), 0x060202u);
    EXPECT_EQ(core_->exception().vector_number, 0u);
    EXPECT_EQ(unit_->Translate(&ex), kTranslationFailed);
    EXPECT_EQ(core_->exception().cause_number, 0x03u);
}

TEST_F(DirectMapTest, PairStopsAtARefusedFirstPart) {
    TranslationPair pair;
    pair.first = Make(0x3000, Translation::kRead, kTranslationCoreAccess);
    pair.second = Make(0x4000, Translation::kRead, kTranslationCoreAccess);
    EXPECT_EQ(unit_->Translate(&pair), kTranslationFailed);
    // The second part is left as it was given, without an outcome or a follow-up flag, so it can
    // be used again below.
    EXPECT_EQ(pair.outcome[1], 0u);
    EXPECT_EQ(pair.second.mode, kTranslationCoreAccess);

    pair.first = Make(0x1FFE, Translation::kRead, kTranslationCoreAccess);
    // 0x1FFE lies inside the bounds. 0x4000 does not, and passes because the second part is marked
    // as a follow-up, which skips the stack rule.
    EXPECT_EQ(unit_->Translate(&pair), kTranslationDoneCacheable);
    EXPECT_EQ(pair.outcome[0], kTranslationDoneCacheable);
    EXPECT_NE(pair.second.mode & kTranslationFollowUp, 0);
}

} // namespace
} // namespace kestro::sys::cpu::mmu
