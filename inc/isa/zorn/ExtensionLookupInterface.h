#ifndef KESTRO_ISA_ZORN_EXTENSIONLOOKUPINTERFACE_H
#define KESTRO_ISA_ZORN_EXTENSIONLOOKUPINTERFACE_H

#include <cstdint>

// The plug-in's own record of an extension instruction.
struct EiaInstructionDescriptor;

namespace kestro::sys::cpu {
// The plug-in that declared a record; the decoder only carries the pointer.
class EiaExtension;
} // namespace kestro::sys::cpu

namespace kestro::isa::zorn {

// The permission groups that an extension group needs (GetExtensionPermission).
enum ExtensionPermissionKind : uint32_t {
    kExtensionPermissionSpfp = 0,
    kExtensionPermissionDpfp = 1,
    kExtensionPermissionXyAndCoreRegs = 2,
};

// Operand kinds of extension instructions; each has its own map.
enum EiaOperandKind : uint32_t {
    kEiaZeroOperand = 0,
    kEiaSingleOperand = 1,
    kEiaDualOperand = 2,
    kEiaOperandKindCount = 3,
};

// Protection of a declared instruction, register or condition.
struct EiaProtection {
    // Bit number in the extension permission register; -1 when unprotected.
    int32_t permission_bit = -1;
    bool kernel_only = false;

    bool HasPermissionBit() const { return permission_bit >= 0; }
};

// Timing of an extension instruction.
struct EiaTiming {
    bool blocking = false;
    uint32_t latency = 1;
    bool pipelined = false;
};

// An extension instruction registered by a plug-in.
struct EiaInstruction {
    // The non-zero handle the decoder stores in the 32-bit `sub_op` (a host pointer does not
    // fit); GetEiaInstruction turns it back into the record.
    uint32_t id = 0;
    sys::cpu::EiaExtension* extension = nullptr;
    const char* name = nullptr; // may be null
    EiaInstructionDescriptor* descriptor = nullptr;
    bool supports_64bit_operands = false;
    // 0 all 32-bit, 1 64-bit destination, 2 64-bit sources, 3 all 64-bit.
    uint8_t operand_width = 0;
    // The 64-bit execution even for narrower widths.
    bool force_wide = false;
    EiaProtection protection;
    EiaTiming timing;
};

// An extension core register.
struct EiaCoreRegister {
    sys::cpu::EiaExtension* extension = nullptr;
    EiaProtection protection;
};

// An extension condition 16 to 31.
struct EiaCondition {
    sys::cpu::EiaExtension* extension = nullptr;
    EiaProtection protection;
};

// What the decoder and the disassembler look up among the instructions, core registers and
// conditions that the extension plug-ins of one core declared. The core's extension manager
// implements it; the records are filled before the core runs, so look-ups take no lock.
class ExtensionLookupInterface {
public:
    // Keys of the instruction maps: (major opcode << 6) | code.
    static constexpr uint32_t MakeEiaKey(uint32_t major, uint32_t code) {
        return (major << 6) | (code & 0x3F);
    }

    virtual ~ExtensionLookupInterface() = default;

    // Some instruction plug-in is registered.
    virtual bool HasInstructionApis() const = 0;
    // Offers the word at `pc` (with `available` bytes fetched) to the instruction plug-ins in
    // turn. True when one claims it: `plugin` names it and `answer` holds its decode record
    // (size, word, trailing bytes, two unused words, class code, the plug-in's own word).
    virtual bool DecodeByInstructionApis(uint32_t pc, uint32_t available, uint32_t inst, const void** plugin,
                                         uint32_t answer[7]) const = 0;

    virtual bool HasEiaInstructions() const = 0;
    // Bit m set when an instruction of major opcode m is registered.
    virtual uint32_t GetEiaMajorOpcodeMask() const = 0;
    virtual bool IsEiaMajorOpcode(uint32_t major) const = 0;
    // The record of key in the map of `kind`; null when there is none.
    virtual const EiaInstruction* FindEiaInstruction(EiaOperandKind kind, uint32_t key) const = 0;
    // The record of a `sub_op` handle; null for 0 or an unknown handle.
    virtual const EiaInstruction* GetEiaInstruction(uint32_t id) const = 0;

    virtual bool IsExtensionCoreRegister(uint32_t reg) const = 0;
    // The record of an extension core register; null when `reg` is none.
    virtual const EiaCoreRegister* GetExtensionCoreRegister(uint32_t reg) const = 0;

    // Extension conditions 16 to 31.
    virtual bool HasExtensionConditions() const = 0;
    // The record of a registered condition; null otherwise (also outside 16..31).
    virtual const EiaCondition* GetExtensionCondition(uint32_t number) const = 0;
    // The name and the disassembly suffix; null outside 16..31.
    virtual const char* GetConditionName(uint32_t number) const = 0;
    virtual const char* GetConditionSuffix(uint32_t number) const = 0;

    // The permission mask that an extension group needs; 0 for an unknown kind.
    virtual uint32_t GetExtensionPermission(uint32_t kind) const = 0;
    // True when register and condition records (permissions, kernel-only marks) are kept.
    virtual bool KeepsRecords() const = 0;
};

} // namespace kestro::isa::zorn

#endif
