// The factory singletons of the per-core units and the keys derived from the options.
#include "arch/conf/IsaOptions.h"
#include "sys/cpu/exc/ExceptionHandlerInterface.h"
#include "sys/cpu/ext/FloatingPointInterface.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"
#include "sys/cpu/uarch/ProcessorPipelineInterface.h"
#include "sys/cpu/xy/XyMemoryInterface.h"

namespace kestro::sys::cpu {

namespace exc {
// Gives access to one shared factory object per unit interface and maps the instruction-set
// options to the kind of exception, interrupt and XY memory unit. The GetFactory methods differ
// only in the Factory type they resolve to; the kind methods depend on nothing but the options
// passed in, so equal options give equal kinds.
ExceptionHandlerInterface::Factory* ExceptionHandlerInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
ExceptionInterfaceKind ExceptionHandlerInterface::GetKind(const arch::conf::IsaOptions& options) {
    switch (options.family) {
    case arch::conf::IsaOptions::kFamilyFinch:
        return kExceptionHandlerFinch;
    case arch::conf::IsaOptions::kFamilyWren:
        // The lowest version bit separates the two Wren variants: an odd version such as 3 gives
        // Wren10, an even one such as 2 gives Wren11.
        return (options.version & 1) != 0 ? kExceptionHandlerWren10 : kExceptionHandlerWren11;
    case arch::conf::IsaOptions::kFamilyHeron:
        return kExceptionHandlerHeron10;
    // Any family not listed above falls back to Plover, so a new family needs its own case here.
    default:
        return kExceptionHandlerPlover;
    }
}
} // namespace exc

namespace irq {
InterruptInterface::Factory* InterruptInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
InterruptInterfaceKind InterruptInterface::GetKind(const arch::conf::IsaOptions& options) {
    // The cast carries the number over unchanged, so both enumerations must give matching kinds
    // the same values. Reordering or extending one of them without the other would select the
    // wrong interrupt unit.
    return static_cast<InterruptInterfaceKind>(exc::ExceptionHandlerInterface::GetKind(options));
}
} // namespace irq

// Inside the body, Factory is looked up in the interface's own class, which is why the same
// statement returns a different singleton in each of these methods.
timer::TimerInterface::Factory* timer::TimerInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
mmu::MemoryUnitInterface::Factory* mmu::MemoryUnitInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
map::MemoryMapInterface::Factory* map::MemoryMapInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
uarch::ProcessorPipelineInterface::Factory* uarch::ProcessorPipelineInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
uarch::BranchPredictorInterface::Factory* uarch::BranchPredictorInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
hostlink::HostlinkInterface::Factory* hostlink::HostlinkInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
exu::ExecutionEngineInterface::Factory* exu::ExecutionEngineInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
FpxExtensionInterface::Factory* FpxExtensionInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
FpuExtensionInterface::Factory* FpuExtensionInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}

namespace xy {
XyMemoryInterface::Factory* XyMemoryInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}
XyMemoryInterface::Kind XyMemoryInterface::DetermineImplementation(const arch::conf::IsaOptions& options) {
    // Wren and Heron use the second version; the remaining families get the first. The xy_option
    // flag is not consulted, so a result does not mean that XY memory is configured.
    return options.IsWren() || options.IsHeron() ? kXyMemoryV2 : kXyMemory;
}
} // namespace xy

} // namespace kestro::sys::cpu
