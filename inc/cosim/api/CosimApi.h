#ifndef KESTRO_COSIM_API_COSIMAPI_H
#define KESTRO_COSIM_API_COSIMAPI_H

/* The C API through which an RTL co-simulator builds a simulation, loads its program, steps its
 * cores and reads the update record of each step. C as well as C++: the co-simulator compiles
 * it. The handles are opaque: a simContext__ is a simulation, a cpuContext__ one of its cores.
 * Every function checks its handles, core numbers and buffers: a bad one is logged as an ERROR
 * with the tag "[COSIM]" and answered with 0, null or nothing. */

#include <stdbool.h>
#include <stdint.h>

#include "cosim/UpdateRecord.h"
#include "cosim/api/CosimRecords.h"

#define KESTRO_COSIM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct simContext__;
struct cpuContext__;
typedef struct simContext__ simContext__;
typedef struct cpuContext__ cpuContext__;

/* Argument of cpuReset. */
typedef enum PowerDomain {
    kPowerDomainCore = 0,
    kPowerDomainCoreAndCaches = 1,
    kPowerDomainCcms = 2
} PowerDomain;

/* Contexts. A command line as getopt takes it (argv[0] is the program name); the string forms
 * split one string at blanks (the Cosim form at tabs too) and the Cosim form makes every core
 * record an update record at each step. Null when the options are refused. */
KESTRO_COSIM_API simContext__* simCreateContext(int argc, char** argv);
KESTRO_COSIM_API simContext__* simCreateContextStandalone(char* options);
KESTRO_COSIM_API simContext__* simCreateContextCosim(char* options);
KESTRO_COSIM_API void simDestroyContext(simContext__* sim);
KESTRO_COSIM_API cpuContext__* simGetCpuContext(simContext__* sim, int core);
KESTRO_COSIM_API int simGetSystemId(simContext__* sim);
KESTRO_COSIM_API int cpuGetCpuId(cpuContext__* cpu);

/* Program loading: 0 loaded, 3 the file cannot be opened, 1 a malformed hex line. */
KESTRO_COSIM_API int simLoadElfBinary(simContext__* sim, const char* path);
KESTRO_COSIM_API int simLoadHexBinary(simContext__* sim, const char* path);
KESTRO_COSIM_API int simLoadBinaryImage(simContext__* sim, const char* path);
KESTRO_COSIM_API uint32_t simGetEntryPoint(simContext__* sim);

/* Running and stepping: 1, or 0 once the core has halted. */
KESTRO_COSIM_API int simStep(simContext__* sim);
KESTRO_COSIM_API int simStepCosim(simContext__* sim);
KESTRO_COSIM_API int simStepCoreCosim(simContext__* sim, int core);
KESTRO_COSIM_API int simRun(simContext__* sim);
KESTRO_COSIM_API void simHalt(simContext__* sim);
KESTRO_COSIM_API void simGetPC(cpuContext__* cpu, uint32_t* pc);
KESTRO_COSIM_API void simPrintStats(simContext__* sim);

/* Resets. */
KESTRO_COSIM_API void simHardReset(simContext__* sim);
KESTRO_COSIM_API void simSoftReset(simContext__* sim);
KESTRO_COSIM_API void cpuResetToInitialState(cpuContext__* cpu);
KESTRO_COSIM_API void cpuReset(cpuContext__* cpu, PowerDomain domain);

/* The update record of the last recorded step; a record describing the instruction at an
 * address without executing it (always 1 for a good handle); decoding; disassembly. */
KESTRO_COSIM_API void cpuGetCosimUpdateInfo(cpuContext__* cpu, UpdateInfo* info);
KESTRO_COSIM_API int cpuFetchDecode(cpuContext__* cpu, uint32_t address, UpdateInfo* info);
KESTRO_COSIM_API void cpuDecodeInstruction(cpuContext__* cpu, DecodedInst* inst);
KESTRO_COSIM_API const char* simDisasmOperator(uint8_t opcode);
/* text has room for 256 bytes; bit 0 of the result a 16-bit instruction, bit 1 the LIMM used. */
KESTRO_COSIM_API int simDisasmInstruction(cpuContext__* cpu, uint32_t word, uint32_t limm, char* text);

/* Debugger access to registers (no permission checks, no actionpoints) and memory (32- and
 * 16-bit values in the core's byte order); register numbers are checked. */
KESTRO_COSIM_API bool cpuDebugReadAuxReg(cpuContext__* cpu, uint32_t number, uint32_t* value);
KESTRO_COSIM_API bool cpuDebugWriteAuxReg(cpuContext__* cpu, uint32_t number, uint32_t value);
KESTRO_COSIM_API uint8_t cpuGetAuxRegPerm(cpuContext__* cpu, uint32_t number);
KESTRO_COSIM_API uint32_t cpuGetAuxRegMask(cpuContext__* cpu, uint32_t number);
KESTRO_COSIM_API bool cpuDebugReadCoreReg(cpuContext__* cpu, int n, uint32_t* value);
KESTRO_COSIM_API bool cpuDebugWriteCoreReg(cpuContext__* cpu, int n, uint32_t value);
KESTRO_COSIM_API bool cpuDebugRead32(cpuContext__* cpu, uint32_t address, uint32_t* value);
KESTRO_COSIM_API bool cpuDebugRead16(cpuContext__* cpu, uint32_t address, uint32_t* value);
KESTRO_COSIM_API bool cpuDebugRead8(cpuContext__* cpu, uint32_t address, uint32_t* value);
KESTRO_COSIM_API bool cpuDebugWrite32(cpuContext__* cpu, uint32_t address, uint32_t value);
KESTRO_COSIM_API bool cpuDebugWrite16(cpuContext__* cpu, uint32_t address, uint32_t value);
KESTRO_COSIM_API bool cpuDebugWrite8(cpuContext__* cpu, uint32_t address, uint32_t value);

/* The core's own load and store of the word holding the address: 1, or 0 when it faulted (the
 * exception is entered, or a bus error is handed over in the update record). */
KESTRO_COSIM_API int cpuLoadWord(cpuContext__* cpu, uint32_t address, uint32_t* value);
KESTRO_COSIM_API int cpuStoreWord(cpuContext__* cpu, uint32_t address, uint32_t value);
/* Whether the core holds an LLOCK reservation of at least a word that covers the address. */
KESTRO_COSIM_API bool cpuIsLockAddrMatch(simContext__* sim, cpuContext__* cpu, uint64_t address);

/* Interrupts and exceptions; the entering forms begin a new update record. */
KESTRO_COSIM_API void cpuAssertInterrupt(cpuContext__* cpu, int line);
KESTRO_COSIM_API void cpuRescindInterrupt(cpuContext__* cpu, int line);
KESTRO_COSIM_API void cpuAssertAndEnterInterrupt(cpuContext__* cpu, int line);
KESTRO_COSIM_API void cpuEnterException(cpuContext__* cpu, ExceptionInfo* info);

/* Actionpoints: an external parameter (index 0 or 1), and a watchpoint that the core recorded
 * in an update record and that the co-simulator now delivers. */
KESTRO_COSIM_API void cpuSetExternalActionpointParameter(cpuContext__* cpu, uint32_t index, uint32_t value,
                                                         kActionPointTransactionType type);
KESTRO_COSIM_API void cpuTriggerWatchpoint(cpuContext__* cpu, WatchpointInfo* info);

/* Profiling counters. */
KESTRO_COSIM_API bool cpuHasProfilingCounter(cpuContext__* cpu, ProfilingCounterKind kind);
KESTRO_COSIM_API uint64_t cpuGetProfilingCounter(cpuContext__* cpu, ProfilingCounterKind kind);

/* Vector and predicate registers: the first `length` bytes of a register, or one element of
 * `width` 1, 2, 4 or 8 bytes; 1, or 0 for a number, length or element outside the file. */
KESTRO_COSIM_API int VdspDebugReadVecReg(cpuContext__* cpu, int n, int length, uint8_t* buffer);
KESTRO_COSIM_API int VdspDebugWriteVecReg(cpuContext__* cpu, int n, int length, uint8_t* buffer);
KESTRO_COSIM_API int VdspDebugReadVecElem(cpuContext__* cpu, int n, int index, int width, uint8_t* buffer);
KESTRO_COSIM_API int VdspDebugWriteVecElem(cpuContext__* cpu, int n, int index, int width, uint8_t* buffer);
KESTRO_COSIM_API int VdspDebugReadPredReg(cpuContext__* cpu, int n, int length, uint8_t* buffer);
KESTRO_COSIM_API int VdspDebugWritePredReg(cpuContext__* cpu, int n, int length, uint8_t* buffer);

/* A branch predictor of the co-simulator's own, of the kind the core's architecture names
 * (null when it names none); it lives until destroyed. */
KESTRO_COSIM_API BpuContext__* cpuCreateBpuContext(cpuContext__* cpu);
KESTRO_COSIM_API void cpuDestroyBpuContext(BpuContext__* bpu);
KESTRO_COSIM_API void bpuPredictAddress(BpuContext__* bpu, uint32_t address, BpuPrediction* prediction);
KESTRO_COSIM_API int bpuRollbackSpeculativeState(BpuContext__* bpu, const BpuState* state);
KESTRO_COSIM_API int bpuLookupBranchCacheEntry(BpuContext__* bpu, uint32_t index, uint32_t way,
                                               BpuCacheEntry* entry);
/* The prediction outcome: 1 CT, 2 CNT, 4 CN, 16 IT, 32 INT, 64 IN, 0 undetermined. */
KESTRO_COSIM_API uint32_t bpuCommitBranch(BpuContext__* bpu, BpuCommit* commit);

/* The Heron MMU; a core with another memory unit answers 0 or false. TLB indexes are those of
 * TLB_Index. */
KESTRO_COSIM_API bool cosimMmuAccess(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry);
KESTRO_COSIM_API bool cosimMmuTlbRead(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry);
KESTRO_COSIM_API bool cosimMmuTlbWriteRaw(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry);
KESTRO_COSIM_API uint32_t cosimMmuTlbVictim(cpuContext__* cpu, MmuTlbKind kind);
KESTRO_COSIM_API uint32_t cosimMmuTlbVictimPattern(cpuContext__* cpu, MmuTlbKind kind);
KESTRO_COSIM_API bool cosimMmuTlbSetVictimPattern(cpuContext__* cpu, MmuTlbKind kind, uint32_t pattern);
/* 0 hit, 1 miss, 2 several entries match. */
KESTRO_COSIM_API uint32_t cosimMmuLookup(cpuContext__* cpu, MmuLookupKind kind, uint32_t vaddr,
                                         MmuTlbEntry* entry);
/* 0 failed, 1 translated but not cacheable, 3 translated and cacheable. */
KESTRO_COSIM_API uint32_t cosimMmuTranslate(cpuContext__* cpu, MmuLookupKind kind, uint32_t vaddr,
                                            uint64_t* physical);

/* The functional caches and the system's coherency unit; a missing one answers 0 or nothing. */
KESTRO_COSIM_API void CacheRawLookup(cpuContext__* cpu, CacheKind kind, uint64_t address, uint64_t* tag,
                                     uint32_t* data);
KESTRO_COSIM_API uint32_t CacheLookup(cpuContext__* cpu, CacheQuery* query, CacheQueryOutcome* outcome);
KESTRO_COSIM_API uint32_t ScuHandleCoherencyTransaction(simContext__* sim,
                                                        CacheCoherencyTransaction* transaction);
KESTRO_COSIM_API void ScuPushResponseOnStack(simContext__* sim, CacheCoherencyResponse response, int size,
                                             uint8_t* data);
KESTRO_COSIM_API void ScuPopResponseFromStack(simContext__* sim);
KESTRO_COSIM_API bool ScuIsEmptyResponseStack(simContext__* sim);

#ifdef __cplusplus
}
#endif

#endif
