// The routing of a core's timed accesses to its memory timing models.
#include "sys/cpu/uarch/MemoryMapModel.h"

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "util/Assertion.h"

namespace kestro::uarch::mem {

namespace {

// Builds a core's memory timing models and sends each timed read, write and fetch to the one that
// covers its address, returning that model's cycles. The constructor picks a model per side, the
// core's own cache or else the shared one, and adds the closely coupled memories; Configure later
// ties the caches to the running processor and its counters. An access tries the closely coupled
// memories first, then the side's model, while main memory takes what is uncached, above
// cached_limit_ or on a side without a model. SetSideModel can replace a side's model afterwards.
constexpr uint8_t kFetchFlag = 1u << kPropertyFetch;

// The code is the log2 of the width in bytes: 32 bits give 2 and 64 bits give 3. A width such as
// 48, which no code matches, ends in the assertion.
uint8_t BusWidthCode(uint32_t width_bits) {
    for (uint8_t code = 0; code < 32; ++code) {
        if (width_bits == (8u << code)) {
            return code;
        }
    }
    KESTRO_UNREACHABLE();
    return 0;
}

// A missing kind and an entry that holds null both come back as nullptr, so callers need one test.
const arch::SpadArch* FindCcm(const arch::CoreArch& core, arch::SpadArch::Kind kind) {
    const auto found = core.ccms.find(kind);
    return found != core.ccms.end() ? found->second : nullptr;
}

} // namespace

MemoryMapModel::MemoryMapModel(const arch::SystemArch& system, const arch::ModuleArch& module,
                               const arch::CoreArch& core, const SharedMemoryModelsInterface* shared)
    : system_(&system), module_(&module), core_(&core), bus_width_code_(BusWidthCode(core.data_bus_width)) {
    heron_ = core.isa_options != nullptr && core.isa_options->IsHeron();
    main_memory_ = shared != nullptr ? shared->GetMainMemoryModel() : nullptr;
    instruction_ccm_ =
        FindCcm(core, arch::SpadArch::kIccm0) != nullptr || FindCcm(core, arch::SpadArch::kIccm1) != nullptr;
    for (const Side side : {kInstructionSide, kDataSide}) {
        // The shared cache is only the default: CreateCoreCache overwrites both pointers when the
        // core has a cache of its own. The enabled flag is therefore derived after that call.
        side_cache_[side] = shared != nullptr ? shared->GetCache(side) : nullptr;
        side_[side] = side_cache_[side];
        CreateCoreCache(side, shared);
        side_enabled_[side] = side_[side] != nullptr;
    }
    slots_[0] = side_[kInstructionSide];
    slots_[1] = side_[kDataSide];
    // The double loop meets each pair in both orders, so either model learns of the other. `a !=
    // b` matters when one shared cache serves both sides and would otherwise become its own
    // sibling.
    for (MemoryModelInterface* a : slots_) {
        for (MemoryModelInterface* b : slots_) {
            if (a != nullptr && b != nullptr && a != b && a->GetHierarchyLevel() == b->GetHierarchyLevel()) {
                a->RegisterSiblingMemoryModel(b);
            }
        }
    }
    CreateCcm(kIccm0);
    CreateCcm(kIccm1);
    CreateCcm(kDccm);
}

MemoryMapModel::~MemoryMapModel() = default;

// Models created for this map are kept in owned_; side_, slots_ and ccm_ hold plain pointers,
// which may also refer to shared models that are not in owned_.
MemoryModelInterface* MemoryMapModel::Own(MemoryModelInterface* model) {
    owned_.emplace_back(model);
    return model;
}

void MemoryMapModel::CreateCoreCache(Side side, const SharedMemoryModelsInterface* shared) {
    // The cast relies on Side and CacheKind giving the instruction and the data side the same
    // numbers.
    const auto kind = static_cast<arch::CacheArch::CacheKind>(side);
    const auto found = core_->caches.find(kind);
    if (found == core_->caches.end() || found->second == nullptr) {
        return;
    }
    has_cache_[side] = true;
    line_log2_[side] = found->second->block_offset;
    auto* model = static_cast<CacheModelInterface*>(
        Own(MemoryModelInterface::GetFactory()->CreateObject(MemoryModelInterface::kCacheL1)));
    MemoryModelConfigurationContext context;
    context.level = kCoreLevel;
    context.path =
        side == kInstructionSide ? MemoryModelInterface::kInstructionPath : MemoryModelInterface::kDataPath;
    context.system = system_;
    context.module = module_;
    context.core = core_;
    model->Configure(context);
    // Main memory is registered as a parent before the shared cache. The link to the shared cache
    // is made in both directions, parent and child.
    model->RegisterParentMemoryModel(main_memory_);
    if (CacheModelInterface* next = shared != nullptr ? shared->GetCache(side) : nullptr) {
        model->RegisterParentMemoryModel(next);
        next->RegisterChildMemoryModel(model);
    }
    side_[side] = model;
    side_cache_[side] = model;
}

void MemoryMapModel::CreateCcm(CcmIndex index) {
    const arch::SpadArch::Kind kinds[3] = {arch::SpadArch::kIccm0, arch::SpadArch::kIccm1,
                                           arch::SpadArch::kDccm};
    const arch::SpadArch* ccm = FindCcm(*core_, kinds[index]);
    if (ccm == nullptr) {
        return;
    }
    MemoryModelInterface* model = Own(MemoryModelInterface::GetFactory()->CreateObject(
        index == kIccm1 ? MemoryModelInterface::kCcm1 : MemoryModelInterface::kCcm0));
    MemoryModelConfigurationContext context;
    context.level = kCoreLevel;
    context.path = index == kDccm ? MemoryModelInterface::kDataPath : MemoryModelInterface::kInstructionPath;
    context.system = system_;
    context.module = module_;
    context.core = core_;
    model->Configure(context);
    // The end is computed in 64 bits because a memory may reach the top of the address space:
    // start 0xF0000000 with size 0x10000000 ends at 0x100000000 instead of wrapping to 0.
    ccm_[index] = {model, ccm->start, uint64_t{ccm->start} + ccm->size};
}

// With side_cache_ null, Configure skips this side, so the given model gets neither Init nor
// histograms from here. A null model disables the side and its accesses go to main memory. The
// model is not added to owned_.
void MemoryMapModel::SetSideModel(Side side, MemoryModelInterface* model) {
    side_[side] = model;
    side_cache_[side] = nullptr;
    side_enabled_[side] = model != nullptr;
}

void MemoryMapModel::Configure(sys::cpu::Processor* core) {
    const arch::conf::IsaOptions& isa = core->isa_options();
    heron_ = isa.IsHeron();
    if (isa.dc_uncached_region) {
        // The register that holds the region's base differs on Heron cores.
        const uint32_t number = heron_ ? sys::cpu::aux::AUX_05D : sys::cpu::aux::CACHE_LIMIT;
        // The limit is the last cached address, which is why the routing tests use `>` and `<=`. A
        // region base of 0xC0000000 gives 0xBFFFFFFF, and 0xC0000000 itself is already uncached.
        cached_limit_ = core->state().auxs[number] - 1;
    }
    const arch::conf::SimOptions& sim = core->sim_options();
    sys::cpu::pct::PerformanceCounters* counters = core->performance_counters();
    using Counters = sys::cpu::pct::PerformanceCounters;
    const Counters::HistogramId histograms[2][2] = {
        {Counters::kIcacheMissFrequency, Counters::kIcacheMissCycles},
        {Counters::kDcacheMissFrequency, Counters::kDcacheMissCycles}};
    for (const Side side : {kInstructionSide, kDataSide}) {
        CacheModelInterface* model = side_cache_[side];
        if (model == nullptr) {
            continue;
        }
        model->Init(core);
        // Each histogram is attached only if its own recording option is on, and neither without
        // performance counters.
        if (counters != nullptr && sim.cache_miss_recording) {
            model->Register(CacheModelInterface::kMissCountHistogram,
                            counters->histogram(histograms[side][0]));
        }
        if (counters != nullptr && sim.cache_miss_cycle_recording) {
            model->Register(CacheModelInterface::kMissCyclesHistogram,
                            counters->histogram(histograms[side][1]));
        }
    }
}

MemoryModelInterface* MemoryMapModel::InstructionCcmFor(uint32_t address) const {
    if (!instruction_ccm_) {
        return nullptr;
    }
    // The first match wins, so ICCM0 answers for an address that both ranges would hold.
    for (const CcmIndex index : {kIccm0, kIccm1}) {
        if (ccm_[index].Holds(address)) {
            return ccm_[index].model;
        }
    }
    return nullptr;
}

uint16_t MemoryMapModel::Read(const MemoryModelTransaction& t) {
    // The data memory is asked before the instruction memories, and both before the uncached flag
    // and the limit, so an access inside one of them is timed there even when marked uncached.
    if (ccm_[kDccm].Holds(t.address)) {
        return ccm_[kDccm].model->Read(t);
    }
    if (MemoryModelInterface* iccm = InstructionCcmFor(t.address)) {
        return iccm->Read(AtBusWidth(t));
    }
    if ((t.flags & MemoryModelTransaction::kFlagUncached) != 0 || t.address > cached_limit_ ||
        !side_enabled_[kDataSide]) {
        // Without a main memory model the access costs 0 cycles.
        return main_memory_ != nullptr ? main_memory_->Read(t) : 0;
    }
    return side_[kDataSide]->Read(t);
}

uint16_t MemoryMapModel::Write(const MemoryModelTransaction& t) {
    if (ccm_[kDccm].Holds(t.address)) {
        return ccm_[kDccm].model->Write(t);
    }
    if ((t.flags & MemoryModelTransaction::kFlagUncached) != 0 || t.address > cached_limit_ ||
        !side_enabled_[kDataSide]) {
        return main_memory_ != nullptr ? main_memory_->Write(t) : 0;
    }
    return side_[kDataSide]->Write(t);
}

uint16_t MemoryMapModel::Fetch(const MemoryModelTransaction& t) {
    if (MemoryModelInterface* iccm = InstructionCcmFor(t.address)) {
        return iccm->Read(AtBusWidth(t));
    }
    if (t.address <= cached_limit_ && side_enabled_[kInstructionSide]) {
        // Marked as a fetch, so that a core cache memoises it where generated code looks for
        // fetched lines.
        MemoryModelTransaction fetch = AtBusWidth(t);
        // The flag is set on a copy, since the caller's transaction is const, and only on the path
        // to the side's model.
        fetch.flags |= kFetchFlag;
        return side_[kInstructionSide]->Read(fetch);
    }
    return main_memory_ != nullptr ? main_memory_->Read(t) : 0;
}

void MemoryMapModel::Clear() {
    for (MemoryModelInterface* side : side_) {
        if (side != nullptr) {
            side->Clear();
        }
    }
}

void MemoryMapModel::print_stats(FILE* out) const {
    if (side_[kInstructionSide] != nullptr) {
        side_[kInstructionSide]->PrintStatistics(out);
    }
    // A cache that serves both sides is printed once.
    if (side_[kDataSide] != nullptr && side_[kDataSide] != side_[kInstructionSide]) {
        side_[kDataSide]->PrintStatistics(out);
    }
    if (instruction_ccm_) {
        for (const CcmIndex index : {kIccm0, kIccm1}) {
            if (ccm_[index].model != nullptr) {
                ccm_[index].model->PrintStatistics(out);
            }
        }
    }
    if (ccm_[kDccm].model != nullptr && ccm_[kDccm].model != ccm_[kIccm0].model) {
        ccm_[kDccm].model->PrintStatistics(out);
    }
}

void MemoryMapModel::RegisterSiblingCaches(MemoryMapModel* other) {
    if (other == nullptr || other == this) {
        return;
    }
    // Only `other`'s models learn of this map's models here. The opposite direction takes a call
    // on `other` with this map as the argument.
    for (MemoryModelInterface* theirs : other->slots_) {
        for (MemoryModelInterface* mine : slots_) {
            if (theirs != nullptr && mine != nullptr && theirs != mine &&
                theirs->GetHierarchyLevel() == mine->GetHierarchyLevel()) {
                theirs->RegisterSiblingMemoryModel(mine);
            }
        }
    }
}

} // namespace kestro::uarch::mem
