#ifndef KESTRO_SYS_CPU_JIT_TRANSLATIONPORT_H
#define KESTRO_SYS_CPU_JIT_TRANSLATIONPORT_H

#include <cstdint>

#include "arch/conf/SimOptions.h"
#include "sys/cpu/LoopRegistryInterface.h"
#include "sys/cpu/TranslationPurgeInterface.h"
#include "sys/cpu/jit/TranslationTiming.h"
#include "translate/TranslationCoreInterface.h"
#include "translate/TranslationModule.h"
#include "translate/profile/PhysicalProfile.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::jit {

// A core's side of fast mode: its block profile, the dispatch of hot pages, and the removal of
// native code when code memory changes. The core builds one only in fast mode, so with fast
// mode off none of this is on the interpreter's path.
class TranslationPort : public translate::TranslationCoreInterface,
                        public TranslationPurgeInterface,
                        public LoopRegistryInterface {
public:
    explicit TranslationPort(Processor& core);
    ~TranslationPort() override;
    TranslationPort(const TranslationPort&) = delete;
    TranslationPort& operator=(const TranslationPort&) = delete;

    // The native code of the installed block that starts at (pc, pa), or null. A block of the
    // same physical address under another virtual address drops the page's profile. `*block`
    // receives the block's profile slot (null for none) for ProfileBlock to take back.
    translate::NativeFunction FindNativeCode(uint32_t pc, uint64_t pa,
                                             profile::BlockEntryCache::Slot** block) {
        profile::BlockEntryCache::Slot* found = profile_.FindBlock(pa);
        *block = found;
        if (found == nullptr) {
            return nullptr;
        }
        // The run loop's common cases, which need no call: a block at the address it had that
        // is being profiled or waits for a module without code yet (compiling, or failed to).
        const profile::BlockEntry* entry = found->entry;
        if (entry->virtual_address == pc && HasNoCodeYet(*entry)) {
            return nullptr;
        }
        return FindNativeCodeSlowPath(pc, pa, block);
    }
    // What FindNativeCode(pc, pa) answers for the successor that `from` records at (pc, pa):
    // its slot when the record holds and its block still has no native code, else null
    // (FindNativeCode must look). A record is made only of a slot for which FindNativeCode found
    // no code; since then the block may have been put into a unit, or its module have got its
    // code on another thread, which this asks as FindNativeCode does.
    profile::BlockEntryCache::Slot* FindKnownSuccessor(const profile::BlockEntryCache::Slot& from,
                                                       uint32_t pc, uint64_t pa) {
        profile::BlockEntryCache::Slot* next = profile_.blocks().SuccessorOf(from, pc, pa);
        if (next == nullptr || next->entry->state == profile::BlockEntry::kProfiling) [[likely]] {
            return next;
        }
        return HasNoCodeYet(*next->entry) ? next : nullptr;
    }
    translate::NativeFunction FindNativeCode(uint32_t pc, uint64_t pa) {
        profile::BlockEntryCache::Slot* block;
        return FindNativeCode(pc, pa, &block);
    }
    // Counts one interpreted block of `bytes` (> 0); true when enough blocks were profiled
    // since the last dispatch for the hot pages to be dispatched now. `block` is the slot
    // FindNativeCode gave for the block before it ran, or null: it is taken only while the
    // profile still holds it there, for the block may have changed the profile (a store into
    // its page, an action served) in between.
    bool ProfileBlock(uint32_t pc, uint64_t pa, uint32_t bytes, uint8_t flags, uint32_t context,
                      profile::BlockEntryCache::Slot* block = nullptr) {
        return ProfileBlockIn(
            pc, pa, bytes, flags, [context] { return context; }, block);
    }
    // ProfileBlock with the context given by `context_of()`, which is asked only for a block
    // that is being profiled.
    template <class ContextOf>
    bool ProfileBlockIn(uint32_t pc, uint64_t pa, uint32_t bytes, uint8_t flags, ContextOf context_of,
                        profile::BlockEntryCache::Slot* block) {
        if (block == nullptr || !profile_.HoldsBlock(*block, pa)) [[unlikely]] {
            block = &profile_.FindOrCreateBlock(pa, pc);
        }
        // Inline: the run loop profiles nearly every block it interprets, most of them blocks
        // it has measured before and reached as before, which costs no call.
        profile::BlockEntry* const entry = block->entry;
        if (entry->state == profile::BlockEntry::kProfiling) [[likely]] {
            entry->count += 1;
            if (entry->size == 0 || bytes < entry->size) [[unlikely]] {
                entry->size = bytes;
                entry->flags = flags;
            }
            profile_.Profile(*block, context_of());
        }
        blocks_since_dispatch_ += 1;
        return blocks_since_dispatch_ > options_.fast_trace_size && !profile_.touched_pages().empty();
    }
    // Dispatches now: the number of units handed over.
    uint32_t DispatchCompilationUnits();
    void ClearCounters();

    // Where hot pages go: the system's translation manager unless replaced.
    void SetDispatcher(translate::TranslationDispatchInterface* dispatcher) { dispatcher_ = dispatcher; }
    // Whether the core profiles its blocks: from the moment the dispatcher first accepts units
    // (at once without one) on.
    bool IsProfiling() {
        if (!profiling_ && (dispatcher_ == nullptr || dispatcher_->IsAcceptingUnits())) {
            profiling_ = true;
        }
        return profiling_;
    }
    // Counts instructions the core interpreted before it profiled; once they make a slice, the
    // dispatcher is asked for the compiler. A program that ends sooner never has it prepared.
    void CountUnprofiled(uint32_t instructions) {
        if (unprofiled_ < kCompilerRequestAfter) {
            unprofiled_ += instructions;
            if (unprofiled_ >= kCompilerRequestAfter && dispatcher_ != nullptr) {
                dispatcher_->RequestCompiler();
            }
        }
    }
    static constexpr uint32_t kCompilerRequestAfter = 1u << 16;
    // Whether the dispatcher orders its work by where the cores run, and a sample of that: the
    // core is at the physical address `pa` now. It counts for the module of the block there, if
    // one starts there.
    bool WantsHeat() const { return dispatcher_ != nullptr && dispatcher_->WantsHeat(); }
    void NoteHeat(uint64_t pa) {
        const profile::BlockEntryCache::Slot* slot = profile_.FindBlock(pa);
        if (slot != nullptr && slot->entry->module != nullptr) {
            dispatcher_->NoteHeat(*slot->entry->module);
        }
    }
    profile::PhysicalProfile& profile() { return profile_; }
    uint32_t blocks_since_dispatch() const { return blocks_since_dispatch_; }
    uint32_t last_threshold() const { return last_threshold_; }
    // The instruction count at which generated code last stopped the simulation.
    uint64_t& halt_point() { return halt_point_; }

    // TranslationCoreInterface.
    uint32_t FetchAndDecode(uint32_t vaddr, uint64_t paddr, isa::zorn::Dcode* dcode) const override;
    uint32_t ReadCode(uint32_t vaddr, uint64_t paddr, uint32_t bytes, uint8_t* out) const override;
    uint32_t GetDispatchCount() const override { return dispatch_count_; }
    bool IsFastMode() const override;
    translate::TranslationCache& GetTranslationCache() override;
    profile::ImplicitControlFlow& GetLoopRegistry() override { return profile_.loops(); }
    uint32_t GetQueuedUnitCount() const override;
    const arch::conf::SimOptions& GetSimOptions() const override;
    const arch::conf::IsaOptions& GetIsaOptions() const override;
    const arch::conf::CpuOptions& GetCpuOptions() const override;
    const arch::PageArch& GetPageArch() const override;
    const isa::zorn::ExtensionLookupInterface& GetExtensionLookup() const override;
    bool IsBigEndian() const override;
    bool IsPairHighWordFirst() const override;
    uint32_t GetPcMask() const override;
    bool HasInstructionCountTimer() const override;
    uint64_t GetMemoryDeviceBytes() const override;
    uarch::ProcessorPipelineInterface* GetPipelineModel() const override;
    kestro::uarch::mem::MemoryMapModel* GetMemoryMapModel() const override;
    translate::TranslationTimingInterface* GetTimingEmitters() const override;
    ipt::IPTManager* GetIptManager() const override;
    bool IsEveryInstructionWatched() const override;
    void ReplaceNativeEntries() override;
    uint32_t GetWatchedAccesses() const override;
    bool SharesWriteTables() const override;
    int GetDspOperationOwner(uint32_t op) const override;
    uint32_t GetUixSlot(uint32_t sub_op) const override;

    // TranslationPurgeInterface: the removals the core makes outside native code.
    void RemoveAllTranslations() override;
    // Drops the native code of the block that covers the physical address.
    void RemoveTranslations(uint64_t paddr) override;
    bool CoversTranslation(uint64_t paddr) const override;
    void ListCoveringBlocks(uint64_t paddr, uint32_t size, std::vector<uint64_t>* starts) const override;
    bool HoldsTranslations(uint64_t paddr) const override;

    // LoopRegistryInterface.
    bool HasLoopEnd(uint32_t lp_end) const override;
    void Add(uint32_t lp_end, uint32_t lp_start) override;
    bool LearnLoopEnd(uint32_t lp_end) override;
    bool NoteLoopEndWrite(uint32_t lp_end, bool learn) override;
    void Clear() override;

private:
    // A block being profiled, or one waiting for a module without code yet (compiling, or
    // failed to).
    static bool HasNoCodeYet(const profile::BlockEntry& entry) {
        return entry.state == profile::BlockEntry::kProfiling ||
               (entry.state == profile::BlockEntry::kQueued &&
                (entry.module == nullptr || entry.module->entry_point() == nullptr));
    }
    // FindNativeCode for a block that is queued, installed or met under another address.
    translate::NativeFunction FindNativeCodeSlowPath(uint32_t pc, uint64_t pa,
                                                     profile::BlockEntryCache::Slot** block);

    Processor& core_;
    const arch::conf::SimOptions& options_;
    // The code generator reaches the timing models only through this.
    mutable TranslationTiming timing_;
    profile::PhysicalProfile profile_;
    translate::TranslationDispatchInterface* dispatcher_ = nullptr;
    uint32_t dispatch_count_ = 0;
    uint32_t blocks_since_dispatch_ = 0;
    bool profiling_ = false;
    uint32_t unprofiled_ = 0;
    // The threshold of the last dispatch; first the fast-thresh option, which is only compared.
    uint32_t last_threshold_;
    // None yet: no count is all ones.
    uint64_t halt_point_ = ~uint64_t{0};
};

} // namespace kestro::sys::cpu::jit

#endif
