/*
 * Connects the operand slots of a decoded instruction record to their storage: a register in the
 * CPU state, the staged loop count, or an immediate held in the record itself. The register
 * wirings enter the register number first, then settle the long-immediate and access cases, and
 * set the pointer last. Illegal operands are gathered in `errors` instead of being returned, so a
 * caller has to look there before relying on a pointer. One table describes the four slots, and
 * its index also selects the per-slot permission entries in the context.
 */
#include "isa/zorn/DecodeFields.h"
#include "isa/zorn/ExtensionLookupInterface.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "sys/cpu/State.h"

namespace kestro::isa::zorn {

namespace {

using Wiring = Dcode::ScalarOperandWiring;
using Slot = DcodeSourceDestinationEnumWrapper::Kind;

// The four operand slots, in XY-operand order: first source, second source, first destination,
// second destination.
struct SlotTraits {
    uint8_t Dcode::*reg;
    // Both sources share one flags byte and both destinations another, so the `present` and `pair`
    // bits must differ between the two slots of a byte.
    uint8_t Dcode::*operand_flags;
    uint8_t present;
    uint8_t pair;
    uint32_t* Dcode::*pointer;
    // Bits of `ext_regs` for the slot's register and for the upper half of a pair. The four slots
    // share that one field, so the eight values must not overlap.
    uint16_t ext_reg;
    uint16_t ext_pair_reg;
    bool destination;
};

constexpr SlotTraits kSlots[4] = {
    {&Dcode::src1_reg, &Dcode::src_flags, Dcode::kSrc1, Dcode::kSrc1Pair, &Dcode::src1, 0x1, 0x10, false},
    {&Dcode::src2_reg, &Dcode::src_flags, Dcode::kSrc2, Dcode::kSrc2Pair, &Dcode::src2, 0x2, 0x20, false},
    {&Dcode::dst1_reg, &Dcode::dst_flags, Dcode::kDst1, Dcode::kDst1Pair, &Dcode::dst1, 0x100, 0x1000, true},
    {&Dcode::dst2_reg, &Dcode::dst_flags, Dcode::kDst2, Dcode::kDst2Pair, &Dcode::dst2, 0x200, 0x2000, true},
};

// Destinations follow the two sources: Destination with index 1 gives 2 + 1 = 3, the `dst2` row.
// `index` has to be 0 or 1.
constexpr unsigned SlotIndex(Slot kind, unsigned index) {
    return (kind == Slot::Destination ? 2 : 0) + index;
}

// The bound is tested first because shifting a 64-bit value by 64 or more is undefined; such
// numbers count as outside the set.
bool InSet(uint64_t set, uint32_t reg) {
    return reg < 64 && (set >> reg & 1) != 0;
}

bool IsAccessible(const Dcode::Context& context, const SlotTraits& slot, uint32_t reg) {
    return InSet(slot.destination ? context.regs.writable : context.regs.readable, reg);
}

bool IsExtensionCoreRegister(const Dcode::Context& context, uint32_t reg) {
    return context.extensions != nullptr && context.extensions->IsExtensionCoreRegister(reg);
}

// Records the permission bit and kernel-only mark of an extension core register for a slot.
void ApplyExtensionRegisterRecord(Dcode::Context& context, unsigned slot, uint32_t reg) {
    // Both callers get here after IsExtensionCoreRegister returned true, which implies that
    // `extensions` is not null.
    if (!context.extensions->KeepsRecords()) {
        return;
    }
    const EiaCoreRegister* record = context.extensions->GetExtensionCoreRegister(reg);
    if (record == nullptr) {
        return;
    }
    if (record->protection.HasPermissionBit()) {
        // Permission bit 3 gives the mask 8. It is merged into the whole instruction's set and
        // into this slot's own, and the bit number must stay below 32.
        const uint32_t permission = 1u << record->protection.permission_bit;
        context.dcode->xpu_perms |= permission;
        context.perms[slot] |= permission;
    }
    if (record->protection.kernel_only) {
        context.dcode->kernel_only = 1;
        context.kernel_only[slot] = 1;
    }
}

// Extension core register or XY-memory operand register: the steps shared by sources and
// destinations once the register is known to be accessible.
void ApplyRegisterClass(Dcode::Context& context, unsigned slot, uint32_t reg, bool with_xy) {
    Dcode& d = *context.dcode;
    // The extension test comes first, so a register that belongs to both classes is handled as an
    // extension register and gets no XY decoding.
    if (IsExtensionCoreRegister(context, reg)) {
        d.ext_regs |= kSlots[slot].ext_reg;
        ApplyExtensionRegisterRecord(context, slot, reg);
    } else if (with_xy && fields::IsXyRegister(reg)) {
        d.flags |= Dcode::kFlagExtCoreReg;
        if (context.extensions != nullptr) {
            const uint32_t permission =
                context.extensions->GetExtensionPermission(kExtensionPermissionXyAndCoreRegs);
            d.xpu_perms |= permission;
            context.perms[slot] |= permission;
        }
        if (context.xy != nullptr) {
            context.xy->DecodeXyOperand(reg, slot, &d);
        }
    }
}

// The pointer leads into the record itself, so it holds only while the record stays at its
// address. The present bit is cleared because no register is read.
void WireLongImmediate(Dcode& d, const SlotTraits& slot) {
    d.*slot.operand_flags &= ~slot.present;
    d.*slot.pointer = &d.imm1;
    d.limm_size = 4;
    d.imm_flags |= Dcode::kImmLimm;
}

// Enters `reg` in the slot; false when that wired it completely, as a source reading the long
// immediate. A destination naming the long immediate discards its result: the write goes to r62,
// which nobody reads.
bool EnterRegister(Dcode& d, const SlotTraits& slot, uint8_t reg) {
    d.*slot.reg = reg;
    if (reg != Dcode::kRegLimm) {
        d.*slot.operand_flags |= slot.present;
        return true;
    }
    if (!slot.destination) {
        WireLongImmediate(d, slot);
        return false;
    }
    d.*slot.operand_flags &= ~slot.present;
    return true;
}

template <unsigned slot_index> void WireSlot(Dcode::Context& context, uint8_t reg, bool with_xy) {
    const SlotTraits& slot = kSlots[slot_index];
    Dcode& d = *context.dcode;
    if (!EnterRegister(d, slot, reg)) {
        return;
    }
    // This precedes the access check, so the writable set has no say in a loop-count destination.
    if (slot.destination && reg == Dcode::kRegLpCount) {
        // Loop-count writes are staged and committed with the instruction.
        d.*slot.pointer = &context.state.lpc_next;
        return;
    }
    // On failure the register number and the present bit stay entered, while the pointer keeps its
    // earlier value.
    if (!IsAccessible(context, slot, reg)) {
        d.errors |= Dcode::kErrorIllegalOperand;
        return;
    }
    ApplyRegisterClass(context, slot_index, reg, with_xy);
    d.*slot.pointer = &context.state.R[reg];
}

} // namespace

template <Slot kind, unsigned index> void Wiring::Wire(Context& context, uint8_t reg) {
    WireSlot<SlotIndex(kind, index)>(context, reg, true);
}

template <Slot kind, unsigned index> void Wiring::WireFixed(Context& context, uint8_t reg) {
    WireSlot<SlotIndex(kind, index)>(context, reg, false);
}

template <Slot kind, unsigned index> void Wiring::WirePair(Context& context, uint8_t reg) {
    constexpr unsigned slot_index = SlotIndex(kind, index);
    const SlotTraits& slot = kSlots[slot_index];
    Dcode& d = *context.dcode;
    if (!EnterRegister(d, slot, reg)) {
        return;
    }
    // A pair starts at an even register; the long-immediate marker passes as one.
    static_assert((Dcode::kRegLimm & 1) == 0);
    if ((reg & 1) != 0) {
        d.errors |= Dcode::kErrorIllegalOperand;
        return;
    }
    // Both halves must be accessible: for register 4, bits 4 and 5 of the set.
    if (!IsAccessible(context, slot, reg) || !IsAccessible(context, slot, reg + 1u)) {
        d.errors |= Dcode::kErrorIllegalOperand;
        return;
    }
    d.*slot.operand_flags |= slot.pair;
    const uint32_t halves[2] = {reg, reg + 1u};
    const uint16_t ext_bits[2] = {slot.ext_reg, slot.ext_pair_reg};
    // Each half is looked up separately, so a pair with one extension register marks just that
    // half. Without the 64-bit option the first such half ends the wiring before the pointer is
    // set.
    for (unsigned half = 0; half < 2; ++half) {
        if (!IsExtensionCoreRegister(context, halves[half])) {
            continue;
        }
        if (!context.isa.eia64_option) {
            d.errors |= Dcode::kErrorIllegalOperand;
            return;
        }
        d.ext_regs |= ext_bits[half];
        ApplyExtensionRegisterRecord(context, slot_index, halves[half]);
    }
    d.*slot.pointer = &context.state.R[reg];
}

// Unlike WireSlot, an unreadable register here raises the error and still gets its pointer, and no
// extension or XY handling takes place.
void Wiring::WireH(Context& context, uint8_t reg) {
    Dcode& d = *context.dcode;
    d.src2_reg = reg;
    // In the 5-bit h field the long-immediate marker is 30.
    if (reg == Dcode::kRegIlink2) {
        WireLongImmediate(d, kSlots[1]);
        return;
    }
    d.src_flags |= Dcode::kSrc2;
    if (!InSet(context.regs.readable, reg)) {
        d.errors |= Dcode::kErrorIllegalOperand;
    }
    d.src2 = &context.state.R[reg];
}

// Clears the present bit so that an earlier register in this slot no longer counts; `src2_reg`
// keeps its old number.
void Wiring::WireImmediate(Context& context, uint32_t value) {
    Dcode& d = *context.dcode;
    d.imm2 = value;
    d.src2 = &d.imm2;
    d.imm_flags |= Dcode::kImmSrc2;
    d.src_flags &= ~Dcode::kSrc2;
}

#define KESTRO_INSTANTIATE_WIRING(kind, index)                                                               \
    template void Wiring::Wire<Slot::kind, index>(Context&, uint8_t);                                        \
    template void Wiring::WireFixed<Slot::kind, index>(Context&, uint8_t);                                   \
    template void Wiring::WirePair<Slot::kind, index>(Context&, uint8_t);
// The member templates are defined in this source file, so other files can link only to the
// combinations instantiated here. A new slot or index needs its own line.
KESTRO_INSTANTIATE_WIRING(Source, 0)
KESTRO_INSTANTIATE_WIRING(Source, 1)
KESTRO_INSTANTIATE_WIRING(Destination, 0)
KESTRO_INSTANTIATE_WIRING(Destination, 1)
#undef KESTRO_INSTANTIATE_WIRING

} // namespace kestro::isa::zorn
