#ifndef KESTRO_TESTS_TRANSLATE_DIFFERENTIALHARNESS_H
#define KESTRO_TESTS_TRANSLATE_DIFFERENTIALHARNESS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <valarray>
#include <vector>

#include "translate/TranslationCache.h"
#include "translate/TranslationCoreInterface.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::arch::conf {
class SimOptions;
}
namespace kestro::sys::cpu {
class Processor;
}
namespace kestro::sys::mem {
class Memory;
}
// The code generator's differential harness: a work unit's module is emitted, compiled by the
// host C compiler, loaded into the test process (which exports the runtime functions that
// generated code calls) and run against one core, while a twin core runs the same instructions
// in the interpreter; the two are compared at every block exit.
namespace kestro::translate::testing {

// A core's dispatcher that keeps the units of every dispatch instead of compiling them.
class UnitRecorder : public TranslationDispatchInterface {
public:
    bool DispatchCompilationUnits(uint32_t n, std::valarray<TranslationWorkUnit*>& units) override {
        for (uint32_t i = 0; i < n; ++i) {
            units_.emplace_back(units[i]);
        }
        return true;
    }
    uint32_t GetQueueLength() const override { return 0; }
    std::vector<std::unique_ptr<TranslationWorkUnit>>& units() { return units_; }
    void Clear() { units_.clear(); }

private:
    std::vector<std::unique_ptr<TranslationWorkUnit>> units_;
};

// The text of a unit's module and its entry name; `translated` is what Compile answered.
struct EmittedModule {
    std::string text;
    std::string entry;
    bool translated = false;
};
EmittedModule EmitModule(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                         uint32_t capacity = 8u << 20);

// A module that fast mode's workers wrote while a program ran (its file, text and entry name),
// with the addresses of its blocks.
struct KeptModule {
    std::string path;
    EmittedModule module;
    std::vector<uint32_t> blocks;
};
// Every module text ("P0x.../T*.c") under a fast-mode folder, in the order of their paths.
std::vector<KeptModule> ReadKeptModules(const std::string& folder);

// A module built by the host compiler and loaded; unloaded and removed with the object.
class NativeModule {
public:
    // Null with the compiler's diagnostics (or why nothing was built) in `error`.
    static std::unique_ptr<NativeModule> Build(const EmittedModule& module, std::string* error);
    ~NativeModule();
    NativeModule(const NativeModule&) = delete;
    NativeModule& operator=(const NativeModule&) = delete;

    NativeFunction entry() const { return entry_; }

private:
    NativeModule() = default;
    void* handle_ = nullptr;
    NativeFunction entry_ = nullptr;
    std::string folder_;
};

// The differences between two cores' registers, flags, loop and PC state, and the memory pages
// listed; empty when they agree.
std::string CompareCores(sys::cpu::Processor& expected, sys::mem::Memory& expected_memory,
                         sys::cpu::Processor& actual, sys::mem::Memory& actual_memory,
                         const std::vector<uint64_t>& pages);

// Runs an interpreted core and its native twin in lockstep from the same state. At an entry
// address the twin runs native code on the budget (1 by default: one block) and the
// interpreter runs as many instructions as native code counted; then both are compared.
// Elsewhere both interpret one instruction.
class LockstepRunner {
public:
    struct Outcome {
        uint64_t steps = 0;
        uint64_t checks = 0;
        uint64_t mismatches = 0;
        // Checks per entry address.
        std::map<uint32_t, uint64_t> checked;
        std::string first_mismatch;
        bool halted = false;
    };

    LockstepRunner(sys::cpu::Processor& interpreted, sys::mem::Memory& interpreted_memory,
                   sys::cpu::Processor& native, sys::mem::Memory& native_memory);

    void AddEntry(uint32_t pc, NativeFunction function) { entries_[pc] = function; }
    // A budget above 1 lets native code chain blocks before it returns.
    void SetBudget(int32_t budget) { budget_ = budget; }
    // Until both halt, a mismatch, or `max_steps` lockstep steps; at most `checks_per_entry`
    // native runs per entry address.
    Outcome Run(uint64_t max_steps, uint32_t checks_per_entry);

private:
    void RefreshPages();
    std::vector<uint64_t> PagesToCompare();

    sys::cpu::Processor& interpreted_;
    sys::mem::Memory& interpreted_memory_;
    sys::cpu::Processor& native_;
    sys::mem::Memory& native_memory_;
    std::map<uint32_t, NativeFunction> entries_;
    std::vector<uint64_t> pages_;
    int32_t budget_ = 1;
};

} // namespace kestro::translate::testing

#endif
