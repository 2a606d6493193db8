/*
 * Runs vector instructions on a simulated core and checks registers, predicates, vector memory,
 * exceptions and trace text. Most single operations sit in a table whose entries prepare the core,
 * give the instruction words and check the result, while one loop places and steps them. Separate
 * tests cover rounding control, misaligned loads, a traced program, a core without vector memory
 * and vectors of 64 bytes. Results depend on the governing predicate, which holds one byte per
 * vector byte, so tests set it to ones before running operations that it controls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "isa/trace/Tracer.h"
#include "support/Encoder.h"
#include "support/VectorCore.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
namespace v = enc::vec;
using Core = test::VectorCore;

class VectorEngineTest : public Core, public ::testing::Test {
protected:
    void SetUp() override { StartVector(); }
};

// The callbacks receive the core as an argument because the table is built at namespace scope,
// before a fixture object exists.
struct Case {
    const char* name;
    // Instruction words, with the immediates that follow them.
    std::vector<uint32_t> words;
    // Counts instructions, not words: an instruction with a trailing immediate takes two words but
    // one step.
    int steps;
    std::function<void(Core&)> setup;
    std::function<void(Core&)> check;
};

// Fills a whole vector: with 16-byte vectors that is 16 byte lanes, 8 half-words or 4 words.
template <typename T> std::vector<T> Repeat(T value) {
    return std::vector<T>(Core::kVlen / sizeof(T), value);
}

// clang-format off
const Case kCases[] = {
    {"vvadd wraps at the lane width", {enc::Vec(v::kAdd, v::k8, 1, 2, 3)}, 1,
     [](Core& c) { c.SetLanes<uint8_t>(c.VectorRegister(2), Repeat<uint8_t>(0xFF));
                   // 0xFF + 0x02 = 0x101, of which the 8-bit lane keeps 0x01; a carry into the
                   // neighbouring lane would show up as 0x02.
                   c.SetLanes<uint8_t>(c.VectorRegister(3), Repeat<uint8_t>(0x02)); },
     [](Core& c) { EXPECT_EQ(c.Lanes<uint8_t>(c.VectorRegister(1)), Repeat<uint8_t>(0x01)); }},
    {"a lane whose governing byte is 0 keeps its value",
     {enc::VecImm(v::kImm16, v::kAdd, v::k16, 1, 2, 1), 0x0003u << 16}, 1,
     [](Core& c) { c.SetLanes<uint16_t>(c.VectorRegister(1), Repeat<uint16_t>(0x7777));
                   c.SetLanes<uint16_t>(c.VectorRegister(2), Repeat<uint16_t>(0x0100));
                   std::memset(c.PredicateRegister(1), 0, Core::kVlen);
                   // Byte 2 is the first byte of 16-bit lane 1 and governs it, so only that lane
                   // becomes 0x0100 + 3 = 0x0103. The 16-bit immediate sits in the upper half of
                   // its word.
                   c.PredicateRegister(1)[2] = 1; },
     [](Core& c) { std::vector<uint16_t> want = Repeat<uint16_t>(0x7777); want[1] = 0x0103;
                   EXPECT_EQ(c.Lanes<uint16_t>(c.VectorRegister(1)), want); }},
    {"vvmax and vvmin compare signed", {enc::Vec(v::kMax, v::k8, 1, 3, 4), enc::Vec(v::kMin, v::k8, 2, 3, 4)}, 2,
     [](Core& c) { c.SetLanes<uint8_t>(c.VectorRegister(3), Repeat<uint8_t>(0x80));
                   // As signed bytes 0x80 is -128 and lies below 1; an unsigned comparison would
                   // swap the two results.
                   c.SetLanes<uint8_t>(c.VectorRegister(4), Repeat<uint8_t>(0x01)); },
     [](Core& c) { EXPECT_EQ(c.Lanes<uint8_t>(c.VectorRegister(1)), Repeat<uint8_t>(0x01));
                   EXPECT_EQ(c.Lanes<uint8_t>(c.VectorRegister(2)), Repeat<uint8_t>(0x80)); }},
    {"vvffs, vvfls and vvnorm of 0, a bit, all ones and 1",
     {enc::Vec(v::kFfs, v::k32, 0, 1, 4), enc::Vec(v::kFls, v::k32, 0, 2, 4), enc::Vec(v::kNorm, v::k32, 0, 3, 4)}, 3,
     [](Core& c) { c.SetLanes<uint32_t>(c.VectorRegister(4), {0, 0x10, 0xFFFFFFFF, 1}); },
     [](Core& c) { EXPECT_EQ(c.Lanes<uint32_t>(c.VectorRegister(1)), (std::vector<uint32_t>{31, 4, 0, 0}));
                   // vvffs gives the lowest set bit and vvfls the highest, so 0x10 yields 4 in
                   // both. Zero has no set bit and yields 31 and 0 respectively.
                   EXPECT_EQ(c.Lanes<uint32_t>(c.VectorRegister(2)), (std::vector<uint32_t>{0, 4, 31, 0}));
                   // vvnorm counts the copies of the sign bit below the sign bit itself: 0x10 has
                   // 27 leading zeros, hence 26, while 0 and all ones both give 31.
                   EXPECT_EQ(c.Lanes<uint32_t>(c.VectorRegister(3)), (std::vector<uint32_t>{31, 26, 31, 30})); }},
    {"element insert takes the lane modulo the lane count", {enc::Vec(v::kMov1Field, v::k8, 1, 17, 5)}, 1,
     [](Core& c) { c.SetLanes<uint8_t>(c.VectorRegister(1), Repeat<uint8_t>(0)); c.S().R[5] = 0x1234; },
     [](Core& c) { std::vector<uint8_t> want = Repeat<uint8_t>(0); want[1] = 0x34;
                   // Lane number 17 modulo 16 lanes is 1, and that lane takes the low byte 0x34 of
                   // r5.
                   EXPECT_EQ(c.Lanes<uint8_t>(c.VectorRegister(1)), want); }},
    {"vvpnumset counts lanes set in both predicates", {enc::Vec(v::kPnumset, v::k16, 0, 6, 2)}, 1,
     [](Core& c) { std::memset(c.PredicateRegister(0), 1, Core::kVlen); std::memset(c.PredicateRegister(2), 0, Core::kVlen);
                   // Bytes 4 and 5 both belong to 16-bit lane 2, so the count is 1 and not 2. The
                   // 99 shows that the result is really written.
                   c.PredicateRegister(2)[4] = 1; c.PredicateRegister(2)[5] = 1; c.S().R[6] = 99; },
     [](Core& c) { EXPECT_EQ(c.S().R[6], 1u); }},
    {"vvpnumset writes 0 when no lane is set in both", {enc::Vec(v::kPnumset, v::k8, 0, 6, 2)}, 1,
     [](Core& c) { std::memset(c.PredicateRegister(2), 0, Core::kVlen); c.S().R[6] = 99; },
     [](Core& c) { EXPECT_EQ(c.S().R[6], 0u); }},
    {"vvpsetall and vvpnot", {enc::Vec(v::kPsetall, v::k8, 0, 3, 0), enc::Vec(v::kPnot, v::k8, 0, 4, 3)}, 2,
     [](Core& c) { std::memset(c.PredicateRegister(0), 1, Core::kVlen); std::memset(c.PredicateRegister(3), 0, Core::kVlen);
                   // Both targets start with the opposite of their expected value. vvpnot reads
                   // the predicate that vvpsetall has just written, so the order of the two words
                   // matters.
                   std::memset(c.PredicateRegister(4), 1, Core::kVlen); },
     [](Core& c) { EXPECT_EQ(c.Lanes<uint8_t>(c.PredicateRegister(3)), Repeat<uint8_t>(1));
                   EXPECT_EQ(c.Lanes<uint8_t>(c.PredicateRegister(4)), Repeat<uint8_t>(0)); }},
    {"vvpmovsp spreads the bits of a core register over the bytes", {enc::Vec(v::kPmovspR, v::k8, 2, 1, 3)}, 1,
     [](Core& c) { c.S().R[1] = 0; c.S().R[3] = 0x8005; },
     [](Core& c) { std::vector<uint8_t> want(Core::kVlen, 0); want[0] = want[2] = want[15] = 1;
                   // 0x8005 has bits 0, 2 and 15 set, and each becomes a predicate byte of 1; the
                   // remaining bytes are cleared.
                   EXPECT_EQ(c.Lanes<uint8_t>(c.PredicateRegister(2)), want); }},
    {"vvmov broadcasts a 32-bit immediate", {enc::VecImm(v::kImm32, {4, 17}, v::k32, 0, 5, 0), 0xCAFEF00D}, 1,
     [](Core& c) { std::memset(c.PredicateRegister(0), 1, Core::kVlen); },
     [](Core& c) { EXPECT_EQ(c.Lanes<uint32_t>(c.VectorRegister(5)), Repeat<uint32_t>(0xCAFEF00D)); }},
    {"vvfsadd adds single-precision lanes on the vector FPU", {enc::Vec(v::kFsAdd, v::k32, 1, 2, 3)}, 1,
     [](Core& c) { c.SetLanes<uint32_t>(c.VectorRegister(2), Repeat<uint32_t>(0x3F800000));   // 1.0
                   // The sum 3.0 is 0x40400000 in single precision.
                   c.SetLanes<uint32_t>(c.VectorRegister(3), Repeat<uint32_t>(0x40000000)); }, // 2.0
     [](Core& c) { EXPECT_EQ(c.Lanes<uint32_t>(c.VectorRegister(1)), Repeat<uint32_t>(0x40400000)); }},
};
// clang-format on

TEST_F(VectorEngineTest, Operations) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StartVector();
        // Done before the setup so that a case can rely on an all-ones predicate 0 or replace it;
        // the vvpnumset case that expects 0 relies on it.
        std::memset(PredicateRegister(0), 1, kVlen);
        c.setup(*this);
        for (size_t i = 0; i < c.words.size(); ++i) {
            Program({c.words[i]}, kCode + 4 * static_cast<uint32_t>(i));
        }
        SetPc(kCode);
        Step(c.steps);
        // Zero means no exception was recorded, so a failed check points at the operation's result
        // and not at an aborted instruction.
        EXPECT_EQ(S().auxs[aux::ECR], 0u);
        c.check(*this);
    }
}

// A program that writes the vector-control register and adds lanes: the lanes round by bits
// 31-30 of what it wrote. 1 + 0.75 ulp and 1 + 0.25 ulp tell the four modes apart.
TEST_F(VectorEngineTest, VectorControlWriteSetsTheLanesRounding) {
    // One ulp at 1.0 is 2^-23. 0x33C00000 is 1.5 * 2^-24, or 0.75 ulp, and 0x33000000 is 2^-25, or
    // 0.25 ulp.
    constexpr uint32_t kOne = 0x3F800000, kOneUp = 0x3F800001;
    constexpr uint32_t kThreeQuarterUlp = 0x33C00000, kQuarterUlp = 0x33000000;
    struct Row {
        const char* name;
        bool write;
        uint32_t control;
        uint32_t addend;
        uint32_t expected;
    };
    // Adding 0.75 ulp goes up under round-to-nearest but down toward zero and toward -inf. Adding
    // 0.25 ulp goes down under round-to-nearest and up only toward +inf.
    const Row rows[] = {
        {"reset value rounds to nearest", false, 0, kThreeQuarterUlp, kOneUp},
        {"0 rounds toward zero", true, 0x00000000, kThreeQuarterUlp, kOne},
        {"1 rounds to nearest", true, 0x40000000, kQuarterUlp, kOne},
        {"2 rounds toward +inf", true, 0x80000000, kQuarterUlp, kOneUp},
        {"3 rounds toward -inf", true, 0xC0000000, kThreeQuarterUlp, kOne},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartVector();
        // Bits 31-30 of the reset value are 01, round to nearest. Checking it for each row also
        // shows that StartVector() undoes the previous row's write.
        EXPECT_EQ(S().auxs[0x546], 0x4100000Bu);
        std::memset(PredicateRegister(0), 1, kVlen);
        SetLanes<uint32_t>(VectorRegister(2), Repeat<uint32_t>(kOne));
        SetLanes<uint32_t>(VectorRegister(3), Repeat<uint32_t>(row.addend));
        // r1 holds the value and r2 the auxiliary register number for the sr instruction; rows
        // without a write leave both unused.
        S().R[1] = row.control;
        S().R[2] = 0x546;
        std::vector<uint32_t> words;
        if (row.write) {
            words.push_back(enc::Rrr(enc::op::kSr, 0, 1, 2));
        }
        words.push_back(enc::Vec(v::kFsAdd, v::k32, 1, 2, 3));
        for (size_t i = 0; i < words.size(); ++i) {
            Program({words[i]}, kCode + 4 * static_cast<uint32_t>(i));
        }
        SetPc(kCode);
        // Neither instruction carries an immediate word, so here words and steps are equal in
        // number.
        Step(static_cast<int>(words.size()));
        EXPECT_EQ(S().auxs[aux::ECR], 0u);
        EXPECT_EQ(Lanes<uint32_t>(VectorRegister(1)), Repeat<uint32_t>(row.expected));
    }
}

// A vector load with a misaligned address enters the vector-unit exception.
TEST_F(VectorEngineTest, MisalignedLoadEntersTheVectorUnitException) {
    // 32-bit lanes need an address divisible by four, and this one is off by two. Alignment to the
    // whole vector is not required: the program test below accesses kVecmem + 8.
    S().R[3] = kVecmem + 2;
    Exec(enc::Vec(v::kLdR, v::k32, 0, 1, 3));
    // The mask compares the low 24 bits of ECR and leaves the top byte out.
    EXPECT_EQ(S().auxs[aux::ECR] & 0xFFFFFF,
              Ecr(exc::ExceptionVectorEnum::VectorUnit, exc::ExceptionCauseEnum::MisalignedVectorAccess));
    EXPECT_EQ(S().auxs[aux::EFA], kVecmem + 2);
}

// A program built with the encoder: vectors from core registers, arithmetic, a store to the
// vector memory and a load back, with the trace lines that show each step.
class VectorProgramTest : public Core, public ::testing::Test {
protected:
    void SetUp() override {
        StartVector(false, [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
            sim.trace_flags =
                arch::conf::SimOptions::kTraceInstructions | arch::conf::SimOptions::kTraceSymbols;
        });
        ASSERT_TRUE(core_->trace_flag());
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        core_->tracer()->SetOutHandle(out_);
    }
    void TearDown() override {
        if (out_ != nullptr) {
            std::fclose(out_);
        }
    }
    // Returns everything traced so far, from the start of the file. The flush has to come before
    // the switch from writing to reading.
    std::string Trace() {
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, out_) != nullptr) {
            text += buffer;
        }
        return text;
    }
    FILE* out_ = nullptr;
};

TEST_F(VectorProgramTest, OperationsLoadsAndStoresShowInTheTraceAndTheRegisters) {
    std::memset(PredicateRegister(0), 1, kVlen);
    // The element insert below changes lane 2 alone, so the other lanes of vr2 must already be 0
    // for the sum to be known.
    SetLanes<uint32_t>(VectorRegister(2), {0, 0, 0, 0});
    // Ten instructions in twelve words, as the mov to r5 and the last vvadd each carry a 32-bit
    // immediate. That is why the loop steps ten times and the pc ends 48 bytes further.
    Program({
        enc::Rs12(enc::op::kMov, 1, 0x11),                            // mov r1, 0x11
        enc::Rs12(enc::op::kMov, 2, 2),                               // mov r2, 2
        enc::Rs12(enc::op::kMov, 4, 0x100),                           // mov r4, 0x100
        enc::Vec(v::kMovR, v::k32, 0, 1, 1),                          // vvmov vr1, r1
        enc::Vec(v::kMov1R, v::k32, 2, 2, 4),                         // vvmov1 vr2, r2, r4: lane 2 := 0x100
        enc::Vec(v::kAdd, v::k32, 3, 1, 2),                           // vvadd vr3, vr1, vr2
        enc::Rrr(enc::op::kMov, 0, 5, 62), kVecmem + 8,               // mov r5, VECMEM + 8
        enc::Vec(v::kStR, v::k32, 0, 3, 5),                           // vvst vr3, [r5]
        enc::Vec(v::kLdR, v::k16, 0, 4, 5),                           // vvld vr4, [r5] as half-words
        enc::VecImm(v::kImm32, v::kAdd, v::k32, 6, 4, 0), 0x01000000, // vvadd vr6, vr4, 0x01000000
    });
    SetPc(kCode);
    for (int i = 0; i < 10; ++i) {
        Step();
        // A trace line describes the instruction just stepped, so it is emitted before the next
        // step.
        core_->TraceEmit();
    }
    EXPECT_EQ(S().pc, kCode + 4 * 12);
    // vr1 has 0x11 in every lane and vr2 has 0x100 in lane 2, so lane 2 becomes 0x111.
    const std::vector<uint32_t> sum = {0x11, 0x11, 0x111, 0x11};
    EXPECT_EQ(Lanes<uint32_t>(VectorRegister(3)), sum);
    // Reading the stored words as half-words splits them differently but leaves the register's
    // bytes the same.
    EXPECT_EQ(Lanes<uint32_t>(VectorRegister(4)), sum);
    EXPECT_EQ(Lanes<uint32_t>(VectorRegister(6)),
              (std::vector<uint32_t>{0x01000011, 0x01000011, 0x01000111, 0x01000011}));
    std::vector<uint32_t> stored(4);
    const std::vector<uint8_t> bytes = Bytes(kVecmem + 8, 16);
    std::memcpy(stored.data(), bytes.data(), 16);
    EXPECT_EQ(stored, sum);

    const std::string trace = Trace();
    EXPECT_NE(trace.find("vvadd"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" : vr3 <= [ 0:0x00000011 1:0x00000011 2:0x00000111 3:0x00000011 ]"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find(" : vr3 => [0xe0000008]:0x00000011:0 [0xe000000c]:0x00000011:1 "), std::string::npos)
        << trace;
    // The low half-word comes first, so 0x00000011 shows as 0x0011 at 0xe0000008 and 0x0000 at
    // 0xe000000a.
    EXPECT_NE(trace.find(" : vr4 <= 0:0x0011:[0xe0000008] 1:0x0000:[0xe000000a] "), std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("EXCEPTION"), std::string::npos) << trace;
}

TEST_F(VectorProgramTest, AFailedLoadIsTracedWithTheExceptionMark) {
    S().R[3] = kVecmem + 2;
    Exec(enc::Vec(v::kLdR, v::k32, 0, 1, 3));
    core_->TraceEmit();
    const std::string trace = Trace();
    EXPECT_NE(trace.find(" : EXCEPTION : vr1 <= 0:"), std::string::npos) << trace;
}

// A program's vector loads and stores on a Heron core with the vector option but no vector
// memory: the accesses have no target, do nothing and enter no exception; the program goes on.
TEST(VectorWithoutVectorMemory, LoadsAndStoresDoNothingAndTheProgramGoesOn) {
    constexpr uint32_t kWidth = 16;
    test::TestCore core(test::TestCore::kProgramMemory);
    core.Start(test::FamilyNamed("Heron10"), [=](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) {
        isa.vec_option = true;
        isa.vec_rf_width = kWidth;
        isa.vec_rf_regs = 8;
    });
    ASSERT_NE(core.S().VR, nullptr);
    // Registers lie one after another in VR, kWidth bytes each, so this is vr1. The 0x5A pattern
    // reveals a load that writes its destination.
    std::memset(core.S().VR + kWidth, 0x5A, kWidth);
    core.S().R[3] = 0x100;
    // vvld vr1, [r3]; vvst vr1, [r3]; add r7, r7, 1
    core.Program({enc::Vec(v::kLdR, v::k32, 0, 1, 3), enc::Vec(v::kStR, v::k32, 0, 1, 3),
                  enc::Rru6(enc::op::kAdd, 7, 7, 1)});
    core.Step(3);
    // The add comes after both accesses, so r7 = 1 shows that execution got past them.
    EXPECT_EQ(core.S().R[7], 1u);
    EXPECT_EQ(core.S().AE, 0) << "no exception was entered";
    EXPECT_EQ(core.S().pc, test::TestCore::kCode + 12);
    EXPECT_EQ(core.S().VR[kWidth], 0x5A);
}

// With 64-byte vectors a core register's bits fill the 32-byte chunk the first source names.
TEST(VectorPredicateBits, ACoreRegisterFillsOneChunkOfAWidePredicate) {
    test::VectorCore core;
    core.StartVector(false,
                     [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.vec_rf_width = 64; });
    // Predicate 2, with 64 bytes per predicate register for 64-byte vectors.
    uint8_t* predicate = core.S().PR + 2 * 64;
    // 7 is neither 0 nor 1, so bytes the instruction leaves alone can be told from those it
    // writes.
    std::memset(predicate, 7, 64);
    core.S().R[1] = 3; // chunk 3 mod 2 = 1
    // Bits 0 and 31 mark both ends of the chunk and land in bytes 32 + 0 and 32 + 31 = 63.
    core.S().R[3] = 0x80000001;
    core.Exec(enc::Vec(v::kPmovspR, v::k8, 2, 1, 3));
    std::vector<uint8_t> want(64, 7);
    std::fill(want.begin() + 32, want.end(), 0);
    want[32] = 1;
    want[63] = 1;
    EXPECT_EQ(std::vector<uint8_t>(predicate, predicate + 64), want);
}

} // namespace
} // namespace kestro::sys::cpu
