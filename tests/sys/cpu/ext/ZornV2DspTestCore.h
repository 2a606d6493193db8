// The core both versions of the second-generation DSP tests run their operations on: a Wren11
// core with the DSP option, operations called straight through its dispatch table.
#ifndef KESTRO_TESTS_SYS_CPU_EXT_ZORNV2DSPTESTCORE_H
#define KESTRO_TESTS_SYS_CPU_EXT_ZORNV2DSPTESTCORE_H

#include <gtest/gtest.h>

#include <cstdint>

#include "arch/conf/IsaOptions.h"
#include "support/TestCore.h"
#include "sys/cpu/ext/Dsp.h"

namespace kestro::sys::cpu::zv2dsp_test {

using Op = ExtDspOp;

constexpr uint32_t kSentinel = 0xDEADBEEF;
constexpr uint32_t kAccGlo = 0x581;
constexpr uint32_t kAccGhi = 0x583;
constexpr uint32_t kDspCtrl = 0x59F;
constexpr uint32_t kSticky = 0x10000;
constexpr uint32_t kGuard = 0x4;
constexpr uint32_t kAlign = 0x8;
constexpr uint32_t kAll = DspContext::kSetFlags | DspContext::kWrite;
// Accumulator status in accglo and accghi.
constexpr uint32_t kStatusZero = 1u << 16;
constexpr uint32_t kStatusNegative = 1u << 17;
constexpr uint32_t kStatusSaturated = 1u << 19;
constexpr uint32_t kStatusWide = 1u << 20;
constexpr uint64_t kMaxAcc = 0x7FFFFFFF'FFFFFFFF;

struct Flags {
    uint8_t z, n, c, v;
};

// A fractional multiply on the wide accumulator: the result, the accumulator with its accghi
// status, the flags (all clear before) and the sticky bit.
struct WideFractionCase {
    const char* name;
    Op op;
    uint32_t b, c, ctrl;
    uint64_t acc;
    uint32_t ghi;
    uint32_t expected;
    uint64_t acc_out;
    uint32_t ghi_out;
    Flags out;
    bool sticky;
};

class ZornV2DspTestCore : public test::TestCore {
protected:
    ZornV2DspTestCore() : TestCore(kProgramMemory) {}
    void StartWith(uint8_t dsp_option, const Tweak& more = nullptr) {
        Start(test::FamilyNamed("Wren11"), [=](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            isa.dsp_option = dsp_option;
            if (more) {
                more(sim, isa);
            }
        });
    }
    // Runs one operation straight through the dispatch table; the destination starts as the
    // sentinel and is returned.
    uint32_t Run(Op op, uint32_t b, uint32_t c, uint32_t flags = kAll) {
        uint32_t d = kSentinel;
        const DspContext context{static_cast<uint32_t>(op),   b,    0, c, 0, b, c, &d,
                                 DspContext::kNoPairRegister, flags};
        core_->dsp()->Execute(context);
        return d;
    }
    // Runs an operation with a register-pair result at `reg`.
    void RunPair(Op op, uint32_t b, uint32_t c, uint8_t reg, uint32_t flags = kAll) {
        const DspContext context{static_cast<uint32_t>(op), b, 0, c, 0, b, c, nullptr, reg, flags};
        core_->dsp()->Execute(context);
    }
    void SetFlags(Flags f) {
        S().Z = f.z;
        S().N = f.n;
        S().C = f.c;
        S().V = f.v;
    }
    void ExpectFlags(Flags f) {
        EXPECT_EQ(S().Z, f.z);
        EXPECT_EQ(S().N, f.n);
        EXPECT_EQ(S().C, f.c);
        EXPECT_EQ(S().V, f.v);
    }
    void SetAcc(uint64_t acc) {
        S().R[58] = static_cast<uint32_t>(acc);
        S().R[59] = static_cast<uint32_t>(acc >> 32);
    }
    uint64_t Acc() { return uint64_t{S().R[59]} << 32 | S().R[58]; }
    uint32_t& Aux(uint32_t n) { return S().auxs[n]; }
    bool Sticky() { return (Aux(kDspCtrl) & kSticky) != 0; }

    void CheckWideFraction(const WideFractionCase& t) {
        SCOPED_TRACE(t.name);
        Aux(kDspCtrl) = t.ctrl;
        SetAcc(t.acc);
        Aux(kAccGhi) = t.ghi;
        SetFlags({0, 0, 0, 0});
        EXPECT_EQ(Run(t.op, t.b, t.c), t.expected);
        EXPECT_EQ(Acc(), t.acc_out);
        EXPECT_EQ(Aux(kAccGhi), t.ghi_out);
        ExpectFlags(t.out);
        EXPECT_EQ(Sticky(), t.sticky);
    }
};

} // namespace kestro::sys::cpu::zv2dsp_test

#endif
