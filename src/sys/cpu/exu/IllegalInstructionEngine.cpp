// The engine of a core that has no interpreter: no instruction can execute, so every one raises
// InstructionError / IllegalInstruction at its PC, as an undecodable instruction would.
#include "../BuiltinUnits.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"

namespace kestro::sys::cpu::exu {

namespace {

class IllegalInstructionEngine final : public ExecutionEngineInterface {
public:
    explicit IllegalInstructionEngine(Processor* core) : core_(core) {}

    bool Execute() override {
        State& s = core_->state();
        if (s.H != 0) {
            return false;
        }
        exc::Exception& record = core_->exception();
        record.Vector(exc::ExceptionVectorEnum::InstructionError)
            ->Cause(exc::ExceptionCauseEnum::IllegalInstruction)
            ->Param(exc::ExceptionParamEnum::Zero);
        record.efa = s.pc;
        record.eret = s.pc;
        core_->EnterException();
        return s.H == 0;
    }

private:
    Processor* core_;
};

ExecutionEngineInterface* Create(Processor* core) {
    return new IllegalInstructionEngine(core);
}

} // namespace

void RegisterIllegalInstructionEngine() {
    ExecutionEngineInterface::GetFactory()->Register(ExecutionEngineInterface::kFastInterpreter, Create);
    ExecutionEngineInterface::GetFactory()->Register(ExecutionEngineInterface::kDebugInterpreter, Create);
}

} // namespace kestro::sys::cpu::exu
