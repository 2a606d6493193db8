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
#include "sys/cpu/ext/ExtensionInterfaces.h"

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::sys::cpu {

class Processor;
class ExtensionAccessImpl;
class ExtensionAccessExImpl;
class ExtensionRegisterImpl;
class CryptAccessImpl;

// What the manager learnt of one instruction extension.
struct EiaExtensionInfo {
    uint32_t version = 0;
    bool has_group = false;
    uint32_t group = 0;
    bool timing_flag = false;
    // 64-bit operands (Heron cores, version 3 on).
    bool wide_operands = false;
    bool kernel_only = false;
};

// One registered instruction extension.
class EiaExtension {
public:
    EiaExtensionInfo info;
    ZORN_kestroext* plugin = nullptr;
};

// What a plug-in fills while it executes or translates: the next PC of an instruction it
// decoded itself and the exception it raises. The interpreter and the extension MMU turn the
// exception words into the core's exception.
struct ExtensionState {
    uint32_t next_pc = 0;
    uint8_t vector = 0;
    uint8_t cause = 0;
    uint8_t param = 0;
    uint32_t efa = 0;
    uint32_t eret = 0;

    void ClearException() {
        vector = cause = param = 0;
        efa = eret = 0;
    }
};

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
    uint32_t permissions = 3; // bit 0 readable, bit 1 writable
    bool readable = false;    // by program instructions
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

    // Loads the libraries of the extension options and activates what the options hold;
    // once per core, after the core is built.
    void LoadExtensions();
    // Loads one library from its specification "<library>[@<prop>=<val>@..]" (or ','). A
    // library that does not open, lacks every entry point or answers with bad records is
    // logged; what is sound of it stays.
    void AddExtensionLibrary(const std::string& spec);
    // Registration of one plug-in object; false (with a log line) when it is refused.
    bool AddExtension(ZORN_kestroext* extension);
    bool AddExtension(ZORN_kestroext_inst_api* extension);
    bool AddExtension(ZORN_kestroext_container_api* extension);
    bool AddExtension(ZORN_kestroext_mmu_api* extension);
    bool AddExtension(User_crypt* extension);

    // Brings the registered extensions to their start-of-simulation state; run by every reset.
    void PrepareForNewSimulation();

    ExtensionState& GetExtensionState() { return state_; }
    ZORN_kestroext_simulator_access* GetAccess() const;
    ZORN_kestroext_simulator_access_ex* GetAccessEx() const;
    ZORN_kestroext_register_api* GetRegisterApi() const;
    User_crypt_callback* GetCryptCallback() const;
    const std::set<EiaExtension*>& GetExtensions() const { return extensions_; }
    // The extension that owns a core register, an interrupt acknowledge or a condition; null
    // when none does.
    EiaExtension* GetCoreRegisterOwner(uint32_t reg) const {
        return reg < 64 ? core_registers_[reg].extension : nullptr;
    }
    EiaExtension* GetInterruptAckOwner(uint32_t line) const;
    bool HasInterruptAcks() const { return !interrupt_acks_.empty(); }
    // Calls the owner of an acknowledge request; false when no extension asked for the line.
    bool AcknowledgeInterrupt(uint32_t line) const;
    // Evaluates an extension condition through its owner; false without one.
    static uint32_t EvaluateCondition(EiaExtension* extension, uint32_t number);

    // Crypt unit: the granule of an access (flags bit 1 data), the security build register,
    // and whether code or data is encrypted.
    uint32_t GetCryptSize(uint32_t address, uint32_t access_flags);
    bool SupportsCryption(uint32_t access_flags) const {
        return (access_flags & 2) != 0 ? data_cryption_ : code_cryption_;
    }
    User_crypt* GetCryptUnit() const { return crypt_; }
    // The plug-in behind the extension MMU; null without one.
    ZORN_kestroext_mmu_api* GetMmuApi() const { return mmu_; }
    bool DecodeByInstructionApis(uint32_t pc, uint32_t available, uint32_t inst, const void** plugin,
                                 uint32_t answer[7]) const override;

    Processor* GetCore() const { return core_; }
    const arch::conf::ExtensionOptions& GetExtensionOptions() const { return extension_options_; }

    // Instruction plug-ins, in set order.
    const std::set<ZORN_kestroext_inst_api*>& GetInstructionApis() const { return inst_apis_; }
    bool HasInstructionApis() const override { return !inst_apis_.empty(); }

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
    uint32_t GetBCRSecBuild() const;

    bool HasExtensions() const { return extensions_registered_; }
    bool HasMode2Extension() const { return mode2_registered_; }
    bool HasPermissionRegisters() const { return permission_registers_present_; }
    bool IsPermissionCheckingEnabled() const { return permission_checking_; }
    // What the core's auxiliary-register set-up decided: the permission registers exist, and
    // permission checking is on (an extension's group, or the floating-point options' groups).
    void SetPermissionState(bool registers_present, bool checking) {
        permission_registers_present_ = registers_present;
        permission_checking_ = permission_checking_ || checking;
    }
    bool KeepsRecords() const override { return records_kept_; }

private:
    void SetDefaultConditionTexts(uint32_t index);
    // The parts of a ZORN_kestroext registration, in their order.
    void RegisterInstructions(EiaExtension* extension);
    void RegisterCoreRegisters(EiaExtension* extension);
    void RegisterAuxRanges(EiaExtension* extension);
    void RegisterConditions(EiaExtension* extension);
    void RegisterInterruptAcks(EiaExtension* extension);
    void RegisterProtection(EiaExtension* extension);
    bool IsHeron() const;
    bool IsFinchOrSiskin() const;
    bool IsPlover() const;

    Processor* core_;
    const arch::conf::IsaOptions& isa_options_;
    arch::conf::ExtensionOptions& extension_options_;

    std::set<EiaExtension*> extensions_;
    std::vector<std::unique_ptr<EiaExtension>> owned_extensions_;
    std::set<ZORN_kestroext_container_api*> containers_;
    std::set<ZORN_kestroext_inst_api*> inst_apis_;
    ZORN_kestroext_mmu_api* mmu_ = nullptr;
    User_crypt* crypt_ = nullptr;
    uint32_t crypt_version_ = 0;
    bool code_cryption_ = false;
    bool data_cryption_ = false;
    uint8_t crypt_granule_[2] = {0, 0};
    std::map<uint32_t, EiaExtension*> interrupt_acks_;
    std::vector<void*> libraries_;
    ExtensionState state_;
    std::unique_ptr<ExtensionAccessImpl> access_;
    std::unique_ptr<ExtensionAccessExImpl> access_ex_;
    std::unique_ptr<ExtensionRegisterImpl> register_api_;
    std::unique_ptr<CryptAccessImpl> crypt_callback_;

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

    bool extensions_registered_ = false;
    bool mode2_registered_ = false;
    bool permission_registers_present_ = false;
    bool permission_checking_ = false;
    bool records_kept_ = false;
    // Some extension is kernel-only or has a protection group.
    bool protection_in_use_ = false;
};

} // namespace kestro::sys::cpu

#endif
