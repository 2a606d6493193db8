// The code generator's per-unit context: operand symbols, block resets, the runtime
// declaration blocks a unit needs and the loop-back bookkeeping.
#include "translate/TranslationContext.h"

#include <gtest/gtest.h>

#include <string>

#include "isa/zorn/Dcode.h"
#include "translate/FakeTranslationCore.h"
#include "translate/TranslationRuntime.h"
#include "translate/TranslationWorkUnit.h"
#include "util/CodeBuffer.h"
#include "util/StringAllocator.h"

namespace kestro::translate {
namespace {

using isa::zorn::Dcode;
using testing::FakeTranslationCore;

// Holds one fake core, one unit and one context per test. The declaration order matters: the unit
// points at the core, and the context is built from the buffer, the core's options and the unit,
// so it is declared last and destroyed first.
class TranslationContextTest : public ::testing::Test {
protected:
    TranslationContextTest() : unit_(&core_, 0), buffer_(4096) {}

    // The context is built on first use and then stays the same for the rest of the test, so
    // symbols and flags set through one call are still there in the next.
    TranslationContext& Context() {
        if (!context_) {
            context_ = std::make_unique<TranslationContext>(&buffer_, core_.GetSimOptions(), unit_);
        }
        return *context_;
    }

    FakeTranslationCore core_;
    TranslationWorkUnit unit_;
    util::CodeBuffer buffer_;
    std::unique_ptr<TranslationContext> context_;
};

TEST_F(TranslationContextTest, SourceSymbols) {
    // Long immediates appear directly as literals and write nothing to the buffer, while short
    // ones go through the temporary t2, even when the value is 0. Register 63 reads as the program
    // counter and also needs an assignment first, to t1 as first source and reg1 as second.
    const struct {
        const char* name;
        uint8_t src_flags;
        uint8_t reg1;
        uint8_t reg2;
        int slot1; // 0 register, 1 imm1
        int slot2; // 0 register, 1 imm1, 2 imm2
        uint32_t imm1;
        uint32_t imm2;
        const char* src1;
        const char* src2;
        const char* text;
    } rows[] = {
        {"registers", Dcode::kSrc1 | Dcode::kSrc2, 3, 60, 0, 0, 0, 0, "s->R[3]", "s->R[60]", ""},
        {"pc-relative first source", Dcode::kSrc1 | Dcode::kSrc2, 63, 1, 0, 0, 0, 0, "t1", "s->R[1]",
         "\tt1 = (uint32)0x00001000;\n"},
        {"pc-relative second source", Dcode::kSrc1 | Dcode::kSrc2, 0, 63, 0, 0, 0, 0, "s->R[0]", "reg1",
         "\treg1 = (uint32)0x00001000;\n"},
        {"long immediate", 0, 0, 0, 1, 0, 0x12345678, 0, "0x12345678", "0", ""},
        {"zero immediate", 0, 0, 0, 1, 0, 0, 0, "0", "0", ""},
        {"long immediate as second source", Dcode::kSrc1 | Dcode::kSrc2, 1, 0, 0, 1, 0xFF, 0, "s->R[1]",
         "0x000000ff", ""},
        {"short immediate", Dcode::kSrc1, 2, 0, 0, 2, 0, 7, "s->R[2]", "t2", "\tt2 = 0x00000007;\n"},
        {"short zero immediate", Dcode::kSrc1, 2, 0, 0, 2, 0, 0, "s->R[2]", "t2", "\tt2 = 0;\n"},
        {"no sources", 0, 0, 0, 0, 0, 0, 0, "0", "0", ""},
    };
    for (const auto& row : rows) {
        Dcode d;
        d.src_flags = row.src_flags;
        d.src1_reg = row.reg1;
        d.src2_reg = row.reg2;
        d.imm1 = row.imm1;
        d.imm2 = row.imm2;
        // A null source pointer means the operand is a register, or absent if its flag is clear
        // too. Otherwise the pointer aims at an immediate inside this same Dcode, so the object
        // must stay in place while it is used.
        d.src1 = row.slot1 == 1 ? &d.imm1 : nullptr;
        d.src2 = row.slot2 == 2 ? &d.imm2 : (row.slot2 == 1 ? &d.imm1 : nullptr);
        // The buffer is shared by all rows; without the reset the text comparison would also see
        // assignments from earlier rows.
        buffer_.Reset();
        TranslationContext& context = Context();
        // The address is deliberately not a multiple of 4: the pc-relative rows expect 0x1002 to
        // be rounded down to 0x00001000.
        context.current_pc = 0x1002;
        context.WireUpTargetSym(d);
        context.WireUpSrc1Sym(d);
        context.WireUpSrc2Sym(d);
        EXPECT_STREQ(context.src1_sym, row.src1) << row.name;
        EXPECT_STREQ(context.src2_sym, row.src2) << row.name;
        EXPECT_STREQ(buffer_.text(), row.text) << row.name;
        EXPECT_STREQ(context.target_sym, "s->pc") << row.name;
    }
    // In a delay slot the branch target must not go straight to s->pc, so the symbol names an
    // auxiliary register instead.
    Dcode delayed;
    delayed.flags = Dcode::kFlagDelaySlot;
    Context().WireUpTargetSym(delayed);
    EXPECT_STREQ(Context().target_sym, "s->auxs[0x412]");
}

TEST_F(TranslationContextTest, RegisterPairsFollowTheByteOrder) {
    EXPECT_STREQ(Compiler::GetRegisterSymbol(0), "s->R[0]");
    EXPECT_STREQ(Compiler::GetRegisterSymbol(63), "s->R[63]");
    EXPECT_STREQ(Compiler::GetRegisterTimeMetronSymbol(5), "s->R_avail[5]");
    // The pair index is the register number halved and rounded down, so 7 gives pair 3, the same
    // as 6.
    EXPECT_STREQ(Context().GetRegisterPairSym(7), "s->RPAIR[3]");
    Dcode d;
    d.dst1_reg = 4;
    EXPECT_STREQ(Context().GetDst1PairLowSym(d), "s->R[4]");
    EXPECT_STREQ(Context().GetDst1PairHighSym(d), "s->R[5]");
    // The context already exists at this point, so the byte order has to be looked up on each
    // call, not remembered from construction. In big-endian order the two halves of a pair trade
    // places: the pair symbol swaps them with shifts, the raw symbol doesn't, and the low word of
    // pair 4 moves from R[4] to R[5].
    core_.big_endian = true;
    EXPECT_STREQ(Context().GetRegisterPairSym(6), "((s->RPAIR[3]<<32)|(s->RPAIR[3]>>32))");
    EXPECT_STREQ(TranslationContext::GetRegisterRawPairSym(6), "s->RPAIR[3]");
    EXPECT_STREQ(Context().GetDst1PairLowSym(d), "s->R[5]");
    EXPECT_STREQ(Context().GetDst1PairHighSym(d), "s->R[4]");

    util::HeapStringAllocator strings;
    // With src2 null the data comes from registers: 8 selects pair 4, with the halves swapped
    // because the core is still big-endian.
    d.src2_reg = 8;
    EXPECT_STREQ(Context().GetStoreDoubleDataSym(d, &strings), "((s->RPAIR[4]<<32)|(s->RPAIR[4]>>32))");
    // A non-null src2 marks the data as an immediate. Its 32-bit symbol is then sign-extended, so
    // 0xFFFFFFFF would be stored as 64 one bits. The symbol is set by hand because WireUpSrc2Sym
    // isn't called here.
    d.src2 = &d.imm2;
    Context().src2_sym = "t2";
    EXPECT_STREQ(Context().GetStoreDoubleDataSym(d, &strings), "((sint64)((sint32)t2))");
}

TEST_F(TranslationContextTest, ABlockStartsAfresh) {
    BasicBlock* block = nullptr;
    {
        // The entry is destroyed before the block is used, so the block must not rely on it
        // afterwards.
        profile::BlockEntry entry(0x2000, 0x4000);
        block = new BasicBlock(entry);
    }
    unit_.Add(block);
    TranslationContext& context = Context();
    // The context is given leftovers of a previous block first; otherwise the checks below could
    // pass without any reset.
    context.SetDirectBlockControlTransfer(0x4008, 0x4100);
    context.conditional = true;
    context.unit_entry_addresses().insert(0x4000);
    context.SetCurrentBlock(block);
    EXPECT_EQ(context.current_pc, 0x4000u);
    EXPECT_FALSE(context.IsDirectBlockControlTransfer());
    // The reset value is 1, so a comparison with 0 doesn't tell whether a fall-through address has
    // been set.
    EXPECT_EQ(context.fall_through_address, 1u);
    EXPECT_FALSE(context.conditional);
    EXPECT_EQ(context.unit_entry_addresses().size(), 1u) << "the unit's entries are kept";
}

TEST_F(TranslationContextTest, ALoopBackCheckKeepsTheBlocksFirstLoopEnd) {
    profile::BlockEntry entry(0x2000, 0x4000);
    auto* block = new BasicBlock(entry);
    unit_.Add(block);
    TranslationContext& context = Context();
    context.SetCurrentBlock(block);
    // The check registers whatever next_pc holds at the time of the call as the loop end.
    context.next_pc = 0x4010;
    context.RegisterZolLoopBackCheck();
    EXPECT_TRUE(context.pc_assigned);
    // A loop-back check decides the next pc at run time, so the block's exit counts as indirect.
    EXPECT_TRUE(context.IsIndirectBlockControlTransfer());
    EXPECT_EQ(context.registered_loop_end, 0x4010u);
    context.next_pc = 0x4020;
    context.RegisterZolLoopBackCheck();
    profile::ImplicitControlFlow& loops = core_.GetLoopRegistry();
    // The map is keyed by the entry's first address, 0x2000, and keeps 0x4010 although the second
    // call came with 0x4020. The later end is still recorded as translated.
    EXPECT_EQ(loops.loop_back_blocks().at(0x2000), 0x4010u);
    EXPECT_TRUE(loops.IsTranslatedLoopEnd(0x4020));
    // Being translated as a loop end and being a known loop are separate records. Only 0x4010 is
    // added here, so IsInstAtLoopEnd stays false for 0x4020.
    loops.Add(0x4010, 0x4000);
    EXPECT_TRUE(context.IsInstAtLoopEnd(0x4010));
    EXPECT_FALSE(context.IsInstAtLoopEnd(0x4020));
}

TEST_F(TranslationContextTest, TheDeclaredBlocksFollowTheOptions) {
    using B = RuntimeBlock;
    // These three blocks are declared whatever the options are; every row adds its own bits to
    // them.
    const uint32_t always = RuntimeBlockBit(B::Core) | RuntimeBlockBit(B::Eia) | RuntimeBlockBit(B::Dsp2);
    const struct {
        const char* name;
        void (*set)(FakeTranslationCore&);
        // The whole mask is compared, so a block declared without need fails the row just as a
        // missing one does.
        uint32_t blocks;
    } rows[] = {
        {"nothing", [](FakeTranslationCore&) {}, always},
        {"tracing", [](FakeTranslationCore& c) { c.sim().trace_flags = 1; },
         always | RuntimeBlockBit(B::Trace)},
        {"memory timing alone", [](FakeTranslationCore& c) { c.sim().memory_model = true; },
         always | RuntimeBlockBit(B::Cycles)},
        {"cycle model alone", [](FakeTranslationCore& c) { c.sim().cycle = true; },
         always | RuntimeBlockBit(B::Cycles)},
        {"memory devices", [](FakeTranslationCore& c) { c.device_bytes = 0x1000; },
         always | RuntimeBlockBit(B::Io)},
        {"fpx", [](FakeTranslationCore& c) { c.isa().dpfp = true; }, always | RuntimeBlockBit(B::Fpx)},
        {"double-precision assist on Wren",
         [](FakeTranslationCore& c) {
             // This combination of family, version and both options must bring in two blocks, Fpx
             // and Fpu.
             c.isa().family = arch::conf::IsaOptions::kFamilyWren;
             c.isa().version = 2;
             c.isa().fpus_option = true;
             c.isa().fpuda_option = true;
         },
         always | RuntimeBlockBit(B::Fpx) | RuntimeBlockBit(B::Fpu)},
        {"dsp", [](FakeTranslationCore& c) { c.isa().crc = true; }, always | RuntimeBlockBit(B::Dsp1)},
        {"uix", [](FakeTranslationCore& c) { c.isa().uix = true; }, always | RuntimeBlockBit(B::Uix)},
        {"xy", [](FakeTranslationCore& c) { c.isa().xy_option = true; }, always | RuntimeBlockBit(B::Xy)},
        {"fpu", [](FakeTranslationCore& c) { c.isa().fpud_div_option = true; },
         always | RuntimeBlockBit(B::Fpu)},
    };
    for (const auto& row : rows) {
        // Each row gets a core of its own, since options set on a shared one would add up from row
        // to row. They are set before the context is built, because its constructor takes the
        // simulator options.
        FakeTranslationCore core;
        row.set(core);
        TranslationWorkUnit unit(&core, 0);
        // The runtime declarations are written here, so the buffer is far larger than the
        // fixture's: 65536 against 4096.
        util::CodeBuffer buffer(1 << 16);
        TranslationContext context(&buffer, core.GetSimOptions(), unit);
        EXPECT_EQ(TranslationRuntime::GetDeclaredBlocks(context), row.blocks) << row.name;
        ASSERT_TRUE(TranslationRuntime::GetRuntimeApiDefinitions(context)) << row.name;
        const std::string text = buffer.text();
        // The test works in both directions: the function's name must appear when its block is in
        // the mask and be absent when it isn't, which keeps mask and generated text in step.
        EXPECT_EQ(text.find("cpuTraceCommit") != std::string::npos,
                  (row.blocks & RuntimeBlockBit(B::Trace)) != 0)
            << row.name;
        EXPECT_EQ(text.find("cpuReadCycles") != std::string::npos,
                  (row.blocks & RuntimeBlockBit(B::Cycles)) != 0)
            << row.name;
    }
}

} // namespace
} // namespace kestro::translate
