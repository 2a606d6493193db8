// The Plover exception handler.
#include "ExceptionHandlers.h"

namespace kestro::sys::cpu::exc {

namespace {

class ExceptionHandlerPlover final : public ExceptionHandlerTwoLevel {
public:
    // Passing false makes an exception raised while AE is set log its own ECR before a machine
    // check replaces it, and stores the fault address in EFA without applying addr_mask.
    ExceptionHandlerPlover() : ExceptionHandlerTwoLevel(false) {}
};

ExceptionHandlerInterface* CreateExceptionHandlerPlover(Processor*) {
    return new ExceptionHandlerPlover();
}

[[maybe_unused]] const bool registered = (RegisterExceptionHandlerPlover(), true);

} // namespace

void RegisterExceptionHandlerPlover() {
    ExceptionHandlerInterface::GetFactory()->Register(kExceptionHandlerPlover, CreateExceptionHandlerPlover);
}

} // namespace kestro::sys::cpu::exc
