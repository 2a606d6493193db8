#include "translate/profile/PhysicalProfile.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <new>

#include "arch/Components.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "log/Logger.h"
#include "translate/TranslationCoreInterface.h"
#include "translate/TranslationModule.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::profile {

using translate::BasicBlock;
using translate::TranslationCoreInterface;
using translate::TranslationModule;
using translate::TranslationWorkUnit;

namespace {

// The most blocks of a page's first unit, and of its later ones.
constexpr size_t kMostFirstUnitBlocks = 16;
constexpr size_t kMostUnitBlocks = 64;
// The smallest edge index: room for eight edges.
constexpr size_t kMinimumEdgeSlots = 16;

size_t EdgeHash(uint64_t source, const BlockEntry* entry) {
    // Code addresses are even; the multiply spreads both into the high bits, which the shift
    // brings down.
    const uint64_t h = ((source >> 1) ^ (entry->physical_address << 15)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32);
}

uint32_t BlockBytes(const BasicBlock& block) {
    uint32_t bytes = 0;
    for (const translate::Instruction* instruction : block.instructions()) {
        bytes += instruction->dcode()->size;
    }
    return bytes;
}

} // namespace

// BlockEntry

translate::NativeFunction BlockEntry::GetPointerToFunction() const {
    return module != nullptr ? module->EntryOf(virtual_address) : nullptr;
}

bool BlockEntry::IsModuleTranslatedSlowPath() const {
    if (module == nullptr || module->entry_point() == nullptr) {
        return false;
    }
    concurrent::ScopedLock lock(module->mutex());
    return (module->flags() & (TranslationModule::kTranslated | TranslationModule::kDirty)) ==
               TranslationModule::kTranslated &&
           !module->IsLeftOut(physical_address);
}

// PageProfile

PageProfile::PageProfile(uint64_t page_key)
    : page_key_(page_key), entries_(EntryMap::allocator_type(&zone_)) {
    std::fill(std::begin(last_addresses_), std::end(last_addresses_), kNoAddress);
}

PageProfile::~PageProfile() {
    for (TranslationModule* module : modules_) {
        Destroy(module);
    }
    modules_.clear();
    DestroyBlockEntries();
}

void PageProfile::Touch(BlockEntry* entry) {
    entry->touched_interval = interval_;
    touched_.push_back(entry);
}

void PageProfile::RecordEdge(uint64_t source, BlockEntry* entry, BlockMemo* memo) {
    if (memo != nullptr) {
        memo->AddEdge(source, interval_);
    }
    if (!edge_index_.empty()) {
        const size_t mask = edge_index_.size() - 1;
        for (size_t i = EdgeHash(source, entry) & mask; edge_index_[i].interval == interval_;
             i = (i + 1) & mask) {
            if (edge_index_[i].source == source && edge_index_[i].entry == entry) {
                return;
            }
        }
    }
    edges_.emplace_back(source, entry);
    if (edges_.size() * 2 > edge_index_.size()) {
        // Slots of earlier intervals are free, so the index is rebuilt from this one's edges.
        edge_index_.assign(std::max<size_t>(kMinimumEdgeSlots, edge_index_.size() * 2), EdgeSlot{});
        for (const auto& [from, to] : edges_) {
            IndexEdge(from, to);
        }
    } else {
        IndexEdge(source, entry);
    }
}

void PageProfile::IndexEdge(uint64_t source, const BlockEntry* entry) {
    const size_t mask = edge_index_.size() - 1;
    size_t i = EdgeHash(source, entry) & mask;
    while (edge_index_[i].interval == interval_) {
        i = (i + 1) & mask;
    }
    edge_index_[i] = EdgeSlot{interval_, source, entry};
}

BlockEntry* PageProfile::Contains(uint64_t pa) const {
    // From the highest start at or below pa downwards: blocks may overlap, so a block that
    // starts between an earlier covering block and pa does not hide it.
    auto it = entries_.upper_bound(pa);
    while (it != entries_.begin()) {
        --it;
        const BlockEntry* entry = it->second;
        if (pa - entry->physical_address < entry->size) {
            return it->second;
        }
    }
    return nullptr;
}

BlockEntry* PageProfile::Find(uint64_t pa) const {
    auto it = entries_.find(pa);
    return it != entries_.end() ? it->second : nullptr;
}

BlockEntry* PageProfile::NewEntry(uint64_t pa, uint32_t va) {
    BlockEntry* entry = new (zone_.New(sizeof(BlockEntry))) BlockEntry(pa, va);
    entries_.emplace(pa, entry);
    return entry;
}

bool PageProfile::HasHotspots(uint32_t threshold) const {
    return std::any_of(touched_.begin(), touched_.end(),
                       [&](const BlockEntry* entry) { return entry->count > threshold; });
}

bool PageProfile::HasModuleInFlight() const {
    // The flags are an atomic byte: the worker may set them meanwhile, which at worst makes the
    // page wait for the next dispatch.
    constexpr uint8_t kSettled =
        TranslationModule::kDirty | TranslationModule::kTranslated | TranslationModule::kReleased;
    return std::any_of(modules_.begin(), modules_.end(),
                       [](const TranslationModule* module) { return (module->flags() & kSettled) == 0; });
}

namespace {

// Module numbers are never given twice in the process: the cores (and the simulators) of one
// process that translate the same physical page would otherwise name their modules alike, write
// each other's files and load each other's libraries.
uint32_t NextModuleNumber() {
    static std::atomic<uint32_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

TranslationModule* PageProfile::Create(const TranslationCoreInterface& core) {
    auto* module = new TranslationModule(NextModuleNumber(), core.GetSimOptions(), page_key_);
    if (!module->Init()) {
        delete module;
        return nullptr;
    }
    return module;
}

BasicBlock* PageProfile::Create(TranslationCoreInterface& core, const BlockEntry& entry, util::Zone* zone) {
    // A block that fails leaves its instructions in the zone until the unit goes.
    auto* block = new BasicBlock(entry, zone);
    const uint64_t page_mask = ~static_cast<uint64_t>(core.GetPageArch().offset_mask);
    const uint64_t page = entry.physical_address & page_mask;
    // The run loop may end a block at a delayed branch (its budget ran out there), but the block
    // exit completes the branch: the block then carries the slot, which must lie in the page.
    bool slot = false;
    for (uint32_t offset = 0; offset < entry.size || slot;) {
        isa::zorn::Dcode* dcode = block->Append()->dcode();
        const uint32_t status =
            core.FetchAndDecode(entry.virtual_address + offset, entry.physical_address + offset, dcode);
        const bool in_slot = offset >= entry.size;
        const uint64_t last = entry.physical_address + offset + dcode->size - 1;
        const bool failed = status != 0 || dcode->size == 0 ||
                            (dcode->opcode == isa::zorn::OpCode::exception &&
                             (dcode->flags & isa::zorn::Dcode::kFlagConditionalException) == 0) ||
                            (in_slot && (last & page_mask) != page);
        if (failed) {
            KLOG_DEBUG(
                0, "[PROFILE] FAILED BASICBLOCK CONSTRUCTION @ VA:0x%08x PA:0x%016llx BB-ENTRY: VA:0x%08x",
                entry.virtual_address, static_cast<unsigned long long>(entry.physical_address),
                entry.virtual_address);
            delete block;
            return nullptr;
        }
        offset += dcode->size;
        slot = !in_slot && offset >= entry.size && (dcode->flags & isa::zorn::Dcode::kFlagDelaySlot) != 0;
    }
    block->FindCrossing(core);
    return block;
}

void PageProfile::AddOutEdges(const BlockEntry& entry, BasicBlock* block) const {
    auto first = std::lower_bound(edges_.begin(), edges_.end(), entry.physical_address,
                                  [](const auto& edge, uint64_t source) { return edge.first < source; });
    for (auto it = first; it != edges_.end() && it->first == entry.physical_address; ++it) {
        block->successors().insert(it->second->virtual_address);
    }
}

std::vector<TranslationModule*> PageProfile::LoopPartners(PhysicalProfile& physical,
                                                          std::vector<BlockEntry*>::const_iterator first,
                                                          std::vector<BlockEntry*>::const_iterator last,
                                                          uint32_t least) {
    std::vector<TranslationModule*> partners;
    size_t blocks = static_cast<size_t>(last - first);
    auto size_of = [&](const TranslationModule* module) {
        return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& other) {
            return other.second->module == module;
        }));
    };
    // A module that runs its own code and that no pending join replaces.
    auto settled = [&](const TranslationModule* module) {
        return module != nullptr &&
               (module->flags() & (TranslationModule::kTranslated | TranslationModule::kDirty)) ==
                   TranslationModule::kTranslated &&
               !IsReplaced(module) && std::find(partners.begin(), partners.end(), module) == partners.end();
    };
    auto take = [&](TranslationModule* module) {
        const size_t more = size_of(module);
        if (blocks + more <= kMostUnitBlocks) {
            blocks += more;
            partners.push_back(module);
        }
    };
    // The loops the registry knows, loop start and end (the start 1 of a loop end whose start is
    // not yet known names no loop).
    std::vector<std::pair<uint32_t, uint32_t>> loops;
    {
        ImplicitControlFlow& registry = physical.loops();
        concurrent::ScopedLock lock(registry.mutex());
        for (const auto& [end, start] : registry.loop_ends()) {
            if (start != 1 && start < end) {
                loops.emplace_back(start, end);
            }
        }
    }
    // The loop-back leads from the block that ends at the loop end to the block at the loop
    // start: when one of them is new and the other has code, the loop-back leaves the function.
    auto starts = [](const BlockEntry* e, uint32_t start) { return e->virtual_address == start; };
    auto ends = [](const BlockEntry* e, uint32_t end) {
        return (e->flags & BlockEntry::kFlagLoopEnd) != 0 && e->virtual_address < end &&
               e->virtual_address + e->size == end;
    };
    for (const auto& [start, end] : loops) {
        const bool new_start =
            std::any_of(first, last, [&](const BlockEntry* e) { return starts(e, start); });
        const bool new_end = std::any_of(first, last, [&](const BlockEntry* e) { return ends(e, end); });
        const bool hot = std::any_of(first, last, [&](const BlockEntry* e) {
            return (starts(e, start) || ends(e, end)) && e->count >= least;
        });
        if (new_start == new_end || !hot) {
            continue;
        }
        for (const auto& [address, entry] : entries_) {
            if ((new_end ? starts(entry, start) : ends(entry, end)) && settled(entry->module)) {
                take(entry->module);
            }
        }
    }
    return partners;
}

TranslationWorkUnit* PageProfile::Create(TranslationCoreInterface& core, PhysicalProfile& physical,
                                         uint32_t threshold) {
    TranslationModule* module = Create(static_cast<const TranslationCoreInterface&>(core));
    if (module == nullptr) {
        return nullptr;
    }
    auto* unit = new TranslationWorkUnit(&core, core.GetDispatchCount());
    unit->set_module(module);
    // The hot blocks, the hottest first, at most kMostFirstUnitBlocks of them in the page's
    // first unit: a unit's compile time grows with its text, and its code arrives only when
    // the whole unit is compiled. A page that had a unit before runs code already, and its
    // next units take up to kMostUnitBlocks: native code leaves for the run loop at every
    // transfer into another unit, so a hot page cut into many small units returns every few
    // instructions, and each unit pays the compiler's fixed cost again. The blocks left out
    // keep their counts and go into the page's next unit. Cold blocks stay profiled until they
    // are hot themselves.
    const auto hot_end = std::partition(touched_.begin(), touched_.end(),
                                        [&](const BlockEntry* entry) { return entry->count > threshold; });
    auto end = hot_end;
    const size_t most = made_units_ ? kMostUnitBlocks : kMostFirstUnitBlocks;
    if (end - touched_.begin() > static_cast<std::ptrdiff_t>(most)) {
        end = touched_.begin() + most;
        std::nth_element(touched_.begin(), end, hot_end,
                         [](const BlockEntry* a, const BlockEntry* b) { return a->count > b->count; });
    }
    // Blocks in address order; the edges by source, for AddOutEdges.
    std::sort(touched_.begin(), end, [](const BlockEntry* a, const BlockEntry* b) {
        return a->physical_address < b->physical_address;
    });
    std::sort(edges_.begin(), edges_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A zero-overhead loop whose start and end blocks grew hot in different intervals would be
    // cut between the page's units, and its native code would leave its function at every pass.
    // The page's earlier module that holds the other end of the loop-back gives its blocks to
    // the new unit, which then holds the loop. Its code keeps running them until the new unit's
    // code is in; then they move over and the earlier module goes (ModuleInstalled). That costs
    // a compile of its blocks again: only a loop end or start that took a good part (a quarter)
    // of the interval's blocks is joined.
    SettleJoins(core, physical);
    std::vector<BlockEntry*> blocks(touched_.begin(), end);
    const std::vector<TranslationModule*> partners =
        made_units_ ? LoopPartners(physical, touched_.begin(), end, core.GetSimOptions().fast_trace_size / 4)
                    : std::vector<TranslationModule*>();
    auto partner = [&](const BlockEntry* entry) {
        return std::find(partners.begin(), partners.end(), entry->module) != partners.end();
    };
    Join join{module, partners, {}};
    if (!partners.empty()) {
        for (const auto& [address, entry] : entries_) {
            if (partner(entry)) {
                blocks.push_back(entry);
            }
        }
        std::sort(blocks.begin(), blocks.end(), [](const BlockEntry* a, const BlockEntry* b) {
            return a->physical_address < b->physical_address;
        });
    }
    for (BlockEntry* entry : blocks) {
        BasicBlock* block = Create(core, *entry, unit->zone());
        if (block == nullptr) {
            continue;
        }
        // A store into a delay slot that the block carries must find the block.
        entry->size = BlockBytes(*block);
        AddOutEdges(*entry, block);
        if (partner(entry)) {
            // It keeps its module and code until the unit's code is in.
            unit->Add(block);
            join.taken.push_back(entry);
            continue;
        }
        unit->AddHotness(entry->count);
        unit->Add(block);
        entry->state = BlockEntry::kQueued;
        entry->count = 0;
        entry->module = module;
    }
    if (!unit->blocks().empty() && join.taken.size() < unit->blocks().size()) {
        modules_.insert(module);
        made_units_ = true;
        if (!partners.empty()) {
            joins_.push_back(std::move(join));
        }
        return unit;
    }
    for (BlockEntry* entry : touched_) {
        if (entry->state == BlockEntry::kQueued && entry->module == module) {
            entry->state = BlockEntry::kProfiling;
            entry->module = nullptr;
            entry->count = 0;
        }
    }
    // The unit is empty: the module has no other owner.
    unit->set_module(nullptr);
    delete unit;
    delete module;
    return nullptr;
}

void PageProfile::RemoveTouchedBlockEntries() {
    std::fill(std::begin(last_addresses_), std::end(last_addresses_), kNoAddress);
    touched_.clear();
    edges_.clear();
    // Every touched mark, edge slot and memo of the interval is out of date.
    interval_ += 1;
}

bool PageProfile::ResetBlockEntry(BlockEntry* entry) {
    entry->size = 0;
    entry->count = 0;
    entry->module = nullptr;
    entry->state = BlockEntry::kProfiling;
    entry->flags = 0;
    if (entry->touched_interval == interval_) {
        RemoveTouchedBlockEntries();
        return true;
    }
    return false;
}

void PageProfile::DestroyBlockEntries() {
    RemoveTouchedBlockEntries();
    entries_.clear();
    // Every module of the page goes with its entries.
    joins_.clear();
    // The page's code is gone: what runs there next starts with a small unit again.
    made_units_ = false;
    // Entries are trivially destructible: releasing the zone frees them all, and the map's
    // nodes with them.
    zone_.Delete();
}

void PageProfile::Destroy(TranslationModule* module) {
    module->mutex().acquire();
    // A module whose unit is gone has no other owner: marking it would lose it. A unit that
    // waits for the module's full compile still holds it.
    const uint8_t flags = module->flags();
    if ((flags & TranslationModule::kReleased) != 0 ||
        (flags & (TranslationModule::kTranslated | TranslationModule::kUpgrading)) ==
            TranslationModule::kTranslated) {
        module->mutex().release();
        KLOG_DEBUG(0, "[PROFILE] Remove DIRTY Module '%s'", module->name().c_str());
        delete module;
        return;
    }
    // The work unit or the worker that still holds it deletes it.
    module->SetFlags(TranslationModule::kDirty);
    KLOG_DEBUG(0, "[PROFILE] Mark Module '%s' as DIRTY", module->name().c_str());
    module->mutex().release();
}

void PageProfile::ForgetNativeCode(TranslationCoreInterface& core, PhysicalProfile& physical,
                                   const BlockEntry& entry) {
    if ((entry.flags & BlockEntry::kFlagLoopEnd) != 0) {
        physical.loops().RemoveLoopBackCheck(entry.physical_address);
    }
    if (core.IsFastMode()) {
        core.GetTranslationCache().EmptySlotOf(entry.virtual_address);
    }
}

bool PageProfile::IsReplaced(const TranslationModule* module) const {
    return std::any_of(joins_.begin(), joins_.end(), [&](const Join& join) {
        return join.module == module ||
               std::find(join.replaced.begin(), join.replaced.end(), module) != join.replaced.end();
    });
}

void PageProfile::FinishJoin(TranslationCoreInterface& core, PhysicalProfile& physical,
                             TranslationModule* module) {
    auto it =
        std::find_if(joins_.begin(), joins_.end(), [&](const Join& join) { return join.module == module; });
    if (it == joins_.end()) {
        return;
    }
    const Join join = std::move(*it);
    joins_.erase(it);
    MoveJoinedBlocks(core, physical, join);
}

void PageProfile::MoveJoinedBlocks(TranslationCoreInterface& core, PhysicalProfile& physical,
                                   const Join& join) {
    for (const auto& [address, entry] : entries_) {
        if (std::find(join.replaced.begin(), join.replaced.end(), entry->module) == join.replaced.end()) {
            continue;
        }
        if (std::find(join.taken.begin(), join.taken.end(), entry) == join.taken.end() ||
            join.module->IsLeftOut(entry->physical_address)) {
            // No code of the new module holds the block: it is profiled again, as after a removal.
            ForgetNativeCode(core, physical, *entry);
            entry->size = 0;
            entry->count = 0;
            entry->module = nullptr;
            entry->state = BlockEntry::kProfiling;
            entry->flags = 0;
            continue;
        }
        // The new module's code holds the block, and any loop-back check of it, which its compile
        // recorded for the block's address as the earlier one had: only the slot, which holds the
        // earlier code, is emptied. The run loop installs the new code at the next visit.
        if (core.IsFastMode()) {
            core.GetTranslationCache().EmptySlotOf(entry->virtual_address);
        }
        entry->module = join.module;
        entry->state = BlockEntry::kQueued;
        entry->count = 0;
    }
    for (TranslationModule* old : join.replaced) {
        modules_.erase(old);
        Destroy(old);
    }
}

void PageProfile::SettleJoins(TranslationCoreInterface& core, PhysicalProfile& physical) {
    for (size_t i = 0; i < joins_.size();) {
        TranslationModule* module = joins_[i].module;
        const uint8_t flags = module->flags();
        bool installed;
        {
            concurrent::ScopedLock lock(module->mutex());
            installed = (module->flags() & (TranslationModule::kTranslated | TranslationModule::kDirty)) ==
                            TranslationModule::kTranslated &&
                        module->entry_point() != nullptr;
        }
        if (installed) {
            const Join join = std::move(joins_[i]);
            joins_.erase(joins_.begin() + static_cast<std::ptrdiff_t>(i));
            MoveJoinedBlocks(core, physical, join);
        } else if ((flags & (TranslationModule::kReleased | TranslationModule::kDirty)) != 0) {
            // No code will come: the earlier modules keep their blocks.
            joins_.erase(joins_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            i += 1;
        }
    }
}

std::vector<TranslationModule*> PageProfile::TakeJoinedWith(TranslationModule* module) {
    std::vector<TranslationModule*> modules{module};
    for (auto it = joins_.begin(); it != joins_.end(); ++it) {
        if (it->module == module ||
            std::find(it->replaced.begin(), it->replaced.end(), module) != it->replaced.end()) {
            modules = it->replaced;
            modules.push_back(it->module);
            joins_.erase(it);
            break;
        }
    }
    return modules;
}

bool PageProfile::RemoveProfileAndNativeCode(TranslationCoreInterface& core, PhysicalProfile& physical,
                                             uint64_t pa) {
    BlockEntry* changed = Contains(pa);
    if (changed == nullptr) {
        return false;
    }
    if (changed->state == BlockEntry::kProfiling) {
        return ResetBlockEntry(changed);
    }
    // The blocks of a module and of the modules joined with it (a unit that takes over earlier
    // modules' blocks, queued or not yet moved) lose their code together: the new module's code
    // holds the earlier ones' blocks, and they run the earlier code until it moves.
    const std::vector<TranslationModule*> modules = TakeJoinedWith(changed->module);
    bool result = false;
    for (const auto& [address, entry] : entries_) {
        if (std::find(modules.begin(), modules.end(), entry->module) == modules.end()) {
            continue;
        }
        ForgetNativeCode(core, physical, *entry);
        result |= ResetBlockEntry(entry);
    }
    for (TranslationModule* module : modules) {
        if (module != nullptr) {
            modules_.erase(module);
            Destroy(module);
        }
    }
    return result;
}

uint32_t PageProfile::RemoveProfileAndNativeCode(TranslationCoreInterface& core, PhysicalProfile& physical) {
    for (const auto& [address, entry] : entries_) {
        ForgetNativeCode(core, physical, *entry);
    }
    physical.ForgetBlocks();
    DestroyBlockEntries();
    const uint32_t removed = static_cast<uint32_t>(modules_.size());
    for (TranslationModule* module : modules_) {
        Destroy(module);
    }
    modules_.clear();
    return removed;
}

// PageProfileCache

void PageProfileCache::Construct(uint32_t slots, const arch::PageArch& page) {
    uint32_t n = 1;
    while (n * 2 <= slots && n < (1u << 30)) {
        n *= 2;
    }
    slot_count_ = n;
    index_mask_ = n - 1;
    page_shift_ = page.page_size_log2;
    key_mask_ = ~static_cast<uint64_t>(page.offset_mask);
    slots_.reset(new Slot[n]);
    Clear();
}

void PageProfileCache::Insert(PageProfile* page) {
    slots_[(page->page_key() >> page_shift_) & index_mask_] = Slot{page->page_key(), page};
}

void PageProfileCache::Clear() {
    for (uint32_t i = 0; i < slot_count_; ++i) {
        slots_[i] = Slot{kEmptyKey, nullptr};
    }
}

// BlockEntryCache

BlockEntryCache::Slot& BlockEntryCache::Insert(BlockEntry* entry, PageProfile* page) {
    Slot& slot = SlotOf(entry->physical_address);
    slot = Slot{entry->physical_address, generation_, entry, page, {}};
    return slot;
}

// ImplicitControlFlow

void ImplicitControlFlow::Add(uint32_t loop_end, uint32_t loop_start) {
    // Programs set their loops up again and again. Only the core's thread writes the registry,
    // so it may look without the lock whether the insertion would change anything.
    if (loop_ends_.count(loop_end) != 0 && loop_starts_.count(loop_start) != 0) {
        return;
    }
    concurrent::ScopedLock lock(mutex_);
    loop_starts_.insert(loop_start);
    loop_ends_.emplace(loop_end, loop_start);
}

bool ImplicitControlFlow::FindLoop(uint32_t loop_end, uint32_t loop_start) const {
    auto it = loop_ends_.find(loop_end);
    if (it == loop_ends_.end()) {
        return false;
    }
    KnownSlot(loop_end) = Known{loop_end, it->second, true, false};
    return it->second == loop_start;
}

bool ImplicitControlFlow::HasLoopEnd(uint32_t loop_end) const {
    Known& known = KnownSlot(loop_end);
    if (known.valid && known.end == loop_end) {
        return true;
    }
    auto it = loop_ends_.find(loop_end);
    if (it == loop_ends_.end()) {
        return false;
    }
    known = Known{loop_end, it->second, true, false};
    return true;
}

bool ImplicitControlFlow::IsLoopEnd(uint32_t loop_end) {
    concurrent::ScopedLock lock(mutex_);
    return loop_ends_.count(loop_end) != 0;
}

bool ImplicitControlFlow::IsTranslatedLoopEnd(uint32_t loop_end) {
    concurrent::ScopedLock lock(mutex_);
    return loop_back_checks_.count(loop_end) != 0;
}

void ImplicitControlFlow::Clear() {
    concurrent::ScopedLock lock(mutex_);
    loop_ends_.clear();
    loop_starts_.clear();
    loop_back_checks_.clear();
    // A reset runs on the core's thread, which alone keeps the learnt loop ends.
    learnt_loop_ends_.clear();
    for (Known& known : known_) {
        known = Known{};
    }
}

void ImplicitControlFlow::RegisterLoopBackCheck(uint64_t block_pa, uint32_t loop_end) {
    concurrent::ScopedLock lock(mutex_);
    loop_back_checks_.insert(loop_end);
    loop_back_blocks_.emplace(block_pa, loop_end);
}

bool ImplicitControlFlow::LearnLoopEnd(uint32_t loop_end) {
    // Only the core's thread reads and writes the learnt loop ends, so that every write of a
    // known loop end costs one look-up and no lock.
    Known& slot = KnownSlot(loop_end);
    const bool known = slot.valid && slot.end == loop_end;
    if (known && slot.learnt) {
        return false;
    }
    // Learnt from here on, if it was not before.
    if (known) {
        slot.learnt = true;
    }
    if (learnt_loop_ends_.count(loop_end) != 0) {
        return false;
    }
    learnt_loop_ends_.insert(loop_end);
    concurrent::ScopedLock lock(mutex_);
    return loop_back_checks_.count(loop_end) == 0;
}

void ImplicitControlFlow::RemoveLoopBackCheck(uint64_t block_pa) {
    concurrent::ScopedLock lock(mutex_);
    auto it = loop_back_blocks_.find(block_pa);
    if (it != loop_back_blocks_.end()) {
        loop_back_checks_.erase(it->second);
        loop_back_blocks_.erase(it);
    }
}

// PhysicalProfile

PhysicalProfile::~PhysicalProfile() {
    for (auto& [key, page] : pages_) {
        page->~PageProfile();
    }
}

void PhysicalProfile::Construct(uint32_t cache_slots, const arch::PageArch& page) {
    page_mask_ = ~static_cast<uint64_t>(page.offset_mask);
    cache_.Construct(cache_slots, page);
    std::fill(std::begin(last_pages_), std::end(last_pages_), nullptr);
    follow_bits_ = kAllFollowBits;
}

PageProfile* PhysicalProfile::FindPage(uint64_t pa) const {
    if (PageProfile* page = cache_.Lookup(pa)) {
        return page;
    }
    auto it = pages_.find(PageKeyOf(pa));
    return it != pages_.end() ? it->second : nullptr;
}

PageProfile* PhysicalProfile::FindOrCreatePage(uint64_t pa) {
    PageProfile* page = FindPage(pa);
    if (page == nullptr) {
        concurrent::ScopedLock lock(creation_mutex_);
        page = new (zone_.New(sizeof(PageProfile))) PageProfile(PageKeyOf(pa));
        pages_.emplace(page->page_key(), page);
    }
    cache_.Insert(page);
    return page;
}

BlockEntry* PhysicalProfile::FindOrCreateEntry(PageProfile* page, uint64_t pa, uint32_t va) {
    if (BlockEntry* entry = page->Find(pa)) {
        return entry;
    }
    AbsenceOf(pa).generation = ~uint64_t{0};
    concurrent::ScopedLock lock(creation_mutex_);
    return page->NewEntry(pa, va);
}

BlockEntryCache::Slot* PhysicalProfile::FindBlockSlowPath(uint64_t pa) {
    Absence& absence = AbsenceOf(pa);
    if (absence.pa == pa && absence.generation == blocks_.generation()) {
        return nullptr;
    }
    PageProfile* page = FindPage(pa);
    BlockEntry* entry = page != nullptr ? page->Find(pa) : nullptr;
    if (entry == nullptr) {
        absence = Absence{pa, blocks_.generation()};
        return nullptr;
    }
    return &blocks_.Insert(entry, page);
}

BlockEntryCache::Slot& PhysicalProfile::CreateBlockSlowPath(uint64_t pa, uint32_t va) {
    PageProfile* page = FindOrCreatePage(pa);
    return blocks_.Insert(FindOrCreateEntry(page, pa, va), page);
}

void PhysicalProfile::Profile(BlockEntry* entry, uint32_t context) {
    // The run loop made the page before it profiles the block.
    if (PageProfile* page = FindPage(entry->physical_address)) {
        Profile(entry, page, context, nullptr);
    }
}

void PhysicalProfile::ProfileSlowPath(BlockEntryCache::Slot& block, uint32_t context) {
    Profile(block.entry, block.page, context, &block.entry->memo);
}

void PhysicalProfile::ListTouched(PageProfile* page) {
    touched_pages_.emplace(page->page_key(), page);
    page->set_listed(true);
}

uint32_t PhysicalProfile::GetCurrentHotspotThreshold(const TranslationCoreInterface& core) {
    const uint32_t queued = core.GetQueuedUnitCount();
    if (queued <= 16) {
        return 4;
    }
    return 4u << std::min<uint32_t>(queued >> 4, 6);
}

uint32_t PhysicalProfile::CreateCompilationUnits(TranslationCoreInterface& core,
                                                 std::valarray<TranslationWorkUnit*>& units,
                                                 uint32_t threshold) {
    uint32_t n = 0;
    for (const auto& [key, page] : touched_pages_) {
        if (n >= units.size()) {
            break;
        }
        // While the page's last unit is still on its way, its blocks that grow hot meanwhile
        // wait for the next one: a unit per dispatch, each with the few blocks that crossed the
        // threshold in its interval, would queue many small compiles, each paying the
        // compiler's fixed cost, for one page.
        if (!page->HasHotspots(threshold) || page->HasModuleInFlight()) {
            continue;
        }
        if (TranslationWorkUnit* unit = page->Create(core, *this, threshold)) {
            units[n++] = unit;
        }
    }
    ClearTouchedPages();
    return n;
}

void PhysicalProfile::ClearTouchedPages() {
    for (auto& [key, page] : touched_pages_) {
        page->RemoveTouchedBlockEntries();
        page->set_listed(false);
    }
    touched_pages_.clear();
    follow_bits_ = 0;
}

bool PhysicalProfile::RemoveTouchedPage(uint64_t pa) {
    auto it = touched_pages_.find(PageKeyOf(pa));
    if (it == touched_pages_.end()) {
        return false;
    }
    it->second->RemoveTouchedBlockEntries();
    it->second->set_listed(false);
    touched_pages_.erase(it);
    follow_bits_ = 0;
    return true;
}

bool PhysicalProfile::RemoveProfileAndNativeCode(TranslationCoreInterface& core, uint64_t pa) {
    PageProfile* page = FindPage(pa);
    if (page == nullptr || page->Contains(pa) == nullptr) {
        return false;
    }
    if (page->RemoveProfileAndNativeCode(core, *this, pa)) {
        RemoveTouchedPage(pa);
    }
    return true;
}

bool PhysicalProfile::RemovePageProfileAndNativeCode(TranslationCoreInterface& core, uint64_t pa) {
    PageProfile* page = FindPage(pa);
    if (page == nullptr) {
        ClearTouchedPages();
        return false;
    }
    bool removed;
    {
        concurrent::ScopedLock lock(creation_mutex_);
        removed = page->RemoveProfileAndNativeCode(core, *this) != 0;
    }
    ClearTouchedPages();
    return removed;
}

bool PhysicalProfile::RemoveAllProfileAndNativeCode(TranslationCoreInterface& core) {
    uint32_t removed = 0;
    {
        concurrent::ScopedLock lock(creation_mutex_);
        for (auto& [key, page] : pages_) {
            removed += page->RemoveProfileAndNativeCode(core, *this);
        }
    }
    ClearTouchedPages();
    if (core.IsFastMode()) {
        core.GetTranslationCache().Clear();
    }
    return removed != 0;
}

} // namespace kestro::profile
