#ifndef KESTRO_TESTS_SUPPORT_ENCODER_H
#define KESTRO_TESTS_SUPPORT_ENCODER_H

#include <cstdint>
#include <initializer_list>

// The one instruction encoder of the tests: instruction words are built from named fields,
// never written as magic numbers. Each field's bit placement is one row of the field table in
// Encoder.cpp; a new format is a new builder over the same fields.
namespace kestro::test {

enum class Field : uint8_t {
    Major,   // 31..27
    SubOp,   // 21..16
    Mode,    // 23..22: 0 reg-reg, 1 reg-u6, 2 reg-s12, 3 conditional
    F,       // 15
    A,       // 5..0
    B,       // 26..24 low bits, 14..12 high bits
    C,       // 11..6 (also u6)
    S12,     // 11..6 low bits, 5..0 high bits
    Q,       // 4..0 condition code
    CondImm, // 5: the conditional mode takes u6 instead of register c
    // Loads and stores with an s9 offset.
    LdZz,  // 8..7 size
    LdX,   // 6 sign extend
    LdAa,  // 10..9 address mode
    LdDi,  // 11
    S9,    // 23..16 low bits, 15 sign
    StZz,  // 2..1
    StAa,  // 4..3
    StDi,  // 5
    StImm, // 0: the value is s6 in 11..6 instead of register c
    // Branches (offsets in bytes).
    BccOffset,  // offset bits 10..1 to 26..17, 20..11 to 15..6
    BlOffset,   // offset bits 10..2 to 26..18, 20..11 to 15..6
    BFar,       // offset bits 24..21 to 3..0 (unconditional forms)
    BrccOffset, // offset bits 7..1 to 23..17, 8 to 15
    BrccRow,    // 2..0 compare kind
    BrccU6,     // 4: compare with u6 instead of register c
    Delay,      // 5: .d of the 32-bit branches
    Bit16,
    Bit17,
    // 16-bit formats (bits 31..16 of the word).
    B16, // 26..24 register code
    C16, // 23..21 register code
    A16, // 18..16 register code
    U5,  // 20..16 (also the i field of major 15)
    Sel, // 20..19
    Bit18,
    Bit19,
    Bit20,
    Bit23,
    Bit24,
    Bit25,
    Bit26,
    H16,   // second-generation h: 23..21 low, 17..16 high
    G16,   // mov_s g: 26..24 low, 20..19 high
    Off6,  // 21..16
    Off9,  // 24..16
    Off11, // 26..16
    U10,   // 25..16
    Imm7,  // 22..16
    Imm8,  // 23..16
    U6Hi,  // 26..21
    Cond3, // 24..22
    Op2Hi, // 26..25
    Hi4,   // 23..20
    // Vector instructions (majors 18 and 19 with the vector option).
    VecA,     // 4..0
    VecB,     // 26..24 low bits, 13..12 high bits
    VecC,     // 10..6
    VecGroup, // 18..16
    VecE,     // the 32-bit format's operation: bit 14, bits 22..19, bit 15 (high to low)
    VecSize,  // bit 5 (high), bit 11 (low)
    VecELow,  // the long format's low operation bits: bits 20..19, bit 15
    VecForm,  // bit 21 (high), bit 22 (low)
    VecPred,  // bit 14, bit 11, bit 5 (high to low)
};

// One field with its value; a word is the OR of its fields.
struct Set {
    Field field;
    uint32_t value;
};
uint32_t Word(std::initializer_list<Set> sets);

// Places `value` into the bits of `field` (bits beyond the field's width are dropped).
uint32_t Place(Field field, uint32_t value);

// An instruction of the general formats: its major opcode and sub-operation.
struct Op32 {
    uint8_t major;
    uint8_t sub_op;
};

// The general-operation group (major 4), by sub-operation.
namespace op {
constexpr Op32 kAdd{4, 0x00}, kAdc{4, 0x01}, kSub{4, 0x02}, kAnd{4, 0x04}, kOr{4, 0x05}, kBic{4, 0x06};
constexpr Op32 kXor{4, 0x07}, kMax{4, 0x08}, kMov{4, 0x0A}, kTst{4, 0x0B}, kCmp{4, 0x0C}, kRsub{4, 0x0E};
constexpr Op32 kBtst{4, 0x11}, kAdd2{4, 0x15}, kMpy{4, 0x1A}, kMpyw{4, 0x1E}, kLpcc{4, 0x28}, kFlag{4, 0x29};
constexpr Op32 kLr{4, 0x2A}, kSr{4, 0x2B}, kBmskn{4, 0x2C}, kXbfu{4, 0x2D}, kSingle{4, 0x2F};
constexpr Op32 kSetlt{4, 0x3A}, kUnused{4, 0x2E};
constexpr Op32 kJ{4, 0x20}, kJD{4, 0x21}, kJl{4, 0x22}, kJlD{4, 0x23}, kBi{4, 0x24}, kBih{4, 0x25};
constexpr Op32 kLdi{4, 0x26}, kAex{4, 0x27};
} // namespace op

// The extension major 5, by sub-operation: second-generation names, then the first-generation
// ones where the tables differ.
namespace x5 {
constexpr Op32 kAslm{5, 0}, kLsrm{5, 1}, kAsrm{5, 2}, kDiv{5, 4}, kAdds{5, 6}, kRem{5, 8}, kRemu{5, 9};
constexpr Op32 kSetacc{5, 13}, kMac{5, 14}, kDmpyh{5, 16}, kVadd2h{5, 20}, kMpyd{5, 24}, kVmpy2h{5, 28};
constexpr Op32 kVmpy2hwf{5, 32}, kVadd4b{5, 36}, kAdcs{5, 38}, kQmpyh{5, 48}, kDmpywh{5, 50}, kVadd2{5, 60};
constexpr Op32 kSingle{5, 0x2F};
constexpr Op32 kMul64{5, 4}, kMulu64{5, 5}, kDivaw{5, 8}, kMinidl{5, 9}, kMuldw{5, 12}, kMult{5, 24};
constexpr Op32 kCrc{5, 44}, kMululw{5, 48}, kDmulpf{5, 58}, kGen1Unused{5, 19};
constexpr Op32 kMullw{5, 49}, kMaclw{5, 51}, kMachulw{5, 53}, kMachlw{5, 54}, kMachflw{5, 55};
constexpr Op32 kMulhflw{5, 57}, kDmacpf{5, 59}, kMaxidl{5, 15}, kMacdw{5, 16}, kAsldw{5, 33}, kAsrdw{5, 34};
constexpr Op32 kLsrdw{5, 35}, kAslsdw{5, 36}, kAsrsdw{5, 37}, kMaxabss{5, 43};
constexpr Op32 kMuludw{5, 13}, kMulut{5, 25};
// BSPUSH a, n, value: sub-operation 46 with the flag bit set.
constexpr Op32 kBspush{5, 46};
} // namespace x5

// The single-operand group of major 5 (sub-operation 0x2F), by a-field, and its zero-operand
// group (a-field 0x3F) by b-field.
namespace x5sop {
constexpr uint8_t kSwap = 0, kNorm = 1, kSat16 = 2, kSwape = 9, kVbfdw = 10, kFbfdw = 11, kAsr16 = 12;
constexpr uint8_t kFfs = 18;
constexpr uint8_t kGetacc = 24, kVrep2hl = 34, kBspeek = 46, kBspop = 47, kSqrt = 48, kUnused = 20;
} // namespace x5sop
namespace x5zop {
constexpr uint8_t kAslacc = 0, kSqrtacc = 2, kDivacc = 3, kXy = 5, kUnused = 6;
} // namespace x5zop

// The extension major 6, by sub-operation: the second-generation DSP operations, the
// floating-point unit and the first-generation extension group.
namespace x6 {
constexpr Op32 kCmpyhnfr{6, 0}, kMpyf{6, 10}, kMpydf{6, 18}, kDmpyhbl{6, 22}, kMpywhl{6, 28};
constexpr Op32 kFsMul{6, 0}, kFsCmp{6, 3}, kFsMadd{6, 5}, kFsDiv{6, 7}, kFCvt32_64{6, 9}, kFsUnused{6, 10};
constexpr Op32 kFSqrt{6, 0x2F}, kFdMul{6, 48}, kFdCmp{6, 51}, kFdDiv{6, 55};
constexpr Op32 kFmul{6, 0}, kDmulh11{6, 8}, kAcm{6, 40};
} // namespace x6
namespace x6sop {
constexpr uint8_t kFsSqrt = 0, kFdSqrt = 1, kUnused = 2;
} // namespace x6sop

// The single-operand group (sub-operation 0x2F), by a-field.
namespace sop {
constexpr uint8_t kAsl = 0, kLsr = 2, kSexb = 5, kAbs = 9, kNot = 10, kRol = 13, kZeroOperand = 0x3F;
constexpr uint8_t kEx = 12, kLlock = 0x10, kScond = 0x11, kLlockd = 0x12, kScondd = 0x13;
} // namespace sop

// The zero-operand group (a-field 0x3F), by b-field.
namespace zop {
constexpr uint8_t kSleep = 1, kSwi = 2, kSync = 3, kRtie = 4, kBrk = 5, kSeti = 6, kClri = 7, kWevt = 8;
constexpr uint8_t kWlfc = 9, kDsync = 10, kDmb = 11, kUnused = 12;
} // namespace zop

// Loads and stores: size (zz) and address mode (aa) codes.
namespace mem {
constexpr uint8_t kWord = 0, kByte = 1, kHalf = 2, kDouble = 3;
constexpr uint8_t kNoUpdate = 0, kPreUpdate = 1, kPostUpdate = 2, kScaled = 3;
} // namespace mem

struct Access {
    uint8_t zz = mem::kWord;
    uint8_t aa = mem::kNoUpdate;
    bool x = false;
    bool di = false;
};

// ld a, [b, s9] (major 2).
uint32_t Ld(Access access, uint32_t a, uint32_t b, int32_t s9);
// ld a, [b, c] (major 4, sub-operations 0x30..0x37).
uint32_t LdRr(Access access, uint32_t a, uint32_t b, uint32_t c);
// st c, [b, s9] (major 3), and st s6, [b, s9].
uint32_t St(Access access, uint32_t c, uint32_t b, int32_t s9);
uint32_t StImm(Access access, int32_t s6, uint32_t b, int32_t s9);

// Branches; offsets are in bytes from the PC with bits 1..0 cleared.
uint32_t Bcc(int32_t offset, uint32_t q, bool delay = false);
uint32_t B(int32_t offset, bool delay = false);
uint32_t Blcc(int32_t offset, uint32_t q, bool delay = false);
uint32_t Bl(int32_t offset, bool delay = false);
// Compare-and-branch by row of bits 2..0: brcc eq, ne, lt, ge, lo, hs, bbit0, bbit1.
namespace brcc {
constexpr uint8_t kEq = 0, kNe = 1, kLt = 2, kGe = 3, kLo = 4, kHs = 5, kBbit0 = 6, kBbit1 = 7;
}
uint32_t Brcc(uint32_t row, uint32_t b, uint32_t c, int32_t offset, bool delay = false);
uint32_t BrccU6(uint32_t row, uint32_t b, uint32_t u6, int32_t offset, bool delay = false);

// 16-bit instructions, placed in bits 31..16 of the word.
namespace s16 {
// Major 15, by i (bits 20..16).
constexpr uint8_t kJumps = 0, kSub = 2, kAnd = 4, kMpyw = 9, kTst = 11, kMpy = 12, kNeg = 19, kAslm = 24;
constexpr uint8_t kTrap = 30, kSwiBrk = 31;
// Major 15, i = 0, by c (bits 23..21); c = 7 selects by b.
constexpr uint8_t kJ = 0, kJD = 1, kJl = 2, kSubNe = 6, kZop = 7;
constexpr uint8_t kNop = 0, kSwi = 2, kJeq = 4, kJne = 5, kJBlink = 6, kJBlinkD = 7;
// Major 12 by bits 20..19.
constexpr uint8_t kLdRr = 0, kLdbRr = 1, kLdwRr = 2, kAddRr = 3;
// Major 24 by bits 23..21.
constexpr uint8_t kLdSp = 0, kStSp = 2, kAddSp = 4, kArithSp = 5, kPopLeave = 6, kPushEnter = 7;
// push_s and pop_s: the register by bits 20..16.
constexpr uint8_t kStackB = 1, kStackBlink = 17;
} // namespace s16

uint32_t Gen16(uint32_t i, uint32_t b, uint32_t c);
uint32_t Jump16(uint32_t c_select, uint32_t b);
uint32_t Zop16(uint32_t b_select);
uint32_t Trap16(uint32_t major15_i, uint32_t u6);
uint32_t Rrr16(uint32_t op, uint32_t a, uint32_t b, uint32_t c);
// Majors 16 to 22: op c, [b, u5] (u5 as encoded, before scaling).
uint32_t Mem16(uint32_t major, uint32_t c, uint32_t b, uint32_t u5);
uint32_t Sp16(uint32_t op, uint32_t b, uint32_t u5);
uint32_t PushPop16(bool push, uint32_t which, uint32_t b);
uint32_t EnterLeave16(bool enter, uint32_t count, bool blink, bool bit26 = false);
// mov_s g, h and ld_s r0-r3, [h, offset] (major 8; second-generation h).
uint32_t MovGH16(uint32_t g, uint32_t h);
uint32_t LdH16(uint32_t r, uint32_t h, uint32_t offset);
// Major 14 high-register forms by selector (bit 18 as the third selector bit).
uint32_t Hreg16(uint32_t selector, uint32_t b, uint32_t h);
uint32_t Bcc16(uint32_t condition_select, int32_t offset_halfwords);
uint32_t BccShort16(uint32_t condition_row, int32_t offset_halfwords);
uint32_t Bl16(int32_t offset_words);
uint32_t Brcc16(bool ne, uint32_t b, int32_t offset_halfwords);
uint32_t Jli16(bool ei, uint32_t u10);
uint32_t Ldi16(uint32_t b, uint32_t index);

// Mode 0: op a, b, c.
uint32_t Rrr(Op32 op, uint32_t a, uint32_t b, uint32_t c, bool f = false);
// Mode 1: op a, b, u6.
uint32_t Rru6(Op32 op, uint32_t a, uint32_t b, uint32_t u6, bool f = false);
// add reg, reg, 1, the step of most test loops.
uint32_t Inc(uint32_t reg);
// flag 1: halts the core.
uint32_t Halt();
// Mode 2: op b, b, s12.
uint32_t Rs12(Op32 op, uint32_t b, int32_t s12, bool f = false);
// Mode 3: op.q b, b, c.
uint32_t Cond(Op32 op, uint32_t b, uint32_t c, uint32_t q, bool f = false);
// Mode 3 with u6: op.q b, b, u6.
uint32_t CondU6(Op32 op, uint32_t b, uint32_t u6, uint32_t q, bool f = false);
// Single-operand group: op b, c (mode 0) or op b, u6 (mode 1).
uint32_t Sop(uint32_t a_op, uint32_t b, uint32_t c_or_u6, uint32_t mode = 0, bool f = false);
// Zero-operand group: op c (mode 0) or op u6 (mode 1).
uint32_t Zop(uint32_t b_op, uint32_t mode, uint32_t c_or_u6, bool f = false);
// The same in the single-operand group `group` of another major (x5::kSingle, x6::kFSqrt).
uint32_t Sop(Op32 group, uint32_t a_op, uint32_t b, uint32_t c_or_u6, uint32_t mode = 0, bool f = false);
uint32_t Zop(Op32 group, uint32_t b_op, uint32_t mode, uint32_t c_or_u6, bool f = false);

// More of the general-operation group (major 4) and of its single-operand group.
namespace op {
constexpr Op32 kSbc{4, 0x03}, kMin{4, 0x09}, kBset{4, 0x0F}, kBclr{4, 0x10}, kBxor{4, 0x12};
constexpr Op32 kBmsk{4, 0x13}, kAdd1{4, 0x14}, kAdd3{4, 0x16}, kSub1{4, 0x17}, kSub3{4, 0x19};
} // namespace op
namespace sop {
constexpr uint8_t kAsr = 1, kRor = 3, kRrc = 4, kSexw = 6, kExtb = 7, kRlc = 11;
} // namespace sop
namespace x5 {
constexpr Op32 kRorm{5, 3};
} // namespace x5

// The multiplies of major 4 and the multiply, divide and lane groups of major 5 (second
// generation), and the saturating operations of major 5 (first generation).
namespace op {
constexpr Op32 kMpyh{4, 0x1B}, kMpyhu{4, 0x1C}, kMpyu{4, 0x1D}, kMpyuw{4, 0x1F};
} // namespace op
namespace x5 {
constexpr Op32 kDivu{5, 5}, kMacu{5, 15}, kDmpyhu{5, 17}, kDmach{5, 18}, kDmachu{5, 19};
constexpr Op32 kVsub2h{5, 21}, kVaddsub2h{5, 22}, kVsubadd2h{5, 23};
constexpr Op32 kMpydu{5, 25}, kMacd{5, 26}, kMacdu{5, 27}, kVmpy2hu{5, 29}, kVmac2h{5, 30}, kVmac2hu{5, 31};
constexpr Op32 kQmpyhu{5, 49}, kDmpywhu{5, 51}, kQmach{5, 52}, kQmachu{5, 53};
constexpr Op32 kDmacwh{5, 54}, kDmacwhu{5, 55};
constexpr Op32 kVadd4h{5, 56}, kVsub4h{5, 57}, kVaddsub4h{5, 58}, kVsubadd4h{5, 59};
constexpr Op32 kVsub2{5, 61}, kVaddsub{5, 62}, kVsubadd{5, 63};
constexpr Op32 kSubs{5, 7}, kAsls{5, 10}, kAsrs{5, 11}, kAddsdw{5, 40}, kSubsdw{5, 41};
} // namespace x5
namespace x5sop {
constexpr uint8_t kRnd16 = 3, kAbssw = 4, kAbss = 5, kNegsw = 6, kNegs = 7;
} // namespace x5sop

// The fractional and complex multiplies of major 6 (second generation); the complex forms
// need the F bit, which selects them.
namespace x6 {
constexpr Op32 kCmpyhfr{6, 1}, kMpyfr{6, 11}, kMacf{6, 12}, kDivf{6, 16};
} // namespace x6
// The second DSP version's packing and its fractional square root.
namespace x5 {
constexpr Op32 kVpack2hl{5, 41};
} // namespace x5
namespace x5sop {
constexpr uint8_t kSqrtf = 49;
} // namespace x5sop

// enter_s and leave_s with the fp bit (bit 24) as well; `jump` is leave_s's return bit (26).
uint32_t EnterLeaveFp16(bool enter, uint32_t count, bool blink, bool fp, bool jump = false);

// The GP-relative 16-bit forms. Major 25 by op (bits 26..25): ld_s, ldb_s, ldw_s r0, [gp, s9]
// with s9 in units of the access size, 3 add_s r0, gp, s9. Major 10 (code density 2):
// ld_s r1, [gp, s9] and st_s r0, [gp, s9], s9 in words.
namespace gp16 {
constexpr uint8_t kLd = 0, kLdb = 1, kLdw = 2;
} // namespace gp16
uint32_t Gp16(uint32_t op, int32_t s9);
uint32_t GpWord16(bool store, int32_t s9_words);

// Vector instructions: a group and an operation number within it. Element-size codes: 0 8-bit,
// 1 16-bit, 2 32-bit.
struct VecOp {
    uint8_t group;
    uint8_t e;
};
namespace vec {
constexpr uint8_t k8 = 0, k16 = 1, k32 = 2;
// The 32-bit format (major 18).
constexpr VecOp kNop{0, 0}, kAdd{0, 1}, kSub{0, 2}, kAdd1{0, 6}, kMax{0, 40}, kMin{0, 41}, kXor{0, 59};
constexpr VecOp kAddR{1, 0}, kFsAddR{1, 20}, kMov1R{1, 51}, kMov1Field{1, 53}, kMpyR{1, 55};
constexpr VecOp kAddU{2, 1}, kMov1U{2, 24}, kMovU{2, 47};
constexpr VecOp kAsr{4, 1}, kFfs{4, 7}, kFls{4, 8}, kSl{4, 11}, kMov{4, 17}, kNorm{4, 18};
constexpr VecOp kPmovspR{5, 6}, kLdR{5, 32}, kStR{5, 34}, kMovR{5, 36};
constexpr VecOp kMpy{6, 0}, kFsAdd{7, 0}, kPand{7, 7}, kLdV{7, 16}, kStV{7, 18}, kPnumset{7, 20};
constexpr VecOp kPsetall{7, 21}, kPclrall{7, 22}, kPnot{7, 25};
// The long format's forms.
constexpr uint8_t kRegisterForm = 0, kImm16 = 1, kImm32 = 2, kIllegalForm = 3;
} // namespace vec
// Major 18: op a, b, c (vector or core registers, or u5 in c, by the operation).
uint32_t Vec(VecOp op, uint32_t size, uint32_t a, uint32_t b, uint32_t c);
// Major 19, register forms: op b, b, c under `predicate`.
uint32_t VecReg(VecOp op, uint32_t size, uint32_t b, uint32_t c, uint32_t predicate);
// Major 19 with an immediate (form kImm16 or kImm32): op a, b, imm under `predicate`.
uint32_t VecImm(uint32_t form, VecOp op, uint32_t size, uint32_t a, uint32_t b, uint32_t predicate);

} // namespace kestro::test

#endif
