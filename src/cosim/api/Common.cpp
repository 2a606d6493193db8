// The co-simulation API's contexts, program loading, stepping, resets and disassembly.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/OptionParser.h"
#include "arch/conf/SimOptions.h"
#include "cosim/api/CosimRuntimeApi.h"
#include "isa/zorn/Disasm.h"
#include "isa/zorn/OpCode.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "util/Allocation.h"
#include "util/Arguments.h"
#include "util/Os.h"
#include "util/Version.h"

namespace kestro::cosim::CosimRuntimeApi {
namespace {

using sys::cpu::Processor;

// The words of an option string, split at runs of blanks after trimming both ends; with
// `tabs`, a tab separates words too.
std::vector<std::string> SplitOptions(const char* options, bool tabs) {
    // Works on a copy, so the caller's string is not altered when tabs are replaced.
    std::string text = options;
    if (tabs) {
        std::replace(text.begin(), text.end(), '\t', ' ');
    }
    std::vector<std::string> words;
    size_t at = 0;
    // Each round skips blanks to the next word and then moves to that word's end. For "a  b" the
    // words start at 0 and 3, and no empty word arises from the double blank.
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        // The last word has no blank after it, so find gives npos, which is cut down to the text's
        // size.
        const size_t end = std::min(text.find(' ', at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// Trims blanks but not tabs. For "  -a b " the first kept position is 2 and the last is 5, which
// gives 4 characters, "-a b". A string of blanks alone gives an empty one, before npos could enter
// the arithmetic.
std::string Trimmed(const char* options) {
    const std::string text = options;
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Turns one option string into an argument vector for simCreateContext. With cosim set, tabs also
// separate words and the new context is marked as a co-simulation.
simContext__* CreateFromString(char* options, bool cosim, const char* function) {
    simContext__* handle = nullptr;
    std::string trimmed;
    if (options == nullptr || options[0] == '\0') {
        // A null or empty string means no command line at all, which is not the same as a command
        // line with no words in it.
        handle = Common::simCreateContext(0, nullptr);
    } else {
        trimmed = Trimmed(options);
        std::vector<std::string> words = SplitOptions(trimmed.c_str(), cosim);
        // getopt permutes the vector, never the strings.
        char** argv = util::NewArray<char*>(words.size() + 1);
        for (size_t i = 0; i < words.size(); ++i) {
            // The vector points into the strings of words, so words must not grow or go away
            // before simCreateContext has returned.
            argv[i] = words[i].data();
        }
        // Ends the vector with a null pointer, as main's argv does; this is what the extra element
        // is for.
        argv[words.size()] = nullptr;
        handle = Common::simCreateContext(static_cast<int>(words.size()), argv);
        delete[] argv;
    }
    if (log::Logger::GetLogLevel() >= log::kLevelInfo) {
        KLOG_INFO("[%s] OPTS:'%s'", function, trimmed.c_str());
    }
    if (cosim && handle != nullptr) {
        // simCreateContext clears this option once the cores are built, so it has to be set again
        // here, after creation.
        sys::System::FromHandle(handle)->sim_options().cosim = true;
    }
    return handle;
}

} // namespace

// Parses the options, builds the architecture and the system, and registers both. Until
// registration the configuration belongs to the local pointer, so each early return frees it and
// gives the caller null.
simContext__* Common::simCreateContext(int argc, char** argv) {
    auto configuration = std::make_unique<arch::Configuration>(
        new arch::conf::SimOptions(), new arch::conf::CpuOptions(), new arch::conf::IsaOptions(), true);
    arch::conf::OptionParser::OptionContext options;
    options.argc = argc;
    options.argv = argv;
    // With no arguments or a null vector the command line is off, and argv is not read below.
    options.enabled = argc > 0 && argv != nullptr;
    options.configuration = configuration.get();
    // Quiet belongs to one command line, not to every context after it.
    FLAG_quiet = false;
    if (!arch::conf::OptionParser::ParseSimOptions(options) ||
        !arch::conf::OptionParser::ParseCoreOptions(options)) {
        return nullptr;
    }
    // Tested after parsing, because the command line itself may have set the flag.
    if (!FLAG_quiet) {
        for (int i = 0; options.enabled && i < argc; ++i) {
            util::Os::PrintErr(" %s", argv[i] != nullptr ? argv[i] : "");
        }
        util::Os::PrintErr("\n\t\t%s\n\n", util::version::GetCopyrightMessage());
    }
    if (!configuration->ParseArchitecture()) {
        KLOG_ERROR("[COSIM] 'simCreateContext': the system architecture could not be built.");
        return nullptr;
    }
    arch::conf::SimOptions& sim = *configuration->sim_options;
    // A co-simulation is always timed, and its cores are built to record.
    sim.memory_model = true;
    sim.cosim_timing = true;
    sim.cycle = true;
    sim.cosim = true;
    auto* system = new sys::System(*configuration);
    system->Create();
    if (system->core(0) != nullptr) {
        const int count = options.enabled ? argc : 0;
        // Keeps the index within the vector. With 5 arguments an index of 3 passes on the last 2,
        // and an index of 9 is cut to 5 and passes on none.
        const int first = std::clamp(static_cast<int>(sim.first_argument_index), 0, count);
        auto* arguments =
            new util::Arguments(sim.program.c_str(), count - first, count > 0 ? argv + first : nullptr);
        system->core(0)->SetArguments(arguments);
        // The stack is prepared from the same arguments, so they must exist first. Only core 0
        // receives them.
        system->SetupSimulatedStack(*arguments);
    }
    // The option is on only while the system is built. A caller that wants it afterwards sets it
    // again, as CreateFromString does.
    sim.cosim = false;
    // From here on the registry owns the configuration. Registration must come before the handle
    // is returned, because the other calls accept registered contexts only.
    Handles::Add(system, configuration.release());
    return system->handle();
}

simContext__* Common::simCreateContextStandalone(char* options) {
    return CreateFromString(options, false, "simCreateContextStandalone");
}

// Unlike the standalone form, splits at tabs too and leaves the context's cosim option on.
simContext__* Common::simCreateContextCosim(char* options) {
    return CreateFromString(options, true, "simCreateContextCosim");
}

// Null is ignored silently, while a handle that is not live is logged by the lookup.
void Common::simDestroyContext(simContext__* sim) {
    if (sim == nullptr) {
        return;
    }
    sys::System* system = Handles::System(sim, "simDestroyContext");
    if (system == nullptr) {
        return;
    }
    // Removal comes first, so lookups refuse the handle before the system goes. The local pointer
    // then holds the configuration until the end of the function, which lets it outlive the system
    // built from it.
    std::unique_ptr<arch::Configuration> configuration(Handles::Remove(sim));
    delete system;
}

// The handle is the core's own address, so it is valid only as long as that core object exists. A
// negative or too large number is logged and gives null.
cpuContext__* Common::simGetCpuContext(simContext__* sim, int core) {
    return reinterpret_cast<cpuContext__*>(Handles::Core(sim, core, "simGetCpuContext"));
}

int Common::simGetSystemId(simContext__* sim) {
    sys::System* system = Handles::System(sim, "simGetSystemId");
    return system != nullptr ? static_cast<int>(system->id()) : 0;
}

int Common::cpuGetCpuId(cpuContext__* cpu) {
    Processor* core = Handles::Core(cpu, "cpuGetCpuId");
    return core != nullptr ? static_cast<int>(core->core_number()) : 0;
}

// A missing context cannot be loaded: the result of a file that cannot be opened.
constexpr int kCannotLoad = 3;

// Gives the loader's own result, or kCannotLoad for a dead context or a null path. The path is
// checked only once the context has been found, so one bad call logs one error.
int Common::simLoadElfBinary(simContext__* sim, const char* path) {
    sys::System* system = Handles::System(sim, "simLoadElfBinary");
    return system != nullptr && Handles::Buffer(path, "simLoadElfBinary") ? system->LoadElfBinary(path)
                                                                          : kCannotLoad;
}

int Common::simLoadHexBinary(simContext__* sim, const char* path) {
    sys::System* system = Handles::System(sim, "simLoadHexBinary");
    return system != nullptr && Handles::Buffer(path, "simLoadHexBinary") ? system->LoadHexBinary(path)
                                                                          : kCannotLoad;
}

int Common::simLoadBinaryImage(simContext__* sim, const char* path) {
    sys::System* system = Handles::System(sim, "simLoadBinaryImage");
    return system != nullptr && Handles::Buffer(path, "simLoadBinaryImage") ? system->LoadImgBinary(path)
                                                                            : kCannotLoad;
}

uint32_t Common::simGetEntryPoint(simContext__* sim) {
    sys::System* system = Handles::System(sim, "simGetEntryPoint");
    return system != nullptr ? system->GetEntryPoint(0) : 0;
}

int Common::simStep(simContext__* sim) {
    sys::System* system = Handles::System(sim, "simStep");
    return system != nullptr && system->Step(0) ? 1 : 0;
}

int Common::simStepCosim(simContext__* sim) {
    return simStepCoreCosim(sim, 0);
}

// Returns 1 only if the step succeeded and the core is not halted afterwards. A step that runs the
// program's last instruction can thus return 0 although it was carried out.
int Common::simStepCoreCosim(simContext__* sim, int core) {
    sys::System* system = Handles::System(sim, "simStepCoreCosim");
    if (system == nullptr) {
        return 0;
    }
    // A bad core number is the system's to report; a core without a record is not stepped, so
    // that its steps cannot go unrecorded.
    Processor* processor = core >= 0 ? system->core(static_cast<uint32_t>(core)) : nullptr;
    if (processor != nullptr &&
        Handles::Record(reinterpret_cast<cpuContext__*>(processor), "simStepCoreCosim") == nullptr) {
        return 0;
    }
    // The step restarts a halted core, so a halt is read after it: the program's exit, say.
    const bool stepped = system->StepCosim(static_cast<uint32_t>(core));
    // A bad number such as -1 leaves processor null, so the result is 0 whatever the system
    // returned.
    return stepped && processor != nullptr && processor->state().H == 0 ? 1 : 0;
}

int Common::simRun(simContext__* sim) {
    sys::System* system = Handles::System(sim, "simRun");
    return system != nullptr && system->Simulate(0) ? 1 : 0;
}

void Common::simHalt(simContext__* sim) {
    if (sys::System* system = Handles::System(sim, "simHalt")) {
        system->Halt();
    }
}

// On a bad handle the caller's pc is left unchanged, and there is no return value to tell.
void Common::simGetPC(cpuContext__* cpu, uint32_t* pc) {
    Processor* core = Handles::Core(cpu, "simGetPC");
    if (core != nullptr && Handles::Buffer(pc, "simGetPC")) {
        *pc = core->state().pc;
    }
}

void Common::simPrintStats(simContext__* sim) {
    if (sys::System* system = Handles::System(sim, "simPrintStats")) {
        system->print_stats();
    }
}

// Rebuilds the cores, so cpuContext handles obtained earlier must be fetched again with
// simGetCpuContext.
void Common::simHardReset(simContext__* sim) {
    if (sys::System* system = Handles::System(sim, "simHardReset")) {
        system->HardReset();
    }
}

void Common::simSoftReset(simContext__* sim) {
    if (sys::System* system = Handles::System(sim, "simSoftReset")) {
        system->SoftReset();
    }
}

void Common::cpuResetToInitialState(cpuContext__* cpu) {
    if (Processor* core = Handles::Core(cpu, "cpuResetToInitialState")) {
        core->ResetToInitialState(true);
    }
}

// Needs no context. A number at or beyond kNumOps gives null, so the cast below sees only values
// under that limit.
const char* Common::simDisasmOperator(uint8_t opcode) {
    if (opcode >= isa::zorn::OpCode::kNumOps) {
        return nullptr;
    }
    return isa::zorn::OpCode::ToString(static_cast<isa::zorn::OpCode::Op>(opcode));
}

// Writes the text and returns two bits: 1 for a 16-bit instruction, 2 when the long immediate was
// used, so 3 means both. A failed check returns 0 as well and leaves the text untouched.
int Common::simDisasmInstruction(cpuContext__* cpu, uint32_t word, uint32_t limm, char* text) {
    Processor* core = Handles::Core(cpu, "simDisasmInstruction");
    if (core == nullptr || !Handles::Buffer(text, "simDisasmInstruction") ||
        !Handles::Buffer(core->units().extensions, "simDisasmInstruction")) {
        return 0;
    }
    isa::zorn::Disasm disasm(core->isa_options(), *core->units().extensions, word, limm);
    disasm.Disassemble();
    const isa::zorn::Disasm::Context& context = disasm.context();
    // At most one less than the source buffer's size, which leaves room for the terminator. The
    // caller's buffer must be able to hold as many bytes as context.text, since its size is not
    // passed in.
    const size_t length = strnlen(context.text, sizeof(context.text) - 1);
    memcpy(text, context.text, length);
    text[length] = '\0';
    return (context.is16 ? 1 : 0) | (context.limm_used ? 2 : 0);
}

} // namespace kestro::cosim::CosimRuntimeApi
