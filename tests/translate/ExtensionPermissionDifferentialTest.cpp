// Extension permissions in user mode, interpreted and through a compiled unit's real frame: a
// kernel-only extension (mode 2, without a protection group), an extension of a protection group, the
// floating-point extension's group, and an auxiliary range of a kernel-only extension each raise the same
// privilege violation in both modes, or run in both when XPU grants what they need.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DifferentialFixture.h"
#include "support/Encoder.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/ExtensionInterfaces.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::translate::extension_permission_differential_test {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using sys::cpu::exc::ExceptionCauseEnum;
using sys::cpu::exc::ExceptionParamEnum;
using sys::cpu::exc::ExceptionVectorEnum;

constexpr uint32_t kCode = 0x2000;
// vadd a, b, c (major 7, minor 5) := b + c; the extension serves the auxiliary registers 0x700
// to 0x70F.
constexpr enc::Op32 kVadd{7, 5};
constexpr uint32_t kRange = 0x705;

// An extension of version 4 whose mode and protection group a test chooses; each system gets
// its own, since both sides run at once.
class ProtectedExtension final : public ZORN_kestroext {
public:
    ProtectedExtension(unsigned mode, int group)
        : mode_(mode), group_(group < 0 ? 0u : unsigned(group)), grouped_(group >= 0) {}
    unsigned version() override { return 4; }
    const char* name() override { return "test-protected"; }
    void release() override {}
    int set_property(const char*, const char*) override { return 0; }
    void set_simulator_access(ZORN_kestroext_simulator_access* access) override { access_ = access; }
    void prepare_for_new_simulation() override {}
    EiaInstructionDescriptor** get_eia_instructions() override { return instructions_; }
    unsigned execute(EiaInstructionDescriptor*, EiaOperands32 operands) override {
        access_->write_core_reg(operands.slots[0].value, operands.slots[2].value + operands.slots[3].value,
                                0);
        return 1;
    }
    const unsigned char* get_conditions() override { return nullptr; }
    int eval_condition(unsigned char) override { return 0; }
    const unsigned char* get_core_registers() override { return nullptr; }
    int read_core_reg(unsigned, unsigned*, unsigned char) override { return 0; }
    int write_core_reg(unsigned, unsigned, unsigned char) override { return 0; }
    const unsigned* get_aux_ranges() override { return ranges_; }
    int read_aux_reg(unsigned, unsigned* value, unsigned char) override {
        *value = 0x77;
        return 1;
    }
    int write_aux_reg(unsigned, unsigned, unsigned char) override { return 1; }
    const unsigned* get_interrupt_acks() override { return nullptr; }
    void acknowledge_interrupt(unsigned) override {}
    const unsigned* get_protection_group() override { return grouped_ ? &group_ : nullptr; }
    unsigned get_flags() override { return 0; }
    unsigned get_latency() override { return 1; }
    EiaNamedCondition** get_named_conditions() override { return nullptr; }
    unsigned execute64(EiaInstructionDescriptor*, EiaOperands64) override { return 0; }
    unsigned get_mode() override { return mode_; }

private:
    unsigned mode_;
    unsigned group_;
    bool grouped_;
    ZORN_kestroext_simulator_access* access_ = nullptr;
    EiaInstructionDescriptor vadd_{7, 1, 5, "vadd", nullptr, 1, 0, 0, 0};
    EiaInstructionDescriptor* instructions_[2] = {&vadd_, nullptr};
    const unsigned ranges_[3] = {0x700, 0x70F, 0};
};

struct Case {
    const char* name;
    uint32_t family;
    uint32_t version;
    std::function<void(IsaOptions&)> options;
    uint32_t word;
    uint8_t user;
    uint32_t xpu;
    // The privilege violation's cause and parameter, or no cause when the instruction runs.
    bool raises;
    ExceptionCauseEnum cause;
    uint32_t param;
};

// One extension per side, kept until both systems are gone: the first Build of a case makes
// side 0's.
struct ExtensionHolder {
    std::unique_ptr<ProtectedExtension> extensions[2];
    uint32_t built = 0;
};

class ExtensionPermissionDifferentialTest : public ::testing::Test,
                                            public ExtensionHolder,
                                            public testing::DifferentialFixture {};

TEST_F(ExtensionPermissionDifferentialTest, UserModeChecksAgreeWithTheInterpreter) {
    const auto plugin = [this](unsigned mode, int group) {
        return [this, mode, group](IsaOptions& isa) {
            extensions[built % 2] = std::make_unique<ProtectedExtension>(mode, group);
            isa.extensions.loaded.insert(extensions[built % 2].get());
            ++built;
        };
    };
    const auto spfp = [](IsaOptions& isa) {
        isa.spfp = true;
        isa.extensions.perms_spfp = 1u << 3;
    };
    const uint32_t vadd = enc::Rrr(kVadd, 3, 1, 2);
    const Case cases[] = {
        {"kernel-only extension in user mode", IsaOptions::kFamilyHeron, 1, plugin(2, -1), vadd, 1, 0, true,
         ExceptionCauseEnum::KernelOnlyExtension, 0},
        {"kernel-only extension in kernel mode",
         IsaOptions::kFamilyHeron,
         1,
         plugin(2, -1),
         vadd,
         0,
         0,
         false,
         {},
         0},
        {"kernel-only range read in user mode", IsaOptions::kFamilyHeron, 1, plugin(2, -1),
         enc::Rs12(enc::op::kLr, 3, kRange), 1, 0, true, ExceptionCauseEnum::KernelOnlyExtension, 0},
        {"group 5 without its XPU bit", IsaOptions::kFamilyHeron, 1, plugin(4, 5), vadd, 1, 0, true,
         ExceptionCauseEnum::DisabledExtension, 5},
        {"group 5 with its XPU bit",
         IsaOptions::kFamilyHeron,
         1,
         plugin(4, 5),
         vadd,
         1,
         1u << 5,
         false,
         {},
         0},
        {"fmul of the spfp group without its XPU bit", IsaOptions::kFamilyWren, 2, spfp,
         enc::Rrr(enc::x6::kFmul, 3, 1, 2), 1, 0, true, ExceptionCauseEnum::DisabledExtension, 3},
        {"fmul of the spfp group with its XPU bit",
         IsaOptions::kFamilyWren,
         2,
         spfp,
         enc::Rrr(enc::x6::kFmul, 3, 1, 2),
         1,
         1u << 3,
         false,
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(nullptr, [&](arch::Configuration& config) {
            IsaOptions& isa = *config.isa_options;
            isa.family = c.family;
            isa.version = c.version;
            c.options(isa);
        });
        Program(kCode, {c.word, enc::Rru6(enc::op::kFlag, 0, 0, 1)});
        for (uint32_t side = 0; side < 2; ++side) {
            S(side).U = c.user;
            S(side).auxs[sys::cpu::aux::XPU] = c.xpu;
            S(side).R[1] = 0x3F800000; // 1.0
            S(side).R[2] = 0x40000000; // 2.0
            S(side).R[3] = 0x33;
        }
        const std::unique_ptr<TranslationWorkUnit> unit = Unit({{kCode, 8}});
        const testing::LockstepRunner::Outcome outcome = RunUnit(kCode, *unit, 1);
        EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch << emitted.text;
        // The unit ran: its instructions counted, or its first one raised.
        EXPECT_EQ(S(1).pct[sys::cpu::pct::PerformanceCounters::kNativeInstructions], c.raises ? 0u : 2u);
        for (uint32_t side = 0; side < 2; ++side) {
            SCOPED_TRACE(side == 0 ? "interpreted" : "translated");
            const sys::cpu::exc::Exception& e = Core(side).exception();
            if (c.raises) {
                // Bits above 23 are the family's own.
                EXPECT_EQ(S(side).auxs[sys::cpu::aux::ECR] & 0xFFFFFF,
                          e.GetEcrEncoding(ExceptionVectorEnum::PrivilegeViolation, c.cause,
                                           ExceptionParamEnum::Zero) |
                              c.param);
                EXPECT_EQ(S(side).auxs[sys::cpu::aux::ERET], kCode);
                EXPECT_EQ(S(side).R[3], 0x33u);
            } else {
                EXPECT_EQ(S(side).auxs[sys::cpu::aux::ECR], 0u);
                EXPECT_EQ(S(side).pc, kCode + 8) << "the instruction ran and the core halted";
                EXPECT_NE(S(side).R[3], 0x33u);
            }
        }
    }
}

} // namespace
} // namespace kestro::translate::extension_permission_differential_test
