#ifndef KESTRO_SRC_SYS_CPU_BUILTINUNITS_H
#define KESTRO_SRC_SYS_CPU_BUILTINUNITS_H

// Registration of the units that serve a core until the subsystem of each unit supplies its
// own. The core calls RegisterBuiltinUnits before it builds its first unit. Factories keep the
// first registration of a kind, so a unit that registered itself during static initialisation
// keeps its kind and the built-in one only fills the kinds nobody else serves.
namespace kestro::sys::cpu {

void RegisterBuiltinUnits();

namespace exc {
void RegisterExceptionHandlers();
} // namespace exc
namespace irq {
void RegisterInterruptUnits();
} // namespace irq
namespace timer {
void RegisterTimers();
} // namespace timer
namespace mmu {
void RegisterDirectMapUnit();
void RegisterExtensionMmu();
void RegisterFirstGenerationMmu();
void RegisterHeronMmu();
void RegisterMemoryProtectionUnit();
} // namespace mmu
namespace map {
void RegisterMemoryMapRange();
void RegisterMemoryMapRegion();
} // namespace map
namespace uarch {
void RegisterPipelineWahoo();
void RegisterPipelineTarpon();
void RegisterPipelineEgret();
void RegisterBranchPredictorOracle();
void RegisterBranchPredictorTwoLevel();
void RegisterBranchPredictorTarpon();
} // namespace uarch
namespace hostlink {
void RegisterInactiveHostlink();
} // namespace hostlink
namespace exu {
void RegisterInterpreterEngines();
} // namespace exu
namespace xy {
void RegisterXyMemory();
void RegisterXyMemoryV2();
} // namespace xy
void RegisterFpxExtension();
void RegisterFpxExtensionSoftFloat();
void RegisterFpuExtension();
void RegisterFpuExtensionSoftFloat();
void RegisterFpuExtensionVecSoftFloat();

} // namespace kestro::sys::cpu

#endif
