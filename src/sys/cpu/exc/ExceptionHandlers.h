#ifndef KESTRO_SRC_SYS_CPU_EXC_EXCEPTIONHANDLERS_H
#define KESTRO_SRC_SYS_CPU_EXC_EXCEPTIONHANDLERS_H

#include <cstdint>

#include "sys/cpu/exc/ExceptionHandlerInterface.h"

namespace kestro::sys::cpu::exc {

class Exception;

void RegisterExceptionHandlerFinch();
void RegisterExceptionHandlerPlover();
void RegisterExceptionHandlerWren10();
void RegisterExceptionHandlerWren11();
void RegisterExceptionHandlerHeron10();

// The return shared by the first-generation families and Wren10: from the exception when AE is
// set, else from the level-2 or level-1 interrupt that A2 or A1 names.
class ExceptionHandlerTwoLevelBase : public ExceptionHandlerInterface {
public:
    void Configure(Processor* core) override;
    int ExitException() override;

protected:
    // Finch logs the flags after the return rather than before it.
    virtual bool LogsAfterReturn() const { return false; }

    Processor* processor_ = nullptr;
    Exception* exception_ = nullptr;
};

// The exception entry of Plover and Wren10.
class ExceptionHandlerTwoLevel : public ExceptionHandlerTwoLevelBase {
public:
    explicit ExceptionHandlerTwoLevel(bool wren10) : wren10_(wren10) {}
    void EnterException() override;

private:
    bool wren10_;
};

// The entry and return of Wren11 and Heron10: vector table of addresses, kernel stack switch,
// prologue bits in ECR and the return of an active interrupt through the interrupt unit.
class ExceptionHandlerPrioritised : public ExceptionHandlerInterface {
public:
    explicit ExceptionHandlerPrioritised(bool heron) : heron_(heron) {}
    void Configure(Processor* core) override;
    void EnterException() override;
    int ExitException() override;

private:
    void ExchangeStackPointers();

    bool heron_;
    Processor* processor_ = nullptr;
    Exception* exception_ = nullptr;
};

} // namespace kestro::sys::cpu::exc

#endif
