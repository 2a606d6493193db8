#include "BuiltinUnits.h"

namespace kestro::sys::cpu {

void RegisterBuiltinUnits() {
    // Factories are filled on first use only; a registration repeated later changes nothing.
    static const bool registered = [] {
        exc::RegisterBasicExceptionHandler();
        irq::RegisterInterruptNoLines();
        timer::RegisterIdleTimer();
        mmu::RegisterDirectMapUnit();
        map::RegisterEmptyMemoryMap();
        uarch::RegisterUncountedPipeline();
        uarch::RegisterStaticBranchPredictor();
        hostlink::RegisterInactiveHostlink();
        exu::RegisterIllegalInstructionEngine();
        xy::RegisterAbsentXyMemory();
        RegisterPlainFloatingPoint();
        return true;
    }();
    (void)registered;
}

} // namespace kestro::sys::cpu
