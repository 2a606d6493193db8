/*
 * Exercises the core's bit stream unit, first by calling its operations directly, then through
 * Exec, and finally as decoded instructions with trace output. The fixture starts a core with the
 * option and a data memory, and keeps a pointer to that core's unit. Tests describe a circular
 * buffer through auxiliary registers, seed memory, run an operation, then check the result, the
 * position and the push word. Those registers and the memory behind them carry state from one
 * operation to the next, so the order of calls within a test matters.
 */
#include "sys/cpu/bitstream/BitStreamProcessor.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "arch/Components.h"
#include "isa/trace/Tracer.h"
#include "support/Encoder.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/MemoryAccessInterface.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::sys::cpu::bitstream {
namespace {

namespace enc = kestro::test;

// In the control register the low bits hold the size code, bit 4 the bit order and bit 31 a
// request to clear the position. Positions count bits, not bytes, from the buffer's base.
constexpr uint32_t kControl = 0x5FC, kBase = 0x5FD, kPosition = 0x5FE, kPushWord = 0x5FF;
constexpr uint32_t kDccm = 0x80000000;
constexpr uint32_t kReversed = 0x10;

class BitStreamProcessorTest : public ::testing::Test, public test::TestCore {
protected:
    // A test that needs other settings calls StartCore again, which also fetches unit_ anew from
    // the core then running.
    void SetUp() override { StartCore(false); }
    // A Wren11 core with the option and a data closely coupled memory at kDccm, tracing its
    // instructions when `trace`.
    void StartCore(bool trace) {
        // Set before Start, so that the core is built with the memory already in its description.
        arch_tweak_ = [](arch::Configuration& config, arch::CoreArch& core) {
            auto* spad =
                new arch::SpadArch(arch::SpadArch::KindToString(arch::SpadArch::kDccm), kDccm, 64 * 1024);
            // A failed ASSERT returns from this lambda alone, not from StartCore.
            ASSERT_TRUE(config.RegisterInstance(spad));
            core.ccms[arch::SpadArch::kDccm] = spad;
        };
        Start(test::FamilyNamed("Wren11"), [trace](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            isa.bitstream_option = true;
            if (trace) {
                sim.trace_flags =
                    arch::conf::SimOptions::kTraceInstructions | arch::conf::SimOptions::kTraceSymbols;
            }
        });
        unit_ = core_->units().bitstream;
        ASSERT_NE(unit_, nullptr);
    }
    bool Sr(uint32_t aux, uint32_t value) { return core_->AuxRegWrite(aux, value, kAuxAccessProgram); }
    // ASSERT macros need a function returning void, so a failed read is reported with EXPECT and
    // the test goes on.
    uint32_t Lr(uint32_t aux) {
        uint32_t value = 0;
        EXPECT_TRUE(core_->AuxRegRead(aux, &value, kAuxAccessProgram)) << std::hex << aux;
        return value;
    }
    // A buffer of 1 KB << size_code at `base`, at bit `position`.
    void Buffer(uint32_t base, uint32_t size_code, uint32_t position, uint32_t order = 0) {
        // Control goes first because its bit 31 clears the position; written last, it would undo
        // the position set below. The push word is not written here, so tests that depend on its
        // start value clear it themselves.
        Sr(kControl, 0x80000000 | order | size_code);
        Sr(kBase, base);
        Sr(kPosition, position);
    }
    void Put(uint32_t address, uint32_t value) {
        ASSERT_TRUE(core_->units().memory->Write32(address, value));
    }
    uint32_t Get(uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(core_->units().memory->Read32(address, &value));
        return value;
    }

    BitStreamProcessor* unit_ = nullptr;
};

TEST_F(BitStreamProcessorTest, ControlWriteResetsThePosition) {
    Sr(kPosition, 1234);
    // Bit 31 acts on the write and is not kept: the register reads back as 3.
    Sr(kControl, 0x80000003);
    EXPECT_EQ(Lr(kControl), 3u);
    EXPECT_EQ(Lr(kPosition), 0u);
    Sr(kPosition, 1234);
    Sr(kControl, 0x13);
    EXPECT_EQ(Lr(kPosition), 1234u) << "only bit 31 resets";
}

TEST_F(BitStreamProcessorTest, PeekAcrossWords) {
    Put(kDccm, 0xA0000000);
    Put(kDccm + 4, 0x0000000B);
    const struct {
        uint32_t position;
        uint32_t n;
        uint32_t result;
    } cases[] = {
        {28, 8, 0xBA},        // top 4 bits of W0, then the low 4 of W1
        {0, 32, 0xA0000000},  // the whole first word
        {16, 32, 0x000BA000}, // a funnel-shifted word
        {28, 0, 0},           // no bits
        {0, 40, 0xA0000000},  // a count of 32 and up gives 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        // Each case sets the position afresh. For position 16 and 32 bits, the first word gives
        // 0xA000 in the low half and the second gives 0x000B in the high half, hence 0x000BA000.
        Buffer(kDccm, 0, c.position);
        EXPECT_EQ(unit_->BSPEEK(c.n), c.result);
        EXPECT_EQ(Lr(kPosition), c.position) << "a peek does not move";
    }
    Buffer(kDccm, 0, 28);
    EXPECT_EQ(unit_->BSPOP(8), 0xBAu);
    EXPECT_EQ(Lr(kPosition), 36u);
}

TEST_F(BitStreamProcessorTest, TheLastWordWrapsToTheBase) {
    // A 1 KB buffer: its last word is followed by its first.
    Put(kDccm + 1020, 0xCD000000);
    Put(kDccm, 0x000000AB);
    // Bit 8184 is the start of the last word's top byte. 0xCD fills the low 8 bits of the result
    // and 0xAB, from the first word, the next 8.
    Buffer(kDccm, 0, 8 * 1020 + 24);
    EXPECT_EQ(unit_->BSPEEK(16), 0xABCDu);
    // The buffer has 8192 bits, so 8190 + 8 = 8198 wraps to 6.
    Buffer(kDccm, 0, 8190);
    unit_->BSPOP(8);
    EXPECT_EQ(Lr(kPosition), 6u) << "the position wraps at the buffer size";
}

TEST_F(BitStreamProcessorTest, BaseIsAlignedToTheBufferSize) {
    Put(kDccm + 0x800, 0x12345678);
    Buffer(kDccm + 0x9FC, 1, 0); // a 2 KB buffer: the base aligns down to kDccm + 0x800
    EXPECT_EQ(unit_->BSPEEK(32), 0x12345678u);
}

TEST_F(BitStreamProcessorTest, ReversedOrderReadsBytesMostSignificantBitFirst) {
    // The expected values rely on 0x44332211 being stored with 0x11 at the lowest address.
    ASSERT_FALSE(BigEndian());
    Put(kDccm, 0x44332211);
    Put(kDccm + 4, 0x88776655);
    Buffer(kDccm, 0, 0, kReversed);
    EXPECT_EQ(unit_->BSPEEK(8), 0x11u) << "the first byte of the buffer";
    EXPECT_EQ(unit_->BSPEEK(4), 0x1u);
    // Bit 28 is halfway through byte 3. Its low nibble 4 was read first and becomes the high part
    // of the result, with the 5 from byte 4 below it.
    Sr(kPosition, 28);
    EXPECT_EQ(unit_->BSPEEK(8), 0x45u) << "the low nibble of byte 3, then the top one of byte 4";
}

TEST_F(BitStreamProcessorTest, PushedFieldsPopBackInBothOrders) {
    // The widths add up to 128 bits, four whole words, and include fields that straddle words, a
    // full 32-bit field and values narrower than their field.
    const std::vector<std::pair<uint32_t, uint32_t>> fields = {
        {0x5, 3},         {0x1FFF, 13}, {0xABCD, 16}, {0x12345678, 32}, {0x3, 2},
        {0x7FFFFFFF, 31}, {0, 1},       {0xFF, 18},   {0x1, 12}};
    for (uint32_t order : {0u, kReversed}) {
        SCOPED_TRACE(order);
        Buffer(kDccm, 0, 0, order);
        Sr(kPushWord, 0);
        uint32_t total = 0;
        for (const auto& [value, n] : fields) {
            total += n;
            // The push answers the new position, which equals the running total because the buffer
            // starts at bit 0 and 128 bits never reach its end.
            EXPECT_EQ(unit_->BSPUSH(value, n), total);
        }
        // Pops read memory, so a trailing partial word, still in the push word, would be missing
        // from what they see.
        ASSERT_EQ(total % 32, 0u);
        EXPECT_EQ(Lr(kPushWord), 0u) << "every word was completed";
        Sr(kPosition, 0);
        for (const auto& [value, n] : fields) {
            // Shifting a 32-bit value by 32 is undefined in C++, so the full-width mask is chosen
            // separately.
            EXPECT_EQ(unit_->BSPOP(n), value & (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1)) << n;
        }
    }
}

TEST_F(BitStreamProcessorTest, PushKeepsAPartialWordInThePushWord) {
    Buffer(kDccm, 0, 0);
    // All ones, so that a store made too early would show.
    Put(kDccm, 0xFFFFFFFF);
    unit_->BSPUSH(0xAB, 8);
    EXPECT_EQ(Lr(kPushWord), 0xABu);
    EXPECT_EQ(Get(kDccm), 0xFFFFFFFFu) << "nothing stored before a word is complete";
    // 24 of the 28 bits complete the word: 0x123456 lands above 0xAB, and the remaining 0xF starts
    // the next push word.
    unit_->BSPUSH(0xF123456, 28);
    EXPECT_EQ(Get(kDccm), 0x123456ABu);
    EXPECT_EQ(Lr(kPushWord), 0xFu) << "the bits that did not fit";
}

TEST_F(BitStreamProcessorTest, BufferOutsideCloselyCoupledMemory) {
    constexpr uint32_t kOutside = 0x10000;
    // The write succeeds, so there is memory at this address; the zeros below come from the unit,
    // not from an empty location.
    Put(kOutside, 0xFFFFFFFF);
    Buffer(kOutside, 0, 8);
    EXPECT_EQ(unit_->BSPEEK(8), 0u);
    EXPECT_EQ(unit_->BSPOP(8), 0u);
    EXPECT_EQ(Lr(kPosition), 8u) << "a pop reads nothing and does not move";
    // Unlike a pop, a push still advances here: 8 + 24 = 32 completes the word.
    EXPECT_EQ(unit_->BSPUSH(0, 24), 32u);
    EXPECT_EQ(Get(kOutside), 0xFFFFFFFFu) << "the completed word is dropped";
}

TEST_F(BitStreamProcessorTest, ExecRunsTheOperationOfTheContext) {
    Put(kDccm, 0x0000BEEF);
    Buffer(kDccm, 0, 0);
    uint32_t out = 0;
    // The context gives the operation, the bit count, the value to push and where the result goes.
    unit_->Exec({BitStreamProcessor::kPeek, 16, 0, &out});
    EXPECT_EQ(out, 0xBEEFu);
    unit_->Exec({BitStreamProcessor::kPop, 8, 0, &out});
    EXPECT_EQ(out, 0xEFu);
    // The pop left the position at 8, so pushing 8 bits answers 16.
    unit_->Exec({BitStreamProcessor::kPush, 8, 0x11, &out});
    EXPECT_EQ(out, 16u) << "a push answers the new position";
}

TEST_F(BitStreamProcessorTest, BuildRegisterWriteFailsWithoutAborting) {
    const uint32_t build = S().auxs[0xCB];
    {
        // The capture covers just the first write, made without the program flag, which is
        // reported in the log.
        test::LogCapture log(log::kLevelError);
        EXPECT_FALSE(core_->AuxRegWrite(0xCB, 0x77, 0));
        EXPECT_NE(log.Text().find("Bitstream auxiliary register 0x0cb cannot be written"), std::string::npos);
    }
    EXPECT_EQ(S().auxs[0xCB], build);
    // The same write as a program access also fails, and leaves an illegal instruction cause in
    // ECR.
    EXPECT_FALSE(core_->AuxRegWrite(0xCB, 0x77, kAuxAccessProgram));
    EXPECT_EQ(S().auxs[aux::ECR], Ecr(exc::ExceptionCauseEnum::IllegalInstruction));
}

// The instructions as a program runs them: decoded, executed by the interpreter, their results
// written back and the moved registers named in the trace line.
TEST_F(BitStreamProcessorTest, DecodedInstructionsRunAndTraceTheRegistersTheyMove) {
    StartCore(true);
    ASSERT_TRUE(core_->trace_flag());
    // The steps share one position: the peek stays at 0, the pop takes 0xEF and moves to 8, the
    // push moves to 16, and the last pop takes 0xA5 from bits 16 to 23. The pushed byte stays in
    // the push word, so memory is unchanged.
    Put(kDccm, 0x00A5BEEF);
    Buffer(kDccm, 0, 0);
    Sr(kPushWord, 0);
    S().R[1] = 16;
    S().R[2] = 8;
    S().R[3] = 0x11;
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    core_->tracer()->SetOutHandle(out);
    const struct {
        const char* name;
        uint32_t word;
        uint32_t reg;
        uint32_t result;
        uint32_t position;
    } steps[] = {
        {"bspeek r4, r1", enc::Sop(enc::x5::kSingle, enc::x5sop::kBspeek, 4, 1), 4, 0xBEEF, 0},
        {"bspop r5, r2", enc::Sop(enc::x5::kSingle, enc::x5sop::kBspop, 5, 2), 5, 0xEF, 8},
        {"bspush r6, r2, r3", enc::Rrr(enc::x5::kBspush, 6, 2, 3, true), 6, 16, 16},
        {"bspop with an immediate count", enc::Sop(enc::x5::kSingle, enc::x5sop::kBspop, 7, 8, 1), 7, 0xA5,
         24},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Exec(step.word);
        core_->TraceEmit();
        EXPECT_EQ(S().R[step.reg], step.result);
        EXPECT_EQ(Lr(kPosition), step.position);
    }
    EXPECT_EQ(Lr(kPushWord), 0x1100u) << "the pushed byte waits at bits 8 to 15";
    // A C stream must be flushed or repositioned between writing and reading.
    std::fflush(out);
    std::rewind(out);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        if (buffer[0] == '[') { // an instruction line, not the banner
            lines.emplace_back(buffer);
        }
    }
    std::fclose(out);
    // The tracer must not keep the handle that was just closed.
    core_->tracer()->SetOutHandle(stdout);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    // The search text is a prefix shared by all four registers of the unit, so a move of any of
    // them would be found.
    EXPECT_EQ(lines[0].find(": aux[0x5f"), std::string::npos) << "a peek moves nothing: " << lines[0];
    EXPECT_NE(lines[1].find(" : aux[0x5fe] <= 0x00000008"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" : aux[0x5fe] <= 0x00000010 : aux[0x5ff] <= 0x00001100"), std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find(" : aux[0x5fe] <= 0x00000018"), std::string::npos) << lines[3];
}

// bspush.eq pushes only when its condition holds; a skipped one moves nothing.
TEST_F(BitStreamProcessorTest, ConditionalPushRunsOnlyWhenItsConditionHolds) {
    constexpr uint32_t kEq = 1;
    for (const uint8_t z : {0, 1}) {
        SCOPED_TRACE(z != 0 ? "condition holds" : "condition fails");
        // A fresh core for each case keeps the first case's registers and pc out of the second.
        StartCore(false);
        Buffer(kDccm, 0, 0);
        Sr(kPushWord, 0);
        S().R[2] = 8;
        S().R[3] = 0x11;
        S().Z = z;
        Exec(enc::Cond(enc::x5::kBspush, 2, 3, kEq, true));
        EXPECT_EQ(S().auxs[aux::ECR], 0u);
        EXPECT_EQ(Lr(kPosition), z != 0 ? 8u : 0u);
        EXPECT_EQ(Lr(kPushWord), z != 0 ? 0x11u : 0u);
        // The pc moves past the instruction whether or not the push ran.
        EXPECT_EQ(S().pc, kCode + 4);
    }
}

} // namespace
} // namespace kestro::sys::cpu::bitstream
