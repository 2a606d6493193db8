#include "sys/cpu/ext/ExtensionManager.h"

#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"

namespace kestro::sys::cpu {

ExtensionManager::ExtensionManager(Processor* core, const arch::conf::IsaOptions& options)
    : core_(core), extension_options_(options.extensions) {
    for (uint32_t index = 0; index < kExtensionConditionCount; ++index) {
        SetDefaultConditionTexts(index);
    }
}

ExtensionManager::~ExtensionManager() = default;

void ExtensionManager::PrepareForNewSimulation() {
    // What extensions declared stays for the life of the core; only the extensions' own run
    // state starts again, and no extension registers with this manager yet.
}

const EiaInstruction* ExtensionManager::FindEiaInstruction(EiaOperandKind kind, uint32_t key) const {
    if (kind >= kEiaOperandKindCount) {
        return nullptr;
    }
    const auto found = eia_maps_[kind].find(key);
    return found != eia_maps_[kind].end() ? found->second : nullptr;
}

const EiaInstruction* ExtensionManager::GetEiaInstruction(uint32_t id) const {
    if (id == 0 || id > eia_instructions_.size()) {
        return nullptr;
    }
    return eia_instructions_[id - 1].get();
}

const EiaCoreRegister* ExtensionManager::GetExtensionCoreRegister(uint32_t reg) const {
    return IsExtensionCoreRegister(reg) ? &core_registers_[reg] : nullptr;
}

const EiaCondition* ExtensionManager::GetExtensionCondition(uint32_t number) const {
    if (number < kFirstExtensionCondition || number > kLastExtensionCondition) {
        return nullptr;
    }
    const uint32_t index = number - kFirstExtensionCondition;
    return condition_defined_[index] ? &conditions_[index] : nullptr;
}

const char* ExtensionManager::GetConditionName(uint32_t number) const {
    if (number < kFirstExtensionCondition || number > kLastExtensionCondition) {
        return nullptr;
    }
    return condition_names_[number - kFirstExtensionCondition].c_str();
}

const char* ExtensionManager::GetConditionSuffix(uint32_t number) const {
    if (number < kFirstExtensionCondition || number > kLastExtensionCondition) {
        return nullptr;
    }
    return condition_suffixes_[number - kFirstExtensionCondition].c_str();
}

bool ExtensionManager::ProcessConditionCode(EiaExtension* extension, uint32_t number, const char* name,
                                            const char* suffix) {
    if (number < kFirstExtensionCondition || number > kLastExtensionCondition) {
        KLOG_ERROR("EIA Condition '0x%08x' is outside the extension range (0x10-0x1F): condition ignored",
                   number);
        return false;
    }
    const uint32_t index = number - kFirstExtensionCondition;
    if (condition_defined_[index]) {
        KLOG_ERROR("EIA Condition '0x%08x' is already defined: condition ignored", number);
        return false;
    }
    condition_defined_[index] = true;
    conditions_[index] = EiaCondition{extension, EiaProtection{}};
    condition_names_[index] = name != nullptr ? name : "<c" + std::to_string(number) + ">";
    condition_suffixes_[index] = suffix != nullptr ? std::string(suffix) : "." + condition_names_[index];
    conditions_registered_ = true;
    return true;
}

const EiaAuxRangeRecord* ExtensionManager::FindAuxRange(uint32_t aux) const {
    const auto found = aux_ranges_.find(EiaAuxRange{aux, aux});
    return found != aux_ranges_.end() ? &found->second : nullptr;
}

uint32_t ExtensionManager::GetExtensionPermission(uint32_t kind) const {
    switch (kind) {
    case kExtensionPermissionSpfp:
        return extension_options_.perms_spfp;
    case kExtensionPermissionDpfp:
        return extension_options_.perms_dpfp;
    case kExtensionPermissionXyAndCoreRegs:
        return xy_permission_;
    default:
        return 0;
    }
}

void ExtensionManager::SetDefaultConditionTexts(uint32_t index) {
    condition_names_[index] = "<c" + std::to_string(index + kFirstExtensionCondition) + ">";
    condition_suffixes_[index] = "." + condition_names_[index];
}

} // namespace kestro::sys::cpu
