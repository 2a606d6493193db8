#ifndef KESTRO_SRC_ISA_ZORN_DECODEFIELDS_H
#define KESTRO_SRC_ISA_ZORN_DECODEFIELDS_H

#include <cstdint>

#include "arch/conf/IsaOptions.h"

// Instruction fields and core-family tests shared by the decode tasks. A 16-bit instruction sits
// in bits 31..16 of the word.
namespace kestro::isa::zorn::fields {

constexpr uint32_t Bits(uint32_t inst, unsigned high, unsigned low) {
    return (inst >> low) & ((1u << (high - low + 1)) - 1);
}
constexpr uint32_t SignExtend(uint32_t value, unsigned width) {
    const uint32_t sign = 1u << (width - 1);
    return (value ^ sign) - sign;
}

// 32-bit formats.
constexpr uint8_t A(uint32_t inst) {
    return Bits(inst, 5, 0);
}
constexpr uint8_t B(uint32_t inst) {
    return Bits(inst, 26, 24) | Bits(inst, 14, 12) << 3;
}
constexpr uint8_t C(uint32_t inst) {
    return Bits(inst, 11, 6);
}
constexpr uint32_t U6(uint32_t inst) {
    return Bits(inst, 11, 6);
}
// Bits 5..0 are the high half of the 12-bit value.
constexpr uint32_t S12(uint32_t inst) {
    return SignExtend(Bits(inst, 5, 0) << 6 | Bits(inst, 11, 6), 12);
}
constexpr uint8_t F(uint32_t inst) {
    return Bits(inst, 15, 15);
}
constexpr uint8_t Q(uint32_t inst) {
    return Bits(inst, 4, 0);
}
constexpr uint32_t Mode(uint32_t inst) {
    return Bits(inst, 23, 22);
}
constexpr uint32_t SubOp(uint32_t inst) {
    return Bits(inst, 21, 16);
}
constexpr uint32_t Major(uint32_t inst) {
    return Bits(inst, 31, 27);
}

constexpr uint32_t kSubOpSingleOperand = 0x2F;
constexpr uint32_t kSingleOpZeroOperand = 0x3F;

// 16-bit formats: a 3-bit register code names r0-r3 or r12-r15.
constexpr uint8_t RegisterCode(uint32_t code) {
    return code < 4 ? code : code + 8;
}
constexpr uint8_t B16(uint32_t inst) {
    return RegisterCode(Bits(inst, 26, 24));
}
constexpr uint8_t C16(uint32_t inst) {
    return RegisterCode(Bits(inst, 23, 21));
}
constexpr uint8_t H16Zornv2(uint32_t inst) {
    return Bits(inst, 23, 21) | Bits(inst, 17, 16) << 3;
}
constexpr uint8_t H16Gen1(uint32_t inst) {
    return Bits(inst, 23, 21) | Bits(inst, 18, 16) << 3;
}
constexpr uint32_t U3(uint32_t inst) {
    return Bits(inst, 18, 16);
}
constexpr uint32_t U7(uint32_t inst) {
    return Bits(inst, 22, 16);
}
// 7 stands for -1, 0 to 6 for themselves.
constexpr uint32_t S3(uint32_t inst) {
    return Bits(inst, 26, 24) == 7 ? 0xFFFFFFFFu : Bits(inst, 26, 24);
}

// Core families.
inline bool IsZornv2(const arch::conf::IsaOptions& isa) {
    return isa.traits().second_generation;
}
// The cores where only r29 is an interrupt link register.
inline bool IsWren11(const arch::conf::IsaOptions& isa) {
    return isa.traits().single_interrupt_link;
}
// XY-memory operand registers are refused on these cores.
inline bool RefusesXyOperands(const arch::conf::IsaOptions& isa) {
    return isa.xy_option && IsWren11(isa);
}
inline bool IsXyRegister(uint32_t reg) {
    return reg >= 32 && reg <= 55;
}

} // namespace kestro::isa::zorn::fields

#endif
