// The Heron10 exception handler.
#include "ExceptionHandlers.h"

namespace kestro::sys::cpu::exc {

namespace {

class ExceptionHandlerHeron10 final : public ExceptionHandlerPrioritised {
public:
    // Passing true sets bit 30 of ECR whenever irq_arch_U and U differ, copies the return address
    // of a vector-unit exception to AUX_547 on cores with vec_option, and posts the pending
    // interrupt after the exit log.
    ExceptionHandlerHeron10() : ExceptionHandlerPrioritised(true) {}
};

ExceptionHandlerInterface* CreateExceptionHandlerHeron10(Processor*) {
    return new ExceptionHandlerHeron10();
}

[[maybe_unused]] const bool registered = (RegisterExceptionHandlerHeron10(), true);

} // namespace

void RegisterExceptionHandlerHeron10() {
    ExceptionHandlerInterface::GetFactory()->Register(kExceptionHandlerHeron10,
                                                      CreateExceptionHandlerHeron10);
}

} // namespace kestro::sys::cpu::exc
