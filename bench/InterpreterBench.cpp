// Runs a small counted loop in the interpreter on one core of each family and prints the
// instructions executed, the seconds taken and the millions of instructions per second.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Context.h"
#include "support/Encoder.h"
#include "sys/cpu/FetchMemoryInterface.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/mem/Memory.h"

namespace {

using namespace kestro;
using namespace kestro::sys::cpu;
namespace enc = kestro::test;

constexpr uint32_t kBase = 0x4000;

// Places a 32-bit instruction word in little-endian target memory, first parcel first.
void Put32(sys::mem::Memory& memory, uint32_t address, uint32_t word) {
    // The upper half-word goes first and each half-word has its low byte first, so 0x11223344 is
    // stored as 22 11 44 33.
    const uint8_t bytes[4] = {static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24),
                              static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
    memory.Write(address, bytes, sizeof(bytes));
}

// The name is only a label for the printed lines; family and version are copied into the ISA
// options and select the core.
struct Family {
    const char* name;
    uint32_t family;
    uint32_t version;
};

// Builds a new configuration, memory and core on each call, so no state carries over between
// families. A failed step prints its reason and returns, and main goes on with the next family.
void RunFamily(const Family& family, uint32_t iterations) {
    auto config = std::make_unique<arch::Configuration>(
        new arch::conf::SimOptions(), new arch::conf::CpuOptions(), new arch::conf::IsaOptions(), true);
    config->isa_options->family = family.family;
    config->isa_options->version = family.version;
    config->sim_options->default_architecture = arch::Configuration::GetDefaultConfiguration(0);
    // The family and version must be set before this call, and the system's modules and cores are
    // looked up only after it succeeds.
    if (!config->ParseArchitecture()) {
        std::printf("%-8s architecture did not parse\n", family.name);
        return;
    }
    arch::ModuleArch* module = config->system->modules.begin()->second;
    arch::CoreArch* core_arch = module->cores.begin()->second;
    auto context =
        std::make_unique<ioc::Context>(nullptr, ioc::Context::kProcessor, 0, ioc::Context::kNProcessor);
    auto* core = new Processor(nullptr, *config, *config->system, *module, *core_arch, context.get(), 0,
                               ioc::ContextItemId::kProcessor);
    sys::mem::Memory memory;
    // r0 += r2; r3 += 1; loop while r3 != r1.
    const uint32_t base = kBase;
    Put32(memory, base, enc::Rrr(enc::op::kAdd, 0, 0, 2));
    Put32(memory, base + 4, enc::Rru6(enc::op::kAdd, 3, 3, 1));
    // The offset counts from the branch itself: base + 8 - 8 is base, the first add.
    Put32(memory, base + 8, enc::Brcc(enc::brcc::kNe, 3, 1, -8));
    if (!core->AttachSharedMemory(&memory)) {
        std::printf("%-8s shared memory not attached\n", family.name);
        return;
    }
    if (!core->Reset()) {
        std::printf("%-8s reset failed\n", family.name);
        return;
    }
    core->RestartFromHalted();
    State& s = core->state();
    // State is set after the reset and restart. r0 and r3 are not set here, yet the final check
    // holds only if both start at 0.
    s.pc = base;
    s.R[63] = base;
    s.R[1] = iterations;
    s.R[2] = 3;
    // Three instructions per pass, multiplied in 64 bits: 2,000,000,000 passes give 6,000,000,000,
    // which 32 bits cannot hold.
    const uint64_t instructions = 3ull * iterations;
    exu::ExecutionEngineInterface* engine = core->current_engine();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < instructions; ++i) {
        engine->Execute();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The sum wraps as the 32-bit register does, so large counts still compare equal. The last
    // branch is not taken, which leaves pc just past the three 4-byte instructions. A count of 0
    // executes nothing, so pc stays at base and the check fails.
    const bool ok = s.R[3] == iterations && s.R[0] == 3u * iterations && s.pc == base + 12;
    std::printf("%-8s %12llu instructions %8.3f s %8.1f MIPS%s\n", family.name,
                static_cast<unsigned long long>(instructions), seconds, instructions / seconds / 1e6,
                ok ? "" : "  (WRONG RESULT)");
    context.reset();
}

} // namespace

int main(int argc, char** argv) {
    // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal, so 0x100 means 256 passes; text
    // without a number gives 0.
    const uint32_t iterations = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 0)) : 20000000u;
    const Family families[] = {
        {"Finch", arch::conf::IsaOptions::kFamilyFinch, 1},
        {"Plover", arch::conf::IsaOptions::kFamilyPlover, 1},
        {"Wren10", arch::conf::IsaOptions::kFamilyWren, 1},
        {"Heron10", arch::conf::IsaOptions::kFamilyHeron, 1},
    };
    for (const Family& family : families) {
        RunFamily(family, iterations);
    }
    return 0;
}
