// Properties and property files, the architecture description and TCF files.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzTargets.h"
#include "api/zorn/KestroZornEx.h"
#include "api/zorn/KestroZornIntf.h"
#include "arch/Components.h"
#include "arch/Configuration.h"
#include "arch/TcfConfiguration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/regs/Vector.h"
#include "util/Property.h"

namespace kestro::fuzz {

namespace {

// Properties whose value names a host file, folder, library or program, or that write a file
// or the standard streams: the fuzzer must not make the simulator load, run or write them.
// Every other property is applied as a user could give it.
bool TouchesTheHost(const std::string& name) {
    static const char* const kParts[] = {"arch",  "tcf",   "output",   "dir",  "lib",     "dev",  "ext",
                                         "cc",    "trace", "profil",   "keep", "reuse",   "file", "history",
                                         "print", "std",   "redirect", "jit",  "version", "stat"};
    for (const char* part : kParts) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool AnyTouchesTheHost(const std::vector<util::Property>& properties) {
    for (const util::Property& p : properties) {
        // A TCF file may name other TCF files (itself among them): those are only read.
        if (p.name != "tcf" && TouchesTheHost(p.name)) {
            return true;
        }
    }
    return false;
}

// The stand-alone program's start-up, the properties, and the build of the simulation.
void BuildWithProperties(const std::vector<util::Property>& properties, const char* tcf) {
    KESTRO_ZORN_EX* extended = get_KESTRO_ZORN_EX_interface();
    if (extended == nullptr) {
        abort();
    }
    extended->process_property("kestro_isa_halt_on_reset", "0");
    extended->process_property("kestro_hostlink", "1");
    for (const util::Property& p : properties) {
        if (!TouchesTheHost(p.name)) {
            extended->process_property(p.name.c_str(), p.value.empty() ? nullptr : p.value.c_str());
        }
    }
    if (tcf != nullptr) {
        extended->process_property("tcf", tcf);
    }
    if (extended->init_ex(0, nullptr, nullptr) != 0) {
        extended->prepare_for_simulation(0);
    }
    extended->destroy();
}

// Where a target program's bytes go and where it starts; the instructions it may run.
constexpr uint32_t kProgramBase = 0x4000;
constexpr size_t kMaxProgram = 0x4000;
constexpr int kProgramBudget = 20000;

} // namespace

namespace {

// A core that the input's properties describe, built and prepared as the stand-alone program
// does, without the properties that would reach the host, fast mode or the hostlink; null when
// the build fails. The caller destroys `extended`.
zornint::Kestro_zorn_intf* BuildTargetCore(KESTRO_ZORN_EX* extended, const std::string& text) {
    std::vector<util::Property> properties;
    util::parse_prop_file(text.c_str(), &properties, true);
    if (properties.size() > 64) {
        properties.resize(64);
    }
    extended->process_property("kestro_isa_halt_on_reset", "0");
    // The program's hostlink calls would reach the host's files and streams.
    extended->process_property("kestro_hostlink", "0");
    for (const util::Property& p : properties) {
        if (!TouchesTheHost(p.name) && p.name.find("fast") == std::string::npos &&
            p.name.find("hostlink") == std::string::npos && p.name.find("emt") == std::string::npos) {
            extended->process_property(p.name.c_str(), p.value.empty() ? nullptr : p.value.c_str());
        }
    }
    if (extended->init_ex(0, nullptr, nullptr) == 0 || extended->prepare_for_simulation(0) == 0) {
        return nullptr;
    }
    return static_cast<zornint::KESTRO_ZORN_EX_impl*>(extended)->wrapped();
}

// The properties text before the input's first NUL byte, and where the rest starts; false
// without a NUL.
bool SplitAtNul(const uint8_t* data, size_t size, std::string* text, const uint8_t** rest) {
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data, 0, size));
    if (end == nullptr) {
        return false;
    }
    text->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(end - data));
    *rest = end + 1;
    return true;
}

// One vector access of `lanes` lanes of T on the core's selected memory instance: contiguous
// at `address`, or one address per lane from `address` on, `stride` bytes apart.
template <typename T>
void VectorAccess(sys::cpu::MemoryProxy* proxy, bool store, bool per_lane, uint32_t address, uint32_t stride,
                  uint16_t lanes) {
    constexpr size_t kMaxLanes = 64 / sizeof(T);
    T data[kMaxLanes] = {};
    T addresses[kMaxLanes] = {};
    lanes = static_cast<uint16_t>(std::min<size_t>(lanes, kMaxLanes));
    for (size_t i = 0; i < lanes; ++i) {
        addresses[i] = static_cast<T>(address + i * stride);
    }
    using View = sys::cpu::reg::Vector<T, sys::cpu::reg::vec::Reg>;
    const View values{data, lanes};
    const View at{addresses, lanes};
    proxy->Dispatch([&](auto& memory) {
        if (per_lane) {
            return store ? memory.template VectorStore<T>(at, values)
                         : memory.template VectorLoad<T>(at, values);
        }
        return store ? memory.template VectorStore<T>(address, values)
                     : memory.template VectorLoad<T>(address, values);
    });
}

} // namespace

// The input: properties as a file holds them, a NUL byte, then a target program's bytes,
// written at kProgramBase and run from there in the interpreter for a bounded number of
// instructions. Fast mode is left out: its compilers run beside the input and outlast it.
int RunProgram(const uint8_t* data, size_t size) {
    std::string text;
    const uint8_t* rest = nullptr;
    if (!SplitAtNul(data, size, &text, &rest)) {
        return 0;
    }
    std::vector<uint8_t> image(rest, data + size);
    if (image.size() > kMaxProgram) {
        image.resize(kMaxProgram);
    }
    KESTRO_ZORN_EX* extended = get_KESTRO_ZORN_EX_interface();
    if (extended == nullptr) {
        abort();
    }
    if (BuildTargetCore(extended, text) != nullptr && !image.empty() &&
        extended->write_mem(kProgramBase, image.data(), static_cast<unsigned>(image.size()), 0) ==
            static_cast<int>(image.size())) {
        // The PC is auxiliary register 6, after the 64 core registers.
        extended->get_zorn()->write_reg(64 + 6, kProgramBase);
        uint32_t executed = 0;
        extended->simulate(kProgramBudget, &executed, 0);
    }
    extended->destroy();
    return 0;
}

// The input: properties as a file holds them, a NUL byte, then vector accesses of 8 bytes each
// (kind, element size, lane count as a little-endian half-word, address as a little-endian
// word) made on the core's memory paths as the vector unit makes them. The kind's bit 0 makes
// a store, bit 1 one address per lane (its bits 7..2 are the lanes' stride). Any lane count
// reaches the paths, none among them, whatever the core's vector register width.
int RunVectorMemory(const uint8_t* data, size_t size) {
    std::string text;
    const uint8_t* rest = nullptr;
    if (!SplitAtNul(data, size, &text, &rest)) {
        return 0;
    }
    KESTRO_ZORN_EX* extended = get_KESTRO_ZORN_EX_interface();
    if (extended == nullptr) {
        abort();
    }
    const zornint::Kestro_zorn_intf* zorn = BuildTargetCore(extended, text);
    sys::cpu::MemoryProxy* proxy =
        zorn != nullptr && zorn->core() != nullptr ? zorn->core()->memory_proxy() : nullptr;
    const uint8_t* end = data + size;
    for (int n = 0; proxy != nullptr && n < 64 && end - rest >= 8; ++n, rest += 8) {
        const uint8_t kind = rest[0];
        const uint16_t lanes = static_cast<uint16_t>(rest[2] | rest[3] << 8);
        const uint32_t address =
            uint32_t{rest[4]} | uint32_t{rest[5]} << 8 | uint32_t{rest[6]} << 16 | uint32_t{rest[7]} << 24;
        const bool store = (kind & 1) != 0;
        const bool per_lane = (kind & 2) != 0;
        const uint32_t stride = kind >> 2;
        switch (rest[1] % 3) {
        case 0:
            VectorAccess<uint8_t>(proxy, store, per_lane, address, stride, lanes);
            break;
        case 1:
            VectorAccess<uint16_t>(proxy, store, per_lane, address, stride, lanes);
            break;
        default:
            VectorAccess<uint32_t>(proxy, store, per_lane, address, stride, lanes);
            break;
        }
    }
    extended->destroy();
    return 0;
}

int RunProperties(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<util::Property> properties;
    // Both forms a user writes: a properties file, and a comma list as -props takes it.
    util::parse_prop_file(text.c_str(), &properties, true);
    util::parse_prop_string(text.c_str(), &properties);
    const std::string path = WriteInput("input.props", data, size);
    util::parse_prop_file(path.c_str(), &properties);
    if (properties.size() > 256) {
        properties.resize(256);
    }
    BuildWithProperties(properties, nullptr);
    return 0;
}

int RunArchitecture(const uint8_t* data, size_t size) {
    arch::Configuration config(new arch::conf::SimOptions(), new arch::conf::CpuOptions(),
                               new arch::conf::IsaOptions(), true);
    config.sim_options->default_architecture.assign(reinterpret_cast<const char*>(data), size);
    if (!config.ParseArchitecture() || config.system == nullptr) {
        return 0;
    }
    // What System::Create would build: every core of every module entry.
    size_t cores = 0;
    for (const auto& [index, module] : config.system->modules) {
        cores += module != nullptr ? module->cores.size() : 0;
    }
    if (cores > arch::Configuration::kMaxCores ||
        config.system->modules.size() > arch::Configuration::kMaxModules) {
        fprintf(stderr, "the description builds %zu cores in %zu modules\n", cores,
                config.system->modules.size());
        abort();
    }
    return 0;
}

int RunTcf(const uint8_t* data, size_t size) {
    // The file may name itself (by this name) any number of times.
    const std::string path = WriteInput("input.tcf", data, size);
    arch::TcfConfiguration tcf;
    if (!tcf.Parse(path.c_str()) || AnyTouchesTheHost(tcf.properties)) {
        return 0;
    }
    BuildWithProperties({}, path.c_str());
    return 0;
}

} // namespace kestro::fuzz
