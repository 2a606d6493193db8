#include "Encoder.h"

namespace kestro::test {

namespace {

// One piece of a field: `width` bits of the value, starting at value bit `from`, go to
// instruction bit `shift`.
struct Piece {
    uint8_t shift;
    uint8_t width;
    uint8_t from;
};

struct FieldLayout {
    Field field;
    Piece pieces[2];
};

// clang-format off
constexpr FieldLayout kLayouts[] = {
    {Field::Major,   {{27, 5, 0}, {0, 0, 0}}},
    {Field::SubOp,   {{16, 6, 0}, {0, 0, 0}}},
    {Field::Mode,    {{22, 2, 0}, {0, 0, 0}}},
    {Field::F,       {{15, 1, 0}, {0, 0, 0}}},
    {Field::A,       {{ 0, 6, 0}, {0, 0, 0}}},
    {Field::B,       {{24, 3, 0}, {12, 3, 3}}},
    {Field::C,       {{ 6, 6, 0}, {0, 0, 0}}},
    {Field::S12,     {{ 6, 6, 0}, {0, 6, 6}}},
    {Field::Q,       {{ 0, 5, 0}, {0, 0, 0}}},
    {Field::CondImm, {{ 5, 1, 0}, {0, 0, 0}}},
};
// clang-format on

uint32_t Header(Op32 op, uint32_t mode, bool f) {
    return Place(Field::Major, op.major) | Place(Field::SubOp, op.sub_op) | Place(Field::Mode, mode) |
           Place(Field::F, f);
}

} // namespace

uint32_t Place(Field field, uint32_t value) {
    for (const FieldLayout& layout : kLayouts) {
        if (layout.field != field) {
            continue;
        }
        uint32_t word = 0;
        for (const Piece& piece : layout.pieces) {
            if (piece.width != 0) {
                word |= ((value >> piece.from) & ((1u << piece.width) - 1)) << piece.shift;
            }
        }
        return word;
    }
    return 0;
}

uint32_t Rrr(Op32 op, uint32_t a, uint32_t b, uint32_t c, bool f) {
    return Header(op, 0, f) | Place(Field::A, a) | Place(Field::B, b) | Place(Field::C, c);
}

uint32_t Rru6(Op32 op, uint32_t a, uint32_t b, uint32_t u6, bool f) {
    return Header(op, 1, f) | Place(Field::A, a) | Place(Field::B, b) | Place(Field::C, u6);
}

uint32_t Rs12(Op32 op, uint32_t b, int32_t s12, bool f) {
    return Header(op, 2, f) | Place(Field::B, b) | Place(Field::S12, static_cast<uint32_t>(s12));
}

uint32_t Cond(Op32 op, uint32_t b, uint32_t c, uint32_t q, bool f) {
    return Header(op, 3, f) | Place(Field::B, b) | Place(Field::C, c) | Place(Field::Q, q);
}

uint32_t CondU6(Op32 op, uint32_t b, uint32_t u6, uint32_t q, bool f) {
    return Header(op, 3, f) | Place(Field::B, b) | Place(Field::C, u6) | Place(Field::Q, q) |
           Place(Field::CondImm, 1);
}

uint32_t Sop(uint32_t a_op, uint32_t b, uint32_t c_or_u6, uint32_t mode, bool f) {
    return Header(op::kSingle, mode, f) | Place(Field::A, a_op) | Place(Field::B, b) |
           Place(Field::C, c_or_u6);
}

uint32_t Zop(uint32_t b_op, uint32_t mode, uint32_t c_or_u6, bool f) {
    return Sop(sop::kZeroOperand, b_op, c_or_u6, mode, f);
}

} // namespace kestro::test
