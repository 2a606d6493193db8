/*
 * Gives tests a complete processor core of a chosen family and a memory that answers its fetches
 * from a map of words. A test picks a family entry and builds the fixture, which parses a default
 * architecture, takes its first module and core, and constructs the processor inside a context.
 * The memory holds the address of the core pointer rather than the pointer itself, so it reaches
 * whichever core stands there when it has to raise a fault. Building again first tears down the
 * previous core.
 */
#ifndef KESTRO_TESTS_SYS_CPU_COREFIXTURE_H
#define KESTRO_TESTS_SYS_CPU_COREFIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Context.h"
#include "sys/cpu/FetchMemoryInterface.h"
#include "sys/cpu/Processor.h"

namespace kestro::sys::cpu::testing {

struct Family {
    const char* name;
    uint32_t family;
    uint32_t version;
    // The vectors hold handler addresses (read from memory) rather than jumps.
    bool vector_table_of_addresses;
};

inline const Family kFamilies[] = {
    {"Finch", arch::conf::IsaOptions::kFamilyFinch, 1, false},
    {"Plover", arch::conf::IsaOptions::kFamilyPlover, 1, false},
    {"Wren10", arch::conf::IsaOptions::kFamilyWren, 1, false},
    {"Wren11", arch::conf::IsaOptions::kFamilyWren, 2, true},
    {"Heron10", arch::conf::IsaOptions::kFamilyHeron, 1, true},
};

// A memory instance that serves fetches from a little-endian word table, or fails them.
class WordMemory : public FetchMemoryInterface {
public:
    explicit WordMemory(Processor** core) : core_(core) {}
    MemoryAccessOutcome HandleFetchPTCMiss(FetchProperty, FetchWord* word) override {
        ++fetches;
        // Every address from fail_from upward fails; the default 0xFFFFFFFF leaves all lower
        // addresses readable.
        if (word->address >= fail_from) {
            (*core_)
                ->exception()
                .Vector(exc::ExceptionVectorEnum::MemoryError)
                ->Cause(exc::ExceptionCauseEnum::BusErrorFromInstMemory)
                ->Param(exc::ExceptionParamEnum::Zero);
            word->flags = FetchWord::kPart1Failed;
            word->failing_part = 1;
            return kMemoryAccessFailed;
        }
        // A word is found only under its exact address and anything else reads as 0; asking
        // count() first keeps operator[] from adding entries to the map.
        const uint32_t value = words.count(word->address) ? words[word->address] : 0;
        memcpy(word->dest, &value, 4);
        return kMemoryAccessDone;
    }
    MemoryAccessOutcome HandleFetchPTCMiss(uint32_t, uint16_t*) override { return kMemoryAccessFailed; }
    uint32_t HandleFetchTracePTCMiss(uint32_t, uint64_t, uint16_t*) const override { return 1; }
    const uint8_t* FetchFromCacheModel(uint8_t*, uint32_t) override { return nullptr; }
    bool IsBigEndian() const override { return false; }

    std::map<uint32_t, uint32_t> words;
    uint32_t fail_from = 0xFFFFFFFF;
    int fetches = 0;

private:
    Processor** core_;
};

// A core of one family built from the default architecture text in a processor context the
// fixture owns; the context deletes the core.
class CoreFixture {
public:
    using Tweak = std::function<void(arch::conf::SimOptions&, arch::conf::IsaOptions&)>;

    void Build(const Family& family, const Tweak& tweak = nullptr) {
        Destroy();
        config_ = std::make_unique<arch::Configuration>(
            new arch::conf::SimOptions(), new arch::conf::CpuOptions(), new arch::conf::IsaOptions(), true);
        config_->isa_options->family = family.family;
        config_->isa_options->version = family.version;
        config_->isa_options->intvbase_preset = 0x1000;
        // The tweak runs after the family, version and vector base are set, so it can override
        // them, and before parsing; default_architecture is assigned after it and cannot be
        // changed this way.
        if (tweak) {
            tweak(*config_->sim_options, *config_->isa_options);
        }
        config_->sim_options->default_architecture = arch::Configuration::GetDefaultConfiguration(0);
        // ASSERT_TRUE only leaves Build, not the calling test: after a failed parse core_ is still
        // null.
        ASSERT_TRUE(config_->ParseArchitecture());
        arch::ModuleArch* module = config_->system->modules.begin()->second;
        arch::CoreArch* core = module->cores.begin()->second;
        context_ =
            std::make_unique<ioc::Context>(nullptr, ioc::Context::kProcessor, 0, ioc::Context::kNProcessor);
        core_ = new Processor(nullptr, *config_, *config_->system, *module, *core, context_.get(), 0,
                              ioc::ContextItemId::kProcessor);
    }

    void Destroy() {
        // The context goes first because it deletes the core, which was built from objects that
        // config_ owns.
        context_.reset();
        core_ = nullptr;
        config_.reset();
    }

    ~CoreFixture() { Destroy(); }

    Processor* core_ = nullptr;
    std::unique_ptr<arch::Configuration> config_;
    std::unique_ptr<ioc::Context> context_;
};

} // namespace kestro::sys::cpu::testing

#endif
