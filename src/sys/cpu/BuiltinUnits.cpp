/*
 * Fills the unit factories with the built-in implementations by calling each unit's registration
 * function in a fixed sequence. A new built-in unit takes effect only once its function is added
 * to this list.
 */
#include "BuiltinUnits.h"

#include "sys/cpu/exu/StatelessExecutionEngineInterface.h"

namespace kestro::sys::cpu {

void RegisterBuiltinUnits() {
    // Factories are filled on first use only; a registration repeated later changes nothing.
    static const bool registered = [] {
        // The lambda initialises a function-local static, so C++ runs it once even if several
        // threads arrive together, and the others wait until it has finished. Every caller
        // therefore returns with the whole list registered.
        exc::RegisterExceptionHandlers();
        irq::RegisterInterruptUnits();
        timer::RegisterTimers();
        mmu::RegisterDirectMapUnit();
        mmu::RegisterFirstGenerationMmu();
        mmu::RegisterHeronMmu();
        mmu::RegisterMemoryProtectionUnit();
        mmu::RegisterExtensionMmu();
        map::RegisterMemoryMapRange();
        map::RegisterMemoryMapRegion();
        uarch::RegisterPipelineWahoo();
        uarch::RegisterPipelineTarpon();
        uarch::RegisterPipelineEgret();
        uarch::RegisterBranchPredictorOracle();
        uarch::RegisterBranchPredictorTwoLevel();
        uarch::RegisterBranchPredictorTarpon();
        hostlink::RegisterInactiveHostlink();
        exu::RegisterInterpreterEngines();
        exu::RegisterStatelessDspEngine();
        xy::RegisterXyMemory();
        xy::RegisterXyMemoryV2();
        exu::RegisterStatelessFpuEngine();
        exu::RegisterStatelessExtEngine();
        exu::RegisterStatelessVecEngine();
        RegisterFpxExtension();
        RegisterFpxExtensionSoftFloat();
        RegisterFpuExtension();
        RegisterFpuExtensionSoftFloat();
        RegisterFpuExtensionVecSoftFloat();
        return true;
    }();
    (void)registered;
}

} // namespace kestro::sys::cpu
