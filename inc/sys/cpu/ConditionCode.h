#ifndef KESTRO_SYS_CPU_CONDITIONCODE_H
#define KESTRO_SYS_CPU_CONDITIONCODE_H

#include <cstdint>

#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/ExtensionManager.h"

namespace kestro::sys::cpu {

class Processor;

// Asks the plug-in that registered an extension condition whether `number` holds now (the
// plug-in's evaluate-condition operation); non-zero is true. The extension loader provides it.
using ExtensionConditionHook = uint32_t (*)(EiaExtension* extension, uint32_t number);

// What a ConditionCode reads of its core.
struct ConditionCodeBinding {
    Processor* processor = nullptr;
    // The live state whose flag bytes and auxiliary registers are tested; required.
    State* state = nullptr;
    // The extension conditions that plug-ins registered; null when the core has none.
    const ExtensionManager* extensions = nullptr;
    ExtensionConditionHook evaluate_extension = nullptr;
};

// Evaluates the 5-bit condition of a conditional instruction against the live state of one
// core: 0-15 on the flag bytes Z, N, C and V, 16-31 through a plug-in that defines the
// condition or else the XMAC status bits in AUX_MACMODE.
class ConditionCode {
public:
    enum Condition : uint8_t {
#define KESTRO_CONDITION(number, name, member, enumerator) enumerator = number,
#define KESTRO_EXT_CONDITION(number, name, member, enumerator, bits, when_set) enumerator = number,
#include "sys/cpu/ConditionCodes.inc"
#undef KESTRO_EXT_CONDITION
#undef KESTRO_CONDITION
    };
    static constexpr uint32_t kConditionCount = 32;
    static constexpr uint32_t kFirstExtensionCondition = 16;
    static constexpr uint32_t kAuxMacMode = aux::AUX_MACMODE;
    static constexpr uint32_t kAuxXpu = aux::XPU;

    explicit ConditionCode(const ConditionCodeBinding& binding);
    ConditionCode(const ConditionCode&) = delete;
    ConditionCode& operator=(const ConditionCode&) = delete;

    // One indirect call on the flag bytes; a number beyond the 5-bit range is logged and false.
    bool Eval(uint32_t index) const {
        if (index >= kConditionCount) {
            return IsOutOfRange(index);
        }
        return (this->*table_[index])();
    }

#define KESTRO_CONDITION(number, name, member, enumerator) bool member() const;
#define KESTRO_EXT_CONDITION(number, name, member, enumerator, bits, when_set) bool member() const;
#include "sys/cpu/ConditionCodes.inc"
#undef KESTRO_EXT_CONDITION
#undef KESTRO_CONDITION

    // The common body of the extension members.
    bool IsExt(uint32_t number) const;

    Processor* GetProcessor() const {
        return processor_;
    }

private:
    using Evaluator = bool (ConditionCode::*)() const;
    static const Evaluator kEvaluators[kConditionCount];

    bool IsOutOfRange(uint32_t index) const;
    bool EvalPluginCondition(const EiaCondition& condition, uint32_t number) const;

    Processor* processor_;
    State* state_;
    const ExtensionManager* extensions_;
    ExtensionConditionHook evaluate_extension_;
    Evaluator table_[kConditionCount];
    // A plug-in condition without an evaluator is reported once, not on every instruction.
    mutable bool missing_hook_reported_ = false;
};

} // namespace kestro::sys::cpu

#endif
