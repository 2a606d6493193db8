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
    using Factory = util::ParametricFactory<FpxExtensionInterface, uint32_t, Processor>;
    static Factory* GetFactory();

    virtual ~FpxExtensionInterface() = default;
    virtual void Init(Processor* core, State* state) = 0;
};

// An FPU; factory keys: the ISA option `fpu_implementation`, and kVectorFpu for the vector
// unit's.
class FpuExtensionInterface {
public:
    static constexpr uint32_t kVectorFpu = 2;
    using Factory = util::ParametricFactory<FpuExtensionInterface, uint32_t, Processor>;
    static Factory* GetFactory();

    virtual ~FpuExtensionInterface() = default;
    virtual void Init(Processor* core, State* state) = 0;
};

} // namespace kestro::sys::cpu

#endif
