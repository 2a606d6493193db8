#ifndef KESTRO_SYS_CPU_EXC_EXCEPTIONHANDLERINTERFACE_H
#define KESTRO_SYS_CPU_EXC_EXCEPTIONHANDLERINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::arch::conf {
class IsaOptions;
}
namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::exc {

// The factory keys of the per-family handlers.
enum ExceptionInterfaceKind : uint32_t {
    kExceptionHandlerFinch = 0,
    kExceptionHandlerPlover = 1,
    kExceptionHandlerWren10 = 2,
    kExceptionHandlerWren11 = 3,
    kExceptionHandlerHeron10 = 4,
};

// The family's exception entry: it enters the exception that the core's exception record
// describes (vector, cause, parameter, EFA, ERET); the core clears the record afterwards.
class ExceptionHandlerInterface {
public:
    using Factory = util::ParametricFactory<ExceptionHandlerInterface, ExceptionInterfaceKind, Processor>;
    // ExitException's answer when an exception context (rather than an interrupt) was left.
    static constexpr int kExceptionContextLeft = 8;

    // The factory of the per-family handlers, with the built-in handlers registered.
    static Factory* GetFactory();
    // The factory key of a core: family 1 gives 0, family 4 gives 2 for an odd version and 3
    // for an even one, family 8 gives 4, any other family 1. The interrupt units share it.
    static ExceptionInterfaceKind GetKind(const arch::conf::IsaOptions& options);

    virtual ~ExceptionHandlerInterface() = default;
    virtual void Configure(Processor* core) { (void)core; }
    virtual void EnterException() = 0;
    // Leaves the innermost exception or interrupt context; kExceptionContextLeft for an
    // exception context.
    virtual int ExitException() { return 0; }
};

} // namespace kestro::sys::cpu::exc

#endif
