#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ipt/IPTManager.h"
#include "isa/trace/Tracer.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/trace/MemoryTrace.h"
#include "sys/cpu/trace/TraceAccessImpl.h"

namespace kestro::sys::cpu::trace_line_test {
namespace {

namespace enc = kestro::test;
namespace m = enc::mem;

constexpr uint32_t kData = 0x8000;

// A traced Wren core running single instructions from shared memory; each instruction's line
// is emitted as the run loop would.
class TraceLineTest : public test::TestCore, public ::testing::Test {
protected:
    // The family and the options a fixture adds; Wren10 with none by default.
    virtual const enc::Family& TracedFamily() const { return enc::FamilyNamed("Wren10"); }
    virtual void MoreOptions(arch::conf::IsaOptions&) const {}

    void SetUp() override {
        Start(TracedFamily(), [this](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.trace_flags = arch::conf::SimOptions::kTraceInstructions |
                              arch::conf::SimOptions::kTraceSymbols | arch::conf::SimOptions::kTraceMemory;
            isa.ll64_option = true;
            isa.atomic_option = true;
            isa.code_density_option = 1;
            MoreOptions(isa);
        });
        ASSERT_TRUE(core_->trace_flag());
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        core_->tracer()->SetOutHandle(out_);
        std::fseek(out_, 0, SEEK_END);
        start_ = std::ftell(out_);
        Fill(kData, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B});
        S().R[2] = kData;
    }
    void TearDown() override {
        if (out_ != nullptr) {
            std::fclose(out_);
        }
    }
    // Runs one instruction and emits its line; returns the line with its disassembly replaced
    // by "<asm>", so the layout of every other column is compared exactly.
    std::string Line(uint32_t word) {
        Exec(word);
        core_->TraceEmit();
        disasm_ = core_->tracer()->GetInstDisasm();
        std::fflush(out_);
        std::fseek(out_, start_, SEEK_SET);
        std::string text;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, out_) != nullptr) {
            text += buffer;
        }
        start_ = std::ftell(out_);
        const size_t at = text.find(disasm_);
        if (!disasm_.empty() && at != std::string::npos) {
            text.replace(at, disasm_.size(), "<asm>");
        }
        return text;
    }

    FILE* out_ = nullptr;
    long start_ = 0;
    std::string disasm_;
};

struct TraceRow {
    const char* name;
    uint32_t word;
    const char* line;
};

// The load destination is the second write-back, on the register file's second write port.

TEST_F(TraceLineTest, LoadsStoresAndWriteBacksFollowTheLineLayout) {
    S().R[1] = 0xA1B2C3D4;
    S().R[4] = 0x11223344;
    S().R[5] = 0x55667788;
    // r2 = kData for every row; each line's PC column is kCode, the flags show L and kernel mode.
    const TraceRow rows[] = {
        {"ld", enc::Ld({m::kWord}, 3, 2, 4),
         "[0x00004000] 0x%08x            LK      <asm> : lw [0x00008004] => 0x87868584"
         " : (w1) r3 <= 0x87868584 *\n"},
        {"ldb.x", enc::Ld({m::kByte, m::kNoUpdate, true}, 3, 2, 0),
         "[0x00004000] 0x%08x            LK      <asm> : lb [0x00008000] => 0x80 : (w1) r3 <= 0xffffff80 "
         "*\n"},
        {"ldh.a writes the base back", enc::Ld({m::kHalf, m::kPreUpdate}, 3, 2, 2),
         "[0x00004000] 0x%08x            LK      <asm> : lh [0x00008002] => 0x8382"
         " : (w0) r2 <= 0x00008002 : (w1) r3 <= 0x00008382 *\n"},
        {"st.ab", enc::St({m::kWord, m::kPostUpdate}, 1, 2, 8),
         "[0x00004000] 0x%08x            LK      <asm> : sw [0x00008000] <= 0xa1b2c3d4"
         " : (w0) r2 <= 0x00008008 *\n"},
        {"stb", enc::St({m::kByte}, 1, 2, 1),
         "[0x00004000] 0x%08x            LK      <asm> : sb [0x00008001] <= 0xd4 *\n"},
        {"std", enc::St({m::kDouble}, 4, 2, 8),
         "[0x00004000] 0x%08x            LK      <asm> : sw [0x00008008] <= 0x5566778811223344 *\n"},
        {"ldd", enc::Ld({m::kDouble}, 6, 2, 8),
         "[0x00004000] 0x%08x            LK      <asm> : ldd [0x00008008] => 0x5566778811223344"
         " : (w1) r6 <= 0x11223344 : (w1) r7 <= 0x55667788 *\n"},
    };
    for (const TraceRow& row : rows) {
        SCOPED_TRACE(row.name);
        S().R[2] = kData;
        char expected[512];
        std::snprintf(expected, sizeof expected, row.line, row.word);
        EXPECT_EQ(Line(row.word), expected);
    }
}

TEST_F(TraceLineTest, AFailedLoadIsMarkedAndWritesNothingBack) {
    S().R[3] = 0x33333333;
    const uint32_t word = enc::Ld({m::kWord, m::kPreUpdate}, 3, 2, 2);
    const std::string line = Line(word);
    EXPECT_EQ(line.rfind(" : lw EXCEPTION [0x00008002] => 0x00000000", 0), std::string::npos);
    EXPECT_NE(line.find(" : lw EXCEPTION [0x00008002] => 0x00000000"), std::string::npos) << line;
    EXPECT_EQ(line.find("(w0)"), std::string::npos) << "no write-back item: " << line;
    EXPECT_NE(line.find("EXCEPTION RAISED"), std::string::npos) << line;
}

// A loop set-up shows the registers it wrote and the count the loop runs with; an lpcc whose
// condition fails sets nothing up and shows no item.
TEST_F(TraceLineTest, LoopSetUpShowsStartEndAndCount) {
    S().R[60] = 5;
    S().Z = 0;
    const std::string set_up = Line(enc::Rs12(enc::op::kLpcc, 0, 6));
    EXPECT_NE(set_up.find("<asm> : LP_START <= 0x00004004, LP_END <= 0x0000400c, LP_COUNT = 5 *\n"),
              std::string::npos)
        << set_up;
    const uint32_t eq = 1;
    const std::string skipped = Line(enc::CondU6(enc::op::kLpcc, 0, 6, eq));
    EXPECT_EQ(skipped.find("LP_START"), std::string::npos) << skipped;
}

// Without the symbol look-up bit the line is built, and every record drained, but not written.
TEST_F(TraceLineTest, WithoutTheSymbolBitNoLineIsWritten) {
    config_->sim_options->trace_flags &= ~arch::conf::SimOptions::kTraceSymbols;
    EXPECT_EQ(Line(enc::Rru6(enc::op::kMov, 0, 1, 5)), "");
    config_->sim_options->trace_flags |= arch::conf::SimOptions::kTraceSymbols;
    const std::string next = Line(enc::Rru6(enc::op::kMov, 0, 2, 6));
    EXPECT_EQ(next.find("r1 <="), std::string::npos)
        << "nothing of the unwritten line is carried on: " << next;
    EXPECT_NE(next.find("(w0) r2 <= 0x00000006"), std::string::npos) << next;
}

TEST_F(TraceLineTest, EnterAndExchangeItems) {
    S().R[28] = kData + 0x40;
    S().R[13] = 0x1313;
    S().R[31] = 0xB1B1;
    const std::string enter = Line(enc::EnterLeave16(true, 1, true));
    EXPECT_NE(enter.find(" : sw [0x00008038] <= 0x0000b1b1 (r31) : sw [0x0000803c] <= 0x00001313 (r13)"
                         " : r28 <= 0x00008038"),
              std::string::npos)
        << enter;
    S().R[1] = 0x01020304;
    const std::string ex = Line(enc::Sop(enc::sop::kEx, 1, 2));
    EXPECT_NE(ex.find(" : lw [0x00008000] => 0x83828180 : sw [0x00008000] <= 0x01020304"), std::string::npos)
        << ex;
    EXPECT_EQ(S().R[1], 0x83828180u);
    EXPECT_EQ(Word(kData), 0x01020304u);
}

// A Heron core with stack checking: an exception line shows the stack bounds of the mode it
// was raised in, then those of the other mode, the stack pointer and the user stack pointer.
class StackCheckingTraceLineTest : public TraceLineTest {
protected:
    const enc::Family& TracedFamily() const override { return enc::FamilyNamed("Heron10"); }
    void MoreOptions(arch::conf::IsaOptions& isa) const override {
        isa.stack_checking = true;
        isa.has_interrupts = true;
    }
};

TEST_F(StackCheckingTraceLineTest, AnExceptionShowsTheStackBoundsAndTheUserStackPointer) {
    S().stack_base = 0x1000;
    S().stack_top = 0x2000;
    S().sstack_base = 0x3000;
    S().sstack_top = 0x4000;
    S().R[28] = 0x1800;
    S().auxs[aux::AUX_USER_SP] = 0x3800;
    // A word load from an address that is not word aligned.
    const std::string line = Line(enc::Ld({m::kWord}, 3, 2, 2));
    ASSERT_NE(line.find("EXCEPTION RAISED"), std::string::npos) << line;
    EXPECT_NE(line.find("\tKStackBase= 0x00001000\n\tKStackTop = 0x00002000\n\tUStackBase= 0x00003000"
                        "\n\tUStackTop = 0x00004000\n\tSP        = 0x00001800\n\tUserSP    = 0x00003800\n"),
              std::string::npos)
        << line;
}

// The exchange shows the register it wrote and the value it wrote there.
TEST_F(StackCheckingTraceLineTest, AnExchangeWithAnAuxiliaryRegisterShowsItsWrite) {
    S().R[1] = 0x2222;
    S().R[3] = aux::LP_START;
    S().auxs[aux::LP_START] = 0x2000;
    const std::string line = Line(enc::Rrr(enc::op::kAex, 0, 1, 3));
    EXPECT_NE(line.find(": aux[0x02] <= 0x2222"), std::string::npos) << line;
    EXPECT_EQ(S().R[1], 0x2000u);
}

// A Heron core with the multiply option's accumulator groups.
class MultiplyTraceLineTest : public TraceLineTest {
protected:
    const enc::Family& TracedFamily() const override { return enc::FamilyNamed("Heron10"); }
    void MoreOptions(arch::conf::IsaOptions& isa) const override {
        using Isa = arch::conf::IsaOptions;
        isa.mpy_options = Isa::kMpy16 | Isa::kMpy32 | Isa::kMac | Isa::kMacd | Isa::kQmpyh;
        isa.div_rem_option = 1;
    }
};

// Every operation that writes the accumulator shows r58 and r59 after it.
TEST_F(MultiplyTraceLineTest, AccumulatorWritesShowTheAccumulatorPair) {
    const struct {
        const char* name;
        uint32_t word;
        const char* item;
    } rows[] = {
        {"mac adds 3 * 5 to 10", enc::Rrr(enc::x5::kMac, 1, 2, 3),
         " : r58 <= 0x00000019 : r59 <= 0x00000000"},
        {"mpyd replaces it by 3 * 5", enc::Rrr(enc::x5::kMpyd, 4, 2, 3),
         " : r58 <= 0x0000000f : r59 <= 0x00000000"},
        {"dmpyh sums the half products", enc::Rrr(enc::x5::kDmpyh, 1, 2, 3),
         " : r58 <= 0x0000000f : r59 <= 0x00000000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        S().R[2] = 3;
        S().R[3] = 5;
        S().R[58] = 10;
        S().R[59] = 0;
        const std::string line = Line(row.word);
        EXPECT_NE(line.find(row.item), std::string::npos) << line;
    }
}

// A Wren core whose division by zero without the exception writes nothing: the line shows no
// write of the destination, and the next instruction's write-back is shown again.
class DivideTraceLineTest : public TraceLineTest {
protected:
    void MoreOptions(arch::conf::IsaOptions& isa) const override { isa.div_rem_option = 1; }
};

TEST_F(DivideTraceLineTest, ADivisionWithoutResultShowsNoWriteBack) {
    S().R[1] = 0x1111;
    S().R[2] = 7;
    S().R[3] = 0;
    S().DZ = 0;
    const std::string line = Line(enc::Rrr(enc::x5::kDiv, 1, 2, 3));
    EXPECT_EQ(S().R[1], 0x1111u);
    EXPECT_EQ(line.find("r1 <="), std::string::npos) << line;
    const std::string next = Line(enc::Rru6(enc::op::kMov, 0, 1, 5));
    EXPECT_NE(next.find("(w0) r1 <= 0x00000005"), std::string::npos) << next;
}

// What a trace-event subscriber reads through the trace-access object of its core.
struct Seen {
    isa::trace::TraceAccessImpl* access = nullptr;
    uint32_t pc = 0;
    std::string side_effects;
    std::vector<ZORN_memory_transaction_info> transactions;
    int events = 0;
};

int OnTraceEvent(IocContext__*, IocContextItem__*, HandleEventObj__* obj, ipt::EventIPTKind) {
    Seen& seen = *reinterpret_cast<Seen*>(obj);
    ++seen.events;
    seen.pc = seen.access->get_inst_pc_virt();
    const char* text = seen.access->get_inst_side_effects();
    seen.side_effects = text != nullptr ? text : "";
    seen.transactions.resize(seen.access->get_memory_transaction_count());
    seen.access->get_memory_transactions(seen.transactions.data());
    return 0;
}

TEST_F(TraceLineTest, TheCoresTraceAccessObjectShowsItsOwnInstruction) {
    isa::trace::TraceAccessImpl* access = core_->trace_access();
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->core(), core_) << "bound to its own core from the start";
    EXPECT_EQ(access->version(), 2);
    Seen seen;
    seen.access = access;
    ASSERT_NE(core_->ipt_manager(), nullptr);
    core_->ipt_manager()->insert_event_ipt(ipt::kEventIPTTraceLineEmitted,
                                           reinterpret_cast<HandleEventObj__*>(&seen), OnTraceEvent);
    S().R[4] = 0x11223344;
    S().R[5] = 0x55667788;
    Line(enc::St({m::kDouble}, 4, 2, 0));
    ASSERT_EQ(seen.events, 1);
    EXPECT_EQ(seen.pc, kCode);
    EXPECT_EQ(seen.side_effects, " : sw [0x00008000] <= 0x5566778811223344");
    ASSERT_EQ(seen.transactions.size(), 1u);
    const ZORN_memory_transaction_info t = seen.transactions[0];
    const uint64_t physical = t.physical_address;
    EXPECT_EQ(t.virtual_address, kData);
    EXPECT_EQ(physical, kData);
    EXPECT_EQ(t.size, 8u);
    EXPECT_EQ(t.data_low, 0x11223344u);
    EXPECT_EQ(t.data_high, 0x55667788u);
    EXPECT_EQ(t.kind, 1u);
    // Emptied after the line: an instruction without memory access reports none.
    Line(enc::Rru6(enc::op::kMov, 0, 1, 5));
    EXPECT_EQ(seen.events, 2);
    EXPECT_TRUE(seen.transactions.empty());
}

TEST(TraceAccessImplTest, AnUnboundObjectAnswersNothing) {
    isa::trace::TraceAccessImpl access;
    EXPECT_EQ(access.version(), 2);
    EXPECT_EQ(access.get_inst_limm(), 0u);
    EXPECT_EQ(access.get_inst_pc_phys(), 0u);
    EXPECT_EQ(access.get_inst_pc_virt(), 0u);
    EXPECT_EQ(access.get_inst_disasm(), nullptr);
    EXPECT_EQ(access.get_memory_transaction_count(), 0u);
    access.get_memory_transactions(nullptr);
}

} // namespace
} // namespace kestro::sys::cpu::trace_line_test
