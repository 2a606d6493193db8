// The Wren11 exception handler.
#include "ExceptionHandlers.h"

namespace kestro::sys::cpu::exc {

namespace {

class ExceptionHandlerWren11 final : public ExceptionHandlerPrioritised {
public:
    // Passing false sets bit 30 of ECR just when irq_arch_U is set and U is clear, leaves AUX_547
    // alone, and posts the pending interrupt before the exit log.
    ExceptionHandlerWren11() : ExceptionHandlerPrioritised(false) {}
};

ExceptionHandlerInterface* CreateExceptionHandlerWren11(Processor*) {
    return new ExceptionHandlerWren11();
}

[[maybe_unused]] const bool registered = (RegisterExceptionHandlerWren11(), true);

} // namespace

void RegisterExceptionHandlerWren11() {
    ExceptionHandlerInterface::GetFactory()->Register(kExceptionHandlerWren11, CreateExceptionHandlerWren11);
}

} // namespace kestro::sys::cpu::exc
