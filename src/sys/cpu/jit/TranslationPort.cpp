/*
 * Connects a core to the profiling and translation of its code. Interpreted blocks are collected
 * in a page profile; DispatchCompilationUnits gathers the hot ones into work units for the
 * system's dispatcher, and FindNativeCodeSlowPath installs a finished translation the next time
 * its block is looked up. Most other methods answer the translator's questions about the core's
 * options, units and watchpoints. The rest remove translations or keep the registry of loop ends,
 * which lives in the same profile.
 */
#include "sys/cpu/jit/TranslationPort.h"

#include <valarray>

#include "arch/Components.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/exc/Jotter.h"
#include "sys/cpu/ext/Dsp.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/ext/UIXExtension.h"
#include "sys/mem/Memory.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::sys::cpu::jit {

TranslationPort::TranslationPort(Processor& core)
    : core_(core), options_(core.sim_options()), timing_(core),
      last_threshold_(core.sim_options().fast_thresh) {
    // The page geometry comes from the core's architecture, which therefore has to exist before
    // the port is built.
    profile_.Construct(profile::PhysicalProfile::kCacheSlots, GetPageArch());
    // A core outside a system gets no dispatcher: work units are then deleted instead of compiled,
    // and the queue length reads as 0.
    if (core.system() != nullptr) {
        dispatcher_ = core.system()->GetTranslationDispatcher();
    }
}

TranslationPort::~TranslationPort() = default;

// The caller passes a slot with a valid entry. A null result means there is no native code to run
// now; `*block` is also null if the page's profile was dropped.
translate::NativeFunction TranslationPort::FindNativeCodeSlowPath(uint32_t pc, uint64_t pa,
                                                                  profile::BlockEntryCache::Slot** block) {
    profile::BlockEntry* entry = (*block)->entry;
    // The slot was found by physical address, so a hit does not yet prove that the block was
    // translated for this virtual PC.
    if (entry->virtual_address != pc) {
        // The page is mapped at another virtual address now: its profile and code are stale.
        *block = nullptr;
        profile_.RemovePageProfileAndNativeCode(*this, pa);
        return nullptr;
    }
    if (entry->state == profile::BlockEntry::kInstalled) {
        return entry->GetPointerToFunction();
    }
    // A queued block turns into an installed one at the first look-up after its module is
    // translated. Until then each look-up ends in the null result below.
    if (entry->state == profile::BlockEntry::kQueued && entry->IsModuleTranslatedSlowPath()) {
        entry->state = profile::BlockEntry::kInstalled;
        // Blocks that kept an earlier module's code until this module's was in move over now.
        (*block)->page->ModuleInstalled(*this, profile_, entry->module);
        return entry->GetPointerToFunction();
    }
    return nullptr;
}

// Returns the number of units made. The two early returns leave the dispatch counters untouched,
// so a refused dispatch does not count as one.
uint32_t TranslationPort::DispatchCompilationUnits() {
    // While the Jotter records branches the blocks stay interpreted, which pushes them.
    if (const Jotter* jotter = core_.jotter(); jotter != nullptr && jotter->enabled()) {
        return 0;
    }
    // Nor while an instruction actionpoint is armed, which only the fetch unit matches.
    if (IsEveryInstructionWatched()) {
        return 0;
    }
    const uint32_t threshold = profile::PhysicalProfile::GetCurrentHotspotThreshold(*this);
    // The threshold adapts over time; the last value is kept only so that a change is logged once.
    if (threshold != last_threshold_) {
        if (log::Logger* logger = core_.logger()) {
            KLOG_TO(logger, log::kLevelDebug0, "ADAPTING THRESHOLD: '%d' -> '%d'",
                    static_cast<int>(last_threshold_), static_cast<int>(threshold));
        }
        last_threshold_ = threshold;
    }
    // There is one slot per touched page. std::valarray takes the fill value before the count, and
    // the cast gives the null its pointer type.
    std::valarray<translate::TranslationWorkUnit*> units(
        static_cast<translate::TranslationWorkUnit*>(nullptr), profile_.touched_pages().size());
    const uint32_t n = profile_.CreateCompilationUnits(*this, units, threshold);
    // A store into a unit's page may since have left a write entry that no store check stands
    // behind; from now on each store into the page must find the code it writes.
    for (uint32_t i = 0; i < n; ++i) {
        // A unit's blocks share one page, so its first block is enough to mark that page; a unit
        // without blocks marks none.
        if (!units[i]->blocks().empty()) {
            const translate::BasicBlock* block = *units[i]->blocks().begin();
            core_.MarkTranslatedPage(block->virtual_address(), block->physical_address());
        }
    }
    if (n > 0) {
        // The pages are marked before this hand-over, since the units are not touched here any
        // more once the dispatcher has them.
        if (dispatcher_ != nullptr) {
            dispatcher_->DispatchCompilationUnits(n, units);
        } else {
            // Nobody compiles: the units go, and their blocks stay queued until a removal.
            for (uint32_t i = 0; i < n; ++i) {
                delete units[i];
            }
        }
    }
    // A pass that found nothing hot still counts and restarts the block counter.
    dispatch_count_ += 1;
    blocks_since_dispatch_ = 0;
    return n;
}

void TranslationPort::ClearCounters() {
    dispatch_count_ = 0;
    blocks_since_dispatch_ = 0;
}

// Zero means success, so a core without a fetch unit answers 1 and the caller treats the code as
// unreadable.
uint32_t TranslationPort::FetchAndDecode(uint32_t vaddr, uint64_t paddr, isa::zorn::Dcode* dcode) const {
    const FetchUnit* fetch = core_.fetch_unit();
    return fetch != nullptr ? fetch->FetchAndDecode(vaddr, paddr, dcode) : 1;
}

uint32_t TranslationPort::ReadCode(uint32_t vaddr, uint64_t paddr, uint32_t bytes, uint8_t* out) const {
    const FetchUnit* fetch = core_.fetch_unit();
    return fetch != nullptr ? fetch->ReadCode(vaddr, paddr, bytes, out) : 1;
}

// Forcing the interpreter wins over the fast option when both are set.
bool TranslationPort::IsFastMode() const {
    const arch::conf::SimOptions& options = core_.sim_options();
    return options.fast && !options.force_interpreter;
}

translate::TranslationCache& TranslationPort::GetTranslationCache() {
    return core_.run_loop().jump_cache();
}

uint32_t TranslationPort::GetQueuedUnitCount() const {
    return dispatcher_ != nullptr ? dispatcher_->GetQueueLength() : 0;
}

const arch::conf::SimOptions& TranslationPort::GetSimOptions() const {
    return core_.sim_options();
}

const arch::conf::IsaOptions& TranslationPort::GetIsaOptions() const {
    return core_.isa_options();
}

const arch::conf::CpuOptions& TranslationPort::GetCpuOptions() const {
    return core_.cpu_options();
}

const arch::PageArch& TranslationPort::GetPageArch() const {
    return core_.core_arch()->page;
}

// The result is a reference, so the core must have an extension manager when this is called.
const isa::zorn::ExtensionLookupInterface& TranslationPort::GetExtensionLookup() const {
    return *core_.units().extensions;
}

bool TranslationPort::IsBigEndian() const {
    return core_.big_endian();
}

// This reads the simulation option and not the core's own answer as IsBigEndian does. The
// runtime's WritePair uses the same option, so native code and the accessors agree on which
// register holds the high word.
bool TranslationPort::IsPairHighWordFirst() const {
    return core_.sim_options().big_endian;
}

uint32_t TranslationPort::GetPcMask() const {
    return core_.state().pc_mask;
}

bool TranslationPort::HasInstructionCountTimer() const {
    return core_.instruction_count_timing();
}

// Adds the core's local device bytes to those of the shared memory, which count as 0 when there is
// none.
uint64_t TranslationPort::GetMemoryDeviceBytes() const {
    const mem::Memory* shared = core_.shared_memory();
    return core_.local_device_bytes() + (shared != nullptr ? shared->GetDeviceBytes() : 0);
}

uarch::ProcessorPipelineInterface* TranslationPort::GetPipelineModel() const {
    return core_.pipeline();
}

kestro::uarch::mem::MemoryMapModel* TranslationPort::GetMemoryMapModel() const {
    return core_.memory_map_model();
}

// Null tells the translator that neither timing model exists, so no timing code is wanted.
// Otherwise the pointer is to the port's own member and is valid as long as the port.
translate::TranslationTimingInterface* TranslationPort::GetTimingEmitters() const {
    return timing_.HasPipelineModel() || timing_.HasMemoryMapModel() ? &timing_ : nullptr;
}

ipt::IPTManager* TranslationPort::GetIptManager() const {
    return core_.ipt_manager();
}

// Only posts the action; the replacement waits until the core handles its pending actions.
void TranslationPort::ReplaceNativeEntries() {
    core_.PostPendingActions(kPendingNativeEntriesReplaced);
}

bool TranslationPort::IsEveryInstructionWatched() const {
    const exc::ActionpointsInterface* actionpoints = core_.units().actionpoints;
    return actionpoints != nullptr && actionpoints->counts().n_inst_aps != 0;
}

bool TranslationPort::SharesWriteTables() const {
    return core_.SharesWriteTables();
}

// Combines one bit per kind of watched access. A load and an auxiliary write actionpoint together
// give kWatchLoads | kWatchAuxWrites; without an actionpoint unit the mask is 0.
uint32_t TranslationPort::GetWatchedAccesses() const {
    const exc::ActionpointsInterface* actionpoints = core_.units().actionpoints;
    if (actionpoints == nullptr) {
        return 0;
    }
    const exc::ActionpointCounts& counts = actionpoints->counts();
    return (counts.n_ld_aps != 0 ? kWatchLoads : 0u) | (counts.n_st_aps != 0 ? kWatchStores : 0u) |
           (counts.n_lr_aps != 0 ? kWatchAuxReads : 0u) | (counts.n_sr_aps != 0 ? kWatchAuxWrites : 0u);
}

// The range is checked before the cast, so an operation number outside the enumeration gets
// kNoUnit, as does a core without a DSP.
int TranslationPort::GetDspOperationOwner(uint32_t op) const {
    const Dsp* dsp = core_.dsp();
    return dsp != nullptr && op < isa::zorn::OpCode::kNumExtDspOps
               ? dsp->Owner(static_cast<isa::zorn::OpCode::ExtDspOp>(op))
               : Dsp::kNoUnit;
}

uint32_t TranslationPort::GetUixSlot(uint32_t sub_op) const {
    return UIXExtension::MapCallback(sub_op);
}

void TranslationPort::RemoveAllTranslations() {
    profile_.RemoveAllProfileAndNativeCode(*this);
}

void TranslationPort::RemoveTranslations(uint64_t paddr) {
    profile_.RemoveProfileAndNativeCode(*this, paddr);
}

// Asks whether a block of the profile contains this very address; a page with blocks elsewhere is
// not enough.
bool TranslationPort::CoversTranslation(uint64_t paddr) const {
    const profile::PageProfile* page = profile_.FindPage(paddr);
    return page != nullptr && page->Contains(paddr) != nullptr;
}

// Appends the start of each block that overlaps the `size` bytes at paddr. Only the page of paddr
// is searched, and `starts` is not cleared first.
void TranslationPort::ListCoveringBlocks(uint64_t paddr, uint32_t size, std::vector<uint64_t>* starts) const {
    const profile::PageProfile* page = profile_.FindPage(paddr);
    if (page == nullptr) {
        return;
    }
    const uint64_t end = paddr + size;
    // The entries are ordered by address, so the walk can stop at the first block that starts at
    // or after the end.
    for (auto it = page->entries().begin(); it != page->entries().end() && it->first < end; ++it) {
        // Unsigned differences test both ways of overlapping. For 4 bytes at 0x110, a 0x20-byte
        // block at 0x100 gives 0x10 < 0x20. A block at 0x112 makes the first difference wrap to a
        // huge value, but 2 < 4 holds.
        if (paddr - it->first < it->second->size || it->first - paddr < size) {
            starts->push_back(it->first);
        }
    }
}

// Asks about the whole page, unlike CoversTranslation: one module anywhere on it is enough.
bool TranslationPort::HoldsTranslations(uint64_t paddr) const {
    const profile::PageProfile* page = profile_.FindPage(paddr);
    return page != nullptr && !page->modules().empty();
}

// The cast is needed because the registry is reached through a non-const accessor; the look-up
// itself is a query.
bool TranslationPort::HasLoopEnd(uint32_t lp_end) const {
    return const_cast<profile::PhysicalProfile&>(profile_).loops().HasLoopEnd(lp_end);
}

void TranslationPort::Add(uint32_t lp_end, uint32_t lp_start) {
    profile_.loops().Add(lp_end, lp_start);
}

bool TranslationPort::LearnLoopEnd(uint32_t lp_end) {
    return profile_.loops().LearnLoopEnd(lp_end);
}

// On return the loop end is mapped in either case. True comes only from LearnLoopEnd, so a settled
// end, or a call with `learn` false, answers false.
bool TranslationPort::NoteLoopEndWrite(uint32_t lp_end, bool learn) {
    profile::ImplicitControlFlow& loops = profile_.loops();
    // A program sets its loops up again and again: the loop end is then mapped and, in fast
    // mode, learnt already.
    if (loops.IsSettled(lp_end, learn)) {
        return false;
    }
    // A write of the end register alone does not tell where the loop begins, so an end seen for
    // the first time is stored with an unknown start. An existing mapping is kept.
    if (!loops.HasLoopEnd(lp_end)) {
        loops.Add(lp_end, kUnknownLoopStart);
    }
    return learn && loops.LearnLoopEnd(lp_end);
}

// Empties the loop registry only; page profiles and native code stay.
void TranslationPort::Clear() {
    profile_.loops().Clear();
}

} // namespace kestro::sys::cpu::jit
