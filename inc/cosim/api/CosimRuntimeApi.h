#ifndef KESTRO_COSIM_API_COSIMRUNTIMEAPI_H
#define KESTRO_COSIM_API_COSIMRUNTIMEAPI_H

#include "cosim/api/CosimApi.h"

namespace kestro::arch {
class Configuration;
}
namespace kestro::sys {
class System;
namespace cpu {
class Cache;
class Processor;
namespace mmu {
class MemoryManagementUnitHeron;
}
namespace uarch {
class BranchPredictorInterface;
}
} // namespace cpu
namespace scu {
class SharedCoherencyUnit;
}
} // namespace kestro::sys
namespace kestro::cosim {
class Delta;
}

namespace kestro::cosim::CosimRuntimeApi {

// The handles the API has handed out, and the one place that checks what a caller passes
// back. Each check logs "[COSIM] '<function>': ..." as an ERROR and answers null when the
// handle, core number or buffer is bad.
class Handles {
public:
    // Records a context built by simCreateContext; the configuration lives as long as it.
    static void Add(sys::System* system, arch::Configuration* configuration);
    // Forgets the context and hands back its configuration, or null for an unknown one.
    static arch::Configuration* Remove(simContext__* handle);

    static sys::System* System(simContext__* handle, const char* function);
    // Core `n` of a context.
    static sys::cpu::Processor* Core(simContext__* handle, int n, const char* function);
    // A core of a live context.
    static sys::cpu::Processor* Core(cpuContext__* handle, const char* function);
    // The record of a core built to record one.
    static Delta* Record(cpuContext__* handle, const char* function);
    static bool Buffer(const void* buffer, const char* function);

    // The units a call needs of a core or a system; null, logged, when there is none.
    static sys::cpu::mmu::MemoryManagementUnitHeron* HeronMmu(cpuContext__* handle, const char* function);
    // The functional cache of a side (0 instruction, 1 data).
    static sys::cpu::Cache* Cache(cpuContext__* handle, uint32_t side, const char* function);
    static sys::scu::SharedCoherencyUnit* CoherencyUnit(simContext__* handle, const char* function);

    // The co-simulator's own branch predictors: a created one is recorded until destroyed.
    static BpuContext__* AddPredictor(sys::cpu::uarch::BranchPredictorInterface* predictor);
    static sys::cpu::uarch::BranchPredictorInterface* RemovePredictor(BpuContext__* handle);
    static sys::cpu::uarch::BranchPredictorInterface* Predictor(BpuContext__* handle, const char* function);
};

// Contexts, loading, stepping, resets and disassembly.
struct Common {
    static simContext__* simCreateContext(int argc, char** argv);
    static simContext__* simCreateContextStandalone(char* options);
    static simContext__* simCreateContextCosim(char* options);
    static void simDestroyContext(simContext__* sim);
    static cpuContext__* simGetCpuContext(simContext__* sim, int core);
    static int simGetSystemId(simContext__* sim);
    static int cpuGetCpuId(cpuContext__* cpu);
    static int simLoadElfBinary(simContext__* sim, const char* path);
    static int simLoadHexBinary(simContext__* sim, const char* path);
    static int simLoadBinaryImage(simContext__* sim, const char* path);
    static uint32_t simGetEntryPoint(simContext__* sim);
    static int simStep(simContext__* sim);
    static int simStepCosim(simContext__* sim);
    static int simStepCoreCosim(simContext__* sim, int core);
    static int simRun(simContext__* sim);
    static void simHalt(simContext__* sim);
    static void simGetPC(cpuContext__* cpu, uint32_t* pc);
    static void simPrintStats(simContext__* sim);
    static void simHardReset(simContext__* sim);
    static void simSoftReset(simContext__* sim);
    static void cpuResetToInitialState(cpuContext__* cpu);
    static const char* simDisasmOperator(uint8_t opcode);
    static int simDisasmInstruction(cpuContext__* cpu, uint32_t word, uint32_t limm, char* text);
};

// What depends on the core's record layout and decoder.
struct Zv2 {
    static void cpuReset(cpuContext__* cpu, PowerDomain domain);
    static void cpuGetCosimUpdateInfo(cpuContext__* cpu, UpdateInfo* info);
    static int cpuFetchDecode(cpuContext__* cpu, uint32_t address, UpdateInfo* info);
    static void cpuDecodeInstruction(cpuContext__* cpu, DecodedInst* inst);
    static bool cpuDebugReadAuxReg(cpuContext__* cpu, uint32_t number, uint32_t* value);
    static bool cpuDebugWriteAuxReg(cpuContext__* cpu, uint32_t number, uint32_t value);
    static uint8_t cpuGetAuxRegPerm(cpuContext__* cpu, uint32_t number);
    static uint32_t cpuGetAuxRegMask(cpuContext__* cpu, uint32_t number);
    static bool cpuDebugReadCoreReg(cpuContext__* cpu, int n, uint32_t* value);
    static bool cpuDebugWriteCoreReg(cpuContext__* cpu, int n, uint32_t value);
    static bool cpuDebugRead32(cpuContext__* cpu, uint32_t address, uint32_t* value);
    static bool cpuDebugRead16(cpuContext__* cpu, uint32_t address, uint32_t* value);
    static bool cpuDebugRead8(cpuContext__* cpu, uint32_t address, uint32_t* value);
    static bool cpuDebugWrite32(cpuContext__* cpu, uint32_t address, uint32_t value);
    static bool cpuDebugWrite16(cpuContext__* cpu, uint32_t address, uint32_t value);
    static bool cpuDebugWrite8(cpuContext__* cpu, uint32_t address, uint32_t value);
    static int cpuLoadWord(cpuContext__* cpu, uint32_t address, uint32_t* value);
    static int cpuStoreWord(cpuContext__* cpu, uint32_t address, uint32_t value);
    static bool cpuIsLockAddrMatch(simContext__* sim, cpuContext__* cpu, uint64_t address);
    static void cpuAssertInterrupt(cpuContext__* cpu, int line);
    static void cpuRescindInterrupt(cpuContext__* cpu, int line);
    static void cpuAssertAndEnterInterrupt(cpuContext__* cpu, int line);
    static void cpuEnterException(cpuContext__* cpu, ExceptionInfo* info);
    static bool cpuHasProfilingCounter(cpuContext__* cpu, ProfilingCounterKind kind);
    static uint64_t cpuGetProfilingCounter(cpuContext__* cpu, ProfilingCounterKind kind);
};

// Actionpoints.
struct Aps {
    static void cpuSetExternalActionpointParameter(cpuContext__* cpu, uint32_t index, uint32_t value,
                                                   kActionPointTransactionType type);
    static void cpuTriggerWatchpoint(cpuContext__* cpu, WatchpointInfo* info);
};

// The co-simulator's own branch predictor.
struct Bpu {
    static BpuContext__* cpuCreateBpuContext(cpuContext__* cpu);
    static void cpuDestroyBpuContext(BpuContext__* bpu);
    static void bpuPredictAddress(BpuContext__* bpu, uint32_t address, BpuPrediction* prediction);
    static int bpuRollbackSpeculativeState(BpuContext__* bpu, const BpuState* state);
    static int bpuLookupBranchCacheEntry(BpuContext__* bpu, uint32_t index, uint32_t way,
                                         BpuCacheEntry* entry);
    static uint32_t bpuCommitBranch(BpuContext__* bpu, BpuCommit* commit);
};

// Vector and predicate registers.
struct Vdsp {
    static int VdspDebugReadVecReg(cpuContext__* cpu, int n, int length, uint8_t* buffer);
    static int VdspDebugWriteVecReg(cpuContext__* cpu, int n, int length, uint8_t* buffer);
    static int VdspDebugReadVecElem(cpuContext__* cpu, int n, int index, int width, uint8_t* buffer);
    static int VdspDebugWriteVecElem(cpuContext__* cpu, int n, int index, int width, uint8_t* buffer);
    static int VdspDebugReadPredReg(cpuContext__* cpu, int n, int length, uint8_t* buffer);
    static int VdspDebugWritePredReg(cpuContext__* cpu, int n, int length, uint8_t* buffer);
};

// The Heron MMU.
struct Mmu {
    static bool cosimMmuAccess(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry);
    static bool cosimMmuTlbRead(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry);
    static bool cosimMmuTlbWriteRaw(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry);
    static uint32_t cosimMmuTlbVictim(cpuContext__* cpu, MmuTlbKind kind);
    static uint32_t cosimMmuTlbVictimPattern(cpuContext__* cpu, MmuTlbKind kind);
    static bool cosimMmuTlbSetVictimPattern(cpuContext__* cpu, MmuTlbKind kind, uint32_t pattern);
    static uint32_t cosimMmuLookup(cpuContext__* cpu, MmuLookupKind kind, uint32_t vaddr, MmuTlbEntry* entry);
    static uint32_t cosimMmuTranslate(cpuContext__* cpu, MmuLookupKind kind, uint32_t vaddr,
                                      uint64_t* physical);
};

// The functional caches and the coherency unit.
struct Scu {
    static void CacheRawLookup(cpuContext__* cpu, CacheKind kind, uint64_t address, uint64_t* tag,
                               uint32_t* data);
    static uint32_t CacheLookup(cpuContext__* cpu, CacheQuery* query, CacheQueryOutcome* outcome);
    static uint32_t ScuHandleCoherencyTransaction(simContext__* sim, CacheCoherencyTransaction* transaction);
    static void ScuPushResponseOnStack(simContext__* sim, CacheCoherencyResponse response, int size,
                                       uint8_t* data);
    static void ScuPopResponseFromStack(simContext__* sim);
    static bool ScuIsEmptyResponseStack(simContext__* sim);
};

} // namespace kestro::cosim::CosimRuntimeApi

#endif
