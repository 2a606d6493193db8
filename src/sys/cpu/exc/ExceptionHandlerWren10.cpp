// The Wren10 exception handler.
#include "ExceptionHandlers.h"

namespace kestro::sys::cpu::exc {

namespace {

class ExceptionHandlerWren10 final : public ExceptionHandlerTwoLevel {
public:
    // Passing true leaves out the extra log line for an exception raised while AE is set, and
    // masks the fault address with addr_mask before it goes to EFA.
    ExceptionHandlerWren10() : ExceptionHandlerTwoLevel(true) {}
};

ExceptionHandlerInterface* CreateExceptionHandlerWren10(Processor*) {
    return new ExceptionHandlerWren10();
}

[[maybe_unused]] const bool registered = (RegisterExceptionHandlerWren10(), true);

} // namespace

void RegisterExceptionHandlerWren10() {
    ExceptionHandlerInterface::GetFactory()->Register(kExceptionHandlerWren10, CreateExceptionHandlerWren10);
}

} // namespace kestro::sys::cpu::exc
