#ifndef KESTRO_SYS_CPU_AUX_AUXREGISTERCATALOGUE_H
#define KESTRO_SYS_CPU_AUX_AUXREGISTERCATALOGUE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestro::sys::cpu::aux {

// Every core has this many auxiliary registers, numbered 0 to kAuxRegCount - 1; the values live
// in State's `auxs`, which has the same extent.
inline constexpr uint32_t kAuxRegCount = 0x936;

// Register numbers by name (AUX_<number> for registers without a name of their own).
enum AuxRegNumber : uint32_t {
#define KESTRO_AUX_REG(number, name, reset, mask, attributes, owner, routed) name = number,
#include "sys/cpu/aux/AuxRegisters.inc"
#undef KESTRO_AUX_REG
};

// The names the prioritised interrupt unit gives to numbers that the catalogue names otherwise.
enum AuxRegAlias : uint32_t {
    AUX_IRQ_CTRL = AUX_00E,
    AUX_IRQ_ACT = AUX_IRQ_LV12,
    AUX_IRQ_PRIORITY = AUX_206,
    AUX_IRQ_SELECT = ICAUSE2,
    AUX_IRQ_ENABLE = AUX_IENABLE,
    AUX_IRQ_TRIGGER = AUX_ITRIGGER,
};

// Bits of a register's attribute byte.
enum AuxAttribute : uint8_t {
    kAuxKernelRead = 0x01,
    kAuxKernelWrite = 0x02,
    kAuxUserRead = 0x04,
    kAuxUserWrite = 0x08,
    kAuxPresent = 0x80,
    kAuxAnyRead = kAuxKernelRead | kAuxUserRead,
    kAuxAnyWrite = kAuxKernelWrite | kAuxUserWrite,
};

// The unit that serves a register in place of its slot in State's `auxs` (the catalogue's owner
// column).
enum class AuxOwner : uint8_t {
    kCore,
    kXyMemory,
    kBitstream,
    kDma,
    kZornLink,
    kNvm,
    kVectorFile,
    kVecCtrl,
    kJotter,
    kRealTimeCounter,
    kHwCounters,
    kInterrupts,
    kActionpoints,
    kMemoryUnit,
    kFpu,
};

// Which accesses the owner serves (the catalogue's routed column).
enum AuxRoute : uint8_t {
    kAuxRouteNone = 0,
    kAuxRouteR = 0x1,
    kAuxRouteW = 0x2,
    kAuxRouteRW = kAuxRouteR | kAuxRouteW,
};

// One catalogue row.
struct AuxRegInfo {
    uint32_t number;
    const char* name;
    uint32_t reset;
    uint32_t mask;
    uint32_t attributes;
    AuxOwner owner;
    uint8_t routed;
};

inline constexpr AuxRegInfo kAuxRegInfo[] = {
#define KESTRO_AUX_REG(number, name, reset, mask, attributes, owner, routed)                                 \
    {number, #name, reset, mask, attributes, AuxOwner::k##owner, kAuxRoute##routed},
#include "sys/cpu/aux/AuxRegisters.inc"
#undef KESTRO_AUX_REG
};
inline constexpr size_t kAuxRegInfoCount = sizeof(kAuxRegInfo) / sizeof(kAuxRegInfo[0]);

// The owner of every register number, for the access paths: one look-up instead of a search of
// the catalogue. Numbers the catalogue does not describe belong to the core.
struct AuxOwnership {
    AuxOwner owner = AuxOwner::kCore;
    uint8_t routed = kAuxRouteNone;
};
inline constexpr std::array<AuxOwnership, kAuxRegCount> kAuxOwnership = [] {
    std::array<AuxOwnership, kAuxRegCount> table{};
    for (const AuxRegInfo& row : kAuxRegInfo) {
        table[row.number] = {row.owner, row.routed};
    }
    return table;
}();

// The unit that serves a read (`write` false) or write of `number`; kCore when the core does.
constexpr AuxOwner AuxOwnerOf(uint32_t number, bool write) {
    if (number >= kAuxRegCount) {
        return AuxOwner::kCore;
    }
    const AuxOwnership& entry = kAuxOwnership[number];
    return (entry.routed & (write ? kAuxRouteW : kAuxRouteR)) != 0 ? entry.owner : AuxOwner::kCore;
}

// The catalogue row of `number`; null when the catalogue does not describe it.
const AuxRegInfo* FindAuxRegInfo(uint32_t number);

// The build-configuration ranges 0x60-0x7F and 0xC0-0xFF: readable (as 0 when absent) and
// never writable by a program, whether the core has the register or not.
constexpr bool IsBuildConfigurationRegister(uint32_t number) {
    return (number >= 0x60 && number <= 0x7F) || (number >= 0xC0 && number <= 0xFF);
}

// Register sets: lists of register numbers ended by 0. Every listed register is present on top
// of its catalogue attributes.
// clang-format off
inline constexpr uint16_t baseline_aux_regs_finch[] = {
    0x004, 0x005, 0x006, 0x00A, 0x00B, 0x00C, 0x025, 0x041, 0x043, 0x060, 0x068, 0x06E, 0x07E,
    0x200, 0x201, 0x203, 0x204, 0x205, 0x0C1, 0};
inline constexpr uint16_t baseline_aux_regs_plover[] = {
    0x004, 0x005, 0x006, 0x00A, 0x00B, 0x00C, 0x025, 0x041, 0x043, 0x060, 0x063, 0x068, 0x06E,
    0x07E, 0x200, 0x201, 0x400, 0x401, 0x402, 0x404, 0x403, 0x40A, 0x40B, 0x40C, 0x40D, 0x412,
    0x415, 0x416, 0};
inline constexpr uint16_t baseline_aux_regs_wren10[] = {
    0x004, 0x006, 0x00A, 0x00B, 0x00C, 0x025, 0x060, 0x063, 0x068, 0x06E, 0x07E, 0x0C1, 0x0C5,
    0x200, 0x201, 0x043, 0x400, 0x401, 0x402, 0x403, 0x40A, 0x40B, 0x40C, 0x40D, 0x412, 0x415,
    0x416, 0};
inline constexpr uint16_t baseline_aux_regs_wren11[] = {
    0x004, 0x006, 0x00A, 0x00D, 0x025, 0x060, 0x063, 0x068, 0x06E, 0x07E, 0x0C1, 0x400, 0x401,
    0x402, 0x403, 0x412, 0};
inline constexpr uint16_t baseline_aux_regs_heron10[] = {
    0x004, 0x006, 0x00A, 0x00D, 0x025, 0x060, 0x063, 0x068, 0x06E, 0x07E, 0x0C1, 0x400, 0x401,
    0x402, 0x403, 0x404, 0x412, 0};
inline constexpr uint16_t aux_regs_xy_extension[] = {
    0x079,
    0x080, 0x081, 0x082, 0x083, 0x084, 0x085, 0x086, 0x087, 0x088, 0x089, 0x08A, 0x08B, 0x08C,
    0x08D, 0x08E, 0x08F, 0x090, 0x091, 0x092, 0x093, 0x094, 0x095, 0x096, 0x097, 0x098, 0x099,
    0x09A, 0x09B, 0x09C, 0x09D, 0x09E, 0};
inline constexpr uint16_t aux_regs_general_dmac_extension[] = {
    0x0CD, 0x680, 0x681, 0x682, 0x683, 0x684, 0x685, 0x686, 0x687, 0x688, 0x689, 0};
inline constexpr uint16_t aux_regs_bitstream[] = {
    0x5FC, 0x5FD, 0x5FE, 0x5FF, 0x0CB, 0};
// clang-format on

} // namespace kestro::sys::cpu::aux

#endif
