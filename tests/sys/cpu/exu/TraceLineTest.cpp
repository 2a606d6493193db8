/*
 * Checks the text the tracer writes for an instruction and what a trace-event subscriber can read
 * about it. The fixture traces a core into a temporary file; Line() runs one instruction, emits
 * its trace line and reads back just what was added, so start_ must stay at the end of what was
 * already read. Most expectations depend on the byte pattern SetUp() puts at kData and on r2
 * pointing there. The subscriber test copies data out of the trace-access object inside the
 * callback, and the last test queries such an object that belongs to no core.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ipt/IPTManager.h"
#include "isa/trace/Tracer.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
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
    void SetUp() override {
        Start([](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.trace_flags =
                arch::conf::SimOptions::kTraceInstructions | arch::conf::SimOptions::kTraceMemory;
            isa.ll64_option = true;
            isa.atomic_option = true;
            isa.code_density_option = 1;
        });
        ASSERT_TRUE(core_->trace_flag());
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        core_->tracer()->SetOutHandle(out_);
        // start_ is taken after the tracer has received the handle, so anything already in the
        // file stays out of the first Line().
        std::fseek(out_, 0, SEEK_END);
        start_ = std::ftell(out_);
        // Ascending bytes make address and byte order visible: the word at 0x8004 reads as
        // 0x87868584.
        Fill(kData, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B});
        S().R[2] = kData;
    }
    void TearDown() override {
        // GoogleTest calls TearDown() even after a fatal failure in SetUp(), so the file may not
        // have been opened.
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
        // The stream is used for both writing and reading, and C requires a flush or a reposition
        // between the two. Reading on to end of file below allows the next write to follow
        // directly.
        std::fflush(out_);
        std::fseek(out_, start_, SEEK_SET);
        std::string text;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, out_) != nullptr) {
            text += buffer;
        }
        start_ = std::ftell(out_);
        const size_t at = text.find(disasm_);
        // Searching for an empty string succeeds at position 0, so without the emptiness check
        // "<asm>" would be put in front of the line.
        if (!disasm_.empty() && at != std::string::npos) {
            text.replace(at, disasm_.size(), "<asm>");
        }
        return text;
    }

    FILE* out_ = nullptr;
    long start_ = 0;
    std::string disasm_;
};

// The line is a printf format whose single conversion receives the instruction word, so a literal
// percent sign in a row would have to be doubled.
struct TraceRow {
    const char* name;
    uint32_t word;
    const char* line;
};

// The load destination is the second write-back, on the register file's second write port.

TEST_F(TraceLineTest, LoadsStoresAndWriteBacksFollowTheLineLayout) {
    // Source values for the stores: stb takes the low byte 0xd4 of r1, and std takes r4 as the low
    // and r5 as the high word.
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
        // The rows with address update leave r2 at 0x8002 or 0x8008.
        S().R[2] = kData;
        char expected[512];
        std::snprintf(expected, sizeof expected, row.line, row.word);
        EXPECT_EQ(Line(row.word), expected);
    }
}

TEST_F(TraceLineTest, AFailedLoadIsMarkedAndWritesNothingBack) {
    S().R[3] = 0x33333333;
    // A word load from 0x8000 + 2 = 0x8002, which is not a multiple of four. It asks for a base
    // update as well, so a missing "(w0)" shows that the update was dropped too.
    const uint32_t word = enc::Ld({m::kWord, m::kPreUpdate}, 3, 2, 2);
    const std::string line = Line(word);
    // rfind with position 0 matches only at the very start, so this states that the item does not
    // open the line; the next check finds it further on.
    EXPECT_EQ(line.rfind(" : lw EXCEPTION [0x00008002] => 0x00000000", 0), std::string::npos);
    EXPECT_NE(line.find(" : lw EXCEPTION [0x00008002] => 0x00000000"), std::string::npos) << line;
    EXPECT_EQ(line.find("(w0)"), std::string::npos) << "no write-back item: " << line;
    EXPECT_NE(line.find("EXCEPTION RAISED"), std::string::npos) << line;
}

TEST_F(TraceLineTest, EnterAndExchangeItems) {
    // Two pushes move r28 from 0x8040 to 0x8038, with r31 at the lower address and r13 above it.
    // The register update is listed after both stores.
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
    // The exchange leaves the old memory word in r1 and the old r1 in memory.
    EXPECT_EQ(S().R[1], 0x83828180u);
    EXPECT_EQ(Word(kData), 0x01020304u);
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
    // The handle is really the address of the Seen given at registration, so the cast holds only
    // for subscriptions made that way.
    Seen& seen = *reinterpret_cast<Seen*>(obj);
    ++seen.events;
    seen.pc = seen.access->get_inst_pc_virt();
    const char* text = seen.access->get_inst_side_effects();
    seen.side_effects = text != nullptr ? text : "";
    // The caller provides the buffer, so it is sized from the count before the copy.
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
    // Must be set before an event fires, since the callback dereferences it.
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
    // The low half comes from r4, the even register of the pair, and the high half from r5.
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
    // With a count of 0 a null buffer has to be accepted; the call only needs to return.
    access.get_memory_transactions(nullptr);
}

} // namespace
} // namespace kestro::sys::cpu::trace_line_test
