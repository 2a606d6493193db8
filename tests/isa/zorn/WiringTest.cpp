/*
 * Checks how register numbers and instruction fields become operand pointers, flags, immediates
 * and errors in a Dcode, and which condition codes are accepted. The tests skip the full decode
 * and call a single wiring or register-format function on a context from DecodeBench::ContextFor.
 * The bench's register masks and isa options decide what is legal, and tests that change them do
 * so before asking for the context. A refused operand is recorded in errors, and the call still
 * returns normally.
 */
#include <gtest/gtest.h>

#include "DecodeFixture.h"
#include "sys/cpu/ext/ExtensionManager.h"

namespace wiring_test {
namespace {

using kestro::isa::zorn::Dcode;
using kestro::isa::zorn::OpCode;
using namespace kestro::isa::zorn::testing;
using Wiring = Dcode::ScalarOperandWiring;
using Tasks = Dcode::ScalarDecodeTasks;
using Kind = kestro::isa::zorn::DcodeSourceDestinationEnumWrapper::Kind;

TEST(OperandWiring, LongImmediateSourceUsesImm1) {
    DecodeBench bench(kPlover);
    Dcode d;
    Dcode::Context context = bench.ContextFor(d);
    Wiring::Wire<Kind::Source, 1>(context, Dcode::kRegLimm);
    EXPECT_EQ(d.src2_reg, Dcode::kRegLimm);
    // A long immediate is no register read, so kSrc2 stays clear although src2_reg keeps the
    // number. The pointer leads into this same Dcode, so a plain copy of the structure would still
    // point at the original's imm1.
    EXPECT_EQ(d.src_flags & Dcode::kSrc2, 0);
    EXPECT_EQ(d.src2, &d.imm1);
    EXPECT_EQ(d.limm_size, 4);
    EXPECT_EQ(d.imm_flags, Dcode::kImmLimm);
}

TEST(OperandWiring, LoopCountDestinationIsStagedButPairsAreNot) {
    DecodeBench bench(kHeron2);
    Dcode d;
    Dcode::Context context = bench.ContextFor(d);
    Wiring::Wire<Kind::Destination, 0>(context, Dcode::kRegLpCount);
    Wiring::Wire<Kind::Destination, 1>(context, Dcode::kRegLpCount);
    // Single writes of the loop count go to lpc_next in either destination slot, not to the
    // register array; the pair below goes straight to R[60].
    EXPECT_EQ(d.dst1, &bench.state().lpc_next);
    EXPECT_EQ(d.dst2, &bench.state().lpc_next);
    EXPECT_EQ(d.dst_flags, Dcode::kDst1 | Dcode::kDst2);

    // Each mask bit stands for the register of that number. The pair at r60 also needs r61, which
    // is made writable here; without it the pair would be refused.
    bench.regs.writable |= 1ull << 61;
    Dcode pair;
    Dcode::Context pair_context = bench.ContextFor(pair);
    Wiring::WirePair<Kind::Destination, 0>(pair_context, Dcode::kRegLpCount);
    EXPECT_EQ(pair.dst1, &bench.state().R[60]);
    EXPECT_EQ(pair.dst_flags, Dcode::kDst1 | Dcode::kDst1Pair);
    EXPECT_EQ(pair.errors, 0);
}

struct PairCase {
    const char* name;
    uint8_t reg;
    uint64_t readable;
    uint8_t errors;
    uint8_t src_flags;
};

TEST(OperandWiring, PairsNeedAnEvenRegisterAndBothHalves) {
    // The mask holds r0 to r31 in its low half. The top digit D is binary 1101, which adds r63,
    // r62 and r60 but leaves out r61.
    const uint64_t all = 0xD0000000FFFFFFFFull;
    const PairCase cases[] = {
        {"even pair", 4, all, 0, Dcode::kSrc1 | Dcode::kSrc1Pair},
        {"odd register", 3, all, Dcode::kErrorIllegalOperand, Dcode::kSrc1},
        {"absent high half", 4, all & ~(1ull << 5), Dcode::kErrorIllegalOperand, Dcode::kSrc1},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeBench bench(kHeron2);
        bench.regs.readable = c.readable;
        Dcode d;
        Dcode::Context context = bench.ContextFor(d);
        Wiring::WirePair<Kind::Source, 0>(context, c.reg);
        EXPECT_EQ(d.errors, c.errors);
        // A refused pair still has kSrc1 set but lacks kSrc1Pair, and its pointer stays null.
        // Clearing bit 5 is enough to refuse the pair at r4, since r5 is its high half.
        EXPECT_EQ(d.src_flags, c.src_flags);
        EXPECT_EQ(d.src1, c.errors == 0 ? &bench.state().R[c.reg] : nullptr);
    }
}

TEST(OperandWiring, AbsentRegisterLeavesThePointerAlone) {
    DecodeBench bench(kPlover);
    Dcode d;
    Dcode::Context context = bench.ContextFor(d);
    Wiring::Wire<Kind::Source, 0>(context, 40);
    Wiring::Wire<Kind::Destination, 0>(context, 45);
    // Two refused operands leave the same single error value, so repeats do not add up.
    EXPECT_EQ(d.errors, Dcode::kErrorIllegalOperand);
    EXPECT_EQ(d.src1, nullptr);
    EXPECT_EQ(d.dst1, nullptr);
}

// The three options are copied into the bench's isa; q is the condition code under test.
struct ConditionCase {
    const char* name;
    Core core;
    uint8_t q;
    bool sat;
    bool xmac_24;
    bool mul32x16;
    bool valid;
};

// Codes 16 and 17 depend on sat, while 18 and 29 depend on a multiply option. On kHeron2 mul32x16
// does not enable code 18 but xmac_24 does. Codes 20 and 30 stay invalid with all three options
// on.
TEST(ConditionCode, ExtendedConditionsFollowTheOptions) {
    // clang-format off
    const ConditionCase cases[] = {
        {"basic",                kHeron2, 15, false, false, false, true},
        {"sat without option",   kPlover, 16, false, false, false, false},
        {"sat with option",      kPlover, 17, true,  false, false, true},
        {"multiply, xmac_24",    kHeron2, 18, false, true,  false, true},
        {"multiply, mul32x16",   kPlover, 29, false, false, true,  true},
        {"mul32x16 on Zornv2",   kHeron2, 18, false, false, true,  false},
        {"reserved 20",          kPlover, 20, true,  true,  true,  false},
        {"beyond the table",     kPlover, 30, true,  true,  true,  false},
    };
    // clang-format on
    for (const ConditionCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeBench bench(c.core);
        bench.isa.sat = c.sat;
        bench.isa.xmac_24 = c.xmac_24;
        bench.isa.mul32x16 = c.mul32x16;
        Dcode d;
        // This format keeps the condition in the lowest bits, so the bare code serves as the whole
        // word.
        d.inst = c.q;
        Dcode::Context context = bench.ContextFor(d);
        Tasks::regs_q_32(context);
        // The code is stored even when it is refused; only errors tells the two apart.
        EXPECT_EQ(d.cc, c.q);
        EXPECT_EQ(d.errors == 0, c.valid);
    }
}

TEST(ConditionCode, ExtensionConditionIsRecorded) {
    DecodeBench bench(kPlover);
    kestro::sys::cpu::ExtensionManager extensions(nullptr, bench.isa);
    // Code 20 is refused without an extension, so it has to be registered before the format
    // function runs.
    ASSERT_TRUE(extensions.ProcessConditionCode(nullptr, 20, nullptr, nullptr));
    Dcode d;
    d.inst = 20;
    Dcode::Context context = bench.ContextFor(d);
    // The test attaches the manager to the context itself, and the condition found there is what
    // ends up in ext.
    context.extensions = &extensions;
    Tasks::regs_q_32(context);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.ext, extensions.GetExtensionCondition(20));
}

TEST(RegisterFormats, XyRegistersAreSingleDestinationsOfWideFormats) {
    struct Case {
        uint8_t a;
        uint8_t dst_flags;
    };
    const Case cases[] = {{40, Dcode::kDst1}, {4, Dcode::kDst1 | Dcode::kDst1Pair}};
    for (const Case& c : cases) {
        DecodeBench bench(kHeron2);
        bench.isa.xy_option = true;
        // Sets bits 32 to 55, so that r40 counts as writable.
        bench.regs.writable |= 0xFFFFFFull << 32;
        Dcode d;
        d.inst = c.a | 1u << 24 | 2u << 6; // a, b = r1, c = r2
        Dcode::Context context = bench.ContextFor(d);
        Tasks::regs_a_64_bc_32(context);
        EXPECT_EQ(d.dst1_reg, c.a);
        // The 64-bit destination becomes the pair r4 and r5 for a = 4, but r40 stays a single
        // destination without a pair flag.
        EXPECT_EQ(d.dst_flags, c.dst_flags) << "a = " << int(c.a);
        EXPECT_EQ(d.errors, 0);
    }
}

TEST(RegisterFormats, SixteenBitFieldsAndImmediates) {
    DecodeBench bench(kHeron2);
    Dcode d;
    // b code 5 names r13; h = 2; s3 code 7 is -1.
    d.inst = 5u << 24;
    Dcode::Context context = bench.ContextFor(d);
    Tasks::regs_b_16(context);
    EXPECT_EQ(d.src1_reg, 13);

    Dcode h;
    h.inst = 7u << 24 | 2u << 21;
    Dcode::Context h_context = bench.ContextFor(h);
    Tasks::regs_hs3_16(h_context);
    EXPECT_EQ(h.src1_reg, 2);
    // The three-bit code 7 becomes -1, held as 32 one bits, and src2 points at that stored value.
    EXPECT_EQ(h.imm2, 0xFFFFFFFFu);
    EXPECT_EQ(h.src2, &h.imm2);

    // On second-generation cores h = 30 is the long immediate.
    Dcode limm;
    // The register number is split: the low three bits sit at bit 21 and the high two at bit 16,
    // so 3 * 8 + 6 = 30.
    limm.inst = 6u << 21 | 3u << 16;
    Dcode::Context limm_context = bench.ContextFor(limm);
    Tasks::regs_bh_16(limm_context);
    EXPECT_EQ(limm.src2_reg, 30);
    EXPECT_EQ(limm.src2, &limm.imm1);
    EXPECT_EQ(limm.limm_size, 4);
}

} // namespace

} // namespace wiring_test
