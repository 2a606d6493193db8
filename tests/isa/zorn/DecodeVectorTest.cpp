/*
 * Checks how 32-bit vector words decode: which operation, kind, immediate size and cc a word
 * gives, and which words are refused. VectorBench turns the vector option on and gives the core
 * state buffers for the vector and predicate registers, so that a test can compare decoded operand
 * pointers with register addresses. A table covers operations, size codes, options and forms; the
 * tests after it cover operand wiring, user mode and the 16-bit meaning that major 18 has when the
 * option is off.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DecodeFixture.h"
#include "support/Encoder.h"

namespace kestro::isa::zorn::testing::decode_vector_test {
namespace {

namespace v = enc::vec;
using VOp = OpCode::VectorOp;

constexpr uint32_t kVlen = 16;
constexpr uint32_t kVectorRegisters = 8;

// A Heron with the vector option, eight 16-byte vector registers and the predicate file.
class VectorBench {
public:
    // The register state holds raw pointers into the two byte vectors, so these must keep their
    // storage as long as the bench decodes. The sizes must agree with the ISA fields: 8 registers
    // of 16 bytes make 128 bytes.
    explicit VectorBench(bool fpu = false, bool user_mode = false)
        : bench(kHeron1, user_mode), vectors(kVlen * kVectorRegisters), predicates(kVlen * 8) {
        bench.isa.vec_option = true;
        bench.isa.vec_fpu_option = fpu ? 1 : 0;
        bench.isa.vec_rf_width = kVlen;
        bench.isa.vec_rf_regs = kVectorRegisters;
        bench.state().VR = vectors.data();
        bench.state().PR = predicates.data();
    }
    // Returns the record by value. An operand that points into the record itself, such as src2 at
    // imm2, can't be checked reliably on the copy, so tests of those operands pass their own Dcode
    // to bench.Decode.
    Dcode Decode(uint32_t word) {
        Dcode d;
        bench.Decode(d, word);
        return d;
    }
    // The offset is counted in bytes before the cast: register 2 starts 32 bytes into the file.
    uint32_t* Vector(uint32_t n) { return reinterpret_cast<uint32_t*>(vectors.data() + n * kVlen); }
    uint32_t* Predicate(uint32_t n) { return reinterpret_cast<uint32_t*>(predicates.data() + n * kVlen); }

    DecodeBench bench;
    std::vector<uint8_t> vectors;
    std::vector<uint8_t> predicates;
};

// One word and the fields its record must have. For a refused word the kind, limm_size and cc
// columns are not compared.
struct Case {
    const char* name;
    bool fpu;
    uint32_t word;
    VOp op; // VOp::none: the instruction-error record
    uint32_t kind;
    // Bytes of immediate after the word: 2 in the accepted imm16 row, 4 in the accepted imm32
    // rows, 0 without one.
    uint8_t limm_size;
    // Holds the last argument of the immediate and register encoders: vvadd imm16 is built with 5
    // and expects 5.
    uint8_t cc;
};

constexpr uint32_t kArith = Dcode::kKindArithmetic, kLogic = Dcode::kKindLogical, kMove = Dcode::kKindMove;
constexpr uint32_t kExt = Dcode::kKindExtension;

// clang-format off
const Case kCases[] = {
    {"vvnop",                          false, enc::Vec(v::kNop, v::k32, 0, 0, 0),  VOp::vvnop,   Dcode::kKindSystem, 0, 0},
    {"vvnop with size code 3",         false, enc::Vec(v::kNop, 3, 0, 0, 0),       VOp::none,    0, 0, 0},
    {"vvadd 8-bit",                    false, enc::Vec(v::kAdd, v::k8, 1, 2, 3),   VOp::vvadd,   kArith, 0, 0},
    {"vvadd 16-bit",                   false, enc::Vec(v::kAdd, v::k16, 1, 2, 3),  VOp::vvadd,   kArith, 0, 0},
    {"vvadd with size code 3",         false, enc::Vec(v::kAdd, 3, 1, 2, 3),       VOp::none,    0, 0, 0},
    {"vvadd1 16-bit",                  false, enc::Vec(v::kAdd1, v::k16, 1, 2, 3), VOp::none,    0, 0, 0},
    {"vvadd1 32-bit",                  false, enc::Vec(v::kAdd1, v::k32, 1, 2, 3), VOp::vvadd1,  kArith, 0, 0},
    {"vvxor r-form",                   false, enc::Vec(v::kXor, v::k8, 1, 2, 3),   VOp::vvxor,   kLogic, 0, 0},
    {"vvpmovsp with size code 3",      false, enc::Vec(v::kPmovspR, 3, 1, 2, 3),   VOp::none,    0, 0, 0},
    {"vvld with size code 3",          false, enc::Vec(v::kLdR, 3, 0, 1, 2),       VOp::none,    0, 0, 0},
    {"vvld vB,[rC]",                   false, enc::Vec(v::kLdR, v::k32, 0, 1, 2),  VOp::vvld,    Dcode::kKindLoad, 0, 0},
    {"vvst vB,[vC]",                   false, enc::Vec(v::kStV, v::k8, 0, 1, 2),   VOp::vvst,    Dcode::kKindStore, 0, 0},
    {"vvpand 8-bit",                   false, enc::Vec(v::kPand, v::k8, 1, 2, 3),  VOp::vvpand,  kExt, 0, 0},
    {"vvpand 16-bit",                  false, enc::Vec(v::kPand, v::k16, 1, 2, 3), VOp::none,    0, 0, 0},
    {"vvfsadd without the vector FPU", false, enc::Vec(v::kFsAdd, v::k32, 1, 2, 3), VOp::none,   0, 0, 0},
    {"vvfsadd with the vector FPU",    true,  enc::Vec(v::kFsAdd, v::k32, 1, 2, 3), VOp::vvfsadd, kExt, 0, 0},
    {"vvfsadd r-form without the FPU", false, enc::Vec(v::kFsAddR, v::k32, 1, 2, 3), VOp::none,  0, 0, 0},
    {"group 3",                        false, enc::Vec({3, 1}, v::k32, 1, 2, 3),   VOp::none,    0, 0, 0},
    {"unlisted e of group 0",          false, enc::Vec({0, 4}, v::k32, 1, 2, 3),   VOp::none,    0, 0, 0},
    {"vector register 8 of 8",         false, enc::Vec(v::kAdd, v::k32, 8, 2, 3),  VOp::none,    0, 0, 0},
    {"predicate register 8",           false, enc::Vec(v::kPand, v::k8, 1, 8, 3),  VOp::none,    0, 0, 0},
    {"vvadd imm16",                    false, enc::VecImm(v::kImm16, v::kAdd, v::k16, 1, 2, 5), VOp::vvadd, kArith, 2, 5},
    {"vvadd imm32",                    false, enc::VecImm(v::kImm32, v::kAdd, v::k32, 1, 2, 7), VOp::vvadd, kArith, 4, 7},
    {"vvfsadd imm16 with the FPU",     true,  enc::VecImm(v::kImm16, v::kFsAdd, v::k32, 1, 2, 0), VOp::none, 0, 0, 0},
    {"vvfsadd imm32 with the FPU",     true,  enc::VecImm(v::kImm32, v::kFsAdd, v::k32, 1, 2, 0), VOp::vvfsadd, kExt, 4, 0},
    {"vvfsadd imm32 without the FPU",  false, enc::VecImm(v::kImm32, v::kFsAdd, v::k32, 1, 2, 0), VOp::none, 0, 0, 0},
    {"form 3",                         false, enc::VecImm(v::kIllegalForm, v::kAdd, v::k32, 1, 2, 0), VOp::none, 0, 0, 0},
    {"vvmov.p3 register form",         false, enc::VecReg(v::kMov, v::k8, 1, 2, 3), VOp::vvmov,  kMove, 0, 3},
    {"vvld register form",             false, enc::VecReg(v::kLdV, v::k16, 1, 2, 6), VOp::vvld,  Dcode::kKindLoad, 0, 6},
    {"vvpnot register form 16-bit",    false, enc::VecReg(v::kPnot, v::k16, 1, 2, 0), VOp::none, 0, 0, 0},
    {"vvadd has no register form",     false, enc::VecReg(v::kAdd, v::k32, 1, 2, 0), VOp::none,  0, 0, 0},
};
// clang-format on

TEST(DecodeVector, OperationsSizesOptionsAndForms) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new bench for each row, because the vector FPU option is fixed by the constructor
        // argument.
        VectorBench vb(c.fpu);
        const Dcode d = vb.Decode(c.word);
        // Holds for refused words as well, so they still take four bytes; the immediate is counted
        // apart in limm_size.
        EXPECT_EQ(d.size, 4);
        EXPECT_EQ(d.flags & Dcode::kFlag16Bit, 0);
        if (c.op == VOp::none) {
            EXPECT_TRUE(d.IsException());
            EXPECT_EQ(d.imm2, vb.bench.IllegalInstructionEcr());
            continue;
        }
        // sub_op is read as a vector operation below, which makes sense for vec_inst alone, so a
        // wrong opcode ends the test here.
        ASSERT_EQ(d.opcode, OpCode::vec_inst);
        EXPECT_EQ(d.sub_op, static_cast<uint32_t>(c.op)) << OpCode::ToString(static_cast<VOp>(d.sub_op));
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.limm_size, c.limm_size);
        EXPECT_EQ((d.imm_flags & Dcode::kImmLimm) != 0, c.limm_size != 0);
        EXPECT_EQ(d.cc, c.cc);
    }
}

TEST(DecodeVector, OperandsPointIntoTheVectorPredicateAndCoreFiles) {
    VectorBench vb;
    const Dcode add = vb.Decode(enc::Vec(v::kAdd, v::k16, 1, 2, 3));
    EXPECT_EQ(add.dst1, vb.Vector(1));
    EXPECT_EQ(add.src1, vb.Vector(2));
    EXPECT_EQ(add.src2, vb.Vector(3));
    EXPECT_EQ(add.dst_flags, Dcode::kDst1Vector);
    EXPECT_EQ(add.src_flags, Dcode::kSrc1Vector | Dcode::kSrc2Vector);
    // Every wired operand's size field holds code 1; bits 1..0 keep their reset value.
    EXPECT_EQ(add.elem_sizes, 0x56);

    const Dcode scalar = vb.Decode(enc::Vec(v::kAddR, v::k32, 1, 2, 5));
    EXPECT_EQ(scalar.src2, &vb.bench.state().R[5]);
    EXPECT_EQ(scalar.src_flags & Dcode::kSrc2, Dcode::kSrc2);

    // The u5 value is stored in the record, and src2 must point at that very imm2, hence the local
    // record.
    Dcode u5;
    vb.bench.Decode(u5, enc::Vec(v::kAddU, v::k32, 1, 2, 17));
    EXPECT_EQ(u5.src2, &u5.imm2);
    EXPECT_EQ(u5.imm2, 17u);
    EXPECT_EQ(u5.imm_flags, Dcode::kImmSrc2);

    Dcode insert;
    // The b field 9 is a plain number here: as a vector register it would be refused on this
    // bench, which has registers 0 to 7.
    vb.bench.Decode(insert, enc::Vec(v::kMov1Field, v::k8, 4, 9, 6));
    ASSERT_EQ(insert.sub_op, static_cast<uint32_t>(VOp::vvmov1));
    EXPECT_EQ(insert.src1, &insert.target);
    EXPECT_EQ(insert.target, 9u);
    EXPECT_EQ(insert.imm_flags & Dcode::kImmTarget, Dcode::kImmTarget);
    EXPECT_EQ(insert.src2, &vb.bench.state().R[6]);

    const Dcode count = vb.Decode(enc::Vec(v::kPnumset, v::k8, 0, 4, 2));
    EXPECT_EQ(count.dst1, &vb.bench.state().R[4]);
    EXPECT_EQ(count.src2, vb.Predicate(2));
    EXPECT_EQ(count.src_flags & Dcode::kSrc2Predicate, Dcode::kSrc2Predicate);
}

TEST(DecodeVector, VectorRegister29IsNoLinkRegisterInUserMode) {
    VectorBench vb(false, true);
    vb.bench.isa.vec_rf_regs = 32;
    // 32 registers of 16 bytes need 512 bytes, more than the bench's own 128, so VR is moved to a
    // larger buffer that lives as long as the decodes.
    std::vector<uint8_t> wide(kVlen * 32);
    vb.bench.state().VR = wide.data();
    const Dcode vector = vb.Decode(enc::Vec(v::kAdd, v::k32, 29, 29, 29));
    EXPECT_EQ(vector.opcode, OpCode::vec_inst);
    // A core register operand still counts.
    const Dcode core = vb.Decode(enc::Vec(v::kAddR, v::k32, 1, 2, 29));
    EXPECT_NE(core.flags & Dcode::kFlagConditionalException, 0);
}

TEST(DecodeVector, WithoutTheOptionMajor18IsAHalfwordLoad) {
    VectorBench vb;
    // The option is changed on the live bench, so the same bench must follow it from one decode to
    // the next.
    vb.bench.isa.vec_option = false;
    const uint32_t word = enc::Mem16(18, 1, 2, 3);
    const Dcode load = vb.Decode(word);
    EXPECT_EQ(load.opcode, OpCode::ld_half_u);
    EXPECT_EQ(load.size, 2);

    vb.bench.isa.vec_option = true;
    // With the vector unit the 16-bit major 17 is refused.
    const Dcode refused = vb.Decode(enc::Mem16(17, 1, 2, 3));
    // The refused word still reports its 16-bit length.
    EXPECT_TRUE(refused.IsException());
    EXPECT_EQ(refused.size, 2);
    EXPECT_NE(refused.flags & Dcode::kFlag16Bit, 0);
}

} // namespace
} // namespace kestro::isa::zorn::testing::decode_vector_test
