#ifndef KESTRO_COSIM_API_COSIMAPI_H
#define KESTRO_COSIM_API_COSIMAPI_H

/* The C API through which an RTL co-simulator builds a simulation, loads its program, steps its
 * cores and reads the update record of each step. C as well as C++: the co-simulator compiles
 * it. The handles are opaque: a simContext__ is a simulation, a cpuContext__ one of its cores.
 * Every function checks its handles, core numbers and buffers: a bad one is logged as an ERROR
 * with the tag "[COSIM]" and answered with 0, null or nothing. */

#include <stdint.h>

#include "cosim/UpdateRecord.h"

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

#ifdef __cplusplus
}
#endif

#endif
