// The exported entry points of the co-simulation API: each forwards to its static member.
#include "cosim/api/CosimApi.h"

#include "cosim/api/CosimRuntimeApi.h"

using kestro::cosim::CosimRuntimeApi::Common;
using kestro::cosim::CosimRuntimeApi::Zv2;

extern "C" {

simContext__* simCreateContext(int argc, char** argv) {
    return Common::simCreateContext(argc, argv);
}

simContext__* simCreateContextStandalone(char* options) {
    return Common::simCreateContextStandalone(options);
}

simContext__* simCreateContextCosim(char* options) {
    return Common::simCreateContextCosim(options);
}

void simDestroyContext(simContext__* sim) {
    Common::simDestroyContext(sim);
}

cpuContext__* simGetCpuContext(simContext__* sim, int core) {
    return Common::simGetCpuContext(sim, core);
}

int simGetSystemId(simContext__* sim) {
    return Common::simGetSystemId(sim);
}

int cpuGetCpuId(cpuContext__* cpu) {
    return Common::cpuGetCpuId(cpu);
}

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

int simStep(simContext__* sim) {
    return Common::simStep(sim);
}

int simStepCosim(simContext__* sim) {
    return Common::simStepCosim(sim);
}

int simStepCoreCosim(simContext__* sim, int core) {
    return Common::simStepCoreCosim(sim, core);
}

int simRun(simContext__* sim) {
    return Common::simRun(sim);
}

void simHalt(simContext__* sim) {
    Common::simHalt(sim);
}

void simGetPC(cpuContext__* cpu, uint32_t* pc) {
    Common::simGetPC(cpu, pc);
}

void simPrintStats(simContext__* sim) {
    Common::simPrintStats(sim);
}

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

const char* simDisasmOperator(uint8_t opcode) {
    return Common::simDisasmOperator(opcode);
}

int simDisasmInstruction(cpuContext__* cpu, uint32_t word, uint32_t limm, char* text) {
    return Common::simDisasmInstruction(cpu, word, limm, text);
}

} // extern "C"
