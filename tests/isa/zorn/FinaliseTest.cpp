/*
 * Checks the end of decoding: recorded errors and privileged uses turn a decoded instruction into
 * an exception record, and a plugin's answer is copied into it. Most tests encode a word with the
 * enc helpers, run it through DecodeBench::Decode and read the resulting Dcode. The last two fill
 * a Dcode by hand and call one Tasks function on the context that ContextFor returns for it. Core
 * and user mode are fixed when a bench is built, so a test that varies them builds a new bench.
 */
#include <gtest/gtest.h>

#include "DecodeFixture.h"
#include "support/Encoder.h"

namespace kestro::isa::zorn::testing {
namespace {

namespace op = enc::op;
namespace zop = enc::zop;
using Tasks = Dcode::ScalarDecodeTasks;

TEST(FinaliseTask, ConditionalAddWithoutFlagsWritesNoFlags) {
    DecodeBench bench(kPlover);
    Dcode d;
    bench.Decode(d, enc::Cond(op::kAdd, 1, 2, 3));
    // The opcode does not tell whether flags are written: this add decodes to add_f although its
    // four writes_ fields are clear.
    ASSERT_EQ(d.opcode, OpCode::add_f);
    EXPECT_EQ(d.writes_z | d.writes_n | d.writes_c | d.writes_v, 0);
}

TEST(FinaliseTask, MultiCycleLoopCountWriteIsIllegalOnZornv2Only) {
    struct Case {
        Core core;
        bool legal;
    };
    for (const Case& c : {Case{kWren11, false}, Case{kHeron2, false}, Case{kPlover, true}}) {
        DecodeBench bench(c.core);
        Dcode d;
        bench.Decode(d, enc::Rrr(op::kLr, 0, Dcode::kRegLpCount, 1)); // lr lp_count, [r1]
        // An illegal write shows only as an opcode other than lr; which exception replaced it is
        // not checked here.
        EXPECT_EQ(d.opcode == OpCode::lr, c.legal) << "family " << c.core.family;
    }
}

// User-mode uses of the interrupt link registers.
struct PrivilegeCase {
    const char* name;
    Core core;
    uint32_t word;
    bool violation;
};

// The rows pair one register with several cores, because r30 violates on kPlover and kWren10 but
// not on kHeron2 and kWren11. The position counts too: r29 as an operand of add violates on
// kHeron2, while r29 as the address of lr does not.
TEST(FinaliseTask, UserModeLinkRegisterUseIsAConditionalPrivilegeViolation) {
    // clang-format off
    const PrivilegeCase cases[] = {
        {"r30 on Plover",        kPlover,  enc::Cond(op::kAdd, 30, 1, 1),          true},
        {"r30 on Wren 1",        kWren10,  enc::Rrr(op::kAdd, 0, 30, 1),           true},
        {"r30 on Heron",         kHeron2,  enc::Cond(op::kAdd, 30, 1, 1),          false},
        {"r30 on Wren 2",        kWren11,  enc::Rrr(op::kAdd, 0, 30, 1),           false},
        {"r29 on Heron",         kHeron2,  enc::Rrr(op::kAdd, 0, 29, 1),           true},
        {"lr from r29",          kHeron2,  enc::Rrr(op::kLr, 0, 0, 29),            false},
        {"sleep",                kPlover,  enc::Zop(zop::kSleep, 1, 0),            true},
    };
    // clang-format on
    for (const PrivilegeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument selects user mode.
        DecodeBench bench(c.core, true);
        Dcode d;
        bench.Decode(d, c.word);
        EXPECT_EQ(d.IsException(), c.violation);
        if (c.violation) {
            EXPECT_EQ(d.imm2, bench.Ecr(ExceptionVectorEnum::PrivilegeViolation,
                                        ExceptionCauseEnum::PrivilegeViolation));
            EXPECT_NE(d.flags & Dcode::kFlagConditionalException, 0);
        }
        // The same word must decode without an exception in kernel mode, which shows that the mode
        // causes the violation and not a bad encoding.
        DecodeBench kernel(c.core, false);
        Dcode k;
        kernel.Decode(k, c.word);
        EXPECT_FALSE(k.IsException());
    }
}

TEST(FinaliseTask, PrivilegeViolationKeepsConditionAndMarksControlTransfers) {
    DecodeBench bench(kPlover, true);
    Dcode d;
    bench.Decode(d, enc::Cond(op::kAdd, 30, 1, 4));
    ASSERT_TRUE(d.IsException());
    // The condition 4 given to the encoder survives the change into an exception record.
    EXPECT_EQ(d.cc, 4);
    EXPECT_EQ(d.flags & Dcode::kFlagWasControlTransfer, 0);

    DecodeBench heron(kHeron2, true);
    // The Dcode is reused: its control-transfer flag was clear after the add, so the flag tested
    // below comes from this decode.
    heron.Decode(d, enc::Zop(zop::kRtie, 1, 0));
    ASSERT_TRUE(d.IsException());
    EXPECT_NE(d.flags & Dcode::kFlagWasControlTransfer, 0);
    EXPECT_NE(d.flags & Dcode::kFlagConditionalException, 0);
}

TEST(FinaliseTask, ExceptionRecordDropsExtensionState) {
    DecodeBench bench(kHeron2);
    Dcode d;
    Dcode::Context context = bench.ContextFor(d);
    d.opcode = OpCode::add;
    d.kind = Dcode::kKindArithmetic;
    // The fields start nonzero so that the checks can see them being cleared. Pointing ext at the
    // Dcode itself is enough, since it is only compared with null.
    d.sub_op = 9;
    d.ext_regs = 0x101;
    d.ext = &d;
    d.errors = Dcode::kErrorReservedEncoding;
    Tasks::FinaliseTask(context);
    EXPECT_TRUE(d.IsException());
    EXPECT_EQ(d.imm2, bench.IllegalInstructionEcr());
    EXPECT_EQ(d.sub_op, 0u);
    EXPECT_EQ(d.ext_regs, 0);
    EXPECT_EQ(d.ext, nullptr);
}

// The first three fields go into the plugin's result array, the expected ones are read from the
// Dcode afterwards.
struct PluginCase {
    uint32_t size;
    uint32_t limm_bytes;
    uint32_t klass;
    uint8_t expected_size;
    uint8_t expected_limm;
    uint32_t expected_kind;
};

TEST(PluginDecode, ClaimedInstructionTakesThePluginAnswer) {
    // clang-format off
    const PluginCase cases[] = {
        {4, 0,  1,  4, 0, Dcode::kKindExtension | Dcode::kKindArithmetic},
        {2, 0,  2,  2, 0, Dcode::kKindExtension | Dcode::kKindLogical},
        {4, 4,  8,  4, 4, Dcode::kKindExtension | Dcode::kKindLoad},
        {4, 12, 16, 4, 8, Dcode::kKindExtension | Dcode::kKindStore},
        {4, 0,  32, 4, 0, Dcode::kKindExtension | Dcode::kKindJump},
        {4, 0,  3,  4, 0, Dcode::kKindExtension},
    };
    // clang-format on
    int plugin = 0;
    // Immediate bytes are limited to 8: the row with 12 expects limm_size 8. The class is matched
    // as a whole and not bit by bit, so 3 adds no kind although 1 and 2 each do.
    for (const PluginCase& c : cases) {
        DecodeBench bench(kHeron2);
        Dcode d;
        d.inst = 0x38001234;
        // An error is set beforehand to show that a claimed instruction loses it.
        d.errors = Dcode::kErrorIllegalInstruction;
        Dcode::Context context = bench.ContextFor(d);
        // Slot order matters: size, instruction word, immediate bytes, two zeros, class, and the
        // number that ends up in sub_op.
        const uint32_t result[7] = {c.size, d.inst, c.limm_bytes, 0, 0, c.klass, 77};
        Tasks::ApplyPluginDecode(context, &plugin, result);
        EXPECT_EQ(d.opcode, OpCode::ext_inst);
        EXPECT_EQ(d.inst, 0x38001234u);
        EXPECT_EQ(d.size, c.expected_size);
        EXPECT_EQ((d.flags & Dcode::kFlag16Bit) != 0, c.expected_size == 2);
        EXPECT_EQ(d.limm_size, c.expected_limm);
        EXPECT_EQ((d.imm_flags & Dcode::kImmPluginLimm) != 0, c.limm_bytes != 0);
        EXPECT_EQ(d.kind, c.expected_kind);
        EXPECT_EQ(d.sub_op, 77u);
        EXPECT_EQ(d.ext, &plugin);
        EXPECT_EQ(d.errors, 0);
    }
}

} // namespace
} // namespace kestro::isa::zorn::testing
