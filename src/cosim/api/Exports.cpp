// The exported entry points of the co-simulation API: each forwards to its static member.
#include "cosim/api/CosimApi.h"

#include "cosim/api/CosimRuntimeApi.h"

using kestro::cosim::CosimRuntimeApi::Aps;
using kestro::cosim::CosimRuntimeApi::Bpu;
using kestro::cosim::CosimRuntimeApi::Common;
using kestro::cosim::CosimRuntimeApi::Mmu;
using kestro::cosim::CosimRuntimeApi::Scu;
using kestro::cosim::CosimRuntimeApi::Vdsp;
using kestro::cosim::CosimRuntimeApi::Zv2;

extern "C" {

// A null result means that the options were refused or the architecture could not be built. A
// context that was created is released with simDestroyContext.
simContext__* simCreateContext(int argc, char** argv) {
    return Common::simCreateContext(argc, argv);
}

// The string may be null or empty, which creates a context without a command line. It is only
// read, although the parameter is not const.
simContext__* simCreateContextStandalone(char* options) {
    return Common::simCreateContextStandalone(options);
}

simContext__* simCreateContextCosim(char* options) {
    return Common::simCreateContextCosim(options);
}

// Ends the cpuContext handles of this context too, since they are looked up among the cores of
// live contexts.
void simDestroyContext(simContext__* sim) {
    Common::simDestroyContext(sim);
}

// The result is borrowed from the context and is not released separately.
cpuContext__* simGetCpuContext(simContext__* sim, int core) {
    return Common::simGetCpuContext(sim, core);
}

// A dead context gives 0, so the logged error is what distinguishes it from a real 0.
int simGetSystemId(simContext__* sim) {
    return Common::simGetSystemId(sim);
}

int cpuGetCpuId(cpuContext__* cpu) {
    return Common::cpuGetCpuId(cpu);
}

// The result is 3 when the context is dead or the path is null; the other two loaders keep the
// same rule.
int simLoadElfBinary(simContext__* sim, const char* path) {
    return Common::simLoadElfBinary(sim, path);
}

int simLoadHexBinary(simContext__* sim, const char* path) {
    return Common::simLoadHexBinary(sim, path);
}

int simLoadBinaryImage(simContext__* sim, const char* path) {
    return Common::simLoadBinaryImage(sim, path);
}

uint32_t simGetEntryPoint(simContext__* sim) {
    return Common::simGetEntryPoint(sim);
}

// The class name in front of the call is essential. Unqualified, simStep would name this very
// function and recurse without end, and the same holds for the other entry points here.
int simStep(simContext__* sim) {
    return Common::simStep(sim);
}

// Steps core 0; simStepCoreCosim takes the core's number.
int simStepCosim(simContext__* sim) {
    return Common::simStepCosim(sim);
}

// A result of 0 covers a dead context, a core without an update record, a failed step and a core
// that is halted after its step.
int simStepCoreCosim(simContext__* sim, int core) {
    return Common::simStepCoreCosim(sim, core);
}

int simRun(simContext__* sim) {
    return Common::simRun(sim);
}

void simHalt(simContext__* sim) {
    Common::simHalt(sim);
}

// Set pc to a known value beforehand if failure matters, because a refused call does not write it.
void simGetPC(cpuContext__* cpu, uint32_t* pc) {
    Common::simGetPC(cpu, pc);
}

void simPrintStats(simContext__* sim) {
    Common::simPrintStats(sim);
}

// After this call, ask simGetCpuContext for the cores again; the old handles may no longer match
// one.
void simHardReset(simContext__* sim) {
    Common::simHardReset(sim);
}

void simSoftReset(simContext__* sim) {
    Common::simSoftReset(sim);
}

void cpuResetToInitialState(cpuContext__* cpu) {
    Common::cpuResetToInitialState(cpu);
}

void cpuReset(cpuContext__* cpu, PowerDomain domain) {
    Zv2::cpuReset(cpu, domain);
}

void cpuGetCosimUpdateInfo(cpuContext__* cpu, UpdateInfo* info) {
    Zv2::cpuGetCosimUpdateInfo(cpu, info);
}

int cpuFetchDecode(cpuContext__* cpu, uint32_t address, UpdateInfo* info) {
    return Zv2::cpuFetchDecode(cpu, address, info);
}

void cpuDecodeInstruction(cpuContext__* cpu, DecodedInst* inst) {
    Zv2::cpuDecodeInstruction(cpu, inst);
}

// The string is not the caller's to free, and it is null for a number outside the operator table.
const char* simDisasmOperator(uint8_t opcode) {
    return Common::simDisasmOperator(opcode);
}

// The text buffer has no length parameter, so the caller must provide room for the longest text
// the disassembler can hold.
int simDisasmInstruction(cpuContext__* cpu, uint32_t word, uint32_t limm, char* text) {
    return Common::simDisasmInstruction(cpu, word, limm, text);
}

// The register's contents travel through the pointer and not through the returned bool, so a
// register holding 0 is not mistaken for a result of false.
bool cpuDebugReadAuxReg(cpuContext__* cpu, uint32_t number, uint32_t* value) {
    return Zv2::cpuDebugReadAuxReg(cpu, number, value);
}

bool cpuDebugWriteAuxReg(cpuContext__* cpu, uint32_t number, uint32_t value) {
    return Zv2::cpuDebugWriteAuxReg(cpu, number, value);
}

uint8_t cpuGetAuxRegPerm(cpuContext__* cpu, uint32_t number) {
    return Zv2::cpuGetAuxRegPerm(cpu, number);
}

uint32_t cpuGetAuxRegMask(cpuContext__* cpu, uint32_t number) {
    return Zv2::cpuGetAuxRegMask(cpu, number);
}

// Here n is a signed int, while auxiliary registers are numbered with uint32_t.
bool cpuDebugReadCoreReg(cpuContext__* cpu, int n, uint32_t* value) {
    return Zv2::cpuDebugReadCoreReg(cpu, n, value);
}

bool cpuDebugWriteCoreReg(cpuContext__* cpu, int n, uint32_t value) {
    return Zv2::cpuDebugWriteCoreReg(cpu, n, value);
}

bool cpuDebugRead32(cpuContext__* cpu, uint32_t address, uint32_t* value) {
    return Zv2::cpuDebugRead32(cpu, address, value);
}

// The halfword is delivered through a uint32_t pointer, as is the byte in cpuDebugRead8, so the
// caller must provide four bytes in both cases.
bool cpuDebugRead16(cpuContext__* cpu, uint32_t address, uint32_t* value) {
    return Zv2::cpuDebugRead16(cpu, address, value);
}

bool cpuDebugRead8(cpuContext__* cpu, uint32_t address, uint32_t* value) {
    return Zv2::cpuDebugRead8(cpu, address, value);
}

bool cpuDebugWrite32(cpuContext__* cpu, uint32_t address, uint32_t value) {
    return Zv2::cpuDebugWrite32(cpu, address, value);
}

// The value is handed on at its full 32 bits; no narrowing to a halfword happens at this level.
bool cpuDebugWrite16(cpuContext__* cpu, uint32_t address, uint32_t value) {
    return Zv2::cpuDebugWrite16(cpu, address, value);
}

bool cpuDebugWrite8(cpuContext__* cpu, uint32_t address, uint32_t value) {
    return Zv2::cpuDebugWrite8(cpu, address, value);
}

// Returns an int where the debug reads return a bool, so the result should be passed on as it is
// and not reduced to true or false.
int cpuLoadWord(cpuContext__* cpu, uint32_t address, uint32_t* value) {
    return Zv2::cpuLoadWord(cpu, address, value);
}

int cpuStoreWord(cpuContext__* cpu, uint32_t address, uint32_t value) {
    return Zv2::cpuStoreWord(cpu, address, value);
}

// Takes the context as well as the core, and a 64-bit address, which must not be cut to 32 bits on
// the way.
bool cpuIsLockAddrMatch(simContext__* sim, cpuContext__* cpu, uint64_t address) {
    return Zv2::cpuIsLockAddrMatch(sim, cpu, address);
}

void cpuAssertInterrupt(cpuContext__* cpu, int line) {
    Zv2::cpuAssertInterrupt(cpu, line);
}

void cpuRescindInterrupt(cpuContext__* cpu, int line) {
    Zv2::cpuRescindInterrupt(cpu, line);
}

void cpuAssertAndEnterInterrupt(cpuContext__* cpu, int line) {
    Zv2::cpuAssertAndEnterInterrupt(cpu, line);
}

void cpuEnterException(cpuContext__* cpu, ExceptionInfo* info) {
    Zv2::cpuEnterException(cpu, info);
}

// Index 0 or 1 is accepted; anything else is logged and ignored, with no result to show it.
void cpuSetExternalActionpointParameter(cpuContext__* cpu, uint32_t index, uint32_t value,
                                        kActionPointTransactionType type) {
    Aps::cpuSetExternalActionpointParameter(cpu, index, value, type);
}

// Takes effect only on a core that runs with ignore_ap_watchpoints and has an update record.
void cpuTriggerWatchpoint(cpuContext__* cpu, WatchpointInfo* info) {
    Aps::cpuTriggerWatchpoint(cpu, info);
}

bool cpuHasProfilingCounter(cpuContext__* cpu, ProfilingCounterKind kind) {
    return Zv2::cpuHasProfilingCounter(cpu, kind);
}

uint64_t cpuGetProfilingCounter(cpuContext__* cpu, ProfilingCounterKind kind) {
    return Zv2::cpuGetProfilingCounter(cpu, kind);
}

int VdspDebugReadVecReg(cpuContext__* cpu, int n, int length, uint8_t* buffer) {
    return Vdsp::VdspDebugReadVecReg(cpu, n, length, buffer);
}

int VdspDebugWriteVecReg(cpuContext__* cpu, int n, int length, uint8_t* buffer) {
    return Vdsp::VdspDebugWriteVecReg(cpu, n, length, buffer);
}

// The element index comes before the width. Both are ints, so swapping them would compile without
// a complaint.
int VdspDebugReadVecElem(cpuContext__* cpu, int n, int index, int width, uint8_t* buffer) {
    return Vdsp::VdspDebugReadVecElem(cpu, n, index, width, buffer);
}

int VdspDebugWriteVecElem(cpuContext__* cpu, int n, int index, int width, uint8_t* buffer) {
    return Vdsp::VdspDebugWriteVecElem(cpu, n, index, width, buffer);
}

int VdspDebugReadPredReg(cpuContext__* cpu, int n, int length, uint8_t* buffer) {
    return Vdsp::VdspDebugReadPredReg(cpu, n, length, buffer);
}

int VdspDebugWritePredReg(cpuContext__* cpu, int n, int length, uint8_t* buffer) {
    return Vdsp::VdspDebugWritePredReg(cpu, n, length, buffer);
}

// Null means that no predictor was made. Any other result has to be given back through
// cpuDestroyBpuContext.
BpuContext__* cpuCreateBpuContext(cpuContext__* cpu) {
    return Bpu::cpuCreateBpuContext(cpu);
}

// Accepts null. A handle that was already destroyed is logged and otherwise ignored.
void cpuDestroyBpuContext(BpuContext__* bpu) {
    Bpu::cpuDestroyBpuContext(bpu);
}

// Set single_block in the buffer before the call, and look at kind before using the branch fields
// after it.
void bpuPredictAddress(BpuContext__* bpu, uint32_t address, BpuPrediction* prediction) {
    Bpu::bpuPredictAddress(bpu, address, prediction);
}

// A null state is allowed and requests the checkpoint action.
int bpuRollbackSpeculativeState(BpuContext__* bpu, const BpuState* state) {
    return Bpu::bpuRollbackSpeculativeState(bpu, state);
}

// A result of 0 leaves the entry unwritten. The index goes before the way, and the compiler cannot
// catch a swap because both have the same type.
int bpuLookupBranchCacheEntry(BpuContext__* bpu, uint32_t index, uint32_t way, BpuCacheEntry* entry) {
    return Bpu::bpuLookupBranchCacheEntry(bpu, index, way, entry);
}

uint32_t bpuCommitBranch(BpuContext__* bpu, BpuCommit* commit) {
    return Bpu::bpuCommitBranch(bpu, commit);
}

bool cosimMmuAccess(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry) {
    return Mmu::cosimMmuAccess(cpu, index, entry);
}

bool cosimMmuTlbRead(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry) {
    return Mmu::cosimMmuTlbRead(cpu, index, entry);
}

bool cosimMmuTlbWriteRaw(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry) {
    return Mmu::cosimMmuTlbWriteRaw(cpu, index, entry);
}

uint32_t cosimMmuTlbVictim(cpuContext__* cpu, MmuTlbKind kind) {
    return Mmu::cosimMmuTlbVictim(cpu, kind);
}

uint32_t cosimMmuTlbVictimPattern(cpuContext__* cpu, MmuTlbKind kind) {
    return Mmu::cosimMmuTlbVictimPattern(cpu, kind);
}

bool cosimMmuTlbSetVictimPattern(cpuContext__* cpu, MmuTlbKind kind, uint32_t pattern) {
    return Mmu::cosimMmuTlbSetVictimPattern(cpu, kind, pattern);
}

uint32_t cosimMmuLookup(cpuContext__* cpu, MmuLookupKind kind, uint32_t vaddr, MmuTlbEntry* entry) {
    return Mmu::cosimMmuLookup(cpu, kind, vaddr, entry);
}

// The virtual address has 32 bits but the physical one is written as 64, so the caller's variable
// must be a full uint64_t.
uint32_t cosimMmuTranslate(cpuContext__* cpu, MmuLookupKind kind, uint32_t vaddr, uint64_t* physical) {
    return Mmu::cosimMmuTranslate(cpu, kind, vaddr, physical);
}

// The tag is written as 64 bits and the data through a 32-bit pointer, so the two buffers are not
// interchangeable.
void CacheRawLookup(cpuContext__* cpu, CacheKind kind, uint64_t address, uint64_t* tag, uint32_t* data) {
    Scu::CacheRawLookup(cpu, kind, address, tag, data);
}

uint32_t CacheLookup(cpuContext__* cpu, CacheQuery* query, CacheQueryOutcome* outcome) {
    return Scu::CacheLookup(cpu, query, outcome);
}

// The coherency calls take the whole context and not one core, because the coherency unit is held
// by the system.
uint32_t ScuHandleCoherencyTransaction(simContext__* sim, CacheCoherencyTransaction* transaction) {
    return Scu::ScuHandleCoherencyTransaction(sim, transaction);
}

// The data pointer travels with its size in bytes beside it; neither is checked at this level.
void ScuPushResponseOnStack(simContext__* sim, CacheCoherencyResponse response, int size, uint8_t* data) {
    Scu::ScuPushResponseOnStack(sim, response, size, data);
}

void ScuPopResponseFromStack(simContext__* sim) {
    Scu::ScuPopResponseFromStack(sim);
}

// Lets a caller test for a remaining response before calling ScuPopResponseFromStack, which
// returns nothing.
bool ScuIsEmptyResponseStack(simContext__* sim) {
    return Scu::ScuIsEmptyResponseStack(sim);
}

} // extern "C"
