/*
 * Builds instruction words for tests out of named bit fields. Each encoder names its fields and
 * values; Place finds the bit positions in kLayouts and Word ORs the pieces together, so a field's
 * position is written down once. The 32-bit forms with a mode start from Header, while the 16-bit
 * forms occupy bits 31..16 and leave the low half zero, as TargetCode::Short expects. Ranges are
 * not checked: a value too wide for its field silently loses its high bits.
 */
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

// Pieces left out of an entry are zero-initialised, and a width of 0 marks them unused. VecE needs
// all three.
struct FieldLayout {
    Field field;
    Piece pieces[3];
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
    {Field::LdZz,    {{ 7, 2, 0}}},
    {Field::LdX,     {{ 6, 1, 0}}},
    {Field::LdAa,    {{ 9, 2, 0}}},
    {Field::LdDi,    {{11, 1, 0}}},
    {Field::S9,      {{16, 8, 0}, {15, 1, 8}}},
    {Field::StZz,    {{ 1, 2, 0}}},
    {Field::StAa,    {{ 3, 2, 0}}},
    {Field::StDi,    {{ 5, 1, 0}}},
    {Field::StImm,   {{ 0, 1, 0}}},
    {Field::BccOffset,  {{17, 10, 1}, {6, 10, 11}}},
    {Field::BlOffset,   {{18,  9, 2}, {6, 10, 11}}},
    {Field::BFar,       {{ 0,  4, 21}}},
    {Field::BrccOffset, {{17,  7, 1}, {15, 1, 8}}},
    {Field::BrccRow, {{ 0, 3, 0}}},
    {Field::BrccU6,  {{ 4, 1, 0}}},
    {Field::Delay,   {{ 5, 1, 0}}},
    {Field::Bit16,   {{16, 1, 0}}},
    {Field::Bit17,   {{17, 1, 0}}},
    {Field::B16,     {{24, 3, 0}}},
    {Field::C16,     {{21, 3, 0}}},
    {Field::A16,     {{16, 3, 0}}},
    {Field::U5,      {{16, 5, 0}}},
    {Field::Sel,     {{19, 2, 0}}},
    {Field::Bit18,   {{18, 1, 0}}},
    {Field::Bit19,   {{19, 1, 0}}},
    {Field::Bit20,   {{20, 1, 0}}},
    {Field::Bit23,   {{23, 1, 0}}},
    {Field::Bit24,   {{24, 1, 0}}},
    {Field::Bit25,   {{25, 1, 0}}},
    {Field::Bit26,   {{26, 1, 0}}},
    {Field::H16,     {{21, 3, 0}, {16, 2, 3}}},
    {Field::G16,     {{24, 3, 0}, {19, 2, 3}}},
    {Field::Off6,    {{16, 6, 0}}},
    {Field::Off9,    {{16, 9, 0}}},
    {Field::Off11,   {{16, 11, 0}}},
    {Field::U10,     {{16, 10, 0}}},
    {Field::Imm7,    {{16, 7, 0}}},
    {Field::Imm8,    {{16, 8, 0}}},
    {Field::U6Hi,    {{21, 6, 0}}},
    {Field::Cond3,   {{22, 3, 0}}},
    {Field::Op2Hi,   {{25, 2, 0}}},
    {Field::Hi4,     {{20, 4, 0}}},
    {Field::VecA,    {{ 0, 5, 0}}},
    {Field::VecB,    {{24, 3, 0}, {12, 2, 3}}},
    {Field::VecC,    {{ 6, 5, 0}}},
    {Field::VecGroup, {{16, 3, 0}}},
    {Field::VecE,    {{15, 1, 0}, {19, 4, 1}, {14, 1, 5}}},
    {Field::VecSize, {{11, 1, 0}, {5, 1, 1}}},
    {Field::VecELow, {{15, 1, 0}, {19, 2, 1}}},
    {Field::VecForm, {{22, 1, 0}, {21, 1, 1}}},
    {Field::VecPred, {{ 5, 1, 0}, {11, 1, 1}, {14, 1, 2}}},
};
// clang-format on

uint32_t Header(Op32 op, uint32_t mode, bool f) {
    // The mode tells how the operands are read: 0 for three registers, 1 for a u6, 2 for an s12
    // and 3 for a conditional form.
    return Place(Field::Major, op.major) | Place(Field::SubOp, op.sub_op) | Place(Field::Mode, mode) |
           Place(Field::F, f);
}

} // namespace

// Scatters the value over the field's pieces: B = 13 puts its low bits 5 at bit 24 and its high
// bits 1 at bit 12. A field without an entry in kLayouts gives 0, so a new Field needs a row
// there.
uint32_t Place(Field field, uint32_t value) {
    for (const FieldLayout& layout : kLayouts) {
        if (layout.field != field) {
            continue;
        }
        uint32_t word = 0;
        for (const Piece& piece : layout.pieces) {
            if (piece.width != 0) {
                // Masking each piece is what lets negative values through in two's complement: S9
                // = -1 gives 0xFF at bit 16 and 1 at bit 15, together 0x00FF8000.
                word |= ((value >> piece.from) & ((1u << piece.width) - 1)) << piece.shift;
            }
        }
        return word;
    }
    return 0;
}

uint32_t Word(std::initializer_list<Set> sets) {
    uint32_t word = 0;
    for (const Set& set : sets) {
        // Since the parts are ORed, their order is free, but naming a field twice would mix both
        // values instead of replacing the first.
        word |= Place(set.field, set.value);
    }
    return word;
}

namespace {

// Conversion wraps modulo 2^32, so -4 becomes 0xFFFFFFFC and Place can cut the low bits from it.
uint32_t U(int32_t value) {
    return static_cast<uint32_t>(value);
}

// The register code of r0-r3 and r12-r15 in the 3-bit fields of the 16-bit formats.
uint32_t Code(uint32_t reg) {
    // Maps r12 to 4 and r15 to 7. Other registers have no code and are not rejected: r4 would come
    // out the same as r12.
    return reg >= 12 ? reg - 8 : reg;
}

uint32_t LoadStoreBase(uint32_t b) {
    return Place(Field::B, b);
}

} // namespace

// The offset is taken as given, from -256 to 255.
uint32_t Ld(Access access, uint32_t a, uint32_t b, int32_t s9) {
    return Word({{Field::Major, 2},
                 {Field::LdZz, access.zz},
                 {Field::LdX, access.x},
                 {Field::LdAa, access.aa},
                 {Field::LdDi, access.di},
                 {Field::S9, U(s9)},
                 {Field::A, a}}) |
           LoadStoreBase(b);
}

uint32_t LdRr(Access access, uint32_t a, uint32_t b, uint32_t c) {
    // Without an offset the access bits move: zz and x join the sub-operation, aa takes the mode
    // bits and di the F bit. With zz = 2 and x = 1 the sub-operation is 0x30 | 4 | 1 = 0x35.
    return Word({{Field::Major, 4},
                 {Field::SubOp, 0x30u | access.zz << 1 | access.x},
                 {Field::Mode, access.aa},
                 {Field::F, access.di},
                 {Field::A, a},
                 {Field::C, c}}) |
           LoadStoreBase(b);
}

uint32_t St(Access access, uint32_t c, uint32_t b, int32_t s9) {
    // The store form has no place for access.x, which is ignored.
    return Word({{Field::Major, 3},
                 {Field::StZz, access.zz},
                 {Field::StAa, access.aa},
                 {Field::StDi, access.di},
                 {Field::S9, U(s9)},
                 {Field::C, c}}) |
           LoadStoreBase(b);
}

uint32_t StImm(Access access, int32_t s6, uint32_t b, int32_t s9) {
    // The constant travels in the C field, where a register would be, and bit 0 marks it as a
    // constant; -1 is stored as 0x3F.
    return St(access, U(s6), b, s9) | Place(Field::StImm, 1);
}

// The offset is in bytes and its bit 0 is dropped, so it must be even. Bits 1 to 10 go to bit 17
// and bits 11 to 20 to bit 6; an offset of 8 sets 4 << 17.
uint32_t Bcc(int32_t offset, uint32_t q, bool delay) {
    return Word({{Field::Major, 0}, {Field::BccOffset, U(offset)}, {Field::Q, q}, {Field::Delay, delay}});
}

// Bit 16 marks the unconditional form. Offset bits 21 to 24 use the low bits that hold q in Bcc,
// which extends the reach to 25 bits.
uint32_t B(int32_t offset, bool delay) {
    return Word({{Field::Major, 0},
                 {Field::Bit16, 1},
                 {Field::BccOffset, U(offset)},
                 {Field::BFar, U(offset)},
                 {Field::Delay, delay}});
}

// The low offset piece starts at value bit 2, so offsets must be multiples of 4; bit 17 stays free
// for Bl to set.
uint32_t Blcc(int32_t offset, uint32_t q, bool delay) {
    return Word({{Field::Major, 1}, {Field::BlOffset, U(offset)}, {Field::Q, q}, {Field::Delay, delay}});
}

// As with B, giving up the condition makes room for four more offset bits.
uint32_t Bl(int32_t offset, bool delay) {
    return Word({{Field::Major, 1},
                 {Field::Bit17, 1},
                 {Field::BlOffset, U(offset)},
                 {Field::BFar, U(offset)},
                 {Field::Delay, delay}});
}

// Shares major 1 with Blcc and Bl; bit 16 sets it apart. The offset has nine bits with bit 0
// dropped, so it runs from -256 to 254.
uint32_t Brcc(uint32_t row, uint32_t b, uint32_t c, int32_t offset, bool delay) {
    return Word({{Field::Major, 1},
                 {Field::Bit16, 1},
                 {Field::BrccRow, row},
                 {Field::C, c},
                 {Field::BrccOffset, U(offset)},
                 {Field::Delay, delay}}) |
           Place(Field::B, b);
}

uint32_t BrccU6(uint32_t row, uint32_t b, uint32_t u6, int32_t offset, bool delay) {
    // Bit 4 turns the C field from a register number into a constant of 0 to 63.
    return Brcc(row, b, u6, offset, delay) | Place(Field::BrccU6, 1);
}

uint32_t Gen16(uint32_t i, uint32_t b, uint32_t c) {
    return Word({{Field::Major, 15}, {Field::U5, i}, {Field::B16, Code(b)}, {Field::C16, Code(c)}});
}

// c_select is an operation, not a register, so it must not go through Code.
uint32_t Jump16(uint32_t c_select, uint32_t b) {
    return Word(
        {{Field::Major, 15}, {Field::U5, s16::kJumps}, {Field::B16, Code(b)}, {Field::C16, c_select}});
}

// One level deeper than Jump16: the C field holds kZop and the B field picks the operation.
uint32_t Zop16(uint32_t b_select) {
    return Word(
        {{Field::Major, 15}, {Field::U5, s16::kJumps}, {Field::B16, b_select}, {Field::C16, s16::kZop}});
}

uint32_t Trap16(uint32_t major15_i, uint32_t u6) {
    // The six-bit constant covers bits 26..21, the place of both register fields.
    return Word({{Field::Major, 15}, {Field::U5, major15_i}, {Field::U6Hi, u6}});
}

uint32_t Rrr16(uint32_t op, uint32_t a, uint32_t b, uint32_t c) {
    return Word({{Field::Major, 12},
                 {Field::Sel, op},
                 {Field::A16, Code(a)},
                 {Field::B16, Code(b)},
                 {Field::C16, Code(c)}});
}

// The u5 goes in unscaled; a caller with a byte offset has to divide by the access size where the
// format wants that.
uint32_t Mem16(uint32_t major, uint32_t c, uint32_t b, uint32_t u5) {
    return Word({{Field::Major, major}, {Field::C16, Code(c)}, {Field::B16, Code(b)}, {Field::U5, u5}});
}

uint32_t Sp16(uint32_t op, uint32_t b, uint32_t u5) {
    return Word({{Field::Major, 24}, {Field::C16, op}, {Field::B16, Code(b)}, {Field::U5, u5}});
}

// Here the u5 field selects what is pushed or popped instead of holding an offset.
uint32_t PushPop16(bool push, uint32_t which, uint32_t b) {
    return Sp16(push ? s16::kPushEnter : s16::kPopLeave, b, which);
}

// Shares its operations with PushPop16 but uses the B field for flags. The count sits one bit up,
// leaving bit 16 clear: 3 is stored as 6.
uint32_t EnterLeave16(bool enter, uint32_t count, bool blink, bool bit26) {
    return Word({{Field::Major, 24},
                 {Field::C16, enter ? s16::kPushEnter : s16::kPopLeave},
                 {Field::U5, count << 1},
                 {Field::Bit25, blink},
                 {Field::Bit26, bit26}});
}

// Both numbers are full five-bit registers, split in two, so Code is not applied; h = 13 puts 5 at
// bit 21 and 1 at bit 16.
uint32_t MovGH16(uint32_t g, uint32_t h) {
    return Word({{Field::Major, 8}, {Field::G16, g}, {Field::H16, h}});
}

// r has two bits, and the offset must be a multiple of 4 up to 28. An offset of 20 puts 1 in bit
// 26 and 1 in Sel, whose mask removes the bit already sent to 26.
uint32_t LdH16(uint32_t r, uint32_t h, uint32_t offset) {
    return Word({{Field::Major, 8},
                 {Field::Bit18, 1},
                 {Field::H16, h},
                 {Field::Bit24, r & 1},
                 {Field::Bit25, r >> 1},
                 {Field::Bit26, offset >> 4},
                 {Field::Sel, offset >> 2}});
}

// The three-bit selector is split: 5 puts 1 in Sel and 1 in bit 18.
uint32_t Hreg16(uint32_t selector, uint32_t b, uint32_t h) {
    return Word({{Field::Major, 14},
                 {Field::Sel, selector},
                 {Field::Bit18, selector >> 2},
                 {Field::B16, Code(b)},
                 {Field::H16, h}});
}

// The caller passes halfwords, so a byte distance of -2 is -1. Selector 3 belongs to BccShort16.
uint32_t Bcc16(uint32_t condition_select, int32_t offset_halfwords) {
    return Word({{Field::Major, 30}, {Field::Op2Hi, condition_select}, {Field::Off9, U(offset_halfwords)}});
}

// The condition row takes three bits from the offset, leaving -32 to 31 halfwords.
uint32_t BccShort16(uint32_t condition_row, int32_t offset_halfwords) {
    return Word({{Field::Major, 30},
                 {Field::Op2Hi, 3},
                 {Field::Cond3, condition_row},
                 {Field::Off6, U(offset_halfwords)}});
}

// Counts in words: eleven bits reach from -1024 to 1023, or -4096 to 4092 bytes.
uint32_t Bl16(int32_t offset_words) {
    return Word({{Field::Major, 31}, {Field::Off11, U(offset_words)}});
}

// The seven-bit offset reaches from -64 to 63 halfwords.
uint32_t Brcc16(bool ne, uint32_t b, int32_t offset_halfwords) {
    return Word(
        {{Field::Major, 29}, {Field::Bit23, ne}, {Field::B16, Code(b)}, {Field::Imm7, U(offset_halfwords)}});
}

uint32_t Jli16(bool ei, uint32_t u10) {
    return Word({{Field::Major, 11}, {Field::Bit26, ei}, {Field::U10, u10}});
}

// The seven-bit index is split around bit 19, which is set here and clear in GpWord16, the other
// user of major 10. Index 10 puts 2 at bit 16 and 1 at bit 20.
uint32_t Ldi16(uint32_t b, uint32_t index) {
    return Word({{Field::Major, 10},
                 {Field::Bit19, 1},
                 {Field::B16, Code(b)},
                 {Field::A16, index},
                 {Field::Hi4, index >> 3}});
}

uint32_t Rrr(Op32 op, uint32_t a, uint32_t b, uint32_t c, bool f) {
    return Header(op, 0, f) | Place(Field::A, a) | Place(Field::B, b) | Place(Field::C, c);
}

uint32_t Rru6(Op32 op, uint32_t a, uint32_t b, uint32_t u6, bool f) {
    return Header(op, 1, f) | Place(Field::A, a) | Place(Field::B, b) | Place(Field::C, u6);
}

uint32_t Inc(uint32_t reg) {
    return Rru6(op::kAdd, reg, reg, 1);
}

uint32_t Halt() {
    return Rru6(op::kFlag, 0, 0, 1);
}

// The constant fills both the C and the A field, so there is no separate a operand: 100 is stored
// as 36 at bit 6 and 1 at bit 0.
uint32_t Rs12(Op32 op, uint32_t b, int32_t s12, bool f) {
    return Header(op, 2, f) | Place(Field::B, b) | Place(Field::S12, static_cast<uint32_t>(s12));
}

// The condition occupies the low five bits, where the A field would be, so this form has no a. Bit
// 5 stays clear to mark c as a register.
uint32_t Cond(Op32 op, uint32_t b, uint32_t c, uint32_t q, bool f) {
    return Header(op, 3, f) | Place(Field::B, b) | Place(Field::C, c) | Place(Field::Q, q);
}

uint32_t CondU6(Op32 op, uint32_t b, uint32_t u6, uint32_t q, bool f) {
    return Header(op, 3, f) | Place(Field::B, b) | Place(Field::C, u6) | Place(Field::Q, q) |
           Place(Field::CondImm, 1);
}

// The A field carries the operation, and the mode decides whether the last operand is a register
// or a u6.
uint32_t Sop(uint32_t a_op, uint32_t b, uint32_t c_or_u6, uint32_t mode, bool f) {
    return Header(op::kSingle, mode, f) | Place(Field::A, a_op) | Place(Field::B, b) |
           Place(Field::C, c_or_u6);
}

// Nests once more: the A field says kZeroOperand and the B field then names the operation.
uint32_t Zop(uint32_t b_op, uint32_t mode, uint32_t c_or_u6, bool f) {
    return Sop(sop::kZeroOperand, b_op, c_or_u6, mode, f);
}

// The same layout for an operation group other than op::kSingle.
uint32_t Sop(Op32 group, uint32_t a_op, uint32_t b, uint32_t c_or_u6, uint32_t mode, bool f) {
    return Header(group, mode, f) | Place(Field::A, a_op) | Place(Field::B, b) | Place(Field::C, c_or_u6);
}

uint32_t Zop(Op32 group, uint32_t b_op, uint32_t mode, uint32_t c_or_u6, bool f) {
    return Sop(group, sop::kZeroOperand, b_op, c_or_u6, mode, f);
}

// Adds bit 24, the one bit of the old B field that EnterLeave16 leaves clear; jump is passed on as
// its bit 26.
uint32_t EnterLeaveFp16(bool enter, uint32_t count, bool blink, bool fp, bool jump) {
    return EnterLeave16(enter, count, blink, jump) | Place(Field::Bit24, fp);
}

// The offset goes in unscaled, in whatever unit the chosen op counts.
uint32_t Gp16(uint32_t op, int32_t s9) {
    return Word({{Field::Major, 25}, {Field::Op2Hi, op}, {Field::Off9, U(s9)}});
}

uint32_t GpWord16(bool store, int32_t s9_words) {
    // The offset's low three bits sit in 18..16, its high six in 26..21.
    return Word({{Field::Major, 10},
                 {Field::Bit20, store},
                 {Field::A16, U(s9_words)},
                 {Field::U6Hi, U(s9_words) >> 3}});
}

// All of op.e fits in this format: bit 0 at 15, bits 1 to 4 at 19 and bit 5 at 14. VecB therefore
// stops at bit 13.
uint32_t Vec(VecOp op, uint32_t size, uint32_t a, uint32_t b, uint32_t c) {
    return Word({{Field::Major, 18},
                 {Field::VecGroup, op.group},
                 {Field::VecE, op.e},
                 {Field::VecSize, size},
                 {Field::VecA, a},
                 {Field::VecB, b},
                 {Field::VecC, c}});
}

namespace {

// The long format carries the operation's high bits and the element size in the field that
// names no register: a for the register forms, c for the immediate forms.
uint32_t Carrier(VecOp op, uint32_t size) {
    // Holds bits 3 to 5 of op.e below the size; the low three go through VecELow. For e = 0x2A and
    // size 2 this is 5 | 16 = 21.
    return (op.e >> 3 & 7) | (size & 3) << 3;
}

} // namespace

// The predicate occupies bits 5, 11 and 14, which Vec uses for the size and the top bit of op.e;
// that is why Carrier has to take those over.
uint32_t VecReg(VecOp op, uint32_t size, uint32_t b, uint32_t c, uint32_t predicate) {
    return Word({{Field::Major, 19},
                 {Field::VecForm, vec::kRegisterForm},
                 {Field::VecGroup, op.group},
                 {Field::VecELow, op.e},
                 {Field::VecA, Carrier(op, size)},
                 {Field::VecB, b},
                 {Field::VecC, c},
                 {Field::VecPred, predicate}});
}

// The c field is taken by Carrier, so a is free to name a register; the caller's form tells how
// the instruction is read.
uint32_t VecImm(uint32_t form, VecOp op, uint32_t size, uint32_t a, uint32_t b, uint32_t predicate) {
    return Word({{Field::Major, 19},
                 {Field::VecForm, form},
                 {Field::VecGroup, op.group},
                 {Field::VecELow, op.e},
                 {Field::VecC, Carrier(op, size)},
                 {Field::VecA, a},
                 {Field::VecB, b},
                 {Field::VecPred, predicate}});
}

} // namespace kestro::test
