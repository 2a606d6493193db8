#include "translate/TranslationWorkUnit.h"

#include <algorithm>
#include <new>
#include <type_traits>

#include "isa/zorn/Disasm.h"
#include "log/Logger.h"
#include "translate/TranslationCoreInterface.h"
#include "translate/TranslationModule.h"
#include "translate/profile/PhysicalProfile.h"

namespace kestro::translate {

namespace {

constexpr uint32_t kMostReservedBytes = 0x4000;

} // namespace

BasicBlock::BasicBlock(const profile::BlockEntry& entry)
    : virtual_address_(entry.virtual_address), physical_address_(entry.physical_address), flags_(entry.flags),
      count_(entry.count) {
    // Room for the most instructions the block can hold, the shortest being two bytes, and a
    // delay slot that the block may carry beyond its size: one allocation. A size beyond any
    // page's is not trusted that far.
    instructions_.reserve(std::min<uint32_t>(entry.size, kMostReservedBytes) / 2 + 1);
}

// Releasing the zone frees the instructions.
static_assert(std::is_trivially_destructible_v<Instruction>);

BasicBlock::~BasicBlock() = default;

Instruction* BasicBlock::Append() {
    instructions_.push_back(new (zone_.New(sizeof(Instruction))) Instruction());
    return instructions_.back();
}

uint32_t BasicBlock::Dump(const TranslationCoreInterface& core) const {
    uint32_t offset = 0;
    for (const Instruction* instruction : instructions_) {
        const isa::zorn::Dcode& d = *instruction->dcode();
        if (log::Logger::IsEnabled(log::kLevelDebug0)) {
            const uint32_t limm = (d.imm_flags & isa::zorn::Dcode::kImmLimm) != 0 ? d.imm1 : 0;
            isa::zorn::Disasm disasm(core.GetIsaOptions(), core.GetExtensionLookup(), d.inst, limm);
            KLOG_DEBUG(0, "[VA:0x%08x][PA:0x%016llx][ID:0x%08x] %s", virtual_address_ + offset,
                       static_cast<unsigned long long>(physical_address_ + offset), d.inst,
                       disasm.Disassemble());
        }
        offset += d.size;
    }
    return static_cast<uint32_t>(instructions_.size());
}

TranslationWorkUnit::TranslationWorkUnit(TranslationCoreInterface* core, uint32_t interval)
    : core_(core), interval_(interval) {}

TranslationWorkUnit::~TranslationWorkUnit() {
    // An unloaded unit whose module the profile dropped is the module's last owner; any other
    // module stays with its page profile, which then deletes it when it drops it.
    if (loaded_ == 0 && module_ != nullptr) {
        bool dirty;
        {
            concurrent::ScopedLock lock(module_->mutex());
            dirty = (module_->flags() & TranslationModule::kDirty) != 0;
            if (!dirty) {
                module_->SetFlags(TranslationModule::kReleased);
            }
        }
        if (dirty) {
            delete module_;
        }
    } else if (loaded_ != 0 && upgrade_ && module_ != nullptr) {
        // The full compile will not come: a module the profile dropped meanwhile has no other
        // owner, any other goes back to the profile alone.
        bool dirty;
        {
            concurrent::ScopedLock lock(module_->mutex());
            dirty = (module_->flags() & TranslationModule::kDirty) != 0;
            if (!dirty) {
                module_->ClearFlags(TranslationModule::kUpgrading);
            }
        }
        if (dirty) {
            delete module_;
        }
    }
    for (BasicBlock* block : blocks_) {
        delete block;
    }
}

bool TranslationWorkUnit::Add(BasicBlock* block) {
    if (!blocks_.insert(block).second) {
        delete block;
        return false;
    }
    return true;
}

bool TranslationWorkUnit::Contains(const BasicBlock* block) const {
    return blocks_.count(const_cast<BasicBlock*>(block)) != 0;
}

} // namespace kestro::translate
