#ifndef KESTRO_SYS_CPU_EXU_EXECUTIONENGINEINTERFACE_H
#define KESTRO_SYS_CPU_EXU_EXECUTIONENGINEINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::exu {

// An engine that executes one instruction of its core per call.
class ExecutionEngineInterface {
public:
    enum Kind : uint32_t {
        kFastInterpreter = 0,
        // With the trace and the co-simulation record.
        kDebugInterpreter = 1,
    };
    using Factory = util::ParametricFactory<ExecutionEngineInterface, Kind, Processor>;
    static Factory* GetFactory();

    virtual ~ExecutionEngineInterface() = default;
    // Executes the instruction at the core's PC; false when the core is halted.
    virtual bool Execute() = 0;
};

} // namespace kestro::sys::cpu::exu

#endif
