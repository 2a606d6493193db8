#ifndef KESTRO_SRC_TRANSLATE_NATIVE_X86ASSEMBLER_H
#define KESTRO_SRC_TRANSLATE_NATIVE_X86ASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace kestro::translate::native {

// The x86-64 registers by their encoding.
enum Reg : uint8_t {
    kRax,
    kRcx,
    kRdx,
    kRbx,
    kRsp,
    kRbp,
    kRsi,
    kRdi,
    kR8,
    kR9,
    kR10,
    kR11,
    kR12,
    kR13,
    kR14,
    kR15,
};

// The condition codes of jcc, setcc and cmovcc.
enum Cond : uint8_t {
    kOverflow = 0x0,
    kNoOverflow = 0x1,
    kBelow = 0x2,
    kAboveOrEqual = 0x3,
    kEqual = 0x4,
    kNotEqual = 0x5,
    kBelowOrEqual = 0x6,
    kAbove = 0x7,
    kSign = 0x8,
    kNoSign = 0x9,
    kLess = 0xc,
    kGreaterOrEqual = 0xd,
    kLessOrEqual = 0xe,
    kGreater = 0xf,
};

constexpr Cond Invert(Cond cond) {
    return static_cast<Cond>(cond ^ 1);
}

// A memory operand: [base + index + displacement]; rsp, which cannot be an index, for none.
struct Mem {
    Reg base;
    int32_t disp = 0;
    Reg index = kRsp;
    // The index times 1 << scale.
    uint8_t scale = 0;
};

// The arithmetic group of two operands, by the /digit of its immediate forms.
enum Alu : uint8_t {
    kAddOp = 0,
    kOrOp = 1,
    kAdcOp = 2,
    kSbbOp = 3,
    kAndOp = 4,
    kSubOp = 5,
    kXorOp = 6,
    kCmpOp = 7
};

// The shift and rotate group, by its /digit.
enum Shift : uint8_t { kRol = 0, kRor = 1, kRcr = 3, kShl = 4, kShr = 5, kSar = 7 };

// Only the encodings the first tier's code needs. 32-bit operations unless named 64; every
// 32-bit write clears the register's upper half, as the processor does.
class X86Assembler {
public:
    using Label = uint32_t;

    Label NewLabel();
    void Bind(Label label);
    // Fills in every jump to a label; false when a label was used but never bound.
    bool Finish();
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }
    // Where the label bound last was placed: code may arrive there from elsewhere.
    size_t last_bound() const { return last_bound_; }

    void MovRR(Reg dst, Reg src);
    void MovRR64(Reg dst, Reg src);
    void MovRI(Reg dst, uint32_t value);
    void MovRI64(Reg dst, uint64_t value);
    void Load32(Reg dst, Mem src);
    void Load64(Reg dst, Mem src);
    // dst = the address of src, 32 bits: an addition that leaves the flags alone.
    void Lea(Reg dst, Mem src);
    void Store32(Mem dst, Reg src);
    void Store64(Mem dst, Reg src);
    void Store16(Mem dst, Reg src);
    void Store8(Mem dst, Reg src);
    void Store32I(Mem dst, uint32_t value);
    void Store8I(Mem dst, uint8_t value);
    // Loads of a byte or half, zero- or sign-extended into a 32-bit register.
    void LoadZx8(Reg dst, Mem src);
    void LoadSx8(Reg dst, Mem src);
    void LoadZx16(Reg dst, Mem src);
    void LoadSx16(Reg dst, Mem src);
    // The extensions of a register's low byte or half.
    void Zx8(Reg dst, Reg src);
    void Sx8(Reg dst, Reg src);
    void Zx16(Reg dst, Reg src);
    void Sx16(Reg dst, Reg src);
    void Sx32To64(Reg dst, Reg src);

    void AluRR(Alu op, Reg dst, Reg src);
    void AluRR64(Alu op, Reg dst, Reg src);
    void AluRI(Alu op, Reg dst, uint32_t value);
    void AluRI64(Alu op, Reg dst, int32_t value);
    void AluRM(Alu op, Reg dst, Mem src);
    void AluRM64(Alu op, Reg dst, Mem src);
    void AddM64R(Mem dst, Reg src);
    void CmpM8I(Mem dst, uint8_t value);
    void CmpM32I(Mem dst, uint32_t value);
    void TestRR(Reg a, Reg b);
    void TestRR64(Reg a, Reg b);
    void TestRI(Reg a, uint32_t value);
    void TestRI64(Reg a, int32_t value);
    // The carry = bit (bit & 31) of a.
    void BtRR(Reg a, Reg bit);

    void ShiftCl(Shift op, Reg dst);
    void ShiftCl64(Shift op, Reg dst);
    void ShiftI(Shift op, Reg dst, uint8_t amount);
    void ShiftI64(Shift op, Reg dst, uint8_t amount);
    void Not(Reg dst);
    void Neg(Reg dst);
    void Imul(Reg dst, Reg src);
    void Imul64(Reg dst, Reg src);
    void Imul64I(Reg dst, Reg src, int32_t value);
    void ImulI(Reg dst, Reg src, uint32_t value);
    // edx:eax / src: quotient in eax, remainder in edx.
    void Cdq();
    // edx:eax = eax times `src`, unsigned and signed.
    void MulWide(Reg src);
    void ImulWide(Reg src);
    void Cmc();
    void Div(Reg src);
    void Idiv(Reg src);
    void Bsf(Reg dst, Reg src);
    void Bsr(Reg dst, Reg src);
    void Cmov(Cond cond, Reg dst, Reg src);
    void Setcc(Cond cond, Reg dst);
    void SetccM(Cond cond, Mem dst);

    void Jcc(Cond cond, Label label);
    void Jmp(Label label);
    void CallR(Reg target);
    void JmpR(Reg target);
    void Push(Reg reg);
    void Pop(Reg reg);
    void Ret();
    // The eight-byte no-op, nop dword [rax + rax + value]: a mark whose last four bytes say
    // something to code that reads them.
    void Nop8(uint32_t value);

private:
    void Byte(uint8_t value) { bytes_.push_back(value); }
    void Word32(uint32_t value);
    // The REX prefix where one is needed: `wide` for 64 bits, `byte_regs` where a register
    // names its low byte (spl to dil need the prefix to be told from ah to bh).
    void Rex(bool wide, uint8_t reg, uint8_t index, uint8_t base, bool byte_regs = false);
    void ModRmReg(uint8_t reg, uint8_t rm);
    void ModRmMem(uint8_t reg, Mem mem);
    // An instruction of opcode bytes `op` with a register or memory operand.
    void OpRR(std::initializer_list<uint8_t> op, uint8_t reg, uint8_t rm, bool wide = false,
              bool byte_regs = false);
    void OpRM(std::initializer_list<uint8_t> op, uint8_t reg, Mem mem, bool wide = false,
              bool byte_regs = false);
    void Rel32(Label label);

    std::vector<uint8_t> bytes_;
    std::vector<int64_t> labels_;
    size_t last_bound_ = SIZE_MAX;
    // The labels placed at last_bound_.
    std::vector<Label> bound_at_end_;
    // (where the 32-bit displacement is, its label)
    std::vector<std::pair<size_t, Label>> fixups_;
};

} // namespace kestro::translate::native

#endif
