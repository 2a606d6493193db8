#include "ExceptionHandlers.h"

#include "../BuiltinUnits.h"

namespace kestro::sys::cpu::exc {

// Called by the core before it builds its first unit: the call also keeps every handler's
// object file in a static link.
void RegisterExceptionHandlers() {
    RegisterExceptionHandlerFinch();
    RegisterExceptionHandlerPlover();
    RegisterExceptionHandlerWren10();
    RegisterExceptionHandlerWren11();
    RegisterExceptionHandlerHeron10();
}

} // namespace kestro::sys::cpu::exc
