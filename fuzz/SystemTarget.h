#ifndef KESTRO_FUZZ_SYSTEMTARGET_H
#define KESTRO_FUZZ_SYSTEMTARGET_H

#include <functional>
#include <memory>
#include <string>

#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "sys/System.h"

namespace kestro::fuzz {

// A system of Wren cores as the description builds it. A new system for every input, so that
// memory an input fills does not add up over a run.
struct SystemTarget {
    using Tweak = std::function<void(arch::conf::SimOptions&, arch::conf::CpuOptions&)>;

    explicit SystemTarget(const std::string& description, const Tweak& tweak = nullptr)
        : config(new arch::conf::SimOptions(), new arch::conf::CpuOptions(), new arch::conf::IsaOptions(),
                 true) {
        config.isa_options->family = arch::conf::IsaOptions::kFamilyWren;
        config.isa_options->version = 1;
        if (tweak) {
            tweak(*config.sim_options, *config.cpu_options);
        }
        config.sim_options->default_architecture = description;
        if (config.ParseArchitecture()) {
            system = std::make_unique<sys::System>(config);
            system->Create();
        }
    }
    ~SystemTarget() { system.reset(); }
    SystemTarget(const SystemTarget&) = delete;
    SystemTarget& operator=(const SystemTarget&) = delete;

    arch::Configuration config;
    std::unique_ptr<sys::System> system;
};

} // namespace kestro::fuzz

#endif
