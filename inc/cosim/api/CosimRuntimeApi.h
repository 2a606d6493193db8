#ifndef KESTRO_COSIM_API_COSIMRUNTIMEAPI_H
#define KESTRO_COSIM_API_COSIMRUNTIMEAPI_H

#include "cosim/api/CosimApi.h"

namespace kestro::arch {
class Configuration;
}
namespace kestro::sys {
class System;
namespace cpu {
class Processor;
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
};

} // namespace kestro::cosim::CosimRuntimeApi

#endif
