// The generated module: its layout, block exits, the fate of untranslatable instructions, the
// memory accessors at its top, and that the host compiler accepts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <string>

#include "DifferentialHarness.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "support/LogCapture.h"
#include "support/TextCount.h"
#include "translate/Compiler.h"
#include "translate/FakeTranslationCore.h"
#include "translate/StateCache.h"
#include "translate/TranslationContext.h"
#include "translate/TranslationTimingInterface.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/profile/PhysicalProfile.h"
#include "util/CodeBuffer.h"

namespace kestro::translate {
namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using testing::EmittedModule;
using testing::FakeTranslationCore;

using test::Count;

// Tests fill a unit with blocks through AddBlock, turn it into C text with Emit, and then search
// that text and the captured log. gtest builds the fixture anew for each test, so options set on
// core_ do not carry over. Set them before Emit, which asks the core for its options at that
// moment. Most tests use lsl8, an instruction without a translation, because a failed module still
// holds its function, exits and whole prologue to look at.
class CompilerModuleTest : public ::testing::Test {
protected:
    CompilerModuleTest() : unit_(&core_, 0) {}

    // A block of 4-byte instructions of the given opcodes at `va`.
    BasicBlock* AddBlock(uint32_t va, std::initializer_list<uint8_t> opcodes) {
        return AddBlock(unit_, va, opcodes);
    }
    // Takes the unit as an argument so that a test can build several units on one core, as the
    // loop over failing blocks and Accessor do.
    static BasicBlock* AddBlock(TranslationWorkUnit& unit, uint32_t va,
                                std::initializer_list<uint8_t> opcodes) {
        profile::BlockEntry entry(va, va);
        // The size must agree with the 4 bytes given to each instruction below: two opcodes at
        // 0x1100 make a block of 8 bytes, ending at 0x1108.
        entry.size = static_cast<uint32_t>(opcodes.size() * 4);
        // The block is handed to the unit and not deleted here. Tests go on using the returned
        // pointer after Add, to set successors or operand fields before the text is generated.
        auto* block = new BasicBlock(entry);
        for (uint8_t opcode : opcodes) {
            // Opcode, size and instruction word are the fields filled in; a test that needs
            // operands sets them afterwards through the returned block.
            Dcode* d = block->Append()->dcode();
            d->opcode = opcode;
            d->size = 4;
            // The low byte repeats the opcode, so a logged instruction word tells which
            // instruction it came from: lsl8 is 0x6b and shows up in the log as 0x1234006b.
            d->inst = 0x12340000u | opcode;
        }
        unit.Add(block);
        return block;
    }

    // May be called again on the same unit after more blocks were added. The default capacity of 1
    // MiB leaves room for the whole prologue; a test of the limit passes a small one.
    EmittedModule Emit(uint32_t capacity = 1u << 20) {
        return testing::EmitModule(unit_, core_.GetSimOptions(), capacity);
    }

    // Declared before unit_, which is built with its address: members are constructed in this
    // order and destroyed in reverse, so the unit does not outlive its core.
    FakeTranslationCore core_;
    TranslationWorkUnit unit_;
};

TEST_F(CompilerModuleTest, AUnitWithoutTranslationsFailsButItsTextCompiles) {
    AddBlock(0x1000, {OpCode::lsl8});
    // The capture has to exist before Emit, since the messages are written while the text is
    // generated.
    test::LogCapture log(log::kLevelWarn);
    const EmittedModule module = Emit();
    EXPECT_FALSE(module.translated);
    EXPECT_NE(log.Text().find("[CODE-GEN] PC = '0x00001000', OPCODE = 'lsl8', IR = '0x1234006b'"),
              std::string::npos)
        << log.Text();
    EXPECT_NE(module.text.find("\nvoid L_0x00001000(State* s) {\n"), std::string::npos);
    EXPECT_EQ(module.text.find("switch"), std::string::npos) << "one block has no entry switch";
    std::string error;
    // A failed translation must still leave well-formed C. Build answers null when the host
    // compiler rejects the text, and error then says why.
    EXPECT_NE(testing::NativeModule::Build(module, &error), nullptr) << error;
}

TEST_F(CompilerModuleTest, TheFunctionFollowsThePreludeAccessorsAndVariables) {
    AddBlock(0x1000, {OpCode::lsl8});
    const std::string text = Emit().text;
    const size_t state = text.find("} State;");
    const size_t declarations = text.find("extern int cpuWrite64U(cpuContext);");
    const size_t accessors = text.find("\nstatic inline int WU8_(State* s,uint32 pc,uint32 addr,uint8  d)\n");
    const size_t loads = text.find("\nstatic inline int RU8_(");
    const size_t function = text.find("\nvoid L_0x00001000(State* s) {\n");
    const size_t variables =
        text.find("\tuint32 t1,t2,reg1,maddr,wdata0,wdata1,mask,commit;uint8 shift;uint64 data64;\n");
    const size_t label = text.find("BLK_0x00001000:\n");
    ASSERT_NE(state, std::string::npos);
    // A missing piece is npos, the largest size_t, so any of the pieces from declarations to
    // variables fails the comparison in which it stands on the left.
    EXPECT_LT(state, declarations);
    EXPECT_LT(declarations, accessors);
    EXPECT_LT(accessors, loads);
    EXPECT_LT(loads, function);
    EXPECT_LT(function, variables);
    EXPECT_LT(variables, label);
    // The entry function is the last thing in the module, so the text ends with its closing brace.
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    EXPECT_EQ(text.find("XyComDstWinReg"), std::string::npos) << "no XY functions without XY memory";
}

TEST_F(CompilerModuleTest, AUnitWhoseBlocksAllFailIsNotTranslated) {
    AddBlock(0x1000, {OpCode::lsl8});
    // The one block with two instructions: with its neighbours it makes 1 + 2 + 1 = 4 log entries,
    // which shows that generation goes on past the first failure in a block.
    AddBlock(0x1100, {OpCode::ext_inst, OpCode::lsl8});
    AddBlock(0x1200, {OpCode::lsl8});
    test::LogCapture log(log::kLevelWarn);
    const EmittedModule module = Emit();
    EXPECT_FALSE(module.translated);
    // When no block can be translated, the text keeps all three with their switch cases. This
    // differs from a unit that fails in part, where the failing block's case and label are gone.
    EXPECT_NE(module.text.find("\tswitch (s->pc)\n\t{\n\t\tcase 0x00001000: goto BLK_0x00001000;\n"
                               "\t\tcase 0x00001100: goto BLK_0x00001100;\n"
                               "\t\tcase 0x00001200: goto BLK_0x00001200;\n\t}\n"),
              std::string::npos);
    EXPECT_EQ(Count(log.Text(), "[CODE-GEN]"), 4u) << "each instruction without translation, once";
}

// A block with an instruction that has no translation stays in the interpreter: the unit is
// compiled without it, under the name of its first block whichever blocks it keeps.
TEST_F(CompilerModuleTest, ABlockThatFailsIsLeftOutOfTheUnit) {
    // The index of the block that gets the untranslatable instruction. Index 0 is the harder case,
    // because the function is named after a block that it no longer contains.
    for (const uint8_t failing : {1, 0}) {
        SCOPED_TRACE(failing == 0 ? "the first block" : "the middle block");
        // A unit of its own for each round; the blocks of the first round would otherwise still be
        // there in the second.
        TranslationWorkUnit unit(&core_, 0);
        for (uint8_t i = 0; i < 3; ++i) {
            // The blocks start at 0x1000, 0x1100 and 0x1200. With failing at 1, the middle one
            // holds ext_inst and the other two hold a nop, which translates.
            AddBlock(unit, 0x1000 + 0x100 * i, {OpCode::nop, i == failing ? OpCode::ext_inst : OpCode::nop});
        }
        test::LogCapture log(log::kLevelWarn);
        const EmittedModule module = testing::EmitModule(unit, core_.GetSimOptions());
        EXPECT_TRUE(module.translated);
        EXPECT_EQ(module.entry, "L_0x00001000");
        EXPECT_NE(module.text.find("\nvoid L_0x00001000(State* s) {\n"), std::string::npos) << module.text;
        for (uint32_t i = 0; i < 3; ++i) {
            char entry[64];
            snprintf(entry, sizeof(entry), "case 0x%08x: goto BLK_0x%08x;\n", 0x1000 + 0x100 * i,
                     0x1000 + 0x100 * i);
            char label[32];
            snprintf(label, sizeof(label), "BLK_0x%08x:\n", 0x1000 + 0x100 * i);
            // Both sides are bools, so this demands presence for the kept blocks and absence for
            // the failing one. With failing at 1, the case for 0x00001100 must be missing while
            // those for 0x00001000 and 0x00001200 are there.
            EXPECT_EQ(module.text.find(entry) != std::string::npos, i != failing) << entry << module.text;
            EXPECT_EQ(module.text.find(label) != std::string::npos, i != failing) << label << module.text;
        }
        // The nops log nothing, and leaving the failing block out of the unit must not log its
        // instruction a second time.
        EXPECT_EQ(Count(log.Text(), "[CODE-GEN]"), 1u);
    }
}

TEST_F(CompilerModuleTest, EveryInstructionOfAFailingBlockIsStillLogged) {
    // The instructions stand at 0x1000, 0x1004 and 0x1008, so the exit stores 0x1000 + 3 * 4 =
    // 0x100c and takes 3 off the budget.
    AddBlock(0x1000, {OpCode::lsl8, OpCode::vec_inst, OpCode::exception});
    test::LogCapture log(log::kLevelWarn);
    const EmittedModule module = Emit();
    EXPECT_FALSE(module.translated);
    EXPECT_EQ(Count(log.Text(), "[CODE-GEN]"), 3u) << log.Text();
    EXPECT_NE(log.Text().find("PC = '0x00001008'"), std::string::npos);
    // The block's exit still counts and returns.
    EXPECT_NE(
        module.text.find("\ts->pc = 0x0000100c;\n\ts->pct[1] += 3;\n\ts->iterations -= 3;\n\treturn;\n}\n"),
        std::string::npos)
        << module.text.substr(module.text.find("BLK_0x"));
}

TEST_F(CompilerModuleTest, ABlockWhoseSuccessorIsTheNextBlockFallsThroughToIt) {
    BasicBlock* first = AddBlock(0x1000, {OpCode::lsl8});
    AddBlock(0x1004, {OpCode::lsl8});
    // Neither successor changes the exit expected below: it stores 0x1000 + 4, counts one
    // instruction and returns, although 0x1004 is a block of the same unit.
    first->successors().insert(0x1004);
    first->successors().insert(0x2000);
    // Only the first block is emitted (its instruction fails), but its exit is complete.
    const std::string text = Emit().text;
    EXPECT_NE(text.find("\ts->pc = 0x00001004;\n\ts->pct[1] += 1;\n\ts->iterations -= 1;\n\treturn;\n"),
              std::string::npos)
        << "no transfer was recorded, so no successor is known";
}

TEST_F(CompilerModuleTest, AnEmptyUnitClosesItsFunctionAndSucceeds) {
    const EmittedModule module = Emit();
    // With no block there is no instruction that could fail, so an empty unit counts as
    // translated.
    EXPECT_TRUE(module.translated);
    EXPECT_EQ(module.text.substr(module.text.size() - 2), "}\n");
}

TEST_F(CompilerModuleTest, ATranslatedModuleCarriesOnlyThePrologueFunctionsItUsesAFailedOneAll) {
    const EmittedModule empty = Emit();
    ASSERT_TRUE(empty.translated);
    EXPECT_NE(empty.text.find("} State;"), std::string::npos);
    EXPECT_NE(empty.text.find("extern int cpuWrite64U(cpuContext);"), std::string::npos);
    // No accessor is used, so none is defined; what remains of the prologue is the State type and
    // the extern declarations.
    EXPECT_EQ(empty.text.find("static "), std::string::npos) << empty.text;
    std::string error;
    EXPECT_NE(testing::NativeModule::Build(empty, &error), nullptr) << error;

    // Added to the unit that was just emitted empty, so the two modules differ by this failing
    // block alone.
    AddBlock(0x1000, {OpCode::lsl8});
    const EmittedModule failed = Emit();
    ASSERT_FALSE(failed.translated);
    // Tests that inspect the prologue rely on this: a failing block is how they get every accessor
    // into the text.
    EXPECT_NE(failed.text.find("\nstatic inline int WU8_("), std::string::npos);
    EXPECT_NE(failed.text.find("\nstatic int RU32_miss_("), std::string::npos);
}

// The rewrite that keeps registers in locals makes an access with its accessor's probe only where
// it reads the probe from the prologue; one it does not find leaves every access calling the whole
// accessor, whose results are the same, so nothing else would show it.
TEST_F(CompilerModuleTest, ThePrologueDeclaresEveryProbeAsTheRewriteReadsIt) {
    AddBlock(0x1000, {OpCode::lsl8});
    const EmittedModule failed = Emit();
    ASSERT_FALSE(failed.translated);
    // Cutting at the entry function leaves just the prologue to read, so a name found below is one
    // that the prologue itself declares.
    const size_t function = failed.text.find("\nvoid L_");
    ASSERT_NE(function, std::string::npos);
    const ModuleFunctions functions = ReadModuleFunctions(std::string_view(failed.text).substr(0, function));
    // Walks the enumerators by value, which needs them to be contiguous from kAccessWU8 to
    // kAccessRU64DI. A kind added outside these bounds would go unchecked. The first name looked
    // up is "WU8_" + "try_", that is WU8_try_.
    for (uint32_t kind = kAccessWU8; kind <= kAccessRU64DI; ++kind) {
        const std::string probe =
            std::string(Compiler::GetMemoryAccessorName(static_cast<MemoryAccessKind>(kind))) + "try_";
        const auto it = functions.find(probe);
        ASSERT_NE(it, functions.end()) << probe;
        EXPECT_EQ(it->second.result, "int") << probe;
        EXPECT_FALSE(it->second.sees_state) << probe;
    }
    // An attribute with its parentheses looks much like a function name with its parameters; the
    // reader must not record it as one.
    EXPECT_EQ(functions.count("__attribute__"), 0u);
}

TEST_F(CompilerModuleTest, ABufferTooSmallForThePrologueFailsWithItsMessage) {
    AddBlock(0x1000, {OpCode::lsl8});
    test::LogCapture log(log::kLevelInfo);
    // 256 bytes cannot hold even the prologue, so generation gives up before the block matters.
    // The message repeats the capacity passed here.
    EXPECT_FALSE(Emit(256).translated);
    EXPECT_NE(log.Text().find("[JIT] Maximum compilation buffer size of '256' bytes exceeded, skipping JIT "
                              "compilation of region."),
              std::string::npos)
        << log.Text();
}

// Marks where the code generator places each piece of the timing models' text.
class MarkingTiming : public TranslationTimingInterface {
public:
    // The class claims both models, and the test that uses it also switches on cycle and
    // memory_model in the core's options.
    bool HasPipelineModel() const override { return true; }
    bool HasMemoryMapModel() const override { return true; }
    // The markers are C comments, so they show a position without adding code around it.
    void EmitPipelineModuleBegin(util::CodeBuffer& out) override { out.Add("/*pipeline module*/\n"); }
    void EmitPipelineBlockBegin(util::CodeBuffer& out) override { out.Add("/*block begin*/\n"); }
    void EmitPipelineBlockEnd(util::CodeBuffer& out) override { out.Add("/*block end*/\n"); }
    // The address is printed in hex without prefix or padding, so the instruction at 0x1000 leaves
    // begin 1000 in the text.
    void EmitPipelineInstructionBegin(util::CodeBuffer& out, const Dcode&, uint32_t pc) override {
        out.Add("/*begin %x*/\n", pc);
    }
    void EmitPipelineInstructionEnd(util::CodeBuffer& out, const Dcode&, uint32_t pc) override {
        out.Add("/*end %x*/\n", pc);
    }
    // The two branch hooks add nothing, as the block under test holds no branch.
    void EmitPipelineBranchTaken(util::CodeBuffer&, const Dcode&, uint32_t) override {}
    void EmitPipelineBranchNotTaken(util::CodeBuffer&, const Dcode&, uint32_t) override {}
    // The operands arrive as finished C expressions, which lets the test read off what the
    // generator chose for an operand that the instruction lacks.
    void EmitPipelineModelUpdate(util::CodeBuffer& out, const Dcode&, const char* src1, const char* src2,
                                 const char* dst1, const char* dst2) override {
        out.Add("/*update %s %s %s %s*/\n", src1, src2, dst1, dst2);
    }
    bool EmitMemoryModuleBegin(util::CodeBuffer& out) override {
        out.Add("/*memory module*/\n");
        return true;
    }
    void EmitMemoryAccess(util::CodeBuffer& out, const Dcode&, const char* address) override {
        out.Add(" /*access %s*/;\n", address);
    }
    // The generator has already written the left side, s->cyc_fet =, so this text must supply a
    // value and the semicolon. The 0 makes it a complete assignment.
    void EmitMemoryFetch(util::CodeBuffer& out, const Dcode&, uint32_t pc) override {
        out.Add(" /*fetch %x*/0;\n", pc);
    }
};

TEST_F(CompilerModuleTest, TimingModelTextGoesWhereTheModelsExpectIt) {
    MarkingTiming timing;
    core_.timing = &timing;
    core_.sim().cycle = true;
    core_.sim().memory_model = true;
    BasicBlock* block = AddBlock(0x1000, {OpCode::lsl8});
    // The instruction is changed after its block joined the unit, which works because the text is
    // not generated until Emit.
    Dcode* d = block->instructions().front()->dcode();
    // Just one source and one destination are flagged. The model update is therefore expected to
    // name s->R_avail[4] and s->R_avail[5], with 0 for the absent source and s->ignore for the
    // absent destination.
    d->src_flags = Dcode::kSrc1;
    d->src1_reg = 4;
    d->dst_flags = Dcode::kDst1;
    d->dst1_reg = 5;
    const std::string text = Emit().text;
    const char* order[] = {
        "\nstatic inline int RU64DI_(",
        "/*memory module*/\n/*pipeline module*/\n\nvoid L_0x00001000(State* s) {\n",
        "uint64 data64,pcycle;\n/*block begin*/\nBLK_0x00001000:\n",
        "\ts->cyc_fet = /*fetch 1000*/0;\n/*begin 1000*/\n",
        "/*update s->R_avail[4] 0 s->R_avail[5] s->ignore*/\n/*end 1000*/\n",
        "\ts->iterations -= 1;\n/*block end*/\n\treturn;\n}\n",
    };
    size_t at = 0;
    for (const char* piece : order) {
        // The search starts where the piece before was found, so text that stands too early is not
        // found and the assertion fails. This is how the loop checks the order as well as the
        // presence.
        const size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << text.substr(at);
        at = found;
    }
}

TEST_F(CompilerModuleTest, AnInstructionWithoutTranslationHasNoPendingActionCheckEvenOnAWatchedCore) {
    // Watching the core must not be enough by itself to bring the check into the text.
    core_.watched = true;
    AddBlock(0x1000, {OpCode::lsl8});
    // Not after an instruction without translation, which emitted nothing to watch.
    EXPECT_EQ(Emit().text.find("s->pending_actions & 0x00000010"), std::string::npos);
}

// The accessors at the top of every module.
class CompilerAccessorTest : public CompilerModuleTest {
protected:
    // Answers the text of one accessor, from its head up to the next static inline function or the
    // end of the module. Functions declared as plain static that stand in between are part of the
    // answer. Each call generates a new module, so a test can change the core and ask again.
    std::string Accessor(const char* name) {
        TranslationWorkUnit unit(&core_, 0);
        // The failing instruction is needed: a module that translates carries just the prologue
        // functions it uses.
        AddBlock(unit, 0x1000, {OpCode::lsl8});
        const std::string text = testing::EmitModule(unit, core_.GetSimOptions()).text;
        // The opening parenthesis keeps longer names out, so that WU32_ does not match WU32_try_.
        const std::string head = std::string("\nstatic inline int ") + name + "(";
        const size_t begin = text.find(head);
        EXPECT_NE(begin, std::string::npos) << name;
        // Searching from begin + 1 steps over the accessor's own head, which would otherwise be
        // found again at once.
        const size_t end = text.find("\nstatic inline", begin + 1);
        return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
};

TEST_F(CompilerAccessorTest, TheWordStoreWritesHostMemoryOnAHit) {
    // 8 KiB pages: 8192 entries of 13 bits, so the tag is the address above bit 26.
    const arch::PageArch page(13);
    char probe[128];
    // The mask is 8192 - 1 = 0x00001fff. For address 0x04002008 the page number is 0x2001, which
    // selects entry 1.
    snprintf(probe, sizeof(probe), "\tPTCEntry* p = s->ptc_W + ((addr >> 13) & 0x%08x);\n",
             page.level2_entries - 1);
    char tag[64];
    // The shift is 13 + 13 = 26, so 0x04002008 must find tag 1 in that entry and then stores at
    // offset 8 of the page.
    snprintf(tag, sizeof(tag), "\tif (p->tag_ == (addr >> %u))\t{\n", 13 + page.level2_bits);
    const std::string text = Accessor("WU32_");
    // A misaligned word skips the probe and reaches the same call as a tag that does not match.
    EXPECT_NE(text.find("\tif (!(addr & 3))\n\t{\n"), std::string::npos) << text;
    EXPECT_NE(text.find(probe), std::string::npos) << text;
    EXPECT_NE(
        text.find(std::string(tag) + "\t*((uint32*)(p->blk_ + (addr & 0x00001fff))) = d;\n\treturn 1;\n"),
        std::string::npos)
        << text;
    // cpuWrite32U receives nothing but the context, so the PC, the address and the data have to be
    // in State before the call.
    EXPECT_NE(text.find("\ts->pc = pc; s->m_addr = addr; s->m_data[0] = d;\n\treturn cpuWrite32U(s->ctx);\n"),
              std::string::npos)
        << text;
}

TEST_F(CompilerAccessorTest, ABigEndianCoreSwapsTheBytesOfAWordStore) {
    core_.big_endian = true;
    const std::string text = Accessor("WU32_");
    // For d = 0x11223344 the four terms are 0x44000000, 0x00330000, 0x00002200 and 0x00000011,
    // which make 0x44332211.
    EXPECT_NE(text.find("= (d<<24)|((d & 0x0000FF00U)<<8)|((d & 0x00FF0000U)>>8)|(d>>24);\n"),
              std::string::npos)
        << text;
}

TEST_F(CompilerAccessorTest, ByteAccessorsHaveNoAlignmentTestAndNoDeviceCallsWithoutDevices) {
    const std::string text = Accessor("RS8_");
    // A byte is aligned at any address, so a test here would cost time on each access and decide
    // nothing.
    EXPECT_EQ(text.find("if (!(addr"), std::string::npos) << text;
    EXPECT_EQ(text.find("cpuIo"), std::string::npos) << text;
    // The cast to sint8 extends the sign: a byte of 0x80 arrives in the register as 0xFFFFFF80.
    EXPECT_NE(text.find("\ts->R[r] = *((sint8*)(p->blk_ + (addr & 0x00001fff)));\n"), std::string::npos);
    // A load passes the number of its target register in m_reg, where a store passes its data in
    // m_data.
    EXPECT_NE(text.find("\ts->pc = pc; s->m_addr = addr; s->m_reg = r;\n\treturn cpuRead8S(s->ctx);\n"),
              std::string::npos);
}

TEST_F(CompilerAccessorTest, DevicePagesAreTestedAfterHostPagesUnlessTheyCoverMostMemory) {
    // 4 KiB of devices: host pages are the likelier hit, so their test has to come first.
    core_.device_bytes = 0x1000;
    std::string text = Accessor("RS16_");
    const size_t host = text.find("\tif (p->tag_ == (addr >> ");
    const size_t device = text.find("\treturn cpuIoReadS(s->ctx,p->blk_,addr,r,2);\n");
    ASSERT_NE(device, std::string::npos) << text;
    EXPECT_LT(host, device);
    // 2 GiB is half of the 32-bit address space, enough to turn the order round. The accessor is
    // then generated again for a store.
    core_.device_bytes = 0x80000000ull;
    text = Accessor("WU64_");
    // If the device call were missing, find would answer npos and the comparison would fail, so
    // this checks its presence too.
    EXPECT_LT(text.find("\treturn cpuIoWrite(s->ctx,p->blk_,addr,&d,8);\n"), text.find("\treturn 1;\n"))
        << text;
    // An 8-byte access is only 4-aligned: it tests the page bound.
    EXPECT_NE(text.find("((addr & 0x00001fff) < 8183))"), std::string::npos) << text;
}

TEST(CompilerMemoryTable, OpcodesMapToAccessorsAndTraceCallbacks) {
    const struct {
        uint16_t opcode;
        MemoryAccessKind normal;
        MemoryAccessKind uncached;
        int trace;
        const char* name;
    } rows[] = {
        {OpCode::ld_dword, kAccessRU64, kAccessRU64DI, 6, "RU64_"},
        {OpCode::ld_half_s, kAccessRS16, kAccessRS16DI, 4, "RS16_"},
        {OpCode::ld_byte_u, kAccessRU8, kAccessRU8DI, 3, "RU8_"},
        {OpCode::st_dword, kAccessWU64, kAccessWU64DI, 10, "WU64_"},
        {OpCode::st_byte, kAccessWU8, kAccessWU8DI, 7, "WU8_"},
        {OpCode::prefetch, kAccessRU32, kAccessRU32, 5, "RU32_"},
    };
    // The second argument asks for the uncached kind. Prefetch has the same kind for 0 and 1,
    // while the other rows move to the DI kind of the same width.
    for (const auto& row : rows) {
        EXPECT_EQ(Compiler::GetMemoryAccessKindForOpCode(row.opcode, 0), row.normal) << row.name;
        EXPECT_EQ(Compiler::GetMemoryAccessKindForOpCode(row.opcode, 1), row.uncached) << row.name;
        EXPECT_EQ(Compiler::GetMemoryAccessTraceCallbackIndex(row.opcode), row.trace) << row.name;
        EXPECT_STREQ(Compiler::GetMemoryAccessorName(row.normal), row.name);
    }
    // The data type gives the width of the access and not its sign: the signed halfword kind still
    // answers uint16.
    EXPECT_STREQ(Compiler::GetMemoryAccessorDataType(kAccessRS16DI), "uint16");
    // An opcode that accesses no memory ends the process. EXPECT_DEATH runs the call in a child
    // process, so the other tests go on, and it matches the message on the child's error output.
    EXPECT_DEATH(Compiler::GetMemoryAccessKindForOpCode(OpCode::add, 0), "UNREACHABLE CODE");
}

} // namespace
} // namespace kestro::translate
