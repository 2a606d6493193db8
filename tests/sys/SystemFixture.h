#ifndef KESTRO_TESTS_SYS_SYSTEMFIXTURE_H
#define KESTRO_TESTS_SYS_SYSTEMFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/mem/Memory.h"

namespace kestro::sys::testing {

// A description of `modules` entries of one module with `cores` cores each.
inline std::string Description(uint32_t modules, uint32_t cores) {
    return "CORE c 1 32 ZV2 0\nMODULE m\nADD_CORE c " + std::to_string(cores) +
           "\nSYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m " + std::to_string(modules) + "\n";
}

// A system of Wren cores built from a description text, created and ready to run. Programs
// are written straight into shared memory.
class SystemFixture {
public:
    using Tweak = std::function<void(arch::conf::SimOptions&, arch::conf::CpuOptions&)>;
    // Runs on the parsed configuration just before the system is created.
    using Prepare = std::function<void(arch::Configuration&)>;

    void Build(const std::string& description, const Tweak& tweak = nullptr,
               const Prepare& prepare = nullptr) {
        system_.reset();
        config_ = std::make_unique<arch::Configuration>(
            new arch::conf::SimOptions(), new arch::conf::CpuOptions(), new arch::conf::IsaOptions(), true);
        config_->isa_options->family = arch::conf::IsaOptions::kFamilyWren;
        config_->isa_options->version = version_;
        config_->isa_options->intvbase_preset = 0x1000;
        config_->isa_options->has_interrupts = interrupts_;
        if (tweak) {
            tweak(*config_->sim_options, *config_->cpu_options);
        }
        config_->sim_options->default_architecture = description;
        ASSERT_TRUE(config_->ParseArchitecture());
        if (prepare) {
            prepare(*config_);
        }
        system_ = std::make_unique<System>(*config_);
        system_->Create();
    }

    ~SystemFixture() {
        system_.reset();
        config_.reset();
    }

    cpu::Processor& Core(uint32_t i) { return *system_->core(i); }
    cpu::State& S(uint32_t i = 0) { return Core(i).state(); }

    // Places instruction words from `at` on (a 16-bit instruction in bits 31..16), as two
    // little-endian parcels each, high parcel first.
    void Program(uint32_t at, std::initializer_list<uint32_t> words) {
        for (uint32_t word : words) {
            const uint16_t parcels[2] = {static_cast<uint16_t>(word >> 16), static_cast<uint16_t>(word)};
            const uint8_t bytes[4] = {static_cast<uint8_t>(parcels[0]), static_cast<uint8_t>(parcels[0] >> 8),
                                      static_cast<uint8_t>(parcels[1]),
                                      static_cast<uint8_t>(parcels[1] >> 8)};
            ASSERT_TRUE(system_->shared_memory()->WriteBlock(at, 4, bytes));
            at += 4;
        }
    }
    // Points core `i` at `pc`, running.
    void StartAt(uint32_t i, uint32_t pc) {
        S(i).pc = pc;
        S(i).next_pc = pc;
        S(i).R[63] = pc;
        S(i).L = 1;
        Core(i).RestartFromHalted();
    }

    std::unique_ptr<arch::Configuration> config_;
    std::unique_ptr<System> system_;
    // The Wren version and whether the cores of the next Build have an interrupt unit.
    uint32_t version_ = 1;
    bool interrupts_ = false;
};

} // namespace kestro::sys::testing

#endif
