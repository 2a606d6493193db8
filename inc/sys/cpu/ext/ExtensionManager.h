#ifndef KESTRO_SYS_CPU_EXT_EXTENSIONMANAGER_H
#define KESTRO_SYS_CPU_EXT_EXTENSIONMANAGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arch/conf/ExtensionOptions.h"
#include "isa/zorn/ExtensionLookupInterface.h"

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::sys::cpu {

class Processor;
// One loaded extension plug-in as the manager holds it (instructions, registers, conditions,
// auxiliary registers it declared).
class EiaExtension;

// The records that the decoder and the disassembler read are theirs (ExtensionLookupInterface).
using isa::zorn::EiaCondition;
using isa::zorn::EiaCoreRegister;
using isa::zorn::EiaInstruction;
using isa::zorn::EiaOperandKind;
using isa::zorn::EiaProtection;
using isa::zorn::EiaTiming;
using isa::zorn::ExtensionPermissionKind;
using isa::zorn::kEiaDualOperand;
using isa::zorn::kEiaOperandKindCount;
using isa::zorn::kEiaSingleOperand;
using isa::zorn::kEiaZeroOperand;
using isa::zorn::kExtensionPermissionDpfp;
using isa::zorn::kExtensionPermissionSpfp;
using isa::zorn::kExtensionPermissionXyAndCoreRegs;

// A range of auxiliary registers served by an extension.
struct EiaAuxRange {
    uint32_t first;
    uint32_t last; // inclusive
};
// Overlapping ranges compare equal, so a one-register range finds the range that holds it.
struct EiaAuxRangeLess {
    bool operator()(const EiaAuxRange& a, const EiaAuxRange& b) const { return a.last < b.first; }
};
struct EiaAuxRangeRecord {
    EiaExtension* extension = nullptr;
    bool readable = false; // by program instructions
    bool writable = false;
    bool kernel_only = false;
    int32_t permission_group = -1; // -1 when unprotected
};

// What the extension plug-ins of one core declared. The decoder, the disassembler and the
// auxiliary-register paths read it; registration fills it while plug-ins load, before the core
// runs, so reads take no lock.
class ExtensionManager final : public isa::zorn::ExtensionLookupInterface {
public:
    static constexpr uint32_t kFirstExtensionCondition = 16;
    static constexpr uint32_t kLastExtensionCondition = 31;
    static constexpr uint32_t kExtensionConditionCount = 16;

    using EiaInstructionMap = std::map<uint32_t, const EiaInstruction*>;
    using AuxRangeMap = std::map<EiaAuxRange, EiaAuxRangeRecord, EiaAuxRangeLess>;

    ExtensionManager(Processor* core, const arch::conf::IsaOptions& options);
    ~ExtensionManager() override;
    ExtensionManager(const ExtensionManager&) = delete;
    ExtensionManager& operator=(const ExtensionManager&) = delete;

    // Brings the registered extensions to their start-of-simulation state; run by every reset.
    void PrepareForNewSimulation();

    Processor* GetCore() const { return core_; }
    const arch::conf::ExtensionOptions& GetExtensionOptions() const { return extension_options_; }

    // Instruction plug-ins, in set order.
    const std::set<ZORN_kestroext_inst_api*>& GetInstructionApis() const {
        return extension_options_.inst_apis;
    }
    bool HasInstructionApis() const override { return !extension_options_.inst_apis.empty(); }

    // Extension instructions, keyed by MakeEiaKey.
    bool HasEiaInstructions() const override { return eia_registered_; }
    uint32_t GetEiaMajorOpcodeMask() const override { return eia_major_mask_; }
    bool IsEiaMajorOpcode(uint32_t major) const override {
        return major < 32 && (eia_major_mask_ >> major & 1) != 0;
    }
    const EiaInstructionMap& GetEiaInstructions(EiaOperandKind kind) const { return eia_maps_[kind]; }
    const EiaInstruction* FindEiaInstruction(EiaOperandKind kind, uint32_t key) const override;
    const EiaInstruction* GetEiaInstruction(uint32_t id) const override;

    // Extension core registers as sets of register numbers 0 to 63.
    uint64_t GetExtensionCoreRegisters() const { return ext_core_regs_; }
    uint64_t GetReadableExtensionCoreRegisters() const { return ext_core_regs_readable_; }
    uint64_t GetWritableExtensionCoreRegisters() const { return ext_core_regs_writable_; }
    bool IsExtensionCoreRegister(uint32_t reg) const override {
        return reg < 64 && (ext_core_regs_ >> reg & 1) != 0;
    }
    const EiaCoreRegister* GetExtensionCoreRegister(uint32_t reg) const override;

    // Extension conditions 16 to 31.
    bool HasExtensionConditions() const override { return conditions_registered_; }
    const EiaCondition* GetExtensionCondition(uint32_t number) const override;
    // The name and the disassembly suffix; "<c16>" and ".<c16>" style defaults until a condition
    // names itself; null outside 16..31.
    const char* GetConditionName(uint32_t number) const override;
    const char* GetConditionSuffix(uint32_t number) const override;
    // Registers condition `number` for `extension`; a null name or suffix takes the default.
    // False (with a log line) when the number is outside 16..31 or already defined.
    bool ProcessConditionCode(EiaExtension* extension, uint32_t number, const char* name, const char* suffix);

    // Auxiliary-register ranges served by extensions.
    bool HasAuxRanges() const { return !aux_ranges_.empty(); }
    const AuxRangeMap& GetAuxRanges() const { return aux_ranges_; }
    // The record of the range that holds `aux`; null when none does.
    const EiaAuxRangeRecord* FindAuxRange(uint32_t aux) const;

    uint32_t GetExtensionPermission(uint32_t kind) const override;
    // The value of the security build register 0xDB.
    uint32_t GetBCRSecBuild() const { return bcr_sec_build_; }

    bool HasExtensions() const { return extensions_registered_; }
    bool HasMode2Extension() const { return mode2_registered_; }
    bool HasPermissionRegisters() const { return permission_registers_present_; }
    bool IsPermissionCheckingEnabled() const { return permission_checking_; }
    bool KeepsRecords() const override { return records_kept_; }

private:
    void SetDefaultConditionTexts(uint32_t index);

    Processor* core_;
    const arch::conf::ExtensionOptions& extension_options_;

    bool eia_registered_ = false;
    uint32_t eia_major_mask_ = 0;
    EiaInstructionMap eia_maps_[kEiaOperandKindCount];
    // Owns the instruction records; the handle of entry i is i + 1.
    std::vector<std::unique_ptr<EiaInstruction>> eia_instructions_;

    uint64_t ext_core_regs_ = 0;
    uint64_t ext_core_regs_readable_ = 0;
    uint64_t ext_core_regs_writable_ = 0;
    EiaCoreRegister core_registers_[64];

    bool conditions_registered_ = false;
    bool condition_defined_[kExtensionConditionCount] = {};
    EiaCondition conditions_[kExtensionConditionCount];
    std::string condition_names_[kExtensionConditionCount];
    std::string condition_suffixes_[kExtensionConditionCount];

    AuxRangeMap aux_ranges_;

    uint32_t xy_permission_ = 0;
    uint32_t bcr_sec_build_ = 0;

    bool extensions_registered_ = false;
    bool mode2_registered_ = false;
    bool permission_registers_present_ = false;
    bool permission_checking_ = false;
    bool records_kept_ = false;
};

} // namespace kestro::sys::cpu

#endif
