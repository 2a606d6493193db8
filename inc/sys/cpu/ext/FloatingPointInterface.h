#ifndef KESTRO_SYS_CPU_EXT_FLOATINGPOINTINTERFACE_H
#define KESTRO_SYS_CPU_EXT_FLOATINGPOINTINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {

class Processor;
struct State;

// The FPX extension unit; factory key: the ISA option `fpx_implementation`.
class FpxExtensionInterface {
public:
    // Host floating point, or software floating point.
    enum FpxExtensionKind : uint32_t { kFpxExtension = 0, kFpxExtensionSoftFloat = 1 };
    using Factory = util::ParametricFactory<FpxExtensionInterface, FpxExtensionKind, Processor>;
    static Factory* GetFactory();

    virtual ~FpxExtensionInterface() = default;
    virtual void Init(Processor* core, State* state) = 0;
};

// An FPU; factory keys: the ISA option `fpu_implementation`, and kVectorFpu for the vector
// unit's.
class FpuExtensionInterface {
public:
    // Host floating point, software floating point, and the vector unit's software floating point.
    enum FpuExtensionKind : uint32_t {
        kFpuExtension = 0,
        kFpuExtensionSoftFloat = 1,
        kFpuExtensionVecSoftFloat = 2
    };
    static constexpr FpuExtensionKind kVectorFpu = kFpuExtensionVecSoftFloat;
    using Factory = util::ParametricFactory<FpuExtensionInterface, FpuExtensionKind, Processor>;
    static Factory* GetFactory();

    virtual ~FpuExtensionInterface() = default;
    virtual void Init(Processor* core, State* state) = 0;
};

} // namespace kestro::sys::cpu

#endif
