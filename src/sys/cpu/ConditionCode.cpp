#include "sys/cpu/ConditionCode.h"

#include <algorithm>
#include <iterator>

#include "log/Logger.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

// The flag bytes hold 0 or 1, but any non-zero byte counts as set, so that N = V compares
// truth values rather than bytes.
inline bool IsSet(char flag) {
    return flag != 0;
}

// The AUX_MACMODE rule of an extension condition without a plug-in.
struct MacModeRule {
    uint32_t bits;
    bool when_set;
};

constexpr MacModeRule
    kMacModeRules[ConditionCode::kConditionCount - ConditionCode::kFirstExtensionCondition] = {
#define KESTRO_CONDITION(number, name, member, enumerator)
#define KESTRO_EXT_CONDITION(number, name, member, enumerator, bits, when_set) {bits, when_set != 0},
#include "sys/cpu/ConditionCodes.inc"
#undef KESTRO_EXT_CONDITION
#undef KESTRO_CONDITION
};

} // namespace

const ConditionCode::Evaluator ConditionCode::kEvaluators[kConditionCount] = {
#define KESTRO_CONDITION(number, name, member, enumerator) &ConditionCode::member,
#define KESTRO_EXT_CONDITION(number, name, member, enumerator, bits, when_set) &ConditionCode::member,
#include "sys/cpu/ConditionCodes.inc"
#undef KESTRO_EXT_CONDITION
#undef KESTRO_CONDITION
};

namespace {
// Eval indexes the table by condition number, so every row must sit at its own number.
constexpr uint32_t kRowNumbers[] = {
#define KESTRO_CONDITION(number, name, member, enumerator) number,
#define KESTRO_EXT_CONDITION(number, name, member, enumerator, bits, when_set) number,
#include "sys/cpu/ConditionCodes.inc"
#undef KESTRO_EXT_CONDITION
#undef KESTRO_CONDITION
};
constexpr bool RowsAtTheirNumbers() {
    for (uint32_t row = 0; row < std::size(kRowNumbers); ++row) {
        if (kRowNumbers[row] != row) {
            return false;
        }
    }
    return std::size(kRowNumbers) == ConditionCode::kConditionCount;
}
static_assert(RowsAtTheirNumbers(), "condition rows out of number order");
} // namespace

ConditionCode::ConditionCode(const ConditionCodeBinding& binding)
    : processor_(binding.processor), state_(binding.state), extensions_(binding.extensions),
      evaluate_extension_(binding.evaluate_extension) {
    if (state_ == nullptr) {
        KESTRO_UNREACHABLE_MSG("condition codes bound to no state");
    }
    std::copy(std::begin(kEvaluators), std::end(kEvaluators), std::begin(table_));
}

bool ConditionCode::IsOutOfRange(uint32_t index) const {
    KLOG_ERROR("Condition code %u is outside 0..31: condition false", index);
    return false;
}

#define KESTRO_CONDITION(number, name, member, enumerator)                                                   \
    bool ConditionCode::member() const {                                                                     \
        return HoldsOnFlags(number);                                                                         \
    }
#define KESTRO_EXT_CONDITION(number, name, member, enumerator, bits, when_set)
#include "sys/cpu/ConditionCodes.inc"
#undef KESTRO_EXT_CONDITION
#undef KESTRO_CONDITION

#define KESTRO_CONDITION(number, name, member, enumerator)
#define KESTRO_EXT_CONDITION(number, name, member, enumerator, bits, when_set)                               \
    bool ConditionCode::member() const {                                                                     \
        return IsExt(number);                                                                                \
    }
#include "sys/cpu/ConditionCodes.inc"
#undef KESTRO_EXT_CONDITION
#undef KESTRO_CONDITION

bool ConditionCode::IsExt(uint32_t number) const {
    if (number < kFirstExtensionCondition || number >= kConditionCount) {
        return IsOutOfRange(number);
    }
    // The decoder attaches exactly the manager's record of the number to an instruction with a
    // plug-in condition, so the record is taken from the manager: the decoded record's
    // extension pointer names the plug-in instead for an extension instruction.
    if (extensions_ != nullptr && extensions_->HasExtensionConditions()) {
        if (const EiaCondition* condition = extensions_->GetExtensionCondition(number)) {
            return EvalPluginCondition(*condition, number);
        }
    }
    const MacModeRule& rule = kMacModeRules[number - kFirstExtensionCondition];
    // A rule without bits never holds.
    return rule.bits != 0 && ((state_->auxs[kAuxMacMode] & rule.bits) != 0) == rule.when_set;
}

bool ConditionCode::EvalPluginCondition(const EiaCondition& condition, uint32_t number) const {
    if (extensions_->HasMode2Extension() && IsSet(state_->U)) {
        // The condition passes so that the instruction reaches its permission check, which
        // raises the violation.
        if (condition.protection.kernel_only) {
            return true;
        }
        if (condition.protection.HasPermissionBit()) {
            const int32_t bit = condition.protection.permission_bit;
            const bool granted = bit < 32 && ((state_->auxs[kAuxXpu] >> bit) & 1) != 0;
            if (!granted) {
                return true;
            }
        }
    }
    if (evaluate_extension_ == nullptr || condition.extension == nullptr) {
        if (!missing_hook_reported_) {
            missing_hook_reported_ = true;
            KLOG_ERROR("Extension condition %u has no plug-in to evaluate it: condition false", number);
        }
        return false;
    }
    return evaluate_extension_(condition.extension, number) != 0;
}

} // namespace kestro::sys::cpu
