/*
 * Answers the questions of TranslationCoreInterface from plain data, so that translation code can
 * run against it without a processor, memory or a program. A test sets the public fields, or the
 * options through sim() and isa(), and the getters hand back their present values on each call.
 * Decoding is made up from the address alone. The cache and the loop registry are real objects
 * owned here, so what is put into them lasts as long as the fake.
 */
#ifndef KESTRO_TESTS_TRANSLATE_FAKETRANSLATIONCORE_H
#define KESTRO_TESTS_TRANSLATE_FAKETRANSLATIONCORE_H

#include <array>
#include <cstdint>
#include <set>

#include "arch/Components.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "translate/TranslationCache.h"
#include "translate/TranslationCoreInterface.h"
#include "translate/profile/PhysicalProfile.h"

namespace kestro::translate::testing {

// A core of 4-byte instructions (8 KiB pages) whose decoder fails at chosen addresses and
// decodes delayed branches at others.
class FakeTranslationCore : public TranslationCoreInterface {
public:
    FakeTranslationCore() : page_(13), extensions_(nullptr, isa_) {
        sim_.fast = true;
        cache_.Construct(64);
    }

    // A failing address returns 1 and leaves dcode untouched, even if it is also in delayed.
    uint32_t FetchAndDecode(uint32_t vaddr, uint64_t, isa::zorn::Dcode* dcode) const override {
        if (failing.count(vaddr) != 0) {
            return 1;
        }
        // Only opcode, size and flags are written; the other fields of dcode keep what the caller
        // had in them.
        dcode->opcode = isa::zorn::OpCode::add;
        dcode->size = 4;
        dcode->flags = delayed.count(vaddr) != 0 ? isa::zorn::Dcode::kFlagDelaySlot : 0;
        return 0;
    }
    // No bytes: its instructions are made up.
    uint32_t ReadCode(uint32_t, uint64_t, uint32_t, uint8_t*) const override { return 1; }
    // Nothing here advances the count; a test moves it by changing dispatches.
    uint32_t GetDispatchCount() const override { return dispatches; }
    bool IsFastMode() const override { return true; }
    TranslationCache& GetTranslationCache() override { return cache_; }
    profile::ImplicitControlFlow& GetLoopRegistry() override { return loops_; }
    uint32_t GetQueuedUnitCount() const override { return queued; }
    const arch::conf::SimOptions& GetSimOptions() const override { return sim_; }
    const arch::conf::IsaOptions& GetIsaOptions() const override { return isa_; }
    const arch::conf::CpuOptions& GetCpuOptions() const override { return cpu_; }
    const arch::PageArch& GetPageArch() const override { return page_; }
    const isa::zorn::ExtensionLookupInterface& GetExtensionLookup() const override { return extensions_; }
    bool IsBigEndian() const override { return big_endian; }
    bool IsPairHighWordFirst() const override { return big_endian; }
    uint32_t GetPcMask() const override { return 0xFFFFFFFE; }
    bool HasInstructionCountTimer() const override { return false; }
    uint64_t GetMemoryDeviceBytes() const override { return device_bytes; }
    sys::cpu::uarch::ProcessorPipelineInterface* GetPipelineModel() const override { return nullptr; }
    kestro::uarch::mem::MemoryMapModel* GetMemoryMapModel() const override { return nullptr; }
    TranslationTimingInterface* GetTimingEmitters() const override { return timing; }
    bool IsEveryInstructionWatched() const override { return watched; }
    // Operations from 256 up lie outside the table and get 5, the same answer as one without an
    // owner.
    int GetDspOperationOwner(uint32_t op) const override { return op < 256 ? dsp_owners[op] : 5; }
    // Sub-operation 21 is slot 0; the subtraction is unsigned, so a smaller number wraps to a huge
    // slot.
    uint32_t GetUixSlot(uint32_t sub_op) const override { return sub_op - 21; }

    arch::conf::SimOptions& sim() { return sim_; }
    arch::conf::IsaOptions& isa() { return isa_; }

    std::set<uint32_t> failing;
    std::set<uint32_t> delayed;
    uint32_t dispatches = 0;
    uint32_t queued = 0;
    bool big_endian = false;
    uint64_t device_bytes = 0;
    TranslationTimingInterface* timing = nullptr;
    bool watched = false;
    // By DSP operation: the owning unit (5: none).
    std::array<int, 256> dsp_owners = [] {
        std::array<int, 256> owners{};
        owners.fill(5);
        return owners;
    }();

private:
    arch::conf::SimOptions sim_;
    // Must stay declared before extensions_, whose constructor takes it: members are built in the
    // order of declaration.
    arch::conf::IsaOptions isa_;
    arch::conf::CpuOptions cpu_;
    arch::PageArch page_;
    sys::cpu::ExtensionManager extensions_;
    TranslationCache cache_;
    profile::ImplicitControlFlow loops_;
};

} // namespace kestro::translate::testing

#endif
