#ifndef KESTRO_SRC_TRANSLATE_DIRECTACCESS_H
#define KESTRO_SRC_TRANSLATE_DIRECTACCESS_H

#include <cstdint>

#include "translate/InProcessJit.h"

// What both makers of first-tier code need to know of a described load or store: one table, so
// that the compiled and the emitted accesses probe, align and miss alike.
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

} // namespace kestro::translate

#endif
