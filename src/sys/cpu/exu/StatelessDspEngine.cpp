// The DSP engine: turns a DSP instruction into the operands of its operation and calls the
// core's DSP dispatch table.
#include "DspOperands.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/exu/StatelessExecutionEngineInterface.h"

namespace kestro::sys::cpu::exu {

namespace {

class StatelessDspEngine final : public StatelessExecutionEngineInterface {
public:
    bool Execute(Processor* core, InstructionContext* context) const override {
        dsp::ExecuteDspRecord(core->state(), *core->dsp(), *core->condition_code(),
                              core->sim_options().big_endian, context);
        return true;
    }
};

StatelessExecutionEngineInterface* CreateDspEngine(Processor*) {
    return new StatelessDspEngine();
}

} // namespace

bool IsBuiltinDspEngine(const StatelessExecutionEngineInterface* engine) {
    return dynamic_cast<const StatelessDspEngine*>(engine) != nullptr;
}

bool RegisterStatelessDspEngine() {
    return StatelessExecutionEngineInterface::GetFactory()->Register(kStatelessDsp, CreateDspEngine);
}

} // namespace kestro::sys::cpu::exu
