/*
 * Checks the arithmetic of the DSP unit by running single operations and comparing what they leave
 * behind: the destination, the accumulators, their copies in core registers from r56 up, the
 * status flags and the mode word in AUX register 0x41. Tables of rows feed a fixture that calls
 * the unit's methods directly on a bare State. A second fixture starts a whole core, where encoded
 * multiplies run from memory and the Viterbi butterfly reads and writes buffers. State carries
 * over from row to row, so the loops set the inputs a row depends on before they call the unit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/OpCode.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/DspExtension.h"

namespace kestro::sys::cpu::dsp_extension_test {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using isa::zorn::OpCode;

constexpr uint32_t kMacMode = 0x41;
// Destinations start with this value, so a result that was not written cannot pass for one that
// was, and a destination that must be left alone can be checked.
constexpr uint32_t kSentinel = 0xDEADBEEF;
constexpr int64_t kMax64 = INT64_MAX;

// The fields ending in _in are loaded before the call; result, acc, v and mode must hold after it.
// mode is compared as a whole word, so bits that survive from mode_in have to be repeated in it:
// mulhlw of zero starts with 0x2310 and ends with 0x2310 | 0x1080 = 0x3390.
struct MulRow {
    const char* name;
    int32_t opcode;
    uint32_t src1, src2;
    int64_t acc_in;
    uint32_t mode_in;
    uint32_t result;
    int64_t acc;
    uint8_t v;
    uint32_t mode;
};

// A unit over a zeroed State of a Plover core; nothing here touches memory.
class DspExtensionTest : public ::testing::Test {
protected:
    // The family has to be set before the unit is built from options_. state_ already exists at
    // this point, because default member initialisers run before the constructor body.
    DspExtensionTest() {
        options_.family = IsaOptions::kFamilyPlover;
        unit_ = std::make_unique<DspExtension>(nullptr, state_.get(), options_);
    }
    State& S() { return *state_; }
    DspExtension& Unit() { return *unit_; }
    uint32_t Mode() { return S().auxs[kMacMode]; }
    // One multiply of a row on the accumulator `acc` with flags and a destination.
    void RunMul(const MulRow& row, int64_t State::*acc,
                void (DspExtension::*routine)(const DspExtension::Context&)) {
        // The accumulator and the routine come in as member pointers, so the 32x16 and the 24-bit
        // tables share this code. V is cleared first so that a 1 afterwards comes from this
        // multiply and not from the row before.
        S().*acc = row.acc_in;
        S().auxs[kMacMode] = row.mode_in;
        S().V = 0;
        uint32_t dest = kSentinel;
        (Unit().*routine)({row.opcode, row.src1, row.src2, &dest, true, true});
        EXPECT_EQ(dest, row.result);
        EXPECT_EQ(S().*acc, row.acc);
        EXPECT_EQ(S().V, row.v);
        EXPECT_EQ(Mode(), row.mode);
    }

    IsaOptions options_;
    std::unique_ptr<State> state_ = std::make_unique<State>();
    // Declared last, so it is destroyed first and the raw pointer it got from state_.get() stays
    // valid for as long as it lives.
    std::unique_ptr<DspExtension> unit_;
};

// The 32x16 multiplies on xmac_aa; AUX_MACMODE starts as given.
const MulRow kMull[] = {
    {"mulhflw of -1.0 by -1.0 saturates", OpCode::mulhflw, 0x80000000, 0x80001234, 0, 0, 0x7FFFFFFF, kMax64,
     1, 0x2310},
    {"machflw of -1.0 by -1.0 onto zero saturates by overflow", OpCode::machflw, 0x80000000, 0x8000FFFF, 0, 0,
     0x7FFFFFFF, kMax64, 1, 0x2310},
    {"machflw onto -5 takes the carried 1 without saturation", OpCode::machflw, 0x80000000, 0x80000000, -5, 0,
     0x7FFFFFFF, 0x7FFFFFFFFFFFFFFB, 0, 0},
    {"mullw above 2^31 - 1 saturates the result", OpCode::mullw, 0x7FFFFFFF, 0xFFFF, 0, 0, 0x7FFFFFFF,
     int64_t{0x7FFFFFFF} * 0xFFFF, 1, 0x210},
    {"mullw of a negative keeps the low half unsigned", OpCode::mullw, 0xFFFFFFFE, 0xFFFF0003, 0, 0,
     0xFFFFFFFA, -6, 0, 0x840},
    {"maclw below -2^63 saturates negative", OpCode::maclw, 0x80000000, 0xFFFF, INT64_MIN + 1, 0, 0x80000000,
     INT64_MIN, 1, 0x2B50},
    {"mulflw doubles", OpCode::mulflw, 3, 5, 77, 0x1080, 30, 30, 0, 0},
    {"mulhlw of zero sets the zero bits, keeps stickies", OpCode::mulhlw, 0, 0x12340000, 9, 0x2310, 0, 0, 0,
     0x3390},
    {"mululw above 32 bits gives all ones", OpCode::mululw, 0xFFFFFFFF, 0xFFFF, 0, 0, 0xFFFFFFFF,
     int64_t{0xFFFFFFFF} * 0xFFFF, 1, 0x210},
    {"machulw carrying out of bit 63 saturates", OpCode::machulw, 0xFFFFFFFF, 0xFFFF0000, -1, 0, 0xFFFFFFFF,
     -1, 1, 0x2B50},
};

// Forms with an h in the name multiply by the upper half of src2, the others by the lower half;
// the unused half holds junk such as 0x1234 in some rows. In accumulator units -1.0 by -1.0 is
// 2^63, one more than INT64_MAX. Onto 0 that clamps, but onto -5 the sum is 2^63 - 5 =
// 0x7FFFFFFFFFFFFFFB, which fits, so the clamp must look at the sum and not at the product.
TEST_F(DspExtensionTest, MultipliesOf32By16) {
    for (const MulRow& row : kMull) {
        SCOPED_TRACE(row.name);
        // The opcode and the routine must agree: the two unsigned opcodes of the table go to
        // MULLU, the rest to MULLS.
        const bool unsigned_form = row.opcode == OpCode::mululw || row.opcode == OpCode::machulw;
        RunMul(row, &State::xmac_aa, unsigned_form ? &DspExtension::MULLU : &DspExtension::MULLS);
        // r56 mirrors the upper word of the accumulator and r57 the lower. The cast to uint64_t
        // makes the shift bring in zeros for negative accumulators.
        EXPECT_EQ(S().R[56], static_cast<uint32_t>(static_cast<uint64_t>(row.acc) >> 32));
        EXPECT_EQ(S().R[57], static_cast<uint32_t>(row.acc));
        // Z follows the 32-bit result, not the accumulator.
        EXPECT_EQ(S().Z, row.result == 0);
    }
}

TEST_F(DspExtensionTest, WithoutSetFlagsOrDestinationOnlyTheAccumulatorChanges) {
    // A mode bit unrelated to the result is set first, so the checks show both that it survives
    // and that the saturating multiply adds nothing while flags are off.
    S().auxs[kMacMode] = 0x4;
    S().Z = S().N = S().V = 1;
    uint32_t dest = kSentinel;
    Unit().MULLS({OpCode::mulhflw, 0x80000000, 0x80000000, &dest, false, false});
    EXPECT_EQ(dest, kSentinel);
    EXPECT_EQ(S().xmac_aa, kMax64);
    EXPECT_EQ(Mode(), 0x4u);
    // With flags but no destination the mode bits follow, Z, N and V do not.
    Unit().MULLS({OpCode::mullw, 0, 0, &dest, false, true});
    EXPECT_EQ(Mode(), 0x4u | 0x1080u);
    // The three flags were set to 1 above and the product is 0, so the sum stays 3 while none of
    // them is cleared.
    EXPECT_EQ(S().Z + S().N + S().V, 3);
}

TEST_F(DspExtensionTest, MultipliesOf24Bits) {
    // The operands are the upper 24 bits of the sources: 0x800 is 8 and 0x50000000 is 0x500000,
    // giving 0x2800000. Rounding adds 0x800000 and clears the low 24 bits, which yields 0x3000000;
    // the convergent mode resolves this tie to the even 0x2000000. The accumulator keeps the
    // unrounded product in both cases. It spans 56 bits, sign-extended to 64, so macut from 2^55 -
    // 1 plus 1 reads back as 0xFF80000000000000.
    const MulRow rows[] = {
        {"mulrt rounds half up", OpCode::mulrt, 0x800, 0x50000000, 0, 0, 0x3000000, 0x2800000, 0, 0},
        {"mulrt with convergent rounding clears bit 24", OpCode::mulrt, 0x800, 0x50000000, 0, 0x40000,
         0x2000000, 0x2800000, 0, 0x40000},
        {"mult doubles in fractional mode", OpCode::mult, 0x300, 0x500, 0, 0x10000, 30, 30, 0, 0x10000},
        {"msubt below the 56-bit range saturates", OpCode::msubt, 0x7FFFFF00, 0x7FFFFF00,
         static_cast<int64_t>(0xFF80000000000000ull), 0, 0x80000000,
         static_cast<int64_t>(0xFF80000000000000ull), 1, 0x170},
        {"mact outside 32 bits clamps the result", OpCode::mact, 0x100, 0x100, 0x100000000ll, 0, 0x7FFFFFFF,
         0x100000001ll, 1, 0x30},
        {"mult in the 24-bit format", OpCode::mult, 0x40000000, 0x40000000, 0, 0x20000, 0x10000000,
         0x100000000000ll, 0, 0x20000},
        {"macut reaching bit 55 looks negative", OpCode::macut, 0x100, 0x100, 0x007FFFFFFFFFFFFFll, 0,
         0xFFFFFFFF, static_cast<int64_t>(0xFF80000000000000ull), 1, 0x130},
        {"mulut of the largest operands", OpCode::mulut, 0xFFFFFF00, 0xFFFFFF00, 0, 0, 0xFFFFFFFF,
         int64_t{0xFFFFFF} * 0xFFFFFF, 1, 0x30},
    };
    for (const MulRow& row : rows) {
        SCOPED_TRACE(row.name);
        const bool unsigned_form = row.opcode == OpCode::mulut || row.opcode == OpCode::macut;
        RunMul(row, &State::xmac24_a, unsigned_form ? &DspExtension::MUL24U : &DspExtension::MUL24S);
    }
}

TEST_F(DspExtensionTest, CrcChangesOnlyZ) {
    struct Row {
        const char* name;
        uint32_t src1, src2, polynomial, crc_mode, result;
    };
    // The upper 16 bits of src1 go in, highest first, and src2 is the previous value. With
    // 0x80000000 and polynomial 1 the first step shifts out a 1 and leaves 1, and 15 more shifts
    // make it 0x8000. With reversed bytes, 0x01 turns into 0x80 and gives the same answer. A
    // polynomial of 0 leaves a plain shift, 0x1234 to 0x12340000.
    const Row rows[] = {
        {"top bit through a polynomial of 1", 0x80000000, 0, 1, 0, 0x8000},
        {"low half of the data is ignored", 0x8000FFFF, 0, 1, 0, 0x8000},
        {"reversed input bytes", 0x01000000, 0, 1, 1, 0x8000},
        {"zero", 0, 0, 0x04C11DB7, 0, 0},
        {"the previous value shifts out", 0, 0x00001234, 0, 0, 0x12340000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        S().auxs[0x32] = row.polynomial;
        S().auxs[0x33] = row.crc_mode;
        S().auxs[kMacMode] = 0x5;
        S().N = S().C = S().V = 1;
        // Z starts as the opposite of what is expected, so a CRC that does not write Z fails in
        // either direction.
        S().Z = 1 - (row.result == 0);
        uint32_t dest = kSentinel;
        Unit().CRC({179, row.src1, row.src2, &dest, true, true});
        EXPECT_EQ(dest, row.result);
        EXPECT_EQ(S().Z, row.result == 0);
        EXPECT_EQ(S().N + S().C + S().V, 3);
        EXPECT_EQ(Mode(), 0x5u);
    }
}

TEST_F(DspExtensionTest, DualMultiplies) {
    struct Row {
        const char* name;
        int32_t opcode;
        uint32_t src1, src2, mode_in;
        int64_t a1, a2;
        uint32_t result, r56, r57;
        uint8_t v;
        uint32_t mode;
    };
    // The upper halves multiply into xmac_a1 and the lower ones into xmac_a2: 2 x -1 = -2 and 3 x
    // 5 = 15. Mode 0 packs the low halves of the products, 0xFFFE000F, while mode 0x8 packs the
    // upper halves, 0xFFFF0000. mulrdw adds 0x8000 before taking the upper halves, so 0x4000 gives
    // 0 and 0x8000 gives 1, but the accumulators keep the unrounded products. Fractional -1 by -1
    // is 0x80000000, which stays in the accumulator unless mode 0x4000 limits it to 32 bits.
    const Row rows[] = {
        {"fractional -1 by -1 with 32-bit saturation", OpCode::muldw, 0x80008000, 0x80008000, 0x4004,
         0x7FFFFFFF, 0x7FFFFFFF, 0x7FFF7FFF, 0x7FFFFFFF, 0x7FFFFFFF, 1, 0x4004 | 0x630},
        {"fractional -1 by -1 in 40 bits", OpCode::muldw, 0x80008000, 0x80008000, 0x4, 0x80000000, 0x80000000,
         0x7FFF7FFF, 0x7FFFFFFF, 0x7FFFFFFF, 1, 0x4 | 0x630},
        {"integer products in the upper-halves format", OpCode::muldw, 0x00020003, 0xFFFF0005, 0x8, -2, 15,
         0xFFFF0000, 0xFFFFFFFE, 15, 0, 0x8 | 0x800},
        {"integer products in halves", OpCode::muldw, 0x00020003, 0xFFFF0005, 0, -2, 15, 0xFFFE000F,
         0xFFFFFFFE, 15, 0, 0x800},
        {"mulrdw rounds into the upper halves", OpCode::mulrdw, 0x40004000, 0x00010002, 0x8, 0x4000, 0x8000,
         0x00000001, 0x00000000, 0x00010000, 0, 0x8},
        {"unsigned halves clamp", OpCode::muludw, 0xFFFF0002, 0xFFFF0003, 0, 0xFFFE0001, 6, 0xFFFF0006,
         0xFFFE0001, 6, 1, 0x600},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        S().xmac_a1 = S().xmac_a2 = 0;
        S().auxs[kMacMode] = row.mode_in;
        S().V = 0;
        uint32_t dest = kSentinel;
        const DspExtension::Context c{row.opcode, row.src1, row.src2, &dest, true, true};
        row.opcode == OpCode::muludw ? Unit().MULDU(c) : Unit().MULDS(c);
        EXPECT_EQ(S().xmac_a1, row.a1);
        EXPECT_EQ(S().xmac_a2, row.a2);
        EXPECT_EQ(dest, row.result);
        EXPECT_EQ(S().R[56], row.r56);
        EXPECT_EQ(S().R[57], row.r57);
        EXPECT_EQ(S().V, row.v);
        EXPECT_EQ(Mode(), row.mode);
    }
}

TEST_F(DspExtensionTest, FftButterflyRoundsOnlyAccumulatorsThatFit) {
    // The two halves, 3 and 4, are doubled and the accumulators subtracted from them. 2^40 does
    // not fit the 32 bits of 16.16, so it enters unrounded as 2^40 >> 16 = 0x1000000.
    S().auxs[0x2F] = 0x00030004;
    S().xmac_a1 = 0x18000; // 1.5 in 16.16: rounds to 2
    S().xmac_a2 = int64_t{1} << 40;
    uint32_t dest = kSentinel;
    Unit().FBFDW({179, 0xFFFF0002, 0, &dest, true, true});
    // 2 x 3 - 2 = 4; 2 x 4 - 0x1000000 clamps to -0x8000.
    EXPECT_EQ(dest, 0x00048000u);
    EXPECT_EQ(S().V, 1);
    EXPECT_EQ(S().N, 1);
    // The halves of src1, -1 and 2, are left in the accumulators in 16.16 form for the next
    // butterfly, and src1 itself replaces AUX 0x2F.
    EXPECT_EQ(S().xmac_a1, -0x10000);
    EXPECT_EQ(S().xmac_a2, 0x20000);
    EXPECT_EQ(S().auxs[0x2F], 0xFFFF0002u);
    EXPECT_EQ(Mode(), 0x10u | 0x800u);
}

TEST_F(DspExtensionTest, PackedFractionalMultiplySaturatesOnlyUnshifted) {
    struct Row {
        const char* name;
        uint32_t y;
        uint32_t hi1;
        int64_t a1;
        int32_t a1h;
        uint8_t v;
        uint32_t mode;
    };
    // The low bits of y give the right shift. The accumulator is 80 bits wide, its top 16 bits in
    // xmac_a1h. Here -1 by -1 clamps to 0x7FFF followed by ones; a shift of 1 turns that into
    // 0x3FFF followed by ones, and V then stays 0.
    const Row rows[] = {
        {"shift 0", 0x80000000, 0x7FFFFFFF, -1, 0x7FFF, 1, 0x2200 | 0x80},
        {"shift 1", 0x80000001, 0x3FFFFFFF, -1, 0x3FFF, 0, 0x80},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        S().R[32] = 0x80000000;
        // r40 is the partner of r32 and supplies the second operand, so 0 here makes hi2 come out
        // as 0.
        S().R[40] = 0;
        S().R[2] = row.y;
        S().auxs[kMacMode] = 0;
        uint32_t hi1 = kSentinel;
        uint32_t hi2 = kSentinel;
        Unit().MULPF(OpCode::dmulpf, &hi1, &hi2, 32, 2, true, true);
        EXPECT_EQ(hi1, row.hi1);
        EXPECT_EQ(hi2, 0u);
        EXPECT_EQ(S().xmac_a1, row.a1);
        EXPECT_EQ(S().xmac_a1h, row.a1h);
        EXPECT_EQ(S().R[58], row.hi1);
        EXPECT_EQ(S().V, row.v);
        EXPECT_EQ(Mode(), row.mode);
    }
    // The accumulating form clamps at 80 bits.
    S().R[2] = 0x80000000;
    // The accumulator still holds 0x3FFF... from the shift 1 row, and adding another 0x7FFF...
    // passes the 80-bit limit, so the order of the rows matters. The null destinations mean that
    // no high words are stored.
    Unit().MULPF(OpCode::dmacpf, nullptr, nullptr, 32, 2, true, true);
    EXPECT_EQ(S().xmac_a1h, 0x7FFF);
    EXPECT_EQ(S().V, 1);
}

TEST(DspExtensionPartner, PairsTheXyRegisters) {
    // Registers 32 to 47 pair at a distance of 8 and 48 to 55 at a distance of 4, in both
    // directions: 55 goes with 51. 62 is its own partner, and 1 and 56, which have none, give 0.
    const std::pair<uint8_t, uint8_t> pairs[] = {{32, 40}, {39, 47}, {40, 32}, {48, 52},
                                                 {55, 51}, {62, 62}, {1, 0},   {56, 0}};
    for (auto [reg, partner] : pairs) {
        EXPECT_EQ(DspExtension::PartnerRegister(reg), partner) << int{reg};
    }
}

// A Plover core with the XMAC options, running encoded programs from shared memory.
class XmacProgramTest : public ::testing::Test, public test::TestCore {
protected:
    void SetUp() override {
        Start(test::FamilyNamed("Plover"), [](arch::conf::SimOptions&, IsaOptions& isa) {
            isa.mul32x16 = true;
            isa.xmac_24 = true;
            isa.xmac_d16 = true;
            isa.crc = true;
            isa.dsp_packa = true;
            isa.xmac_group = true;
        });
    }
};

// mov b, limm: the instruction and its long immediate.
#define KESTRO_MOV_LIMM(reg, value) enc::Rrr(enc::op::kMov, 0, reg, 62), value

TEST_F(XmacProgramTest, AccumulatesOnThe32By16Multiplier) {
    Program({
        KESTRO_MOV_LIMM(1, 0x00010000),
        KESTRO_MOV_LIMM(2, 0x00030000),
        enc::Rrr(enc::x5::kMachlw, 3, 1, 2, true), // r1 x the high half of r2, accumulated
        enc::Rrr(enc::x5::kMachlw, 3, 1, 2, true),
        enc::Rrr(enc::x5::kMullw, 4, 2, 1, true), // the low half of r1 is 0
        KESTRO_MOV_LIMM(5, 0x80000000),
        enc::Rrr(enc::x5::kMulhflw, 6, 5, 5, true), // -1.0 x -1.0 saturates
        enc::Rrr(enc::op::kMov, 0, 7, 56),
    });
    // Counts instructions, not words: the three moves with a long immediate take two words apiece.
    Step(8);
    // 0x10000 x 3 is 0x30000, and the result is the part above bit 16, so one pass gives 3 and two
    // give 6.
    EXPECT_EQ(S().R[3], 6u);
    EXPECT_EQ(S().R[4], 0u) << "0x30000 x 0 (low half of r1)";
    EXPECT_EQ(S().R[6], 0x7FFFFFFFu);
    EXPECT_EQ(S().V, 1);
    EXPECT_EQ(S().R[7], 0x7FFFFFFFu);
    EXPECT_EQ(S().xmac_aa, kMax64);
    EXPECT_EQ(S().auxs[kMacMode] & 0x2310u, 0x2310u);
}

#undef KESTRO_MOV_LIMM

TEST_F(XmacProgramTest, ViterbiButterflyReadsWritesAndTogglesTheBank) {
    ASSERT_FALSE(BigEndian());
    // Stores the lowest byte first, which is why the test insists on a little-endian core.
    auto put = [this](uint32_t address, uint32_t word) {
        Fill(address, {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                       static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)});
    };
    constexpr uint32_t kBuffer0 = 0x10000;
    constexpr uint32_t kBuffer1 = 0x11000;
    uint32_t* aux = S().auxs;
    aux[0x26] = 0x80; // half 1, quarter 2
    aux[0x27] = aux[0x28] = aux[0x29] = aux[0x2A] = 0;
    aux[0x9D] = kBuffer0;
    aux[0x9E] = kBuffer1;
    DspExtension& unit = *core_->dsp_extension();
    // The bank bit sits directly above the index bits in AUX 0x2B.
    const uint32_t bank = 1u << unit.ram_index_bits();
    aux[0x2B] = 1;                 // index 1 of bank 0: the last of the quarter
    put(kBuffer1 + 4, 0x000A0003); // butterfly 1: the upper metric wins both
    put(kBuffer0 + 4, 0x00020009); // butterfly 2: the lower one
    uint32_t dest = kSentinel;
    unit.VBFDW({179, 0, 0, &dest, true, false});
    EXPECT_EQ(dest, 0x30000000u) << "the four decisions, the first lowest";
    // With zero branch metrics the larger of two path metrics wins. Butterfly 1 picks 10 from 10
    // and 3, butterfly 2 picks 9 from 2 and 9, and both outputs pack them as 0x0009000A.
    EXPECT_EQ(Word(kBuffer1 + 8), 0x0009000Au);
    EXPECT_EQ(Word(kBuffer0 + 12), 0x0009000Au);
    EXPECT_EQ(aux[0x2B], bank) << "the index wraps and the bank toggles";
    // Without a destination the step still advances: index 0 of the second bank moves to 1, short
    // of the quarter, so the bank stays.
    unit.VBFDW({179, 0, 0, &dest, false, false});
    EXPECT_EQ(aux[0x2B], bank | 1);
    EXPECT_EQ(dest, 0x30000000u);
}

TEST_F(XmacProgramTest, ViterbiButterflyOnAMisalignedBufferRaisesAndCompletes) {
    // This local does not get in the way of aux::ECR below, because a name before :: is looked up
    // among namespaces, types and templates, not variables.
    uint32_t* aux = S().auxs;
    aux[0x26] = 0x80;
    aux[0x2B] = 0;
    aux[0x29] = 0;
    aux[0x9D] = 0x10002;
    aux[0x9E] = 0x11000;
    S().pc = TestCore::kCode;
    uint32_t dest = kSentinel;
    core_->dsp_extension()->VBFDW({179, 0, 0, &dest, true, false});
    // Plover raises a misaligned access as a protection violation.
    EXPECT_EQ(aux[aux::ECR],
              Ecr(exc::ExceptionVectorEnum::ProtectionViolation, exc::ExceptionCauseEnum::MisalignedAccess));
    // The index is 0, so the failing address is the misaligned base itself.
    EXPECT_EQ(aux[aux::EFA], 0x10002u);
    // The instruction completes with the data it has; the first failure is the one entered.
    EXPECT_EQ(aux[0x2B], 1u);
    EXPECT_EQ(dest, 0xF0000000u);
}

} // namespace
} // namespace kestro::sys::cpu::dsp_extension_test
