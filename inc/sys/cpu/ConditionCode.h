#ifndef KESTRO_SYS_CPU_CONDITIONCODE_H
#define KESTRO_SYS_CPU_CONDITIONCODE_H

#include <array>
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
        if (index < kFirstExtensionCondition) {
            return HoldsOnFlags(index);
        }
        if (index >= kConditionCount) {
            return IsOutOfRange(index);
        }
        return (this->*table_[index])();
    }
    // A flag condition (0..15) without the call: every conditional instruction asks one.
    bool HoldsOnFlags(uint32_t index) const {
        // Any non-zero flag byte counts as set.
        const uint32_t flags = uint32_t{state_->Z != 0} << 3 | uint32_t{state_->N != 0} << 2 |
                               uint32_t{state_->C != 0} << 1 | uint32_t{state_->V != 0};
        return ((kFlagRows[flags] >> index) & 1) != 0;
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
    // The rule of flag condition `number`.
    static constexpr bool FlagRule(uint32_t number, bool z, bool n, bool c, bool v) {
        switch (number) {
        case kAlways:
            return true;
        case kEq:
            return z;
        case kNe:
            return !z;
        case kPl:
            return !n;
        case kMi:
            return n;
        case kCs:
            return c;
        case kCc:
            return !c;
        case kVs:
            return v;
        case kVc:
            return !v;
        case kGt:
            return !z && n == v;
        case kGe:
            return n == v;
        case kLt:
            return n != v;
        case kLe:
            return z || n != v;
        case kHi:
            return !c && !z;
        case kLs:
            return c || z;
        default: // kPnz
            return !n && !z;
        }
    }
    // Bit n of row ZNCV (Z the top bit of the index) tells whether condition n holds.
    static const std::array<uint16_t, 16> kFlagRows;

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

inline constexpr std::array<uint16_t, 16> ConditionCode::kFlagRows = [] {
    std::array<uint16_t, 16> rows{};
    for (uint32_t f = 0; f < 16; ++f) {
        for (uint32_t number = 0; number < kFirstExtensionCondition; ++number) {
            if (FlagRule(number, (f & 8) != 0, (f & 4) != 0, (f & 2) != 0, (f & 1) != 0)) {
                rows[f] = static_cast<uint16_t>(rows[f] | 1u << number);
            }
        }
    }
    return rows;
}();

} // namespace kestro::sys::cpu

#endif
