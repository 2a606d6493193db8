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
    // The factory key is the trace flag, so that the current engine is engine[trace flag]: the
    // fast engine is key 0 here although its template instance is InterpreterMode 1.
    enum EngineKind : uint32_t {
        kFastInterpreter = 0,
        // With the trace and the co-simulation record.
        kDebugInterpreter = 1,
    };
    using Factory = util::ParametricFactory<ExecutionEngineInterface, EngineKind, Processor>;
    static Factory* GetFactory();

    virtual ~ExecutionEngineInterface() = default;
    // Executes the instruction at the core's PC; false when the core is halted.
    virtual bool Execute() = 0;
    // Executes instructions as long as the core's run loop would only count them down: returns
    // the Execute result of the first instruction after which the core is halted, an action is
    // pending, the run is stopped, another engine is current or the budget in State
    // `iterations` is at its last instruction. Every instruction before that one is counted
    // off the budget; that one is left to the run loop. One instruction is always a valid run.
    virtual bool ExecuteRun() { return Execute(); }
};

} // namespace kestro::sys::cpu::exu

#endif
