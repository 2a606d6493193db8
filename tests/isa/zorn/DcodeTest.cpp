/*
 * Checks the Dcode record on its own, with no decoder involved: each test sets a few fields by
 * hand, leaves the others at their reset values and compares what a query answers. Most tests walk
 * a table and build a new Dcode for each row, so nothing carries over from the row before. Where
 * the answer depends on the core or its options, the loop also fills an IsaOptions and passes it
 * in.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DecodeFixture.h"

namespace dcode_test {
namespace {

using kestro::isa::zorn::Dcode;
using kestro::isa::zorn::OpCode;
using namespace kestro::isa::zorn::testing;

TEST(DcodeReset, FreshAndResetRecordsAreTheExceptionRecord) {
    Dcode d;
    Dcode dirty;
    dirty.kind = Dcode::kKindLoad;
    dirty.opcode = OpCode::add;
    // Zero is the dirty value here because the reset value is 0xAA; a Reset that just cleared the
    // field to zero would fail.
    dirty.elem_sizes = 0;
    dirty.imm2 = 7;
    dirty.src1 = &dirty.imm1;
    dirty.ap_matches = 3;
    dirty.Reset();
    for (const Dcode* record : {&d, &dirty}) {
        EXPECT_EQ(record->kind, Dcode::kKindException);
        EXPECT_EQ(record->opcode, OpCode::exception);
        // Pins the number as well as the name: renumbering the enumeration would pass the line
        // above and fail here.
        EXPECT_EQ(record->opcode, 179);
        EXPECT_EQ(record->elem_sizes, 0xAA);
        EXPECT_EQ(record->imm2, 0u);
        EXPECT_EQ(record->src1, nullptr);
        EXPECT_EQ(record->ap_matches, 0u);
        EXPECT_EQ(record->size, 0);
        EXPECT_EQ(record->errors, 0);
    }
}

struct NameCase {
    uint8_t opcode;
    uint32_t sub_op;
    const char* text;
};

TEST(DcodeNames, OpcodeTextFollowsTheGroup) {
    const NameCase cases[] = {
        {OpCode::mov, 0, "mov"},
        {OpCode::And, 0, "and"},
        {OpCode::mul64, 0, "mul64"},
        {OpCode::mul64_dsp, 0, "mul64"},
        {OpCode::mulu64_dsp, 0, "mulu64"},
        {OpCode::Break, 0, "break"},
        {OpCode::exception, 0, "exception"},
        {OpCode::zornext_inst, 32, "rtsc"},
        {OpCode::zornext_inst, 0, "fmul"},
        {OpCode::zornext_dsp_inst, 165, "modif"},
        {OpCode::zornext_dsp_inst, 13, "mpyw"},
        {OpCode::zornext_dsp_inst, 166, ""}, // past the table
        {OpCode::vec_inst, 5, "vec_inst"},
    };
    // In the zornext groups sub_op picks the text, so zornext_inst reads rtsc for 32 and fmul for
    // 0, while vec_inst keeps its group name even with sub_op 5. EXPECT_STREQ tells null from an
    // empty string, so sub_op 166 must yield a real empty string.
    for (const NameCase& c : cases) {
        Dcode d;
        d.opcode = c.opcode;
        d.sub_op = c.sub_op;
        EXPECT_STREQ(d.GetOpcodeAsString(), c.text) << "opcode " << int(c.opcode) << " sub_op " << c.sub_op;
    }
    EXPECT_EQ(OpCode::mulu64_dsp, 54);
    EXPECT_EQ(OpCode::ap_break, 168);
    EXPECT_EQ(static_cast<int>(OpCode::ExtDspOp::setacc), 132);
    EXPECT_STREQ(OpCode::ToString(static_cast<OpCode::Op>(200)), "");
}

struct LatencyCase {
    uint8_t opcode;
    uint32_t sub_op;
    uint8_t latency;
};

TEST(DcodeLatency, MetronDefaults) {
    const LatencyCase cases[] = {
        {OpCode::ld_dword, 0, 4},      {OpCode::ld_word, 0, 2},      {OpCode::st_dword, 0, 2},
        {OpCode::st_word, 0, 1},       {OpCode::prealloc, 0, 2},     {OpCode::abs, 0, 2},
        {OpCode::minidl, 0, 2},        {OpCode::mulhflw, 0, 2},      {OpCode::sync, 0, 1},
        {OpCode::add, 0, 1},           {OpCode::zornext_inst, 0, 6}, {OpCode::zornext_inst, 20, 2},
        {OpCode::zornext_inst, 21, 1},
    };
    // Among these rows only zornext_inst varies with sub_op: 0 takes 6, 20 takes 2 and 21 takes 1.
    for (const LatencyCase& c : cases) {
        Dcode d;
        d.opcode = c.opcode;
        d.sub_op = c.sub_op;
        EXPECT_EQ(d.GetMetronDefaultLatency(), c.latency)
            << OpCode::ToString(static_cast<OpCode::Op>(c.opcode));
    }
}

struct MultiCycleCase {
    uint8_t opcode;
    uint32_t sub_op;
    uint8_t dsp_option;
    bool multi_cycle;
};

TEST(DcodeMultiCycle, ByOpcodeAndDspOperation) {
    const MultiCycleCase cases[] = {
        {OpCode::aex, 0, 0, true},
        {OpCode::lr, 0, 0, true},
        {OpCode::sr, 0, 0, false},
        {OpCode::zornext_fpu_inst, 0, 0, true},
        {OpCode::zornext_dsp_inst, 15, 0, true},
        {OpCode::zornext_dsp_inst, 15, 1, false},
        {OpCode::zornext_dsp_inst, 19, 1, true},
        {OpCode::zornext_dsp_inst, 39, 0, false},
        {OpCode::zornext_dsp_inst, 40, 0, false},
        {OpCode::zornext_dsp_inst, 41, 0, true},
        {OpCode::zornext_dsp_inst, 56, 0, true},
        {OpCode::zornext_dsp_inst, 57, 0, false},
        {OpCode::eia_dop, 1, 0, false}, // no extension manager: nothing is registered
    };
    // DSP sub_op 15 is multi-cycle with dsp_option 0 but not with 1, whereas 19 still is with 1.
    // The neighbours 40 and 41, and 56 and 57, give opposite answers, so a range check that is off
    // by one fails.
    for (const MultiCycleCase& c : cases) {
        kestro::arch::conf::IsaOptions isa;
        isa.dsp_option = c.dsp_option;
        Dcode d;
        d.opcode = c.opcode;
        d.sub_op = c.sub_op;
        EXPECT_EQ(d.IsMultiCycleInst(isa), c.multi_cycle) << int(c.opcode) << "/" << c.sub_op;
    }
}

struct LinkCase {
    Core core;
    uint8_t reg;
    bool link;
};

TEST(DcodeLinkRegister, Ilink2IsOnlyALinkRegisterOnEarlyCores) {
    const LinkCase cases[] = {
        {kHeron1, 30, false}, {kWren11, 30, false}, {kWren10, 30, true},  {kPlover, 30, true},
        {kFinch, 30, true},   {kHeron2, 29, true},  {kPlover, 28, false},
    };
    for (const LinkCase& c : cases) {
        kestro::arch::conf::IsaOptions isa;
        isa.family = c.core.family;
        isa.version = c.core.version;
        Dcode d;
        // The register is named only as the second destination, so a true answer has to come from
        // that field.
        d.dst2_reg = c.reg;
        EXPECT_EQ(d.IsLinkRegAccessInst(isa), c.link) << "family " << c.core.family << " r" << int(c.reg);
    }
}

TEST(DcodePair, ImmediateFillsBothHalvesAndWordOrderSwaps) {
    uint32_t regs[64] = {};
    regs[4] = 0x11111111;
    regs[5] = 0x22222222;
    Dcode d;
    d.src2_reg = 4;
    d.src2 = &regs[4];
    // Without the swap the named register supplies the low half and the next one the high half:
    // regs[4] ends up in the lower 32 bits, regs[5] in the upper.
    EXPECT_EQ(d.GetPair(regs, false), 0x2222222211111111ull);
    EXPECT_EQ(d.GetPair(regs, true), 0x1111111122222222ull);
    d.imm1 = 0xCAFEF00D;
    // An immediate has no neighbouring register, so its one 32-bit value must appear in both
    // halves.
    d.src2_reg = Dcode::kRegLimm;
    d.src2 = &d.imm1;
    EXPECT_EQ(d.GetPair(regs, false), 0xCAFEF00DCAFEF00Dull);
}

} // namespace

} // namespace dcode_test
