// Translated instructions with XY memory operands against the interpreter: a first-generation
// core loads its XY sources before the instruction and stores its XY destinations after it, and
// an access that raises an exception leaves the instruction where the interpreter leaves it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DifferentialFixture.h"
#include "support/Encoder.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"

namespace kestro::translate {
namespace {

namespace enc = kestro::test;
using testing::LockstepRunner;

constexpr uint32_t kCode = 0x2000;
// The start of the data that Prepare writes, and the base from which the cases derive theirs.
// Adding 2 misaligns words but not halfwords, and adding 1 misaligns both.
constexpr uint32_t kXmem = 0x8000;
// r32 reads and writes through the first address pointer and its first modifier.
constexpr uint32_t kXyRegister = 32;
// This and the next two are indexes into the auxs array of State.
constexpr uint32_t kPointer = 0x80;
constexpr uint32_t kModifier = 0x88;
constexpr uint32_t kXBase = 0x9D;
// Combined with the offset in one modifier value: set, the access is a halfword; clear, it is a
// word.
constexpr uint32_t kHalfwordModifier = 0x20000000;
constexpr uint32_t kOffsetOne = 1;

// add r5, r5, 1; the instruction under test; add r6, r6, 1; halt.
std::vector<uint32_t> Around(uint32_t word) {
    // The instruction under test stands at kCode + 4, in a block of 16 bytes. r5 counts what ran
    // before it and r6 what ran after it, which shows where a fault stopped the program.
    return {enc::Rru6(enc::op::kAdd, 5, 5, 1), word, enc::Rru6(enc::op::kAdd, 6, 6, 1),
            enc::Rru6(enc::op::kFlag, 0, 0, 1)};
}

// One instruction with the XY setup it runs under. The same instruction appears in several cases,
// and the base and modifier decide whether its access is aligned.
struct XyCase {
    const char* name;
    uint32_t word;
    uint32_t x_base;
    uint32_t modifier;
    // Whether the access raises its exception.
    bool raises;
};

class CompilerXyTest : public ::testing::Test, public testing::DifferentialFixture {
protected:
    void BuildCores(uint32_t family) {
        // The first argument would adjust the simulation options; null leaves them as they are.
        // The second changes the instruction set, where the family decides which generation of the
        // XY unit the cores have.
        Build(nullptr, [=](arch::Configuration& config) {
            arch::conf::IsaOptions& isa = *config.isa_options;
            isa.family = family;
            isa.version = 1;
            isa.xy_option = true;
            isa.xy_size = 0x1000;
        });
    }

    // Needs the cores from BuildCores, since it writes to their memory and state. Both sides get
    // the same contents, because any difference at the start would later be reported as a
    // mismatch.
    void Prepare(const XyCase& c) {
        const std::vector<uint32_t> words = Around(c.word);
        for (uint32_t i = 0; i < words.size(); ++i) {
            DifferentialFixture::Program(kCode + 4 * i, {words[i]});
        }
        // The 16 bytes all differ, so an access at the wrong address or of the wrong width gives a
        // different value.
        const uint8_t data[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                  0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
        for (uint32_t side = 0; side < 2; ++side) {
            ASSERT_TRUE(Memory(side).WriteBlock(kXmem, sizeof(data), data));
            uint32_t* aux = S(side).auxs;
            aux[kXBase] = c.x_base;
            // The pointer starts at 1 rather than 0, so an access that ignored it would touch the
            // wrong element.
            aux[kPointer] = 1;
            aux[kModifier] = c.modifier;
        }
        // The destination cases add r1 and r2, so they store 0x1000 + 0x0234 = 0x1234.
        SetRegister(1, 0x1000);
        SetRegister(2, 0x0234);
        SetRegister(5, 0);
        SetRegister(6, 0);
        // A recognisable value in the register itself: an instruction that read r32 as a plain
        // register, instead of going through XY memory, would compute with it.
        SetRegister(kXyRegister, 0x5EB71E1);
    }
};

TEST_F(CompilerXyTest, FirstGenerationXyAccessesMatchTheInterpreterAndAFaultLeavesTheInstruction) {
    const XyCase cases[] = {
        {"word source", enc::Rrr(enc::op::kAdd, 1, kXyRegister, 2), kXmem, kOffsetOne, false},
        {"halfword source", enc::Rrr(enc::op::kAdd, 1, kXyRegister, 2), kXmem, kHalfwordModifier | kOffsetOne,
         false},
        {"word source at a misaligned address", enc::Rrr(enc::op::kAdd, 1, kXyRegister, 2), kXmem + 2,
         kOffsetOne, true},
        {"halfword source at an odd address", enc::Rrr(enc::op::kAdd, 1, kXyRegister, 2), kXmem + 1,
         kHalfwordModifier, true},
        {"second source at a misaligned address", enc::Rrr(enc::op::kAdd, 1, 2, kXyRegister), kXmem + 2, 0,
         true},
        {"word destination", enc::Rrr(enc::op::kAdd, kXyRegister, 1, 2), kXmem, kOffsetOne, false},
        {"word destination at a misaligned address", enc::Rrr(enc::op::kAdd, kXyRegister, 1, 2), kXmem + 2,
         kOffsetOne, true},
        {"halfword destination at an odd address", enc::Rrr(enc::op::kAdd, kXyRegister, 1, 2), kXmem + 1,
         kHalfwordModifier, true},
    };
    for (const XyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New cores for each case, so that the exception state and the stored data of one do not
        // reach the next.
        BuildCores(arch::conf::IsaOptions::kFamilyPlover);
        Prepare(c);
        // One block covers the four words of the program, and 40 steps are more than it needs to
        // halt or fault.
        const LockstepRunner::Outcome outcome = RunUnit(kCode, {{kCode, 16}}, 40);
        EXPECT_EQ(outcome.first_mismatch, "");
        // One comparison means that the unit was entered once and left once.
        EXPECT_EQ(outcome.checks, 1u);
        // Had a fault sent execution back to the start of the block, the first add would have run
        // again and r5 would be 2.
        EXPECT_EQ(S(1).R[5], 1u) << "the instruction before ran once";
        EXPECT_EQ(S(1).AE, c.raises ? 1 : 0);
        if (c.raises) {
            EXPECT_EQ(S(1).R[6], 0u) << "no instruction after the fault ran";
        }
    }
}

// The second-generation unit chooses each access by the register's own modifier, which the XY
// functions of generated code do not follow.
TEST_F(CompilerXyTest, SecondGenerationXyInstructionsStayInTheInterpreter) {
    for (uint32_t family : {arch::conf::IsaOptions::kFamilyWren, arch::conf::IsaOptions::kFamilyHeron}) {
        SCOPED_TRACE(family);
        BuildCores(family);
        // The third row uses no XY register on the same cores, so it shows that the operand, not
        // the family, keeps the first two from being translated.
        const struct {
            uint32_t word;
            bool translated;
        } rows[] = {
            {enc::Rrr(enc::op::kAdd, 1, kXyRegister, 2), false},
            {enc::Rrr(enc::op::kAdd, kXyRegister, 1, 2), false},
            {enc::Rrr(enc::op::kAdd, 1, 3, 2), true},
        };
        for (const auto& row : rows) {
            const std::vector<uint32_t> words = Around(row.word);
            for (uint32_t i = 0; i < words.size(); ++i) {
                DifferentialFixture::Program(kCode + 4 * i, {words[i]});
            }
            // Built after the words are in memory, and again for each row, as the rows share the
            // same addresses.
            const std::unique_ptr<TranslationWorkUnit> unit = Unit({{kCode, 16}});
            // Checks whether the text could be generated with the native side's options; no
            // instruction is run.
            EXPECT_EQ(testing::EmitModule(*unit, Core(1).translation()->GetSimOptions()).translated,
                      row.translated)
                << std::hex << row.word;
        }
    }
}

} // namespace
} // namespace kestro::translate
