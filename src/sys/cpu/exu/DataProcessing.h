// The data-processing opcodes the interpreter executes itself: arithmetic, logic, moves, shifts,
// bit operations, compares, set-on-condition and the 32x32 multiplies. Every result is defined
// for every operand: shift amounts are reduced before they reach a host shift and signed
// arithmetic is done in 64 bits or on unsigned words, so no target value is host UB.
#ifndef KESTRO_SRC_SYS_CPU_EXU_DATAPROCESSING_H
#define KESTRO_SRC_SYS_CPU_EXU_DATAPROCESSING_H

#include <bit>
#include <cstdint>

#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/State.h"

namespace kestro::sys::cpu::exu::dp {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

inline uint8_t Bit(uint32_t value, uint32_t n) {
    return static_cast<uint8_t>((value >> n) & 1);
}

inline void SetZN(State& s, uint32_t r) {
    s.Z = r == 0;
    s.N = static_cast<char>(Bit(r, 31));
}

// r = a + b: C is the carry out, V the signed overflow. Inline always: the lean loops run it
// per instruction, and a call there costs more than the flags.
[[gnu::always_inline]] inline void SetAddFlags(State& s, uint32_t a, uint32_t b, uint32_t r) {
    SetZN(s, r);
    s.C = r < a;
    s.V = static_cast<char>(Bit((a ^ r) & (b ^ r), 31));
}

// r = a - b: C is the borrow, V the signed overflow.
[[gnu::always_inline]] inline void SetSubFlags(State& s, uint32_t a, uint32_t b, uint32_t r) {
    SetZN(s, r);
    s.C = a < b;
    s.V = static_cast<char>(Bit((a ^ b) & (a ^ r), 31));
}

inline void SetCompareFlags(State& s, uint32_t a, uint32_t b) {
    SetSubFlags(s, a, b, a - b);
}

inline int32_t Signed(uint32_t v) {
    return static_cast<int32_t>(v);
}

// Arithmetic shift right for any amount below 32, without relying on the host's signed shift.
inline uint32_t Asr(uint32_t v, uint32_t s) {
    const uint32_t sign = 0u - (v >> 31);
    return s == 0 ? v : (v >> s) | (sign << (32 - s));
}

// xbfu: the field of `a` at bit b[4:0], b[9:5] + 1 bits wide.
inline uint32_t ExtractBits(uint32_t a, uint32_t b) {
    const uint32_t w = ((b >> 5) & 31) + 1;
    const uint32_t mask = w == 32 ? 0xFFFFFFFFu : (1u << w) - 1;
    return (a >> (b & 31)) & mask;
}

// 30 minus the index of the highest bit that differs from the sign bit; `all` for 0 and -1.
inline uint32_t NormOf(uint32_t v, uint32_t all) {
    const uint32_t x = v ^ Asr(v, 31);
    return x == 0 ? all : 30 - (31 - static_cast<uint32_t>(std::countl_zero(x)));
}

// Writes the result of a data-processing opcode whose condition held. `finch` selects the
// first-generation flag rule of rlc. Returns false for an opcode that is not of this group.
// Expanded into the interpreter's instruction cycle, where most instructions end up: one flat
// switch, so that each opcode costs a single jump through the table.
[[gnu::always_inline]] inline bool Execute(const Dcode& d, State& s, bool finch) {
    const uint32_t a = d.src1 != nullptr ? *d.src1 : 0;
    const uint32_t b = d.src2 != nullptr ? *d.src2 : 0;
    const bool f = d.set_flags != 0;
    // The result, and Z and N from it when the instruction sets flags.
    auto put_zn = [&](uint32_t r) __attribute__((always_inline)) {
        *d.dst1 = r;
        if (f) {
            SetZN(s, r);
        }
        return true;
    };
    auto add_shifted = [&](uint32_t k) __attribute__((always_inline)) {
        const uint32_t bs = b << k;
        const uint32_t r = a + bs;
        *d.dst1 = r;
        if (f) {
            SetAddFlags(s, a, bs, r);
        }
        return true;
    };
    auto sub_shifted = [&](uint32_t k) __attribute__((always_inline)) {
        const uint32_t bs = b << k;
        const uint32_t r = a - bs;
        *d.dst1 = r;
        if (f) {
            SetSubFlags(s, a, bs, r);
        }
        return true;
    };
    // The one-bit shifts and rotates: the result, the bit shifted out into C, and V where the
    // opcode defines it.
    auto shift_one = [&](uint32_t r, uint8_t c, bool n_clear, bool sets_v) __attribute__((always_inline)) {
        *d.dst1 = r;
        if (f) {
            SetZN(s, r);
            if (n_clear) {
                s.N = 0;
            }
            s.C = static_cast<char>(c);
            if (sets_v) {
                s.V = static_cast<char>(Bit(b, 31) ^ Bit(b, 30));
            }
        }
        return true;
    };
    // The multi-bit shifts by b & 31, with the last bit shifted out in C.
    auto shift_many = [&](uint32_t r, uint8_t c) __attribute__((always_inline)) {
        *d.dst1 = r;
        if (f) {
            SetZN(s, r);
            s.C = static_cast<char>(c);
        }
        return true;
    };
    auto set_on = [&](bool v) __attribute__((always_inline)) {
        *d.dst1 = v ? 1 : 0;
        if (f) {
            SetCompareFlags(s, a, b);
        }
        return true;
    };
    auto find_bit = [&](uint32_t r) __attribute__((always_inline)) {
        *d.dst1 = r;
        if (f) {
            s.Z = b == 0;
            s.N = static_cast<char>(Bit(b, 31));
        }
        return true;
    };
    auto multiply64 = [&](bool is_signed, bool three_views) __attribute__((always_inline)) {
        const uint64_t p = is_signed ? static_cast<uint64_t>(int64_t{Signed(a)} * int64_t{Signed(b)})
                                     : uint64_t{a} * uint64_t{b};
        if (three_views) {
            // Three views of the product; the middle one overlaps the other two.
            s.R[57] = static_cast<uint32_t>(p);
            s.R[58] = static_cast<uint32_t>(p >> 16);
        } else {
            s.R[58] = static_cast<uint32_t>(p);
        }
        s.R[59] = static_cast<uint32_t>(p >> 32);
        return true;
    };
    const uint32_t n = b & 31;
    switch (d.opcode) {
    case OpCode::mov:
        *d.dst1 = b;
        return true;
    case OpCode::add:
        *d.dst1 = a + b;
        return true;
    case OpCode::sub:
        *d.dst1 = a - b;
        return true;
    case OpCode::And:
        *d.dst1 = a & b;
        return true;
    case OpCode::Or:
        *d.dst1 = a | b;
        return true;
    case OpCode::mov_f:
        return put_zn(b);
    case OpCode::and_f:
        return put_zn(a & b);
    case OpCode::or_f:
        return put_zn(a | b);
    case OpCode::Xor:
        return put_zn(a ^ b);
    case OpCode::bic:
        return put_zn(a & ~b);
    case OpCode::bclr:
        return put_zn(a & ~(1u << n));
    case OpCode::bxor:
        return put_zn(a ^ (1u << n));
    case OpCode::bmsk:
        return put_zn(a & (0xFFFFFFFFu >> (31 - n)));
    case OpCode::bmskn:
        return put_zn(a & ~(0xFFFFFFFFu >> (31 - n)));
    case OpCode::sexb:
        return put_zn(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b))));
    case OpCode::sexw:
        return put_zn(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(b))));
    case OpCode::swap:
        return put_zn(std::rotl(b, 16));
    case OpCode::swape:
        return put_zn(__builtin_bswap32(b));
    case OpCode::lsl16:
        return put_zn(b << 16);
    case OpCode::lsr16:
        return put_zn(b >> 16);
    case OpCode::asr16:
        return put_zn(Asr(b, 16));
    case OpCode::asr8:
        return put_zn(Asr(b, 8));
    case OpCode::lsr8:
        return put_zn(b >> 8);
    case OpCode::lsl8:
        return put_zn(b << 8);
    case OpCode::rol8:
        return put_zn(std::rotl(b, 8));
    case OpCode::ror8:
        return put_zn(std::rotr(b, 8));
    case OpCode::add_f:
        return add_shifted(0);
    case OpCode::add1:
        return add_shifted(1);
    case OpCode::add2:
        return add_shifted(2);
    case OpCode::add3:
        return add_shifted(3);
    case OpCode::sub_f:
        return sub_shifted(0);
    case OpCode::sub1:
        return sub_shifted(1);
    case OpCode::sub2:
        return sub_shifted(2);
    case OpCode::sub3:
        return sub_shifted(3);
    case OpCode::rsub: {
        const uint32_t r = b - a;
        *d.dst1 = r;
        if (f) {
            SetSubFlags(s, b, a, r);
        }
        return true;
    }
    case OpCode::tst:
        SetZN(s, a & b);
        return true;
    case OpCode::btst:
        SetZN(s, a & (1u << n));
        return true;
    case OpCode::cmp:
        SetCompareFlags(s, a, b);
        return true;
    case OpCode::rcmp:
        SetCompareFlags(s, b, a);
        return true;
    case OpCode::adc: {
        const uint32_t c = s.C != 0 ? 1 : 0;
        const uint64_t wide = uint64_t{a} + b + c;
        const int64_t sum = int64_t{Signed(a)} + Signed(b) + c;
        const auto r = static_cast<uint32_t>(wide);
        *d.dst1 = r;
        if (f) {
            SetZN(s, r);
            s.C = (wide >> 32) != 0;
            s.V = sum != Signed(r);
        }
        return true;
    }
    case OpCode::sbc: {
        const uint32_t c = s.C != 0 ? 1 : 0;
        const int64_t diff = int64_t{Signed(a)} - Signed(b) - c;
        const uint32_t r = a - b - c;
        *d.dst1 = r;
        if (f) {
            SetZN(s, r);
            s.C = a < b || (c != 0 && a == b);
            s.V = diff != Signed(r);
        }
        return true;
    }
    case OpCode::max:
    case OpCode::min: {
        const bool first = d.opcode == OpCode::max ? Signed(b) < Signed(a) : Signed(a) < Signed(b);
        *d.dst1 = first ? a : b;
        if (f) {
            SetCompareFlags(s, a, b);
            s.C = !first;
        }
        return true;
    }
    case OpCode::bset: {
        const uint32_t r = a | (1u << n);
        *d.dst1 = r;
        if (f) {
            s.Z = 0;
            s.N = static_cast<char>(Bit(r, 31));
        }
        return true;
    }
    case OpCode::asl:
        return shift_one(b << 1, Bit(b, 31), false, true);
    case OpCode::asr:
        return shift_one(Asr(b, 1), Bit(b, 0), false, false);
    case OpCode::lsr:
        return shift_one(b >> 1, Bit(b, 0), true, false);
    case OpCode::ror:
        return shift_one(std::rotr(b, 1), Bit(b, 0), false, false);
    case OpCode::rrc:
        return shift_one(uint32_t{s.C != 0} << 31 | b >> 1, Bit(b, 0), false, false);
    case OpCode::rol:
        return shift_one(std::rotl(b, 1), Bit(b, 31), false, false);
    case OpCode::rlc:
        return shift_one(b << 1 | uint32_t{s.C != 0}, Bit(b, 31), false, finch);
    case OpCode::aslm:
        return shift_many(a << n, n != 0 ? Bit(a, 32 - n) : 0);
    case OpCode::lsrm:
        return shift_many(a >> n, n != 0 ? Bit(a, n - 1) : 0);
    case OpCode::asrm:
        return shift_many(Asr(a, n), n != 0 ? Bit(a, n - 1) : 0);
    case OpCode::rorm: {
        const uint32_t r = std::rotr(a, static_cast<int>(n));
        return shift_many(r, n != 0 ? Bit(r, 31) : 0);
    }
    case OpCode::extb:
    case OpCode::extw: {
        const uint32_t r = b & (d.opcode == OpCode::extb ? 0xFFu : 0xFFFFu);
        *d.dst1 = r;
        if (f) {
            s.Z = r == 0;
            s.N = 0;
        }
        return true;
    }
    case OpCode::abs:
        *d.dst1 = Bit(b, 31) != 0 ? 0u - b : b;
        if (f) {
            s.Z = b == 0;
            s.N = s.V = b == 0x80000000u;
            s.C = static_cast<char>(Bit(b, 31));
        }
        return true;
    case OpCode::Not:
        *d.dst1 = ~b;
        if (f) {
            s.Z = b == 0xFFFFFFFFu;
            s.N = Bit(b, 31) == 0;
        }
        return true;
    case OpCode::neg:
        *d.dst1 = 0u - b;
        return true;
    case OpCode::norm:
        *d.dst1 = NormOf(b, 31);
        if (f) {
            s.Z = b == 0;
            s.N = static_cast<char>(Bit(b, 31));
        }
        return true;
    case OpCode::normw: {
        const uint32_t h = b << 16;
        *d.dst1 = (b & 0xFFFF) == 0xFFFF ? 15 : NormOf(h, 15);
        if (f) {
            s.Z = h == 0;
            s.N = static_cast<char>(Bit(b, 15));
        }
        return true;
    }
    case OpCode::xbfu: {
        const uint32_t r = ExtractBits(a, b);
        *d.dst1 = r;
        if (f) {
            s.Z = r == 0;
        }
        return true;
    }
    case OpCode::ffs:
        return find_bit(b == 0 ? 31 : static_cast<uint32_t>(std::countr_zero(b)));
    case OpCode::fls:
        return find_bit(b == 0 ? 0 : 31 - static_cast<uint32_t>(std::countl_zero(b)));
    case OpCode::seteq:
        return set_on(a == b);
    case OpCode::setne:
        return set_on(a != b);
    case OpCode::setlt:
        return set_on(Signed(a) < Signed(b));
    case OpCode::setge:
        return set_on(Signed(a) >= Signed(b));
    case OpCode::setlo:
        return set_on(a < b);
    case OpCode::seths:
        return set_on(a >= b);
    case OpCode::setle:
        return set_on(Signed(a) <= Signed(b));
    case OpCode::setgt:
        return set_on(Signed(a) > Signed(b));
    case OpCode::mul64:
        return multiply64(true, true);
    case OpCode::mulu64:
        return multiply64(false, true);
    case OpCode::mul64_dsp:
        return multiply64(true, false);
    case OpCode::mulu64_dsp:
        return multiply64(false, false);
    default:
        return false;
    }
}

} // namespace kestro::sys::cpu::exu::dp

#endif
