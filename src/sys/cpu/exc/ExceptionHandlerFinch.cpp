// The Finch exception handler: Finch takes its exceptions as interrupts on lines 0 to 2.
#include "ExceptionHandlerLog.h"
#include "ExceptionHandlers.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/irq/InterruptInterface.h"

namespace kestro::sys::cpu::exc {

namespace {

class ExceptionHandlerFinch final : public ExceptionHandlerTwoLevelBase {
public:
    void EnterException() override {
        const uint32_t vector = exception_->vector_number;
        // Trap, machine check and every other numbered vector are not taken on Finch.
        if (vector > exception_->GetVectorNumber(ExceptionVectorEnum::InstructionError)) {
            return;
        }
        State& s = processor_->state();
        if (processor_->units().interrupts != nullptr) {
            processor_->units().interrupts->AssertInterrupt(vector);
        }
        s.pc = exception_->eret & ~1u;
        s.raise_exception = 1;
        processor_->EnterInterrupt();
    }

protected:
    bool LogsAfterReturn() const override { return true; }
};

ExceptionHandlerInterface* CreateExceptionHandlerFinch(Processor*) {
    return new ExceptionHandlerFinch();
}

[[maybe_unused]] const bool registered = (RegisterExceptionHandlerFinch(), true);

} // namespace

void RegisterExceptionHandlerFinch() {
    ExceptionHandlerInterface::GetFactory()->Register(kExceptionHandlerFinch, CreateExceptionHandlerFinch);
}

} // namespace kestro::sys::cpu::exc
