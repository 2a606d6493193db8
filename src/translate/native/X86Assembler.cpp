/*
 * Encodes x86-64 instructions straight into a growing byte buffer, one method per instruction
 * form. Register forms go mostly through OpRR and memory forms through OpRM, which put the REX
 * prefix, opcode bytes and ModRM operand in the order the processor requires; immediates are
 * appended afterwards. Jumps name labels: Rel32 leaves four zero bytes and a fixup, Bind gives the
 * label its offset, and Finish turns the fixups into relative distances. Finish must therefore
 * succeed before the bytes are run.
 */
#include "X86Assembler.h"

namespace kestro::translate::native {

X86Assembler::Label X86Assembler::NewLabel() {
    // -1 marks a label not yet bound; Finish tests for it. The label itself is the index into this
    // table.
    labels_.push_back(-1);
    return static_cast<Label>(labels_.size() - 1);
}

void X86Assembler::Bind(Label label) {
    // A jump to the label placed right after it is left out: the code runs on into it. Labels
    // placed after the jump move back with it, onto the code the jump went to.
    const size_t end = bytes_.size();
    // Bytes were emitted since the last Bind, so the labels remembered from it no longer stand at
    // the end.
    if (last_bound_ != end) {
        bound_at_end_.clear();
    }
    // A jump at offset 20 has its opcode there, its fixup at 21 and ends at 25; binding its target
    // at 25 cuts the buffer back to 20. The 0xe9 test keeps conditional jumps, which are a byte
    // longer, out of this.
    if (end >= 5 && !fixups_.empty() && fixups_.back() == std::pair<size_t, Label>{end - 4, label} &&
        bytes_[end - 5] == 0xe9) {
        fixups_.pop_back();
        bytes_.resize(end - 5);
        for (const Label moved : bound_at_end_) {
            labels_[moved] = static_cast<int64_t>(bytes_.size());
        }
    }
    labels_[label] = static_cast<int64_t>(bytes_.size());
    last_bound_ = bytes_.size();
    bound_at_end_.push_back(label);
}

bool X86Assembler::Finish() {
    for (const auto& [at, label] : fixups_) {
        // Only labels that a jump uses are checked. On failure the fixups stay in the list, though
        // earlier displacements may already be written.
        if (labels_[label] < 0) {
            return false;
        }
        // Relative to the end of the displacement, which ends the instruction.
        const auto rel = static_cast<uint32_t>(labels_[label] - static_cast<int64_t>(at + 4));
        // Little-endian. A displacement at 21 to a label at 40 becomes 40 - 25 = 15; to a label at
        // 0 it becomes -25, stored as e7 ff ff ff.
        for (uint32_t i = 0; i < 4; ++i) {
            bytes_[at + i] = static_cast<uint8_t>(rel >> (8 * i));
        }
    }
    fixups_.clear();
    return true;
}

void X86Assembler::Word32(uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) {
        Byte(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void X86Assembler::Rex(bool wide, uint8_t reg, uint8_t index, uint8_t base, bool byte_regs) {
    const uint8_t rex =
        static_cast<uint8_t>((wide ? 8 : 0) | ((reg & 8) >> 1) | ((index & 8) >> 2) | ((base & 8) >> 3));
    // In byte instructions, numbers 4 to 7 without a REX prefix mean ah, ch, dh and bh. Even an
    // empty prefix, 0x40, makes them spl, bpl, sil and dil.
    if (rex != 0 || (byte_regs && ((reg >= 4 && reg < 8) || (base >= 4 && base < 8)))) {
        Byte(static_cast<uint8_t>(0x40 | rex));
    }
}

void X86Assembler::ModRmReg(uint8_t reg, uint8_t rm) {
    Byte(static_cast<uint8_t>(0xc0 | ((reg & 7) << 3) | (rm & 7)));
}

void X86Assembler::ModRmMem(uint8_t reg, Mem mem) {
    const uint8_t base = mem.base & 7;
    // No displacement byte where it is 0: shorter code, and an address of base and index only
    // is a one-cycle lea on the host. [rbp] and [r13] have no such form (it means an absolute or
    // rip-relative address): they keep a displacement of 0.
    const bool no_disp = mem.disp == 0 && base != kRbp;
    const bool short_disp = mem.disp >= -128 && mem.disp <= 127;
    // Index number 4 cannot be encoded in a SIB byte, so kRsp serves as the mark for no index. r12
    // remains usable, since its fourth bit travels in REX.
    const bool indexed = mem.index != kRsp;
    const uint8_t mod = no_disp ? 0x00 : short_disp ? 0x40 : 0x80;
    Byte(static_cast<uint8_t>(mod | ((reg & 7) << 3) | (indexed ? static_cast<uint8_t>(kRsp) : base)));
    if (indexed) {
        // The scale is a power of two, 0 to 3. With reg 2, base 0, index 1, scale 2 and
        // displacement 16, the bytes are 54 88 10.
        Byte(static_cast<uint8_t>((mem.scale << 6) | ((mem.index & 7) << 3) | base));
    } else if (base == kRsp) {
        // rsp and r12 as a base need the SIB byte: no index.
        Byte(0x24);
    }
    if (no_disp) {
        return;
    }
    if (short_disp) {
        Byte(static_cast<uint8_t>(mem.disp));
    } else {
        Word32(static_cast<uint32_t>(mem.disp));
    }
}

void X86Assembler::OpRR(std::initializer_list<uint8_t> op, uint8_t reg, uint8_t rm, bool wide,
                        bool byte_regs) {
    Rex(wide, reg, 0, rm, byte_regs);
    for (uint8_t b : op) {
        Byte(b);
    }
    ModRmReg(reg, rm);
}

void X86Assembler::OpRM(std::initializer_list<uint8_t> op, uint8_t reg, Mem mem, bool wide, bool byte_regs) {
    // The base is an address register, not a byte register, so Rex is not asked for the byte
    // prefix; only reg can need it, which is tested below.
    Rex(wide, reg, mem.index == kRsp ? 0 : mem.index, mem.base, false);
    // Without a REX prefix already, spl to dil need an empty one.
    const bool extended = (mem.base & 8) != 0 || (mem.index != kRsp && (mem.index & 8) != 0);
    if (byte_regs && reg >= 4 && reg < 8 && !wide && !extended) {
        Byte(0x40);
    }
    for (uint8_t b : op) {
        Byte(b);
    }
    ModRmMem(reg, mem);
}

void X86Assembler::MovRR(Reg dst, Reg src) {
    // Opcode 0x89 writes its reg field into its rm field, hence the swapped operands. As with
    // other 32-bit register writes, the upper half of dst becomes zero.
    OpRR({0x89}, src, dst);
}

void X86Assembler::MovRR64(Reg dst, Reg src) {
    OpRR({0x89}, src, dst, true);
}

void X86Assembler::MovRI(Reg dst, uint32_t value) {
    // Stays a mov even for 0, so the flags survive between a compare and its use.
    Rex(false, 0, 0, dst);
    Byte(static_cast<uint8_t>(0xb8 | (dst & 7)));
    Word32(value);
}

void X86Assembler::MovRI64(Reg dst, uint64_t value) {
    Rex(true, 0, 0, dst);
    Byte(static_cast<uint8_t>(0xb8 | (dst & 7)));
    Word32(static_cast<uint32_t>(value));
    Word32(static_cast<uint32_t>(value >> 32));
}

void X86Assembler::Load32(Reg dst, Mem src) {
    OpRM({0x8b}, dst, src);
}

void X86Assembler::Load64(Reg dst, Mem src) {
    OpRM({0x8b}, dst, src, true);
}

void X86Assembler::Lea(Reg dst, Mem src) {
    // Without the wide bit the sum is cut to 32 bits and zero-extended. No flags change, unlike
    // with an add.
    OpRM({0x8d}, dst, src);
}

void X86Assembler::Store32(Mem dst, Reg src) {
    OpRM({0x89}, src, dst);
}

void X86Assembler::Store64(Mem dst, Reg src) {
    OpRM({0x89}, src, dst, true);
}

void X86Assembler::Store16(Mem dst, Reg src) {
    // The operand-size prefix has to precede REX, which counts only directly before the opcode.
    Byte(0x66);
    OpRM({0x89}, src, dst);
}

void X86Assembler::Store8(Mem dst, Reg src) {
    OpRM({0x88}, src, dst, false, true);
}

void X86Assembler::Store32I(Mem dst, uint32_t value) {
    OpRM({0xc7}, 0, dst);
    Word32(value);
}

void X86Assembler::Store8I(Mem dst, uint8_t value) {
    OpRM({0xc6}, 0, dst);
    Byte(value);
}

void X86Assembler::LoadZx8(Reg dst, Mem src) {
    OpRM({0x0f, 0xb6}, dst, src);
}

void X86Assembler::LoadSx8(Reg dst, Mem src) {
    OpRM({0x0f, 0xbe}, dst, src);
}

void X86Assembler::LoadZx16(Reg dst, Mem src) {
    OpRM({0x0f, 0xb7}, dst, src);
}

void X86Assembler::LoadSx16(Reg dst, Mem src) {
    OpRM({0x0f, 0xbf}, dst, src);
}

void X86Assembler::Zx8(Reg dst, Reg src) {
    // Only the source is a byte register here. Going through OpRR with byte_regs would add a
    // needless prefix for a dst of 4 to 7.
    Rex(false, dst, 0, src, src >= 4 && src < 8);
    Byte(0x0f);
    Byte(0xb6);
    ModRmReg(dst, src);
}

void X86Assembler::Sx8(Reg dst, Reg src) {
    Rex(false, dst, 0, src, src >= 4 && src < 8);
    Byte(0x0f);
    Byte(0xbe);
    ModRmReg(dst, src);
}

void X86Assembler::Zx16(Reg dst, Reg src) {
    OpRR({0x0f, 0xb7}, dst, src);
}

void X86Assembler::Sx16(Reg dst, Reg src) {
    OpRR({0x0f, 0xbf}, dst, src);
}

void X86Assembler::Sx32To64(Reg dst, Reg src) {
    OpRR({0x63}, dst, src, true);
}

void X86Assembler::AluRR(Alu op, Reg dst, Reg src) {
    // The operation number selects the opcode row: 7 gives 0x39 here and 0x3b in AluRM. The
    // immediate forms put the same number in the reg field.
    OpRR({static_cast<uint8_t>(op * 8 + 1)}, src, dst);
}

void X86Assembler::AluRR64(Alu op, Reg dst, Reg src) {
    OpRR({static_cast<uint8_t>(op * 8 + 1)}, src, dst, true);
}

void X86Assembler::AluRI(Alu op, Reg dst, uint32_t value) {
    // test sets the flags as a compare with 0 does, a byte shorter.
    if (op == kCmpOp && value == 0) {
        TestRR(dst, dst);
        return;
    }
    // The processor sign-extends the one-byte immediate, so 0xffffffff fits as -1 while 128 needs
    // the four-byte form.
    const auto wide = static_cast<int32_t>(value);
    if (wide >= -128 && wide <= 127) {
        OpRR({0x83}, op, dst);
        Byte(static_cast<uint8_t>(value));
        return;
    }
    OpRR({0x81}, op, dst);
    Word32(value);
}

void X86Assembler::AluRI64(Alu op, Reg dst, int32_t value) {
    if (value >= -128 && value <= 127) {
        OpRR({0x83}, op, dst, true);
        Byte(static_cast<uint8_t>(value));
        return;
    }
    OpRR({0x81}, op, dst, true);
    Word32(static_cast<uint32_t>(value));
}

void X86Assembler::AluRM(Alu op, Reg dst, Mem src) {
    OpRM({static_cast<uint8_t>(op * 8 + 3)}, dst, src);
}

void X86Assembler::AluRM64(Alu op, Reg dst, Mem src) {
    OpRM({static_cast<uint8_t>(op * 8 + 3)}, dst, src, true);
}

void X86Assembler::AddM64R(Mem dst, Reg src) {
    // Reads, adds and writes back without a lock prefix, so it is not atomic towards other cores.
    OpRM({0x01}, src, dst, true);
}

void X86Assembler::CmpM8I(Mem dst, uint8_t value) {
    OpRM({0x80}, kCmpOp, dst);
    Byte(value);
}

void X86Assembler::CmpM32I(Mem dst, uint32_t value) {
    const auto wide = static_cast<int32_t>(value);
    if (wide >= -128 && wide <= 127) {
        OpRM({0x83}, kCmpOp, dst);
        Byte(static_cast<uint8_t>(value));
        return;
    }
    OpRM({0x81}, kCmpOp, dst);
    Word32(value);
}

void X86Assembler::TestRR(Reg a, Reg b) {
    OpRR({0x85}, b, a);
}

void X86Assembler::TestRR64(Reg a, Reg b) {
    OpRR({0x85}, b, a, true);
}

void X86Assembler::BtRR(Reg a, Reg bit) {
    // The bit goes to the carry flag. The bit number is taken modulo 32 in this register form.
    OpRR({0x0f, 0xa3}, bit, a);
}

void X86Assembler::TestRI(Reg a, uint32_t value) {
    OpRR({0xf7}, 0, a);
    Word32(value);
}

void X86Assembler::TestRI64(Reg a, int32_t value) {
    // The immediate is sign-extended to 64 bits, so a negative value also tests the whole upper
    // half.
    OpRR({0xf7}, 0, a, true);
    Word32(static_cast<uint32_t>(value));
}

void X86Assembler::ShiftCl(Shift op, Reg dst) {
    // The count in cl is taken modulo 32, so 32 shifts by nothing; a count of 0 leaves the flags
    // as they were.
    OpRR({0xd3}, op, dst);
}

void X86Assembler::ShiftCl64(Shift op, Reg dst) {
    OpRR({0xd3}, op, dst, true);
}

void X86Assembler::ShiftI(Shift op, Reg dst, uint8_t amount) {
    if (amount == 1) {
        OpRR({0xd1}, op, dst);
        return;
    }
    OpRR({0xc1}, op, dst);
    Byte(amount);
}

void X86Assembler::ShiftI64(Shift op, Reg dst, uint8_t amount) {
    OpRR({0xc1}, op, dst, true);
    Byte(amount);
}

void X86Assembler::Not(Reg dst) {
    OpRR({0xf7}, 2, dst);
}

void X86Assembler::Neg(Reg dst) {
    OpRR({0xf7}, 3, dst);
}

void X86Assembler::Imul(Reg dst, Reg src) {
    OpRR({0x0f, 0xaf}, dst, src);
}

void X86Assembler::Imul64(Reg dst, Reg src) {
    OpRR({0x0f, 0xaf}, dst, src, true);
}

void X86Assembler::Imul64I(Reg dst, Reg src, int32_t value) {
    OpRR({0x69}, dst, src, true);
    Word32(static_cast<uint32_t>(value));
}

void X86Assembler::ImulI(Reg dst, Reg src, uint32_t value) {
    OpRR({0x69}, dst, src);
    Word32(value);
}

void X86Assembler::Cdq() {
    // Spreads the sign of eax over edx, the upper half of the dividend that Idiv reads.
    Byte(0x99);
}

void X86Assembler::MulWide(Reg src) {
    OpRR({0xf7}, 4, src);
}

void X86Assembler::ImulWide(Reg src) {
    OpRR({0xf7}, 5, src);
}

void X86Assembler::Cmc() {
    Byte(0xf5);
}

void X86Assembler::Div(Reg src) {
    // Divides edx:eax, leaving the quotient in eax and the remainder in edx, so edx must be set
    // first. A zero divisor or a quotient over 32 bits raises a processor exception.
    OpRR({0xf7}, 6, src);
}

void X86Assembler::Idiv(Reg src) {
    // Besides a zero divisor, 0x80000000 divided by -1 faults, as the quotient does not fit.
    OpRR({0xf7}, 7, src);
}

void X86Assembler::Bsf(Reg dst, Reg src) {
    OpRR({0x0f, 0xbc}, dst, src);
}

void X86Assembler::Bsr(Reg dst, Reg src) {
    // Gives the index of the highest set bit, not a count of leading zeros: 0x10 gives 4. For a
    // source of 0 only the zero flag is meaningful.
    OpRR({0x0f, 0xbd}, dst, src);
}

void X86Assembler::Cmov(Cond cond, Reg dst, Reg src) {
    // The upper half of dst is cleared even when the condition fails.
    OpRR({0x0f, static_cast<uint8_t>(0x40 | cond)}, dst, src);
}

void X86Assembler::Setcc(Cond cond, Reg dst) {
    // Writes the low byte alone; the other bits of dst keep their old value.
    OpRR({0x0f, static_cast<uint8_t>(0x90 | cond)}, 0, dst, false, true);
}

void X86Assembler::SetccM(Cond cond, Mem dst) {
    OpRM({0x0f, static_cast<uint8_t>(0x90 | cond)}, 0, dst);
}

void X86Assembler::Rel32(Label label) {
    // Records where the displacement starts, so the label may be bound before or after the jump.
    fixups_.emplace_back(bytes_.size(), label);
    Word32(0);
}

void X86Assembler::Jcc(Cond cond, Label label) {
    Byte(0x0f);
    Byte(static_cast<uint8_t>(0x80 | cond));
    Rel32(label);
}

void X86Assembler::Jmp(Label label) {
    Byte(0xe9);
    Rel32(label);
}

void X86Assembler::CallR(Reg target) {
    OpRR({0xff}, 2, target);
}

void X86Assembler::JmpR(Reg target) {
    OpRR({0xff}, 4, target);
}

void X86Assembler::Push(Reg reg) {
    Rex(false, 0, 0, reg);
    Byte(static_cast<uint8_t>(0x50 | (reg & 7)));
}

void X86Assembler::Pop(Reg reg) {
    Rex(false, 0, 0, reg);
    Byte(static_cast<uint8_t>(0x58 | (reg & 7)));
}

void X86Assembler::Ret() {
    Byte(0xc3);
}

void X86Assembler::Nop8(uint32_t value) {
    // One eight-byte instruction whose last four bytes are an address displacement. The processor
    // never accesses that address, so value rides along as data and execution passes over it.
    for (uint8_t byte : {0x0f, 0x1f, 0x84, 0x00}) {
        Byte(byte);
    }
    Word32(value);
}

} // namespace kestro::translate::native
