#ifndef KESTRO_SRC_TRANSLATE_DIRECTFORMS_H
#define KESTRO_SRC_TRANSLATE_DIRECTFORMS_H

#include <cstdint>

#include "translate/InProcessJit.h"

// What both makers of first-tier code (the LLVM builder and the machine-code emitter) read alike
// from a described operation: one table of each, so that the compiled and the emitted code take
// the same forms and probe, align and miss alike.
namespace kestro::translate {

// The counter of instructions run in native code.
constexpr uint32_t kDirectNativeInstructions = 1;
// The register a linking branch writes its return address into.
constexpr uint32_t kDirectLinkRegister = 31;

// A load or store's width, the address bits that must be clear for its probe, and the runtime's
// accessors of its miss, cached and uncached, as the C path's accessors have them.
struct AccessWidth {
    uint32_t size;
    uint32_t alignment_mask;
    bool store;
    bool sign;
    const char* runtime;
    const char* uncached_runtime;
};

inline bool IsAccess(DirectOperation::Kind kind) {
    switch (kind) {
    case DirectOperation::kLoadWord:
    case DirectOperation::kStoreWord:
    case DirectOperation::kLoadByte:
    case DirectOperation::kLoadByteSigned:
    case DirectOperation::kLoadHalf:
    case DirectOperation::kLoadHalfSigned:
    case DirectOperation::kLoadPair:
    case DirectOperation::kStoreByte:
    case DirectOperation::kStoreHalf:
    case DirectOperation::kStorePair:
        return true;
    default:
        return false;
    }
}

inline AccessWidth WidthOf(DirectOperation::Kind kind) {
    switch (kind) {
    case DirectOperation::kLoadByte:
        return {1, 0, false, false, "cpuRead8U", "cpuRead8UDI"};
    case DirectOperation::kLoadByteSigned:
        return {1, 0, false, true, "cpuRead8S", "cpuRead8SDI"};
    case DirectOperation::kLoadHalf:
        return {2, 1, false, false, "cpuRead16U", "cpuRead16UDI"};
    case DirectOperation::kLoadHalfSigned:
        return {2, 1, false, true, "cpuRead16S", "cpuRead16SDI"};
    case DirectOperation::kLoadPair:
        // A pair needs only word alignment.
        return {8, 3, false, false, "cpuRead64U", "cpuRead64UDI"};
    case DirectOperation::kStoreByte:
        return {1, 0, true, false, "cpuWrite8U", "cpuWrite8UDI"};
    case DirectOperation::kStoreHalf:
        return {2, 1, true, false, "cpuWrite16U", "cpuWrite16UDI"};
    case DirectOperation::kStorePair:
        return {8, 3, true, false, "cpuWrite64U", "cpuWrite64UDI"};
    case DirectOperation::kStoreWord:
        return {4, 3, true, false, "cpuWrite32U", "cpuWrite32UDI"};
    default:
        return {4, 3, false, false, "cpuRead32U", "cpuRead32UDI"};
    }
}

// The builder function of the arithmetic group that makes `operation`, where there is one (the
// plain one-bit right shifts are made with the other register operations).
enum class ArithmeticForm : uint8_t { kNone, kMultiply, kExtractField, kWithCarry, kShiftOutOne, kUnary };

inline ArithmeticForm ArithmeticFormOf(const DirectOperation& operation) {
    switch (operation.kind) {
    case DirectOperation::kMultiply:
    case DirectOperation::kMultiplyUnsigned:
    case DirectOperation::kMultiplyHigh:
    case DirectOperation::kMultiplyHighUnsigned:
    case DirectOperation::kMultiplyHalves:
    case DirectOperation::kMultiplyHalvesUnsigned:
        return ArithmeticForm::kMultiply;
    case DirectOperation::kExtractField:
        return ArithmeticForm::kExtractField;
    case DirectOperation::kAddWithCarry:
    case DirectOperation::kSubWithCarry:
        return ArithmeticForm::kWithCarry;
    case DirectOperation::kShiftRightOne:
    case DirectOperation::kShiftRightSignedOne:
        return (operation.flags & DirectOperation::kC) != 0 ? ArithmeticForm::kShiftOutOne
                                                            : ArithmeticForm::kNone;
    case DirectOperation::kRotateRightOne:
    case DirectOperation::kRotateLeftOne:
    case DirectOperation::kRotateRightThroughCarry:
        return ArithmeticForm::kShiftOutOne;
    case DirectOperation::kNegate:
    case DirectOperation::kBitTest:
    case DirectOperation::kBitMaskInverse:
    case DirectOperation::kFindFirstSet:
    case DirectOperation::kFindLastSet:
    case DirectOperation::kNormalize:
    case DirectOperation::kAbsolute:
    case DirectOperation::kSwapHalves:
        return ArithmeticForm::kUnary;
    default:
        return ArithmeticForm::kNone;
    }
}

} // namespace kestro::translate

#endif
