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

// r = a + b: C is the carry out, V the signed overflow.
inline void SetAddFlags(State& s, uint32_t a, uint32_t b, uint32_t r) {
    SetZN(s, r);
    s.C = r < a;
    s.V = static_cast<char>(Bit((a ^ r) & (b ^ r), 31));
}

// r = a - b: C is the borrow, V the signed overflow.
inline void SetSubFlags(State& s, uint32_t a, uint32_t b, uint32_t r) {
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

// 30 minus the index of the highest bit that differs from the sign bit; `all` for 0 and -1.
inline uint32_t NormOf(uint32_t v, uint32_t all) {
    const uint32_t x = v ^ Asr(v, 31);
    return x == 0 ? all : 30 - (31 - static_cast<uint32_t>(std::countl_zero(x)));
}

// Writes the result of a data-processing opcode whose condition held. `finch` selects the
// first-generation flag rule of rlc. Returns false for an opcode that is not of this group.
// Expanded into the interpreter's instruction cycle, where most instructions end up.
[[gnu::always_inline]] inline bool Execute(const Dcode& d, State& s, bool finch) {
    const uint32_t a = d.src1 != nullptr ? *d.src1 : 0;
    const uint32_t b = d.src2 != nullptr ? *d.src2 : 0;
    const bool f = d.set_flags != 0;
    uint32_t r = 0;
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
    case OpCode::and_f:
    case OpCode::or_f:
    case OpCode::Xor:
    case OpCode::bic:
    case OpCode::bclr:
    case OpCode::bxor:
    case OpCode::bmsk:
    case OpCode::bmskn:
    case OpCode::sexb:
    case OpCode::sexw:
    case OpCode::swap:
    case OpCode::swape:
    case OpCode::lsl16:
    case OpCode::lsr16:
    case OpCode::asr16:
    case OpCode::asr8:
    case OpCode::lsr8:
    case OpCode::lsl8:
    case OpCode::rol8:
    case OpCode::ror8: {
        const uint32_t m = 0xFFFFFFFFu >> (31 - (b & 31));
        switch (d.opcode) {
        case OpCode::mov_f:
            r = b;
            break;
        case OpCode::and_f:
            r = a & b;
            break;
        case OpCode::or_f:
            r = a | b;
            break;
        case OpCode::Xor:
            r = a ^ b;
            break;
        case OpCode::bic:
            r = a & ~b;
            break;
        case OpCode::bclr:
            r = a & ~(1u << (b & 31));
            break;
        case OpCode::bxor:
            r = a ^ (1u << (b & 31));
            break;
        case OpCode::bmsk:
            r = a & m;
            break;
        case OpCode::bmskn:
            r = a & ~m;
            break;
        case OpCode::sexb:
            r = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
            break;
        case OpCode::sexw:
            r = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(b)));
            break;
        case OpCode::swap:
            r = std::rotl(b, 16);
            break;
        case OpCode::swape:
            r = __builtin_bswap32(b);
            break;
        case OpCode::lsl16:
            r = b << 16;
            break;
        case OpCode::lsr16:
            r = b >> 16;
            break;
        case OpCode::asr16:
            r = Asr(b, 16);
            break;
        case OpCode::asr8:
            r = Asr(b, 8);
            break;
        case OpCode::lsr8:
            r = b >> 8;
            break;
        case OpCode::lsl8:
            r = b << 8;
            break;
        case OpCode::rol8:
            r = std::rotl(b, 8);
            break;
        default:
            r = std::rotr(b, 8);
            break;
        }
        *d.dst1 = r;
        if (f) {
            SetZN(s, r);
        }
        return true;
    }
    case OpCode::add_f:
    case OpCode::add1:
    case OpCode::add2:
    case OpCode::add3: {
        const uint32_t k = d.opcode == OpCode::add_f ? 0 : d.opcode - OpCode::add1 + 1;
        const uint32_t bs = b << k;
        r = a + bs;
        *d.dst1 = r;
        if (f) {
            SetAddFlags(s, a, bs, r);
        }
        return true;
    }
    case OpCode::sub_f:
    case OpCode::sub1:
    case OpCode::sub2:
    case OpCode::sub3: {
        const uint32_t k = d.opcode == OpCode::sub_f ? 0 : d.opcode - OpCode::sub1 + 1;
        const uint32_t bs = b << k;
        r = a - bs;
        *d.dst1 = r;
        if (f) {
            SetSubFlags(s, a, bs, r);
        }
        return true;
    }
    case OpCode::rsub:
        r = b - a;
        *d.dst1 = r;
        if (f) {
            SetSubFlags(s, b, a, r);
        }
        return true;
    case OpCode::tst:
        SetZN(s, a & b);
        return true;
    case OpCode::btst:
        SetZN(s, a & (1u << (b & 31)));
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
        r = static_cast<uint32_t>(wide);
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
        r = a - b - c;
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
        r = first ? a : b;
        *d.dst1 = r;
        if (f) {
            SetCompareFlags(s, a, b);
            s.C = !first;
        }
        return true;
    }
    case OpCode::bset:
        r = a | (1u << (b & 31));
        *d.dst1 = r;
        if (f) {
            s.Z = 0;
            s.N = static_cast<char>(Bit(r, 31));
        }
        return true;
    case OpCode::asl:
    case OpCode::asr:
    case OpCode::lsr:
    case OpCode::ror:
    case OpCode::rrc:
    case OpCode::rol:
    case OpCode::rlc: {
        const uint8_t old_c = s.C != 0 ? 1 : 0;
        uint8_t c = Bit(b, 0);
        switch (d.opcode) {
        case OpCode::asl:
            r = b << 1;
            c = Bit(b, 31);
            break;
        case OpCode::asr:
            r = Asr(b, 1);
            break;
        case OpCode::lsr:
            r = b >> 1;
            break;
        case OpCode::ror:
            r = std::rotr(b, 1);
            break;
        case OpCode::rrc:
            r = uint32_t{old_c} << 31 | b >> 1;
            break;
        case OpCode::rol:
            r = std::rotl(b, 1);
            c = Bit(b, 31);
            break;
        default:
            r = b << 1 | old_c;
            c = Bit(b, 31);
            break;
        }
        *d.dst1 = r;
        if (f) {
            SetZN(s, r);
            if (d.opcode == OpCode::lsr) {
                s.N = 0;
            }
            s.C = static_cast<char>(c);
            if (d.opcode == OpCode::asl || (d.opcode == OpCode::rlc && finch)) {
                s.V = static_cast<char>(Bit(b, 31) ^ Bit(b, 30));
            }
        }
        return true;
    }
    case OpCode::aslm:
    case OpCode::lsrm:
    case OpCode::asrm:
    case OpCode::rorm: {
        const uint32_t n = b & 31;
        uint8_t c = 0;
        switch (d.opcode) {
        case OpCode::aslm:
            r = a << n;
            c = n != 0 ? Bit(a, 32 - n) : 0;
            break;
        case OpCode::lsrm:
            r = a >> n;
            c = n != 0 ? Bit(a, n - 1) : 0;
            break;
        case OpCode::asrm:
            r = Asr(a, n);
            c = n != 0 ? Bit(a, n - 1) : 0;
            break;
        default:
            r = std::rotr(a, static_cast<int>(n));
            c = n != 0 ? Bit(r, 31) : 0;
            break;
        }
        *d.dst1 = r;
        if (f) {
            SetZN(s, r);
            s.C = static_cast<char>(c);
        }
        return true;
    }
    case OpCode::extb:
    case OpCode::extw:
        r = b & (d.opcode == OpCode::extb ? 0xFFu : 0xFFFFu);
        *d.dst1 = r;
        if (f) {
            s.Z = r == 0;
            s.N = 0;
        }
        return true;
    case OpCode::abs:
        r = Bit(b, 31) != 0 ? 0u - b : b;
        *d.dst1 = r;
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
        const uint32_t p = b & 31;
        const uint32_t w = ((b >> 5) & 31) + 1;
        const uint32_t mask = w == 32 ? 0xFFFFFFFFu : (1u << w) - 1;
        r = (a >> p) & mask;
        *d.dst1 = r;
        if (f) {
            s.Z = r == 0;
        }
        return true;
    }
    case OpCode::ffs:
    case OpCode::fls:
        if (b == 0) {
            r = d.opcode == OpCode::ffs ? 31 : 0;
        } else {
            r = d.opcode == OpCode::ffs ? static_cast<uint32_t>(std::countr_zero(b))
                                        : 31 - static_cast<uint32_t>(std::countl_zero(b));
        }
        *d.dst1 = r;
        if (f) {
            s.Z = b == 0;
            s.N = static_cast<char>(Bit(b, 31));
        }
        return true;
    case OpCode::seteq:
    case OpCode::setne:
    case OpCode::setlt:
    case OpCode::setge:
    case OpCode::setlo:
    case OpCode::seths:
    case OpCode::setle:
    case OpCode::setgt: {
        bool v = false;
        switch (d.opcode) {
        case OpCode::seteq:
            v = a == b;
            break;
        case OpCode::setne:
            v = a != b;
            break;
        case OpCode::setlt:
            v = Signed(a) < Signed(b);
            break;
        case OpCode::setge:
            v = Signed(a) >= Signed(b);
            break;
        case OpCode::setlo:
            v = a < b;
            break;
        case OpCode::seths:
            v = a >= b;
            break;
        case OpCode::setle:
            v = Signed(a) <= Signed(b);
            break;
        default:
            v = Signed(a) > Signed(b);
            break;
        }
        *d.dst1 = v ? 1 : 0;
        if (f) {
            SetCompareFlags(s, a, b);
        }
        return true;
    }
    case OpCode::mul64:
    case OpCode::mulu64:
    case OpCode::mul64_dsp:
    case OpCode::mulu64_dsp: {
        const bool is_signed = d.opcode == OpCode::mul64 || d.opcode == OpCode::mul64_dsp;
        const uint64_t p = is_signed ? static_cast<uint64_t>(int64_t{Signed(a)} * int64_t{Signed(b)})
                                     : uint64_t{a} * uint64_t{b};
        if (d.opcode == OpCode::mul64 || d.opcode == OpCode::mulu64) {
            // Three views of the product; the middle one overlaps the other two.
            s.R[57] = static_cast<uint32_t>(p);
            s.R[58] = static_cast<uint32_t>(p >> 16);
        } else {
            s.R[58] = static_cast<uint32_t>(p);
        }
        s.R[59] = static_cast<uint32_t>(p >> 32);
        return true;
    }
    default:
        return false;
    }
}

} // namespace kestro::sys::cpu::exu::dp

#endif
