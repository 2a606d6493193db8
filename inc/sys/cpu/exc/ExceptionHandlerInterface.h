#ifndef KESTRO_SYS_CPU_EXC_EXCEPTIONHANDLERINTERFACE_H
#define KESTRO_SYS_CPU_EXC_EXCEPTIONHANDLERINTERFACE_H

namespace kestro::sys::cpu::exc {

// The family's exception entry: it enters the exception that the core's exception record
// describes (vector, cause, parameter, EFA, ERET); the core clears the record afterwards.
class ExceptionHandlerInterface {
public:
    virtual ~ExceptionHandlerInterface() = default;
    virtual void EnterException() = 0;
};

} // namespace kestro::sys::cpu::exc

#endif
