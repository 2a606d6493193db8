#ifndef KESTRO_TESTS_TRANSLATE_DIFFERENTIALFIXTURE_H
#define KESTRO_TESTS_TRANSLATE_DIFFERENTIALFIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../sys/SystemFixture.h"
#include "DifferentialHarness.h"
#include "isa/zorn/Dcode.h"
#include "support/DroppingDispatcher.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/profile/PhysicalProfile.h"

namespace kestro::translate::testing {

// Two identical single-core Wren systems for encoder-written programs: the first interprets,
// the second runs the module of a unit built from chosen blocks. A test writes its program
// with Program, names its blocks with Unit and compares with Run (in a gtest fixture, whose own
// Run hides it, as DifferentialFixture::Run):
//
//   Program(0x1000, {enc::Rru6(enc::op::kAdd, 1, 1, 1), ...});
//   S(0).R[1] = 5;  // both cores start alike
//   const auto outcome = RunUnit(0x1000, {{0x1000, 8}});
//   EXPECT_EQ(outcome.mismatches, 0u) << outcome.first_mismatch;
class DifferentialFixture {
public:
    using Tweak = sys::testing::SystemFixture::Tweak;
    using Prepare = sys::testing::SystemFixture::Prepare;

    // `prepare` changes the parsed configuration (the cores' ISA options, say).
    void Build(const Tweak& tweak = nullptr, const Prepare& prepare = nullptr) {
        for (auto& side : sides_) {
            side = std::make_unique<sys::testing::SystemFixture>();
            side->Build(
                sys::testing::Description(1, 1),
                [&](arch::conf::SimOptions& sim, arch::conf::CpuOptions& cpu) {
                    sim.fast = true;
                    if (tweak) {
                        tweak(sim, cpu);
                    }
                },
                prepare);
        }
    }

    // Writes the same words into both systems.
    void Program(uint32_t at, std::initializer_list<uint32_t> words) {
        for (auto& side : sides_) {
            side->Program(at, words);
        }
    }

    // Points both cores at `pc`, running.
    void StartBoth(uint32_t pc) {
        for (auto& side : sides_) {
            side->StartAt(0, pc);
        }
    }

    // Starts side 0 or 1 at `pc`, running.
    void StartAt(uint32_t side, uint32_t pc) { sides_[side]->StartAt(0, pc); }

    // The state of side 0 (interpreter) or 1 (native); both must be set alike.
    sys::cpu::State& S(uint32_t side) { return sides_[side]->S(); }
    sys::cpu::Processor& Core(uint32_t side) { return sides_[side]->Core(0); }
    sys::mem::Memory& Memory(uint32_t side) { return *sides_[side]->system_->shared_memory(); }
    sys::System& System(uint32_t side) { return *sides_[side]->system_; }
    // Sets a register on both sides.
    void SetRegister(uint32_t reg, uint32_t value) {
        S(0).R[reg] = value;
        S(1).R[reg] = value;
    }

    // A unit of the blocks (virtual address, bytes), decoded by the native side's core.
    std::unique_ptr<TranslationWorkUnit> Unit(const std::vector<std::pair<uint32_t, uint32_t>>& blocks,
                                              uint8_t flags = 0) {
        TranslationCoreInterface* core = Core(1).translation();
        auto unit = std::make_unique<TranslationWorkUnit>(core, 0);
        for (const auto& [va, bytes] : blocks) {
            profile::BlockEntry entry(va, va);
            entry.size = bytes;
            entry.flags = flags;
            auto* block = new BasicBlock(entry);
            for (uint32_t offset = 0; offset < bytes;) {
                isa::zorn::Dcode* d = block->Append()->dcode();
                if (core->FetchAndDecode(va + offset, va + offset, d) != 0 || d->size == 0) {
                    ADD_FAILURE() << "no instruction at 0x" << std::hex << va + offset;
                    delete block;
                    return unit;
                }
                offset += d->size;
            }
            block->FindCrossing(*core);
            for (const auto& [other, ignored] : blocks) {
                block->successors().insert(other);
            }
            unit->Add(block);
        }
        return unit;
    }

    // The unit that the native side's profile dispatches, as the workers get it, after each
    // block (virtual address, bytes the run loop measured) ran `times` times.
    std::unique_ptr<TranslationWorkUnit>
    ProfiledUnit(const std::vector<std::pair<uint32_t, uint32_t>>& blocks, uint32_t times = 5) {
        sys::cpu::jit::TranslationPort* port = Core(1).translation();
        UnitRecorder recorder;
        port->SetDispatcher(&recorder);
        for (uint32_t i = 0; i < times; ++i) {
            for (const auto& [va, bytes] : blocks) {
                port->ProfileBlock(va, va, bytes, 0, sys::cpu::Processor::kNoInterruptContext);
            }
        }
        port->DispatchCompilationUnits();
        port->SetDispatcher(nullptr);
        if (recorder.units().size() != 1) {
            ADD_FAILURE() << "the profile dispatched " << recorder.units().size() << " units";
            return nullptr;
        }
        return std::move(recorder.units().front());
    }

    // Compiles `unit`, starts both cores at `pc` and runs them in lockstep, with every block of
    // the unit an entry.
    LockstepRunner::Outcome RunUnit(uint32_t pc, const TranslationWorkUnit& unit, uint64_t max_steps = 10000,
                                    uint32_t checks_per_entry = 100) {
        emitted = EmitModule(unit, Core(1).translation()->GetSimOptions());
        EXPECT_TRUE(emitted.translated) << "the unit has an instruction without translation";
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
        for (const BasicBlock* block : unit.blocks()) {
            blocks.emplace_back(block->virtual_address(), 0);
        }
        return RunModule(pc, blocks, max_steps, checks_per_entry);
    }

    // Compiles the unit, starts both cores at `pc` and runs them in lockstep.
    LockstepRunner::Outcome RunUnit(uint32_t pc, const std::vector<std::pair<uint32_t, uint32_t>>& blocks,
                                    uint64_t max_steps = 10000, uint32_t checks_per_entry = 100) {
        return RunUnit(pc, *Unit(blocks), max_steps, checks_per_entry);
    }

    // Compiles `unit`, installs its blocks in the native side's jump cache and runs both cores
    // from `pc` for `budget` instructions: side 0 in the interpreter's loop, side 1 in fast mode's
    // mixed loop, which enters native code wherever the jump cache holds the PC. The differences
    // of registers, flags and PC at the end; empty when the cores agree. Side 1 profiles, as a
    // core does once a compiler takes its units (the units it dispatches are dropped): without
    // that the mixed loop interprets everything and never reaches the native code.
    std::string RunMixed(uint32_t pc, const TranslationWorkUnit& unit, uint32_t budget) {
        emitted = EmitModule(unit, Core(1).translation()->GetSimOptions());
        EXPECT_TRUE(emitted.translated) << "the unit has an instruction without translation";
        std::string error;
        module_ = NativeModule::Build(emitted, &error);
        if (module_ == nullptr) {
            return error;
        }
        for (auto& side : sides_) {
            side->StartAt(0, pc);
        }
        Core(1).translation()->SetDispatcher(&dispatcher_);
        for (const BasicBlock* block : unit.blocks()) {
            Core(1).InstallNativeEntry(block->virtual_address(), module_->entry());
        }
        Core(0).RunInInterpreter(budget);
        Core(1).RunInMixedMode(budget);
        return CompareCores(Core(0), Memory(0), Core(1), Memory(1), {});
    }

    // Runs `emitted` as the native side's code for the blocks.
    LockstepRunner::Outcome RunModule(uint32_t pc, const std::vector<std::pair<uint32_t, uint32_t>>& blocks,
                                      uint64_t max_steps = 10000, uint32_t checks_per_entry = 100) {
        std::string error;
        module_ = NativeModule::Build(emitted, &error);
        if (module_ == nullptr) {
            ADD_FAILURE() << error;
            return {};
        }
        for (auto& side : sides_) {
            side->StartAt(0, pc);
        }
        LockstepRunner runner(Core(0), Memory(0), Core(1), Memory(1));
        runner.SetBudget(native_budget);
        for (const auto& block : blocks) {
            runner.AddEntry(block.first, module_->entry());
        }
        return runner.Run(max_steps, checks_per_entry);
    }

    EmittedModule emitted;
    // The budget of each native run (see LockstepRunner).
    int32_t native_budget = 1;

private:
    // Declared before the systems, whose cores name it, so that it outlives them.
    kestro::test::DroppingDispatcher dispatcher_;
    std::unique_ptr<sys::testing::SystemFixture> sides_[2];
    std::unique_ptr<NativeModule> module_;
};

} // namespace kestro::translate::testing

#endif
