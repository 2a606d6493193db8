#ifndef KESTRO_SYS_CPU_EXU_STATELESSEXECUTIONENGINEINTERFACE_H
#define KESTRO_SYS_CPU_EXU_STATELESSEXECUTIONENGINEINTERFACE_H

#include <cstdint>

#include "sys/cpu/exu/InstructionContext.h"
#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::exu {

enum StatelessEngineKind : uint32_t {
    kStatelessDsp = 0,
    kStatelessFpu = 1,
    kStatelessExt = 2,
    kStatelessVec = 3,
};

// An engine for one group of instructions that the interpreter hands on. It keeps no data:
// everything it reads and writes is in the core it is given.
class StatelessExecutionEngineInterface {
public:
    using Factory =
        util::ParametricFactory<StatelessExecutionEngineInterface, StatelessEngineKind, Processor>;
    static Factory* GetFactory();

    virtual ~StatelessExecutionEngineInterface() = default;
    // Executes the instruction of `context` on `core`; true in every case.
    virtual bool Execute(Processor* core, InstructionContext* context) const = 0;
};

// Registers the DSP engine; false when its kind already had a creator.
bool RegisterStatelessDspEngine();
// Register the FPU and first-generation extension engines; false when the kind had a creator.
bool RegisterStatelessFpuEngine();
bool RegisterStatelessExtEngine();
// Registers the vector engine; false when its kind already had a creator.
bool RegisterStatelessVecEngine();
// Whether `engine` is the DSP engine that RegisterStatelessDspEngine registers.
bool IsBuiltinDspEngine(const StatelessExecutionEngineInterface* engine);

} // namespace kestro::sys::cpu::exu

#endif
