#ifndef KESTRO_TESTS_SUPPORT_ENCODER_H
#define KESTRO_TESTS_SUPPORT_ENCODER_H

#include <cstdint>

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
};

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
} // namespace op

// The single-operand group (sub-operation 0x2F), by a-field.
namespace sop {
constexpr uint8_t kAsl = 0, kLsr = 2, kSexb = 5, kAbs = 9, kNot = 10, kRol = 13, kZeroOperand = 0x3F;
} // namespace sop

// The zero-operand group (a-field 0x3F), by b-field.
namespace zop {
constexpr uint8_t kSleep = 1, kSwi = 2, kSync = 3, kRtie = 4, kBrk = 5, kSeti = 6, kClri = 7, kWevt = 8;
constexpr uint8_t kWlfc = 9, kDsync = 10, kDmb = 11, kUnused = 12;
} // namespace zop

// Mode 0: op a, b, c.
uint32_t Rrr(Op32 op, uint32_t a, uint32_t b, uint32_t c, bool f = false);
// Mode 1: op a, b, u6.
uint32_t Rru6(Op32 op, uint32_t a, uint32_t b, uint32_t u6, bool f = false);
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

} // namespace kestro::test

#endif
